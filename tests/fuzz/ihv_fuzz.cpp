// Fuzz target: packets from the lower vendor driver, as the device's packet reads complete with them on a
// READY machine: the route, target and length words and the MBIM message behind them, for the modem or for
// MbbCx, or a read that fails. An input is a sequence of records (see ForEachRecord): the selector picks the
// read's status (the reset requests are left to the reset tests: they take the device away), the bytes are
// the packet.
#include "fuzz_machine.h"

namespace {

using tarvex::fuzz::M;

constexpr NTSTATUS kStatuses[] = {model::ihv::kPacketForModem, model::ihv::kPacketForMbbCx,
                                  STATUS_UNSUCCESSFUL, STATUS_BUFFER_OVERFLOW, STATUS_CANCELLED};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto& m = M();
    tarvex::fuzz::ForEachRecord(data, size, 8, [&](uint8_t selector, std::vector<uint8_t>& packet) {
        m.Lower().QueuePacket(kStatuses[selector % std::size(kStatuses)], std::move(packet));
        // The CID thread took the packet once it reads again.
        if (!m.Lower().WaitPendingReads(1, 5 * tarvex::fuzz::kSecond))
            tarvex::fuzz::Fail("the CID thread reads from the lower driver no more");
    });
    m.Settle();
    return 0;
}
