// What a Windows observer does to the system to see it: a log tool on a COM child's upper driver, the OS's
// mobile-broadband service sending a message through MbbCx. What it sees is read through outside.h.
#pragma once

#include <cstdio>
#include <cstring>
#include <memory>

#include <gtest/gtest.h>

#include "mbbcx/mbbcx_model.h"
#include "modem/mbim_messages.h"
#include "pnp/rig.h"
#include "pnp/upper_driver.h"
#include "pnp/user_io.h"
#include "outside.h"
#include "wpp/recorder.h"

namespace tarvex::test {

// A log tool reading the modem log: it opens the interface of the upper driver on the MD_Log child, and its
// first write opens the modem-log port. Null when either is refused.
inline std::unique_ptr<model::pnp::UserFile> OpenModemLog(model::pnp::UpperDrivers& uppers, WDFDEVICE mbb) {
    auto upper = uppers.Find(mbb, u"Quarn Ostra COM Device MD_Log");
    auto log = upper != nullptr ? model::pnp::UserFile::Open(upper->Link()) : nullptr;
    if (log == nullptr || log->Write({0x01}).status != STATUS_SUCCESS)
        return nullptr;
    return log;
}

// MbbCx sends the device a query; the driver's trace of that send tells the library's modem state
// (IPC_MODEM_STATE). -1 when no send reached the driver's MBIM path.
inline int ModemStateOnSend(WDFDEVICE device) {
    static uint32_t tid = 0x7000;
    const uint64_t mark = model::wpp::TotalRecorded();
    model::mbbcx::SendMessage(device, model::mbim::DeviceCapsQuery(++tid));
    int state = -1;
    model::wpp::Visit(
        [&](const model::wpp::TraceRecord& r) {
            const char* p = std::strstr(r.text.c_str(), "modem state ");
            int s = 0;
            unsigned type = 0;
            if (p != nullptr && std::sscanf(p, "modem state %d, message type 0x%x", &s, &type) == 2)
                state = s;
        },
        mark);
    return state;
}

// With the sleep protocol and the resource lock on, the host holds the modem awake through the host-awake
// register before it sends; with either off it sends without asking. MbbCx sends a query to a ready library,
// and the device takes it.
inline ::testing::AssertionResult SendHoldsTheModemAwake(model::pnp::Rig& rig) {
    const uint64_t holds = rig.Modem().HostAwakeHolds();
    const size_t sent = rig.Modem().Cldma().Sent().size();
    const int state = ModemStateOnSend(rig.Node().Device());
    if (state != IPC_MODEM_STATE_READY)
        return ::testing::AssertionFailure() << "library state " << state;
    if (!Eventually([&] { return rig.Modem().Cldma().Sent().size() > sent; }, model::kTicksPerSecond))
        return ::testing::AssertionFailure() << "the query did not reach the modem";
    if (rig.Modem().HostAwakeHolds() == holds)
        return ::testing::AssertionFailure() << "sent without holding the modem awake";
    return ::testing::AssertionSuccess() << "held the modem awake to send";
}

} // namespace tarvex::test
