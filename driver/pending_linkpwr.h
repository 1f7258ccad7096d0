// Library link power hook the reset path calls before a function-level reset.
#pragma once

struct pci_dev;

// Tells the modem a function-level reset follows (DRM doorbell), then pauses. PASSIVE_LEVEL.
void IpcDisableModemDRM(pci_dev* pdev);
