// Fuzz target: MBIM messages as the OS's service or the modem could send them, on a READY machine whose
// MbbCx device is open. The first byte picks the direction: even, the message is sent by MbbCx (the CID
// parser, the routing table, local answers, the lower driver's copies, the modem's MBIM port); odd, the
// modem sends it on its MBIM channel behind a CCCI header through the MD engine's receive queue (the response
// path: session bindings, MbbCx's fetches, the lower driver's copies).
#include <cstring>

#include "fuzz_machine.h"

namespace {

using tarvex::fuzz::M;

constexpr uint16_t kModemMbimChannel = 0x20D0;
constexpr unsigned kMdHif = 1, kMbimQueue = 2;
constexpr size_t kMaxFrame = 3584;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2)
        return 0;
    auto& m = M();
    const bool modem = data[0] & 1;
    std::vector<uint8_t> message(data + 1, data + size);
    if (modem) {
        std::vector<uint8_t> frame(16, 0);
        frame.insert(frame.end(), message.begin(), message.end());
        if (frame.size() > kMaxFrame)
            frame.resize(kMaxFrame);
        const uint32_t length = static_cast<uint32_t>(frame.size());
        std::memcpy(frame.data() + 4, &length, 4);
        std::memcpy(frame.data() + 8, &kModemMbimChannel, 2);
        auto& engine = m.Modem().Cldma().Engine(kMdHif);
        const uint64_t want = engine.Delivered() + 1;
        engine.Send(kMbimQueue, std::move(frame));
        if (!engine.WaitDelivered(want, model::Now() + 5 * tarvex::fuzz::kSecond))
            tarvex::fuzz::Fail("the host stopped taking the modem's MBIM messages");
    } else {
        model::mbbcx::SendMessage(m.Device(), message, PASSIVE_LEVEL, tarvex::fuzz::kSecond);
    }
    m.Settle();
    return 0;
}
