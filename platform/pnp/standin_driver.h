// The data path's upper edge until the NetAdapter queues exist: where the library's received packets and
// transmit completions go.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ipc_context.h"
#include "kernel/vclock.h"

struct sk_buff;

namespace model::pnp::standin {

// Where the transmit completions the library hands up go (none: they are only dropped).
using TxCompletionSink = std::function<void(sk_buff* first)>;
void SetTxCompletionSink(TxCompletionSink sink);
// Where the received chains the library indicates go (none: their buffers go straight back to their pools).
using RxIndicationSink = std::function<void(sk_buff* first, ULONG count)>;
void SetRxIndicationSink(RxIndicationSink sink);

} // namespace model::pnp::standin
