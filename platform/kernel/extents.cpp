/*
 * Keeps free address ranges in a map ordered by start address and hands out pieces of them.
 * Allocate searches from the rover to the end of the map, then once more from the beginning, and
 * the rover moves past each piece taken. Free joins a returned range with its neighbours, so
 * touching extents stay merged.
 */
#include <iterator>

#include "kernel/kernel_internal.h"

namespace model {

void ExtentAllocator::Init(uint64_t base, uint64_t length) {
    free_.clear();
    free_[base] = length;
    rover_ = base;
}

bool ExtentAllocator::TryFrom(std::map<uint64_t, uint64_t>::iterator it,
                              std::map<uint64_t, uint64_t>::iterator end, uint64_t length,
                              uint64_t lastAllowed, uint64_t* out) {
    for (; it != end; ++it) {
        uint64_t start = it->first;
        uint64_t len = it->second;
        // The last byte is start + length - 1. Subtracting avoids overflow: with start 0x5000,
        // length 0x1000 and lastAllowed 0x5FFF, 0xFFF < 0xFFF is false, so it fits.
        if (start > lastAllowed || lastAllowed - start < length - 1)
            return false; // extents are in address order: every later one ends higher still
        if (len < length)
            continue;
        free_.erase(it);
        if (len > length)
            free_[start + length] = len - length;
        rover_ = start + length;
        *out = start;
        return true;
    }
    return false;
}

uint64_t ExtentAllocator::Allocate(uint64_t length, uint64_t lastAllowed) {
    if (length == 0)
        return 0;
    uint64_t out = 0;
    if (TryFrom(free_.lower_bound(rover_), free_.end(), length, lastAllowed, &out))
        return out;
    if (TryFrom(free_.begin(), free_.end(), length, lastAllowed, &out))
        return out;
    return 0;
}

void ExtentAllocator::Free(uint64_t start, uint64_t length) {
    auto next = free_.lower_bound(start);
    if (next != free_.begin()) {
        auto prev = std::prev(next);
        if (prev->first + prev->second == start) {
            start = prev->first;
            length += prev->second;
            free_.erase(prev);
        }
    }
    // Erasing prev leaves next valid, as map iterators survive other erasures.
    if (next != free_.end() && start + length == next->first) {
        length += next->second;
        free_.erase(next);
    }
    free_[start] = length;
}

} // namespace model
