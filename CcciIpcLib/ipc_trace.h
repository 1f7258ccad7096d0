// Trace forms of the library's bridge, PCIe and CCCI code over the image's provider.
#pragma once

#include "tarvex_trace.h"

// The bridge names the calling function.
#define IPC_TRACE(level, fmt, ...) TraceFn(level, TRACE_FLAG_IPC, fmt __VA_OPT__(, ) __VA_ARGS__)
// The PCIe and CCCI modules pass their module tag.
#define PCIE_TRACE(level, fmt, ...)                                                                          \
    DoTraceLevelMessage(level, TRACE_FLAG_PCIE, "ZEL_PCIE: " fmt __VA_OPT__(, ) __VA_ARGS__)
#define PM_TRACE(level, fmt, ...)                                                                            \
    DoTraceLevelMessage(level, TRACE_FLAG_PM, "ZEL_PM: " fmt __VA_OPT__(, ) __VA_ARGS__)
#define MHCCIF_TRACE(level, fmt, ...)                                                                        \
    DoTraceLevelMessage(level, TRACE_FLAG_MHCCIF, "MHCCIF: " fmt __VA_OPT__(, ) __VA_ARGS__)
#define CCCI_TRACE(level, tag, fmt, ...)                                                                     \
    DoTraceLevelMessage(level, TRACE_FLAG_CCCI, tag ": " fmt __VA_OPT__(, ) __VA_ARGS__)
