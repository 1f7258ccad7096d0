// Library link power hook the reset path calls before a function-level reset.
#pragma once

#include <ntddk.h>

struct pci_dev;

// Tells the modem a function-level reset follows (DRM doorbell), then pauses. PASSIVE_LEVEL.
void IpcDisableModemDRM(pci_dev* pdev);
// Masks (1) or unmasks (any other value) the data path's receive interrupts.
VOID IpcDpmaifDLQMask(ULONG mask);
