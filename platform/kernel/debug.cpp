// Debug output (captured; printed when TARVEX_TRACE_LEVEL >= 5), Rtl helpers, fail-fast, processor queries.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

#include "kernel/kernel_internal.h"
#include "kernel/kernel_model.h"
#include "kernel/processors.h"
#include "ntddk.h"

namespace model {

namespace {

// Formats kernel-style debug messages into one process-wide text log and supplies small runtime
// helpers and processor queries. The DbgPrint family funnels its arguments into Print, which has
// Format expand them and then appends the result to the log under its mutex, echoing to stderr
// when enabled. DebugOutput and ClearDebugOutput take the same mutex to read or empty that text.
// The remaining routines do not touch the log: they compare memory, set up counted strings, stop
// the process on a fail-fast, and answer version and processor questions from a fixed single-group
// model.
struct DebugLog {
    std::mutex mu;
    std::string text;
    // Evaluated once, when the log is first used, so later changes to the environment have no
    // effect. Text that is not a number reads as 0 and leaves the echo off.
    bool echo = [] {
        const char* e = std::getenv("TARVEX_TRACE_LEVEL");
        return e != nullptr && std::atoi(e) >= 5;
    }();
};

DebugLog& D() {
    // Deliberately never deleted, so code that prints during static destruction still finds a live
    // mutex and string.
    static DebugLog* d = new DebugLog;
    return *d;
}

void AppendWide(std::string& out, const char16_t* s, size_t units) {
    // The count is tested before the unit is read, so a counted string without a terminator is not
    // read past its end. Each unit from 0x80 up becomes one '?', so a surrogate pair gives two.
    for (size_t i = 0; i < units && s[i] != 0; i++)
        out += s[i] < 0x80 ? static_cast<char>(s[i]) : '?';
}

// The kernel's printf: 64-bit Windows widths (l is 32 bits; ll, I64 are 64; z, I are pointer-sized) and the
// wide and counted-string conversions (%ws, %S, %wZ). %n is not supported.
std::string Format(const char* f, va_list ap) {
    std::string out;
    while (*f != 0) {
        if (*f != '%') {
            out += *f++;
            continue;
        }
        const char* start = f++;
        std::string conversion = "%";
        while (*f != 0 && std::string_view("-+ #0").find(*f) != std::string_view::npos)
            conversion += *f++;
        auto number = [&] { // a width or precision: digits, or * from the arguments
            if (*f == '*') {
                // The argument's value is written into the specification as digits: %*d with 5
                // becomes %5, and -5 becomes %-5, which left-justifies. It must be fetched here,
                // since the width comes before the value in the argument list.
                conversion += std::to_string(va_arg(ap, int));
                f++;
            }
            while (*f >= '0' && *f <= '9')
                conversion += *f++;
        };
        number();
        if (*f == '.') {
            conversion += *f++;
            number();
        }
        int bits = 32;
        bool wide = false;
        if (f[0] == 'I' && f[1] == '6' && f[2] == '4') {
            bits = 64;
            f += 3;
        } else if (f[0] == 'I' && f[1] == '3' && f[2] == '2') {
            f += 3;
        } else if (f[0] == 'l' && f[1] == 'l') {
            bits = 64;
            f += 2;
        } else if (*f == 'I' || *f == 'z' || *f == 'j' || *f == 't') {
            bits = 64;
            f++;
        } else if (*f == 'l' || *f == 'w') {
            // A single l leaves bits at 32, so %ld reads an int; wide matters only to the
            // character and string conversions.
            wide = true;
            f++;
        } else if (*f == 'h') {
            f++;
            if (*f == 'h')
                f++;
        }
        char conv = *f;
        if (conv == 0) {
            // The format ended inside a conversion, so the unfinished piece is copied as written
            // and no value is fetched for it.
            out.append(start);
            break;
        }
        f++;
        // One conversion yields at most 511 characters; snprintf cuts longer strings. Literal text
        // bypasses this buffer and has no such limit.
        char buf[512];
        buf[0] = 0;
        switch (conv) {
        case 'd':
        case 'i':
            conversion += "lld";
            std::snprintf(buf, sizeof buf, conversion.c_str(),
                          bits == 64 ? va_arg(ap, long long) : static_cast<long long>(va_arg(ap, int)));
            break;
        case 'u':
        case 'x':
        case 'X':
        case 'o':
            conversion += "ll";
            conversion += conv;
            // The 32-bit case is fetched as unsigned and so zero-extended: -1 printed with %x
            // gives ffffffff, not sixteen digits.
            std::snprintf(buf, sizeof buf, conversion.c_str(),
                          bits == 64 ? va_arg(ap, unsigned long long)
                                     : static_cast<unsigned long long>(va_arg(ap, unsigned)));
            break;
        case 'p':
            std::snprintf(buf, sizeof buf, "%p", va_arg(ap, void*));
            break;
        case 'c':
        case 'C': {
            int c = va_arg(ap, int);
            if (wide || conv == 'C')
                c = c < 0x80 ? c : '?';
            conversion += 'c';
            std::snprintf(buf, sizeof buf, conversion.c_str(), c);
            break;
        }
        case 's':
        case 'S': {
            std::string s;
            if (wide || conv == 'S') {
                const char16_t* w = va_arg(ap, const char16_t*);
                if (w != nullptr)
                    AppendWide(s, w, SIZE_MAX);
                else
                    s = "(null)";
            } else {
                const char* n = va_arg(ap, const char*);
                s = n != nullptr ? n : "(null)";
            }
            conversion += 's';
            std::snprintf(buf, sizeof buf, conversion.c_str(), s.c_str());
            break;
        }
        case 'Z': {
            std::string s;
            if (wide) {
                auto* u = va_arg(ap, const UNICODE_STRING*);
                // Length counts bytes, hence the halving: 10 bytes are 5 units. A null string or
                // buffer prints as empty text.
                if (u != nullptr && u->Buffer != nullptr)
                    AppendWide(s, u->Buffer, u->Length / 2);
            } else {
                (void)va_arg(ap, void*);
            }
            conversion += 's';
            std::snprintf(buf, sizeof buf, conversion.c_str(), s.c_str());
            break;
        }
        case 'f':
        case 'e':
        case 'g':
        case 'E':
        case 'G':
            conversion += conv;
            std::snprintf(buf, sizeof buf, conversion.c_str(), va_arg(ap, double));
            break;
        case '%':
            std::snprintf(buf, sizeof buf, "%%");
            break;
        default:
            out.append(start, f); // unknown: kept as written
            continue;
        }
        out += buf;
    }
    return out;
}

ULONG Print(const char* format, va_list ap) {
    if (format == nullptr)
        return STATUS_INVALID_PARAMETER;
    // Formatting happens before the lock is taken, so the mutex covers only the append and the
    // echo, which keeps concurrent messages whole and in the same order in both places.
    std::string s = Format(format, ap);
    DebugLog& d = D();
    std::lock_guard g(d.mu);
    d.text += s;
    if (d.echo) {
        std::fputs(s.c_str(), stderr);
        std::fflush(stderr);
    }
    return STATUS_SUCCESS;
}

} // namespace

std::string DebugOutput() {
    std::lock_guard g(D().mu);
    // The copy is made while the lock is still held, so the caller gets a snapshot that later
    // prints cannot change.
    return D().text;
}

void ClearDebugOutput() {
    std::lock_guard g(D().mu);
    D().text.clear();
}

} // namespace model

using namespace model;

ULONG DbgPrint(PCSTR Format, ...) {
    va_list ap;
    va_start(ap, Format);
    ULONG r = Print(Format, ap);
    va_end(ap);
    return r;
}

// The component and level arguments are ignored, so nothing is filtered out by them.
ULONG DbgPrintEx(ULONG, ULONG, PCSTR Format, ...) {
    va_list ap;
    va_start(ap, Format);
    ULONG r = Print(Format, ap);
    va_end(ap);
    return r;
}

ULONG vDbgPrintEx(ULONG, ULONG, PCSTR Format, va_list arglist) {
    return Print(Format, arglist);
}

VOID RtlFailFast(ULONG Code) {
    Violation("fail fast",
              Code == FAST_FAIL_CORRUPT_LIST_ENTRY ? "corrupt list entry" : "code " + std::to_string(Code));
    // Ends the process even if Violation returns, so a caller never continues past a fail-fast.
    std::abort();
}

SIZE_T RtlCompareMemory(const VOID* Source1, const VOID* Source2, SIZE_T Length) {
    auto* a = static_cast<const uint8_t*>(Source1);
    auto* b = static_cast<const uint8_t*>(Source2);
    SIZE_T i = 0;
    // The result is the number of leading bytes that match, so a result equal to Length means
    // identical blocks. Comparing 1 2 3 4 with 1 2 9 4 gives 2.
    while (i < Length && a[i] == b[i])
        i++;
    return i;
}

VOID RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString) {
    // The characters are not copied, so the source must outlive the descriptor.
    DestinationString->Buffer = const_cast<PWSTR>(SourceString);
    if (SourceString == nullptr) {
        DestinationString->Length = DestinationString->MaximumLength = 0;
        return;
    }
    size_t n = 0;
    while (SourceString[n] != 0 && n < 0x7FFE)
        n++; // a UNICODE_STRING counts at most 0xFFFC bytes
    DestinationString->Length = static_cast<USHORT>(n * 2);
    // MaximumLength includes the terminator: "abc" gives 6 and 8. At the cap of 0x7FFE units it is
    // 0xFFFE, which still fits a USHORT.
    DestinationString->MaximumLength = static_cast<USHORT>(n * 2 + 2);
}

ULONG KeQueryActiveProcessorCount(PKAFFINITY ActiveProcessors) {
    int n = ProcessorCount();
    if (ActiveProcessors != nullptr)
        *ActiveProcessors = n >= 64 ? ~0ULL : (1ULL << n) - 1;
    return static_cast<ULONG>(n);
}

ULONG KeQueryActiveProcessorCountEx(USHORT GroupNumber) {
    return GroupNumber == 0 || GroupNumber == ALL_PROCESSOR_GROUPS ? static_cast<ULONG>(ProcessorCount()) : 0;
}

// One group, and no processor added after boot: the maximum is what is active.
USHORT KeQueryActiveGroupCount() {
    return 1;
}

USHORT KeQueryMaximumGroupCount() {
    return 1;
}

ULONG KeQueryMaximumProcessorCount() {
    return static_cast<ULONG>(ProcessorCount());
}

ULONG KeQueryMaximumProcessorCountEx(USHORT GroupNumber) {
    return KeQueryActiveProcessorCountEx(GroupNumber);
}

// The modelled system: Windows 11 23H2 (10.0.22631), a workstation.
NTSTATUS RtlGetVersion(PRTL_OSVERSIONINFOW lpVersionInformation) {
    if (!IrqlAtMost(PASSIVE_LEVEL, "RtlGetVersion") || lpVersionInformation == nullptr)
        return STATUS_INVALID_PARAMETER;
    // The caller sets the size beforehand to say which of the two structures it passed. It is
    // saved here because the memset below wipes it.
    const ULONG size = lpVersionInformation->dwOSVersionInfoSize;
    if (size != sizeof(RTL_OSVERSIONINFOW) && size != sizeof(RTL_OSVERSIONINFOEXW))
        return STATUS_INVALID_PARAMETER;
    memset(lpVersionInformation, 0, size);
    lpVersionInformation->dwOSVersionInfoSize = size;
    lpVersionInformation->dwMajorVersion = 10;
    lpVersionInformation->dwMinorVersion = 0;
    lpVersionInformation->dwBuildNumber = 22631;
    lpVersionInformation->dwPlatformId = VER_PLATFORM_WIN32_NT;
    // Only the larger structure has the product type; writing it to the smaller one would run past
    // its end.
    if (size == sizeof(RTL_OSVERSIONINFOEXW))
        static_cast<PRTL_OSVERSIONINFOEXW>(lpVersionInformation)->wProductType = VER_NT_WORKSTATION;
    return STATUS_SUCCESS;
}

ULONG KeGetCurrentProcessorNumber() {
    return static_cast<ULONG>(CurrentProcessor());
}

ULONG KeGetCurrentProcessorNumberEx(PPROCESSOR_NUMBER ProcNumber) {
    ULONG n = static_cast<ULONG>(CurrentProcessor());
    if (ProcNumber != nullptr)
        *ProcNumber = {0, static_cast<UCHAR>(n), 0};
    return n;
}
