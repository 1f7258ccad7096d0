// MbbCx's adapter side, for tests and the MbbCx model's session handling: the adapter init MbbCx hands its
// client for a data session, and what the client bound.
#pragma once

#include "mbbcx.h"

namespace model::mbbcx {

// The adapter init MbbCx allocates when a data session needs an adapter.
NETADAPTER_INIT* AllocateSessionAdapterInit(WDFDEVICE device, ULONG sessionId);
// True once the client bound the adapter with MbbAdapterInitialize.
bool AdapterInitialized(NETADAPTER adapter);

} // namespace model::mbbcx
