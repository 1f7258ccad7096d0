#include "pnp/standin_driver.h"

#include "ipc_upcalls.h"
#include "skbuff.h"

namespace {
model::pnp::standin::TxCompletionSink& TxSink() {
    static model::pnp::standin::TxCompletionSink sink;
    return sink;
}
} // namespace

void model::pnp::standin::SetTxCompletionSink(TxCompletionSink sink) {
    TxSink() = std::move(sink);
}

// The two packet upcalls give way to the driver's own where an image links those in.
__attribute__((weak)) VOID WwanTx_IndicateCompletions(sk_buff* first) {
    if (TxSink())
        TxSink()(first);
}

namespace {
model::pnp::standin::RxIndicationSink& RxSink() {
    static model::pnp::standin::RxIndicationSink sink;
    return sink;
}
} // namespace

void model::pnp::standin::SetRxIndicationSink(RxIndicationSink sink) {
    RxSink() = std::move(sink);
}

__attribute__((weak)) VOID WwanRx_IndicatePackets(sk_buff* first, ULONG count) {
    if (RxSink())
        RxSink()(first, count);
    else
        skb_free_chain_to_pool(first);
}
