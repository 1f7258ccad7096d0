// MbbCx as the client driver uses it.
#pragma once

#include "netadaptercx.h"
#include "wdf.h"

// ---- Adapters: one NetAdapter per MBIM data session ----------------------------------------------------

using EVT_MBB_DEVICE_CREATE_ADAPTER = NTSTATUS(WDFDEVICE Device, NETADAPTER_INIT* AdapterInit);
using PFN_MBB_DEVICE_CREATE_ADAPTER = EVT_MBB_DEVICE_CREATE_ADAPTER*;

// Binds the adapter to the session MbbCx created its adapter init for.
NTSTATUS MbbAdapterInitialize(NETADAPTER Adapter);
ULONG MbbAdapterGetSessionId(NETADAPTER Adapter);
