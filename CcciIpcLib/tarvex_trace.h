// The image's one WPP provider and its flag bits, shared by the library and the MBB client driver.
#pragma once

// clang-format off
#define WPP_CONTROL_GUIDS                                                                                    \
    WPP_DEFINE_CONTROL_GUID(TarvexTraceGuid, (559A12EF, 652B, 4091, 9DCF, 10847B122342),                     \
        WPP_DEFINE_BIT(TRACE_FLAG_DRIVER)                                                                    \
        WPP_DEFINE_BIT(TRACE_FLAG_DEVICE)                                                                    \
        WPP_DEFINE_BIT(TRACE_FLAG_POWER)                                                                     \
        WPP_DEFINE_BIT(TRACE_FLAG_CONFIG)                                                                    \
        WPP_DEFINE_BIT(TRACE_FLAG_RESET)                                                                     \
        WPP_DEFINE_BIT(TRACE_FLAG_COMBUS)                                                                    \
        WPP_DEFINE_BIT(TRACE_FLAG_MBIM)                                                                      \
        WPP_DEFINE_BIT(TRACE_FLAG_IOCTL)                                                                     \
        WPP_DEFINE_BIT(TRACE_FLAG_NETADAPTER)                                                                \
        WPP_DEFINE_BIT(TRACE_FLAG_RX)                                                                        \
        WPP_DEFINE_BIT(TRACE_FLAG_TX)                                                                        \
        WPP_DEFINE_BIT(TRACE_FLAG_IPC)                                                                       \
        WPP_DEFINE_BIT(TRACE_FLAG_SIO)                                                                       \
        WPP_DEFINE_BIT(TRACE_FLAG_NET)                                                                       \
        WPP_DEFINE_BIT(TRACE_FLAG_SHIM)                                                                      \
        WPP_DEFINE_BIT(TRACE_FLAG_SKB)                                                                       \
        WPP_DEFINE_BIT(TRACE_FLAG_PCIE)                                                                      \
        WPP_DEFINE_BIT(TRACE_FLAG_PM)                                                                        \
        WPP_DEFINE_BIT(TRACE_FLAG_MHCCIF)                                                                    \
        WPP_DEFINE_BIT(TRACE_FLAG_CCCI)                                                                      \
        WPP_DEFINE_BIT(TRACE_FLAG_FSM)                                                                       \
        WPP_DEFINE_BIT(TRACE_FLAG_PORT)                                                                      \
        WPP_DEFINE_BIT(TRACE_FLAG_CLDMA)                                                                     \
        WPP_DEFINE_BIT(TRACE_FLAG_DPMAIF)                                                                    \
        WPP_DEFINE_BIT(TRACE_FLAG_CCMNI))
// clang-format on

#include <wpp.h>

// Library-style trace with the calling function's name: the level and flag are tested at the call site.
#define TraceFn(level, flag, fmt, ...)                                                                       \
    DoTraceLevelMessage(level, flag, "%s: " fmt, __func__ __VA_OPT__(, ) __VA_ARGS__)
