// Interlocked operations, barriers and ordered accesses. Each is an atomic operation ThreadSanitizer sees on
// the variable itself, so it orders exactly what the processor would and gives no edge between unrelated
// objects.
#include "nt_interlocked.h"

#include "kernel/vclock.h"

namespace {

// The order must be one that is valid for a load; the callers here pass acquire or relaxed.
template <typename T> T Load(T const volatile* p, int order) {
    return __atomic_load_n(p, order);
}
template <typename T> void Store(T volatile* p, T v, int order) {
    __atomic_store_n(p, v, order);
}
// Returns the value found in *p, whether or not the swap happened: on failure the builtin writes
// that value into comparand, and on success comparand already equals it. With *p at 5, (9, 5)
// returns 5 and stores 9; with *p at 7 it returns 7 and stores nothing. The false asks for the
// strong form, since a spurious failure would return comparand and look like success.
template <typename T> T CompareExchange(T volatile* p, T exchange, T comparand) {
    __atomic_compare_exchange_n(p, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return comparand;
}

// A locked read-modify-write is a full barrier on x64 (what compilers emit for one); a word of the thread's
// own keeps it from being a synchronisation between threads, which a real barrier is not. ThreadSanitizer
// neither models nor accepts a bare fence.
thread_local volatile LONG t_barrier_word;

// Every interlocked operation and ordered access is where another thread may run in the controlled mode.
inline void Point() {
    // Callers run this before their atomic operation, so another thread can change the variable
    // between the caller's earlier code and the operation, but never in the middle of it.
    model::SchedulePoint("interlocked");
}

} // namespace

extern "C" {

// Returns the new value, unlike InterlockedExchangeAdd: from 5 it stores and returns 6.
LONG InterlockedIncrement(LONG volatile* Addend) {
    Point();
    return __atomic_add_fetch(Addend, 1, __ATOMIC_SEQ_CST);
}
LONG InterlockedDecrement(LONG volatile* Addend) {
    Point();
    // The result is the value after the subtraction, so among threads dropping counts from a
    // positive value, just the one that reaches zero sees 0.
    return __atomic_sub_fetch(Addend, 1, __ATOMIC_SEQ_CST);
}
LONG InterlockedExchange(LONG volatile* Target, LONG Value) {
    Point();
    return __atomic_exchange_n(Target, Value, __ATOMIC_SEQ_CST);
}
// Returns the value before the addition: adding 3 to 5 returns 5 and leaves 8.
LONG InterlockedExchangeAdd(LONG volatile* Addend, LONG Value) {
    Point();
    return __atomic_fetch_add(Addend, Value, __ATOMIC_SEQ_CST);
}
// A caller knows the swap took place when the result equals Comperand; otherwise the result is the
// current value to retry with.
LONG InterlockedCompareExchange(LONG volatile* Destination, LONG ExChange, LONG Comperand) {
    Point();
    return CompareExchange(Destination, ExChange, Comperand);
}
LONG InterlockedOr(LONG volatile* Destination, LONG Value) {
    Point();
    // The old value tells the caller which bits it set itself: OR of 4 into 1 returns 1 and leaves
    // 5.
    return __atomic_fetch_or(Destination, Value, __ATOMIC_SEQ_CST);
}
LONG InterlockedAnd(LONG volatile* Destination, LONG Value) {
    Point();
    return __atomic_fetch_and(Destination, Value, __ATOMIC_SEQ_CST);
}
LONG InterlockedXor(LONG volatile* Destination, LONG Value) {
    Point();
    return __atomic_fetch_xor(Destination, Value, __ATOMIC_SEQ_CST);
}

LONG64 InterlockedIncrement64(LONG64 volatile* Addend) {
    Point();
    return __atomic_add_fetch(Addend, 1, __ATOMIC_SEQ_CST);
}
LONG64 InterlockedDecrement64(LONG64 volatile* Addend) {
    Point();
    return __atomic_sub_fetch(Addend, 1, __ATOMIC_SEQ_CST);
}
LONG64 InterlockedExchange64(LONG64 volatile* Target, LONG64 Value) {
    Point();
    return __atomic_exchange_n(Target, Value, __ATOMIC_SEQ_CST);
}
LONG64 InterlockedExchangeAdd64(LONG64 volatile* Addend, LONG64 Value) {
    Point();
    return __atomic_fetch_add(Addend, Value, __ATOMIC_SEQ_CST);
}
// The 64-bit form keeps the same rule: the result is the earlier value, and equality with
// Comperand means the exchange was stored.
LONG64 InterlockedCompareExchange64(LONG64 volatile* Destination, LONG64 ExChange, LONG64 Comperand) {
    Point();
    return CompareExchange(Destination, ExChange, Comperand);
}
LONG64 InterlockedOr64(LONG64 volatile* Destination, LONG64 Value) {
    Point();
    return __atomic_fetch_or(Destination, Value, __ATOMIC_SEQ_CST);
}
LONG64 InterlockedAnd64(LONG64 volatile* Destination, LONG64 Value) {
    Point();
    return __atomic_fetch_and(Destination, Value, __ATOMIC_SEQ_CST);
}

// Swapping in null detaches the old pointer in one step, so of several threads doing so just one
// receives it.
PVOID InterlockedExchangePointer(PVOID volatile* Target, PVOID Value) {
    Point();
    return __atomic_exchange_n(Target, Value, __ATOMIC_SEQ_CST);
}
PVOID InterlockedCompareExchangePointer(PVOID volatile* Destination, PVOID ExChange, PVOID Comperand) {
    Point();
    return CompareExchange(Destination, ExChange, Comperand);
}

VOID KeMemoryBarrier(VOID) {
    Point();
    // OR with 0 leaves the word unchanged but is still a read-modify-write.
    __atomic_fetch_or(&t_barrier_word, 0, __ATOMIC_SEQ_CST);
}

// Later accesses of this thread cannot move ahead of the load, so reading a flag stored by
// WriteUCharRelease also makes visible what its writer stored beforehand.
UCHAR ReadUCharAcquire(UCHAR const volatile* Source) {
    Point();
    return Load(Source, __ATOMIC_ACQUIRE);
}
VOID WriteUCharRelease(UCHAR volatile* Destination, UCHAR Value) {
    Point();
    Store(Destination, Value, __ATOMIC_RELEASE);
}
USHORT ReadUShortAcquire(USHORT const volatile* Source) {
    Point();
    return Load(Source, __ATOMIC_ACQUIRE);
}
VOID WriteUShortRelease(USHORT volatile* Destination, USHORT Value) {
    Point();
    Store(Destination, Value, __ATOMIC_RELEASE);
}
BOOLEAN ReadBooleanAcquire(BOOLEAN const volatile* Source) {
    Point();
    return Load(Source, __ATOMIC_ACQUIRE);
}
VOID WriteBooleanRelease(BOOLEAN volatile* Destination, BOOLEAN Value) {
    Point();
    Store(Destination, Value, __ATOMIC_RELEASE);
}

LONG ReadAcquire(LONG const volatile* Source) {
    Point();
    return Load(Source, __ATOMIC_ACQUIRE);
}
// The relaxed load is atomic but orders no other memory, so the value must not be used as proof
// that related data is ready. It is still a scheduling point.
LONG ReadNoFence(LONG const volatile* Source) {
    Point();
    return Load(Source, __ATOMIC_RELAXED);
}
// Earlier writes of this thread become visible to a thread that reads this value with ReadAcquire;
// writes that follow the store get no such promise.
VOID WriteRelease(LONG volatile* Destination, LONG Value) {
    Point();
    Store(Destination, Value, __ATOMIC_RELEASE);
}
VOID WriteNoFence(LONG volatile* Destination, LONG Value) {
    Point();
    Store(Destination, Value, __ATOMIC_RELAXED);
}

ULONG ReadULongAcquire(ULONG const volatile* Source) {
    Point();
    return Load(Source, __ATOMIC_ACQUIRE);
}
ULONG ReadULongNoFence(ULONG const volatile* Source) {
    Point();
    return Load(Source, __ATOMIC_RELAXED);
}
VOID WriteULongRelease(ULONG volatile* Destination, ULONG Value) {
    Point();
    Store(Destination, Value, __ATOMIC_RELEASE);
}
VOID WriteULongNoFence(ULONG volatile* Destination, ULONG Value) {
    Point();
    Store(Destination, Value, __ATOMIC_RELAXED);
}

// Being atomic, the 64-bit load cannot return half of one store and half of another.
LONG64 ReadAcquire64(LONG64 const volatile* Source) {
    Point();
    return Load(Source, __ATOMIC_ACQUIRE);
}
LONG64 ReadNoFence64(LONG64 const volatile* Source) {
    Point();
    return Load(Source, __ATOMIC_RELAXED);
}
VOID WriteRelease64(LONG64 volatile* Destination, LONG64 Value) {
    Point();
    Store(Destination, Value, __ATOMIC_RELEASE);
}
VOID WriteNoFence64(LONG64 volatile* Destination, LONG64 Value) {
    Point();
    Store(Destination, Value, __ATOMIC_RELAXED);
}

PVOID ReadPointerAcquire(PVOID const volatile* Source) {
    Point();
    return Load(Source, __ATOMIC_ACQUIRE);
}
// Fill in the object before this call: a reader that gets the pointer through ReadPointerAcquire
// then sees those contents.
VOID WritePointerRelease(PVOID volatile* Destination, PVOID Value) {
    Point();
    Store(Destination, Value, __ATOMIC_RELEASE);
}

BOOLEAN BitScanForward(ULONG* Index, ULONG Mask) {
    // __builtin_ctz is undefined for 0, so an empty mask returns FALSE and leaves *Index
    // untouched. Otherwise the index is that of the lowest set bit: 0x28 has bits 3 and 5 set and
    // gives 3.
    if (Mask == 0)
        return FALSE;
    *Index = static_cast<ULONG>(__builtin_ctz(Mask));
    return TRUE;
}

} // extern "C"
