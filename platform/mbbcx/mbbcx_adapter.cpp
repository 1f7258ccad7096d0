// MbbCx's adapter side: every adapter of an MBB client belongs to one data session, named in the adapter
// init MbbCx made for it.
#include "mbbcx/mbbcx_adapter.h"

#include <memory>

#include "kernel/vclock.h"
#include "netadapter/netadapter_model.h"

namespace model::mbbcx {

namespace {

struct Session {
    ULONG id = 0;
    bool initialized = false;
};

// Only the address matters, as the key under which the session is stored; the value is not read.
const char kSessionKey = 0;

std::shared_ptr<Session> SessionOf(NETADAPTER adapter, const char* api) {
    // The cast relies on this key being used for Session objects alone.
    auto s = std::static_pointer_cast<Session>(netadapter::AdapterData(adapter, &kSessionKey));
    if (!s)
        model::Violation("MbbCx: adapter not created from an MbbCx adapter init", api);
    return s;
}

} // namespace

NETADAPTER_INIT* AllocateSessionAdapterInit(WDFDEVICE device, ULONG sessionId) {
    NETADAPTER_INIT* init = netadapter::AllocateAdapterInit(device);
    if (init != nullptr) {
        auto s = std::make_shared<Session>();
        s->id = sessionId;
        // Attached to the init, since the adapter does not exist yet; SessionOf later finds the
        // same object through the adapter.
        netadapter::SetInitData(init, &kSessionKey, s);
    }
    return init;
}

bool AdapterInitialized(NETADAPTER adapter) {
    auto s = SessionOf(adapter, "AdapterInitialized");
    return s && s->initialized;
}

} // namespace model::mbbcx

// Repeating the call is harmless: it sets the same flag again.
NTSTATUS MbbAdapterInitialize(NETADAPTER Adapter) {
    auto s = model::mbbcx::SessionOf(Adapter, "MbbAdapterInitialize");
    if (!s)
        return STATUS_INVALID_PARAMETER;
    s->initialized = true;
    return STATUS_SUCCESS;
}

ULONG MbbAdapterGetSessionId(NETADAPTER Adapter) {
    auto s = model::mbbcx::SessionOf(Adapter, "MbbAdapterGetSessionId");
    // Asking too early is reported, but the id is still returned, as it was known when the init
    // was allocated.
    if (s && !s->initialized)
        model::Violation("MbbCx: session id asked before MbbAdapterInitialize", "MbbAdapterGetSessionId");
    return s ? s->id : 0;
}
