// WPP software tracing as the driver image uses it.
//
// Before including this header, a trace header of the image defines its provider:
//
//   #define WPP_CONTROL_GUIDS WPP_DEFINE_CONTROL_GUID(TarvexTraceGuid,
//       (559A12EF, 652B, 4091, 9DCF, 10847B122342), WPP_DEFINE_BIT(TRACE_FLAG_DRIVER)
//       WPP_DEFINE_BIT(TRACE_FLAG_SHIM))
//
// (on one logical line).
//
// Each WPP_DEFINE_BIT names one flag (bit 0 first). Messages use a plain printf format; where a message wants
// the calling function's name, the caller passes __func__ itself:
//
//   TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_SHIM, "%s: size %u", __func__, size);
//
// Tracing never blocks and is callable at any IRQL from any thread. Every enabled message goes to the
// in-flight recorder.
#pragma once

#include "nt_types.h"

#define TRACE_LEVEL_NONE 0
#define TRACE_LEVEL_CRITICAL 1
#define TRACE_LEVEL_FATAL 1
#define TRACE_LEVEL_ERROR 2
#define TRACE_LEVEL_WARNING 3
#define TRACE_LEVEL_INFORMATION 4
#define TRACE_LEVEL_VERBOSE 5

// Messages are checked against C99 printf (sizes with z, 64-bit values with ll) by compilers that can.
#if defined(__MINGW32__)
#define WPP_FORMAT_CHECK(f, a) __attribute__((format(gnu_printf, f, a)))
#elif defined(__GNUC__)
#define WPP_FORMAT_CHECK(f, a) __attribute__((format(printf, f, a)))
#else
#define WPP_FORMAT_CHECK(f, a)
#endif

// Platform side of the provider. WppInitTracing registers the control GUID and the flag names.
void WppInitTracing(const void* driverObject, const void* registryPath, const GUID* controlGuid,
                    const char* const* flagNames, ULONG flagCount);
void WppCleanupTracing(const void* driverObject);
// True when a message of this level and flag bit would be kept or printed.
bool WppLevelFlagsEnabled(UCHAR level, ULONG flagBit);
// Tests level and flag, formats and records the message.
void WppTraceMessage(UCHAR level, ULONG flagBit, const char* format, ...) WPP_FORMAT_CHECK(3, 4);

// The provider part needs the image's WPP_CONTROL_GUIDS; the platform's own sources see only the routines.
#ifdef WPP_CONTROL_GUIDS

#define WPP_GUID_WORDS_(l, w1, w2, w3, ll)                                                                   \
    GUID {                                                                                                   \
        0x##l, 0x##w1, 0x##w2, {                                                                             \
            (UCHAR)(0x##w3 >> 8), (UCHAR)(0x##w3 & 0xFF), (UCHAR)((0x##ll >> 40) & 0xFF),                    \
                (UCHAR)((0x##ll >> 32) & 0xFF), (UCHAR)((0x##ll >> 24) & 0xFF),                              \
                (UCHAR)((0x##ll >> 16) & 0xFF), (UCHAR)((0x##ll >> 8) & 0xFF), (UCHAR)(0x##ll & 0xFF)        \
        }                                                                                                    \
    }

// First expansion: the flag bits as enumerators and the control GUID as a constant.
#define WPP_DEFINE_BIT(name) name,
#define WPP_DEFINE_CONTROL_GUID(name, guid, bits)                                                            \
    enum WppFlagBit : ULONG { bits WPP_FLAG_BIT_COUNT };                                                     \
    inline constexpr GUID name = WPP_GUID_WORDS_ guid;                                                       \
    inline constexpr const GUID* WppControlGuid = &name;
WPP_CONTROL_GUIDS
#undef WPP_DEFINE_BIT
#undef WPP_DEFINE_CONTROL_GUID

// Second expansion: the flag names, handed to the platform so its output can name them.
#define WPP_DEFINE_BIT(name) #name,
#define WPP_DEFINE_CONTROL_GUID(name, guid, bits) inline constexpr const char* WppFlagNames[] = {bits};
WPP_CONTROL_GUIDS
#undef WPP_DEFINE_BIT
#undef WPP_DEFINE_CONTROL_GUID

static_assert(WPP_FLAG_BIT_COUNT <= 32, "a provider has at most 32 flag bits");

#define WPP_LEVEL_FLAGS_ENABLED(level, flag) WppLevelFlagsEnabled((UCHAR)(level), (ULONG)(flag))

#define WPP_INIT_TRACING(driverObject, registryPath)                                                         \
    WppInitTracing((driverObject), (registryPath), WppControlGuid, WppFlagNames, (ULONG)WPP_FLAG_BIT_COUNT)
#define WPP_CLEANUP(driverObject) WppCleanupTracing((driverObject))

// The Windows-side form: the trace routine tests level and flag.
#define TraceEvents(level, flag, ...) WppTraceMessage((UCHAR)(level), (ULONG)(flag), __VA_ARGS__)

// The library form: level and flag are tested at the call site, so a disabled message costs one test.
#define DoTraceLevelMessage(level, flag, ...)                                                                \
    do {                                                                                                     \
        if (WPP_LEVEL_FLAGS_ENABLED(level, flag))                                                            \
            WppTraceMessage((UCHAR)(level), (ULONG)(flag), __VA_ARGS__);                                     \
    } while (0)

#endif // WPP_CONTROL_GUIDS
