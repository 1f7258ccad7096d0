// MBIM control messages as they travel between MbbCx, the modem and the lower driver: message types, the
// header fields at their wire offsets, and reads and writes that stay inside the bytes the caller holds.
#pragma once

#include "linux_shim.h"

namespace mbim {

constexpr u32 kOpen = 1;
constexpr u32 kClose = 2;
constexpr u32 kCommand = 3;
constexpr u32 kHostError = 4;
constexpr u32 kOpenDone = 0x80000001;
constexpr u32 kCloseDone = 0x80000002;
constexpr u32 kCommandDone = 0x80000003;
constexpr u32 kFunctionError = 0x80000004;
constexpr u32 kIndicateStatus = 0x80000007;

constexpr u32 kOffMessageType = 0;
constexpr u32 kOffMessageLength = 4;
constexpr u32 kOffTransactionId = 8;
constexpr u32 kOffTotalFragments = 12;
constexpr u32 kOffCurrentFragment = 16;
constexpr u32 kOffServiceId = 20;
constexpr u32 kOffCid = 36;
constexpr u32 kOffCommandType = 40; // COMMAND; Status in COMMAND_DONE
constexpr u32 kOffStatus = 40;
constexpr u32 kOffCommandInfoLength = 44; // COMMAND and COMMAND_DONE
constexpr u32 kOffCommandInfo = 48;
constexpr u32 kOffIndicateInfoLength = 40;
constexpr u32 kOffIndicateInfo = 44;
constexpr u32 kHeaderSize = 12;
constexpr u32 kUuidSize = 16;

constexpr u32 kCidConnect = 12;
constexpr u32 kCommandQuery = 0;
constexpr u32 kCommandSet = 1;
constexpr u32 kStatusSuccess = 0;
constexpr u32 kStatusContextNotActivated = 16;
constexpr u32 kActivated = 1;
constexpr u32 kDeactivated = 3;
constexpr u32 kDeactivate = 0;

// Basic Connect {a289cc33-bcbb-8b4f-b6b0-133ec2aae6df} as MBIM writes it on the wire.
constexpr u8 kBasicConnectWire[kUuidSize] = {0xa2, 0x89, 0xcc, 0x33, 0xbc, 0xbb, 0x8b, 0x4f,
                                             0xb6, 0xb0, 0x13, 0x3e, 0xc2, 0xaa, 0xe6, 0xdf};

inline u32 Load32(const u8* p) {
    return static_cast<u32>(p[0]) | static_cast<u32>(p[1]) << 8 | static_cast<u32>(p[2]) << 16 |
           static_cast<u32>(p[3]) << 24;
}

inline void Store32(u8* p, u32 v) {
    p[0] = static_cast<u8>(v);
    p[1] = static_cast<u8>(v >> 8);
    p[2] = static_cast<u8>(v >> 16);
    p[3] = static_cast<u8>(v >> 24);
}

// A message of `held` bytes. Every field is read only when it lies inside both the bytes held and the
// message's own MessageLength, so a short or lying message is never read or written past its end.
class View {
public:
    View(void* data, u32 held) : data_(static_cast<u8*>(data)), size_(data ? held : 0) {
        if (size_ >= kHeaderSize) {
            const u32 declared = Load32(data_ + kOffMessageLength);
            if (declared < size_)
                size_ = declared;
        }
    }

    u32 Size() const { return size_; }
    bool Has(u32 offset, u32 length) const { return offset <= size_ && length <= size_ - offset; }
    bool Read(u32 offset, u32* value) const {
        if (!Has(offset, 4))
            return false;
        *value = Load32(data_ + offset);
        return true;
    }
    bool Write(u32 offset, u32 value) {
        if (!Has(offset, 4))
            return false;
        Store32(data_ + offset, value);
        return true;
    }
    const u8* At(u32 offset, u32 length) const { return Has(offset, length) ? data_ + offset : nullptr; }
    u8* At(u32 offset, u32 length) { return Has(offset, length) ? data_ + offset : nullptr; }

    // 0 when the message is too short to have a type.
    u32 Type() const {
        u32 v = 0;
        return Read(kOffMessageType, &v) ? v : 0;
    }
    // The first fragment of a message: only it carries the service and CID at their offsets.
    bool FirstFragment() const {
        u32 v = 0;
        return Read(kOffCurrentFragment, &v) && v == 0;
    }
    bool IsService(const u8 (&wire)[kUuidSize]) const {
        const u8* p = At(kOffServiceId, kUuidSize);
        if (!p)
            return false;
        for (u32 i = 0; i < kUuidSize; i++)
            if (p[i] != wire[i])
                return false;
        return true;
    }
    // The `words` u32 fields at the start of the information buffer, whose length word is at
    // `length_offset`: present only when the buffer declares them and the message holds them.
    bool InfoWords(u32 length_offset, u32 info_offset, u32 words) const {
        u32 declared = 0;
        return Read(length_offset, &declared) && declared >= 4 * words && Has(info_offset, 4 * words);
    }

private:
    u8* data_;
    u32 size_;
};

} // namespace mbim
