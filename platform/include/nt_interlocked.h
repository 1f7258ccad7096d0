// Interlocked operations, memory barriers, ordered single-variable accesses and the bit-scan and
// return-address intrinsics, with the names and shapes of the Windows kernel headers. The interlocked
// operations are full barriers; the Acquire/Release reads and writes order only in their direction; NoFence
// accesses are atomic (no torn value) but order nothing.
#pragma once

#include "nt_types.h"

extern "C" {

// ---- Interlocked operations ------------------------------------------------------------------------------

LONG InterlockedIncrement(LONG volatile* Addend);
LONG InterlockedDecrement(LONG volatile* Addend);
LONG InterlockedExchange(LONG volatile* Target, LONG Value);
LONG InterlockedExchangeAdd(LONG volatile* Addend, LONG Value);
LONG InterlockedCompareExchange(LONG volatile* Destination, LONG ExChange, LONG Comperand);
LONG InterlockedOr(LONG volatile* Destination, LONG Value);
LONG InterlockedAnd(LONG volatile* Destination, LONG Value);
LONG InterlockedXor(LONG volatile* Destination, LONG Value);

LONG64 InterlockedIncrement64(LONG64 volatile* Addend);
LONG64 InterlockedDecrement64(LONG64 volatile* Addend);
LONG64 InterlockedExchange64(LONG64 volatile* Target, LONG64 Value);
LONG64 InterlockedExchangeAdd64(LONG64 volatile* Addend, LONG64 Value);
LONG64 InterlockedCompareExchange64(LONG64 volatile* Destination, LONG64 ExChange, LONG64 Comperand);
LONG64 InterlockedOr64(LONG64 volatile* Destination, LONG64 Value);
LONG64 InterlockedAnd64(LONG64 volatile* Destination, LONG64 Value);

PVOID InterlockedExchangePointer(PVOID volatile* Target, PVOID Value);
PVOID InterlockedCompareExchangePointer(PVOID volatile* Destination, PVOID ExChange, PVOID Comperand);

// ---- Barriers --------------------------------------------------------------------------------------------

// A full processor barrier: no load or store moves across it.
VOID KeMemoryBarrier(VOID);

// ---- Ordered accesses ------------------------------------------------------------------------------------

UCHAR ReadUCharAcquire(UCHAR const volatile* Source);
VOID WriteUCharRelease(UCHAR volatile* Destination, UCHAR Value);
USHORT ReadUShortAcquire(USHORT const volatile* Source);
VOID WriteUShortRelease(USHORT volatile* Destination, USHORT Value);
BOOLEAN ReadBooleanAcquire(BOOLEAN const volatile* Source);
VOID WriteBooleanRelease(BOOLEAN volatile* Destination, BOOLEAN Value);

LONG ReadAcquire(LONG const volatile* Source);
LONG ReadNoFence(LONG const volatile* Source);
VOID WriteRelease(LONG volatile* Destination, LONG Value);
VOID WriteNoFence(LONG volatile* Destination, LONG Value);

ULONG ReadULongAcquire(ULONG const volatile* Source);
ULONG ReadULongNoFence(ULONG const volatile* Source);
VOID WriteULongRelease(ULONG volatile* Destination, ULONG Value);
VOID WriteULongNoFence(ULONG volatile* Destination, ULONG Value);

LONG64 ReadAcquire64(LONG64 const volatile* Source);
LONG64 ReadNoFence64(LONG64 const volatile* Source);
VOID WriteRelease64(LONG64 volatile* Destination, LONG64 Value);
VOID WriteNoFence64(LONG64 volatile* Destination, LONG64 Value);

PVOID ReadPointerAcquire(PVOID const volatile* Source);
VOID WritePointerRelease(PVOID volatile* Destination, PVOID Value);

// ---- Bit scan --------------------------------------------------------------------------------------------

// Index of the lowest set bit of Mask; FALSE (Index undefined) when Mask is 0.
BOOLEAN BitScanForward(ULONG* Index, ULONG Mask);

} // extern "C"

// The caller's return address, for traces that name who called: a compiler intrinsic.
#if defined(_MSC_VER)
#include <intrin.h>
#else
#define _ReturnAddress() __builtin_return_address(0)
#endif
