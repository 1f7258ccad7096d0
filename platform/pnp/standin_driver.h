// A stand-in for the MBB client driver while its device does not exist yet: a KMDF driver whose device
// forwards prepare hardware, D0 entry and exit and release hardware into the library as the MBB device does,
// and records the modem-state events and idle time-outs the library hands back.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ipc_context.h"
#include "kernel/vclock.h"

struct sk_buff;

namespace model::pnp::standin {

struct StateEvent {
    IPC_EVT_MODEM_STATE code;
    uint8_t irql;
    Ticks at;
};

struct IdleTimeout {
    ULONG ms;
    uint8_t irql;
};

// Creates the driver (its own driver object); Unload unloads it and frees the object.
WDFDRIVER Load();
void Unload(WDFDRIVER driver);

std::vector<StateEvent> Events();
std::vector<IdleTimeout> IdleTimeouts();
// The PnP and power callbacks that ran, in order: "D0 exit", "surprise removal", "release hardware".
std::vector<std::string> PnpCalls();
// Waits until at least `count` events were recorded.
bool WaitEvents(size_t count, Ticks deadline);
void Clear();

// Where the transmit completions the library hands up go (none: they are only dropped).
using TxCompletionSink = std::function<void(sk_buff* first)>;
void SetTxCompletionSink(TxCompletionSink sink);
// Where the received chains the library indicates go (none: their buffers go straight back to their pools).
using RxIndicationSink = std::function<void(sk_buff* first, ULONG count)>;
void SetRxIndicationSink(RxIndicationSink sink);

} // namespace model::pnp::standin
