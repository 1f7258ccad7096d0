// Kernel-mode declarations: the Windows kernel and HAL as the driver image uses them (pool, contiguous
// memory, I/O space, dispatcher objects and waits, threads, IRQL, spin locks, DPCs, timers, time, lists,
// interlocked operations, debug output, Rtl helpers).
#pragma once

#include <cstdarg>
#include <cstring>

#include "nt_interlocked.h"
#include "nt_types.h"

// ---- Annotations and base types ------------------------------------------------------------------------

#ifndef IN
#define IN
#endif
#ifndef OUT
#define OUT
#endif
#ifndef OPTIONAL
#define OPTIONAL
#endif
#ifndef NTAPI
#define NTAPI
#endif
#ifndef _In_
#define _In_
#define _In_opt_
#define _Out_
#define _Out_opt_
#define _Inout_
#define _Inout_opt_
// The annotations expand to nothing and exist only to let annotated declarations compile. The test
// on _In_ alone decides for the whole group.
#define _In_reads_bytes_(n)
#define _Out_writes_bytes_(n)
#define _Outptr_
#define _Must_inspect_result_
#define _IRQL_requires_max_(irql)
#define _IRQL_requires_(irql)
#define _IRQL_raises_(irql)
#define _When_(c, a)
#endif

using CCHAR = char;
using PCCHAR = char*;
using CSHORT = int16_t;
using PKAFFINITY = KAFFINITY*;
using PVOID64 = void*;
using PWCH = char16_t*;
using KPROCESSOR_MODE = CCHAR;
using KSPIN_LOCK = ULONG_PTR;
using PKSPIN_LOCK = KSPIN_LOCK*;
using POOL_FLAGS = ULONG64;
using LOGICAL = ULONG;

// IRQLs order what may interrupt what on a processor. Code at DISPATCH_LEVEL or above must not
// block or touch pageable memory, since the scheduler cannot switch threads there.
#define PASSIVE_LEVEL 0
#define LOW_LEVEL 0
#define APC_LEVEL 1
#define DISPATCH_LEVEL 2
#define HIGH_LEVEL 15

#define PAGE_SIZE 0x1000
#define PAGE_SHIFT 12
// Keeps the low 12 bits: address 0x12345 gives 0x345. The mask works because PAGE_SIZE is a power
// of two.
#define BYTE_OFFSET(va) ((ULONG)((ULONG_PTR)(va) & (PAGE_SIZE - 1)))
// Rounds up: 0x1001 becomes 0x2000, while 0 and 0x1000 stay as they are. The addition wraps for
// sizes within a page of the top of the range, giving 0.
#define ROUND_TO_PAGES(size) (((ULONG_PTR)(size) + PAGE_SIZE - 1) & ~(ULONG_PTR)(PAGE_SIZE - 1))
// Adds one page for a remainder instead of rounding up first, so a size near the maximum does not
// overflow. 0x1001 gives 1 + 1 = 2. The argument is evaluated twice, so it must have no side
// effects.
#define BYTES_TO_PAGES(size) (((size) >> PAGE_SHIFT) + (((size) & (PAGE_SIZE - 1)) != 0))

enum MODE { KernelMode, UserMode, MaximumMode };

// The security context of the thread that opens a file, as the I/O manager hands it to the create.
using PACCESS_TOKEN = PVOID;
struct SECURITY_SUBJECT_CONTEXT {
    PACCESS_TOKEN ClientToken; // an impersonation token, or null
    LONG ImpersonationLevel;
    PACCESS_TOKEN PrimaryToken;
    PVOID ProcessAuditId;
};
using PSECURITY_SUBJECT_CONTEXT = SECURITY_SUBJECT_CONTEXT*;
// Holds the subject context by value, so its address can be passed to SeQuerySubjectContextToken
// for as long as the access state lives.
struct ACCESS_STATE {
    ACCESS_MASK RemainingDesiredAccess;
    ACCESS_MASK PreviouslyGrantedAccess;
    SECURITY_SUBJECT_CONTEXT SubjectSecurityContext;
};
using PACCESS_STATE = ACCESS_STATE*;
struct IO_SECURITY_CONTEXT {
    PVOID SecurityQos;
    PACCESS_STATE AccessState;
    ACCESS_MASK DesiredAccess;
    ULONG FullCreateOptions;
};
using PIO_SECURITY_CONTEXT = IO_SECURITY_CONTEXT*;
// The token a subject context acts with: the impersonation token when there is one, else the primary.
inline PACCESS_TOKEN SeQuerySubjectContextToken(PSECURITY_SUBJECT_CONTEXT SubjectContext) {
    // The impersonation token wins because the request is then made on behalf of a client, whose
    // rights may differ from those of the process. The result is a borrowed pointer with no
    // reference added.
    return SubjectContext->ClientToken != nullptr ? SubjectContext->ClientToken
                                                  : SubjectContext->PrimaryToken;
}
// TRUE when the token holds the administrators' group.
BOOLEAN SeTokenIsAdmin(PACCESS_TOKEN Token);

enum KWAIT_REASON {
    Executive = 0,
    FreePage,
    PageIn,
    PoolAllocation,
    DelayExecution,
    Suspended,
    UserRequest,
    WrExecutive,
};

enum WAIT_TYPE { WaitAll, WaitAny, WaitNotification, WaitDequeue };
enum EVENT_TYPE { NotificationEvent, SynchronizationEvent };
enum TIMER_TYPE { NotificationTimer, SynchronizationTimer };

// NonPagedPool and NonPagedPoolExecute share the value 0, so plain nonpaged pool is executable.
// Data that needs no execution asks for NonPagedPoolNx.
enum POOL_TYPE {
    NonPagedPool = 0,
    NonPagedPoolExecute = 0,
    PagedPool = 1,
    NonPagedPoolMustSucceed = 2,
    NonPagedPoolCacheAligned = 4,
    NonPagedPoolNx = 512,
};

// Bits for ExAllocatePool2, a different set from POOL_TYPE; the two must not be mixed. Memory
// comes back zeroed unless POOL_FLAG_UNINITIALIZED is given, and failure returns null unless
// POOL_FLAG_RAISE_ON_FAILURE is given.
#define POOL_FLAG_USE_QUOTA 0x0000000000000001ULL
#define POOL_FLAG_UNINITIALIZED 0x0000000000000002ULL
#define POOL_FLAG_SESSION 0x0000000000000004ULL
#define POOL_FLAG_CACHE_ALIGNED 0x0000000000000008ULL
#define POOL_FLAG_RAISE_ON_FAILURE 0x0000000000000020ULL
#define POOL_FLAG_NON_PAGED 0x0000000000000040ULL
#define POOL_FLAG_NON_PAGED_EXECUTE 0x0000000000000080ULL
#define POOL_FLAG_PAGED 0x0000000000000100ULL

enum MEMORY_CACHING_TYPE {
    MmNotMapped = -1,
    MmNonCached = 0,
    MmCached = 1,
    MmWriteCombined = 2,
    MmHardwareCoherentCached,
    MmNonCachedUnordered,
    MmUSWCCached,
    MmMaximumCacheType,
};

#define PAGE_NOACCESS 0x01
#define PAGE_READONLY 0x02
#define PAGE_READWRITE 0x04
#define PAGE_NOCACHE 0x200
#define PAGE_WRITECOMBINE 0x400

#define SYNCHRONIZE ((ACCESS_MASK)0x00100000)
#define STANDARD_RIGHTS_REQUIRED ((ACCESS_MASK)0x000F0000)
// The standard rights, SYNCHRONIZE and all 16 object-specific bits together: 0x000F0000 |
// 0x00100000 | 0xFFFF.
#define THREAD_ALL_ACCESS ((ACCESS_MASK)0x001FFFFF)
#define GENERIC_ALL ((ACCESS_MASK)0x10000000)

// Keeps a handle out of the user-mode handle table. Without it, a handle created in the context of
// a user process belongs to that process.
#define OBJ_KERNEL_HANDLE 0x00000200

// The number of objects a thread can wait on with its built-in wait blocks. A longer wait, up to
// MAXIMUM_WAIT_OBJECTS, needs a WaitBlockArray from the caller.
#define THREAD_WAIT_OBJECTS 3
#define MAXIMUM_WAIT_OBJECTS 64
#define ALL_PROCESSOR_GROUPS 0xFFFF

#define LOW_PRIORITY 0
#define LOW_REALTIME_PRIORITY 16
#define HIGH_PRIORITY 31

// ---- Objects ---------------------------------------------------------------------------------------------

// Header of every waitable object. Its fields belong to the kernel; drivers use the functions below.
struct DISPATCHER_HEADER {
    UCHAR Type;
    UCHAR Absolute;
    UCHAR Size;
    UCHAR Inserted;
    LONG SignalState;
    LIST_ENTRY WaitListHead;
};

// The header is the first member, so the event's address is also its header's address. That is
// what lets the wait functions take any waitable object as a plain PVOID.
struct KEVENT {
    DISPATCHER_HEADER Header;
};
using PKEVENT = KEVENT*;
using PRKEVENT = KEVENT*;

// Declared ahead of its definition because the routine type takes a PKDPC and the structure in
// turn stores a pointer to such a routine.
struct KDPC;
using PKDPC = KDPC*;
using PRKDPC = KDPC*;
using KDEFERRED_ROUTINE = VOID(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1,
                               PVOID SystemArgument2);
using PKDEFERRED_ROUTINE = KDEFERRED_ROUTINE*;

// The caller owns the storage, which must be nonpaged and stay valid until the DPC is neither
// queued nor running. DeferredContext is fixed at initialization, while the two system arguments
// come with each queueing.
struct KDPC {
    UCHAR Type;
    UCHAR Importance;
    USHORT Number;
    PKDEFERRED_ROUTINE DeferredRoutine;
    PVOID DeferredContext;
    PVOID SystemArgument1;
    PVOID SystemArgument2;
    alignas(16) ULONG_PTR DpcData[8]; // kernel-private
};

// Header comes first, so a timer can be waited on as well as run a DPC. The storage must outlive
// any pending expiry, and Dpc is null for a timer that is only waited on.
struct KTIMER {
    DISPATCHER_HEADER Header;
    ULARGE_INTEGER DueTime;
    PKDPC Dpc;
    ULONG Processor;
    LONG Period;
    alignas(16) ULONG_PTR TimerData[12]; // kernel-private
};
using PKTIMER = KTIMER*;

// Links one waiting thread to one object. An array of these passed to a wait must stay resident
// and untouched until that wait returns.
struct KWAIT_BLOCK {
    LIST_ENTRY WaitListEntry;
    PVOID Thread;
    PVOID Object;
    ULONG_PTR Reserved[2];
};
using PKWAIT_BLOCK = KWAIT_BLOCK*;

// The thread and object types stay incomplete, so code can hold pointers to them but cannot read
// fields or take their size.
struct KTHREAD;
using PKTHREAD = KTHREAD*;
using PRKTHREAD = KTHREAD*;
struct ETHREAD;
using PETHREAD = ETHREAD*;
struct OBJECT_TYPE;
using POBJECT_TYPE = OBJECT_TYPE*;
extern POBJECT_TYPE* PsThreadType;

// Stores pointers only. The name and the security descriptor must stay valid until the call that
// takes this structure has returned.
struct OBJECT_ATTRIBUTES {
    ULONG Length;
    HANDLE RootDirectory;
    PUNICODE_STRING ObjectName;
    ULONG Attributes;
    PVOID SecurityDescriptor;
    PVOID SecurityQualityOfService;
};
using POBJECT_ATTRIBUTES = OBJECT_ATTRIBUTES*;

// Assigns each field, so the structure needs no zeroing beforehand. The do/while makes it one
// statement, usable in an if without braces. The argument p is evaluated at each assignment, so it
// must have no side effects.
#define InitializeObjectAttributes(p, n, a, r, s)                                                            \
    do {                                                                                                     \
        (p)->Length = sizeof(OBJECT_ATTRIBUTES);                                                             \
        (p)->RootDirectory = (r);                                                                            \
        (p)->Attributes = (a);                                                                               \
        (p)->ObjectName = (n);                                                                               \
        (p)->SecurityDescriptor = (s);                                                                       \
        (p)->SecurityQualityOfService = nullptr;                                                             \
    } while (0)

struct OBJECT_HANDLE_INFORMATION {
    ULONG HandleAttributes;
    ACCESS_MASK GrantedAccess;
};
using POBJECT_HANDLE_INFORMATION = OBJECT_HANDLE_INFORMATION*;

struct CLIENT_ID {
    HANDLE UniqueProcess;
    HANDLE UniqueThread;
};
using PCLIENT_ID = CLIENT_ID*;

using KSTART_ROUTINE = VOID(PVOID StartContext);
using PKSTART_ROUTINE = KSTART_ROUTINE*;

struct PROCESSOR_NUMBER {
    USHORT Group;
    UCHAR Number;
    UCHAR Reserved;
};
using PPROCESSOR_NUMBER = PROCESSOR_NUMBER*;

// ---- Pool and memory -------------------------------------------------------------------------------------

PVOID ExAllocatePool2(POOL_FLAGS Flags, SIZE_T NumberOfBytes, ULONG Tag);
PVOID ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag);
// The tag has to match the one used for the allocation, and the block must be freed once only.
VOID ExFreePoolWithTag(PVOID P, ULONG Tag);
VOID ExFreePool(PVOID P);

PVOID MmAllocateContiguousMemory(SIZE_T NumberOfBytes, PHYSICAL_ADDRESS HighestAcceptableAddress);
// The boundary is a physical address multiple that the block must not cross, with 0 meaning no
// such limit. It serves devices whose DMA cannot carry across, say, a 64 KB line.
PVOID MmAllocateContiguousMemorySpecifyCache(SIZE_T NumberOfBytes, PHYSICAL_ADDRESS LowestAcceptableAddress,
                                             PHYSICAL_ADDRESS HighestAcceptableAddress,
                                             PHYSICAL_ADDRESS BoundaryAddressMultiple,
                                             MEMORY_CACHING_TYPE CacheType);
// Takes the base address the allocation returned, not an address inside the block. Contiguous
// memory does not go back through ExFreePool.
VOID MmFreeContiguousMemory(PVOID BaseAddress);
// The translation holds for the page of BaseAddress. Adding an offset to the result is valid
// across pages only when the memory is physically contiguous.
PHYSICAL_ADDRESS MmGetPhysicalAddress(PVOID BaseAddress);

// Protect takes the PAGE_ values, for example PAGE_READWRITE | PAGE_NOCACHE for device registers,
// where MmMapIoSpace takes a caching type. Both return null on failure.
PVOID MmMapIoSpaceEx(PHYSICAL_ADDRESS PhysicalAddress, SIZE_T NumberOfBytes, ULONG Protect);
PVOID MmMapIoSpace(PHYSICAL_ADDRESS PhysicalAddress, SIZE_T NumberOfBytes, MEMORY_CACHING_TYPE CacheType);
// NumberOfBytes must be the size that was mapped, so the caller has to keep it along with the
// address.
VOID MmUnmapIoSpace(PVOID BaseAddress, SIZE_T NumberOfBytes);

// Register access. A mapped register address is not memory: only these functions reach the device, each at
// the register's natural alignment.
UCHAR READ_REGISTER_UCHAR(volatile UCHAR* Register);
USHORT READ_REGISTER_USHORT(volatile USHORT* Register);
ULONG READ_REGISTER_ULONG(volatile ULONG* Register);
VOID WRITE_REGISTER_UCHAR(volatile UCHAR* Register, UCHAR Value);
VOID WRITE_REGISTER_USHORT(volatile USHORT* Register, USHORT Value);
VOID WRITE_REGISTER_ULONG(volatile ULONG* Register, ULONG Value);
ULONG64 READ_REGISTER_ULONG64(volatile ULONG64* Register);
VOID WRITE_REGISTER_ULONG64(volatile ULONG64* Register, ULONG64 Value);
VOID READ_REGISTER_BUFFER_UCHAR(volatile UCHAR* Register, PUCHAR Buffer, ULONG Count);
// Count is in ULONGs, not bytes: 4 moves 16 bytes. The buffer must have room for that many
// elements.
VOID READ_REGISTER_BUFFER_ULONG(volatile ULONG* Register, PULONG Buffer, ULONG Count);
VOID WRITE_REGISTER_BUFFER_UCHAR(volatile UCHAR* Register, PUCHAR Buffer, ULONG Count);
VOID WRITE_REGISTER_BUFFER_ULONG(volatile ULONG* Register, PULONG Buffer, ULONG Count);

// Barriers and interlocked operations: nt_interlocked.h.

// ---- IRQL and processors ---------------------------------------------------------------------------------

KIRQL KeGetCurrentIrql();
// NewIrql must not be below the current level. Keep OldIrql and pass it to KeLowerIrql, so that
// nested raises unwind in reverse order.
VOID KeRaiseIrql(KIRQL NewIrql, PKIRQL OldIrql);
VOID KeLowerIrql(KIRQL NewIrql);
KIRQL KeRaiseIrqlToDpcLevel();

ULONG KeQueryActiveProcessorCount(PKAFFINITY ActiveProcessors);
// Counts one group, or the whole system when given ALL_PROCESSOR_GROUPS. The affinity-mask form
// above can describe no more than one group of 64 processors.
ULONG KeQueryActiveProcessorCountEx(USHORT GroupNumber);
USHORT KeQueryActiveGroupCount();
USHORT KeQueryMaximumGroupCount();
ULONG KeQueryMaximumProcessorCount();
ULONG KeQueryMaximumProcessorCountEx(USHORT GroupNumber);
ULONG KeGetCurrentProcessorNumber();
// Gives the system-wide index as its result and the group-relative number through ProcNumber. The
// answer can be stale at once unless the IRQL keeps the thread on its processor.
ULONG KeGetCurrentProcessorNumberEx(PPROCESSOR_NUMBER ProcNumber);

// ---- Spin locks and interlocked lists --------------------------------------------------------------------

VOID KeInitializeSpinLock(PKSPIN_LOCK SpinLock);
// Raises to DISPATCH_LEVEL and then spins, so the holder cannot be preempted by a thread that
// wants the same lock. The lock is not recursive: taking it again on the same processor hangs.
VOID KeAcquireSpinLock(PKSPIN_LOCK SpinLock, PKIRQL OldIrql);
KIRQL KeAcquireSpinLockRaiseToDpc(PKSPIN_LOCK SpinLock);
// NewIrql is the level saved by the matching acquire. Passing another one would leave the
// processor at the wrong level.
VOID KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql);
// For callers already at DISPATCH_LEVEL, such as a DPC routine. It leaves the IRQL alone, so it
// pairs with KeReleaseSpinLockFromDpcLevel, which does not lower it either.
VOID KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock);
VOID KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock);
BOOLEAN KeTestSpinLock(PKSPIN_LOCK SpinLock);

// The interlocked forms protect a list only if every access to it goes through the same lock. The
// inserts return the entry that was first or last before, or null if the list was empty.
PLIST_ENTRY ExInterlockedInsertHeadList(PLIST_ENTRY ListHead, PLIST_ENTRY ListEntry, PKSPIN_LOCK Lock);
PLIST_ENTRY ExInterlockedInsertTailList(PLIST_ENTRY ListHead, PLIST_ENTRY ListEntry, PKSPIN_LOCK Lock);
// Returns null on an empty list, unlike RemoveHeadList, because the emptiness test has to happen
// under the lock.
PLIST_ENTRY ExInterlockedRemoveHeadList(PLIST_ENTRY ListHead, PKSPIN_LOCK Lock);

#define FAST_FAIL_CORRUPT_LIST_ENTRY 3
// Does not return, so the list helpers below can go on after their checks without an else branch.
[[noreturn]] VOID RtlFailFast(ULONG Code);

// Must run before any other list helper sees the head. Zeroed memory is not an empty list here:
// the links have to point at the head itself.
inline VOID InitializeListHead(PLIST_ENTRY ListHead) {
    ListHead->Flink = ListHead->Blink = ListHead;
}
inline BOOLEAN IsListEmpty(const LIST_ENTRY* ListHead) {
    return ListHead->Flink == ListHead;
}

// Unlinks an entry without knowing its head. The entry must be on a list, and the caller does the
// locking.
inline BOOLEAN RemoveEntryList(PLIST_ENTRY Entry) {
    PLIST_ENTRY next = Entry->Flink;
    PLIST_ENTRY prev = Entry->Blink;
    // Both neighbours must still point back at the entry. This also catches a second removal: the
    // first one made the neighbours point at each other, while the entry kept its old links.
    if (next->Blink != Entry || prev->Flink != Entry)
        RtlFailFast(FAST_FAIL_CORRUPT_LIST_ENTRY);
    prev->Flink = next;
    next->Blink = prev;
    // The neighbours are the same link only when the head alone remains, so TRUE means the list is
    // now empty.
    return next == prev;
}

// Test IsListEmpty first. On an empty list the checks pass, because the head points at itself, and
// the head is returned as if it were an entry.
inline PLIST_ENTRY RemoveHeadList(PLIST_ENTRY ListHead) {
    PLIST_ENTRY entry = ListHead->Flink;
    PLIST_ENTRY next = entry->Flink;
    // Checks the links on both sides of the entry before writing, so a damaged list stops here
    // instead of directing the two stores below to a stray address.
    if (entry->Blink != ListHead || next->Blink != entry)
        RtlFailFast(FAST_FAIL_CORRUPT_LIST_ENTRY);
    ListHead->Flink = next;
    next->Blink = ListHead;
    return entry;
}

// The mirror image of RemoveHeadList, with the same rule: on an empty list it returns the head
// itself.
inline PLIST_ENTRY RemoveTailList(PLIST_ENTRY ListHead) {
    PLIST_ENTRY entry = ListHead->Blink;
    PLIST_ENTRY prev = entry->Blink;
    if (entry->Flink != ListHead || prev->Flink != entry)
        RtlFailFast(FAST_FAIL_CORRUPT_LIST_ENTRY);
    ListHead->Blink = prev;
    prev->Flink = ListHead;
    return entry;
}

// Appends before the head, which in a circular list is the end. With RemoveHeadList this gives
// first-in, first-out order.
inline VOID InsertTailList(PLIST_ENTRY ListHead, PLIST_ENTRY Entry) {
    PLIST_ENTRY prev = ListHead->Blink;
    if (prev->Flink != ListHead)
        RtlFailFast(FAST_FAIL_CORRUPT_LIST_ENTRY);
    // The new entry gets its own links first, then the neighbours are pointed at it. The entry's
    // old links are overwritten unread, so it must not be on a list already.
    Entry->Flink = ListHead;
    Entry->Blink = prev;
    prev->Flink = Entry;
    ListHead->Blink = Entry;
}

// Puts the entry directly after the head; paired with RemoveHeadList it gives last-in, first-out
// order. On an empty list next is the head, so both head links end up pointing at the entry.
inline VOID InsertHeadList(PLIST_ENTRY ListHead, PLIST_ENTRY Entry) {
    PLIST_ENTRY next = ListHead->Flink;
    if (next->Blink != ListHead)
        RtlFailFast(FAST_FAIL_CORRUPT_LIST_ENTRY);
    Entry->Flink = next;
    Entry->Blink = ListHead;
    next->Blink = Entry;
    ListHead->Flink = Entry;
}

// ---- Dispatcher objects and waits ------------------------------------------------------------------------

// Priority boost of a waiter woken by KeSetEvent: none.
#define IO_NO_INCREMENT 0
// A NotificationEvent stays signaled until reset and releases all waiters. A SynchronizationEvent
// releases one waiter and resets itself.
VOID KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State);
// Returns the previous state, nonzero if the event was already signaled. Wait is TRUE only when
// the caller goes straight into a kernel wait; otherwise it must be FALSE.
LONG KeSetEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait);
LONG KeResetEvent(PRKEVENT Event);
VOID KeClearEvent(PRKEVENT Event);
LONG KeReadStateEvent(PRKEVENT Event);

// A negative timeout is relative in 100 ns units, so 10 ms is -100000. A positive one is an
// absolute time, zero tests without blocking and a null pointer waits without limit. Blocking
// needs an IRQL below DISPATCH_LEVEL.
NTSTATUS KeWaitForSingleObject(PVOID Object, KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode,
                               BOOLEAN Alertable, PLARGE_INTEGER Timeout);
// With WaitAny the result is STATUS_WAIT_0 plus the index of the object that ended the wait, so 2
// means Object[2]. WaitBlockArray may be null for up to THREAD_WAIT_OBJECTS objects.
NTSTATUS KeWaitForMultipleObjects(ULONG Count, PVOID Object[], WAIT_TYPE WaitType, KWAIT_REASON WaitReason,
                                  KPROCESSOR_MODE WaitMode, BOOLEAN Alertable, PLARGE_INTEGER Timeout,
                                  PKWAIT_BLOCK WaitBlockArray);
// Uses the same time units as the waits: -10000 sleeps about 1 ms. The real delay is rounded by
// the clock tick, so it can be longer.
NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE WaitMode, BOOLEAN Alertable, PLARGE_INTEGER Interval);
// Spins without giving up the processor, so it suits only delays of some microseconds, but it
// works at any IRQL.
VOID KeStallExecutionProcessor(ULONG MicroSeconds);

// ---- DPCs and timers -------------------------------------------------------------------------------------

VOID KeInitializeDpc(PRKDPC Dpc, PKDEFERRED_ROUTINE DeferredRoutine, PVOID DeferredContext);
// Returns FALSE when the DPC is already queued. The new arguments are then dropped and the routine
// runs once, so work has to be recorded elsewhere if each request counts.
BOOLEAN KeInsertQueueDpc(PRKDPC Dpc, PVOID SystemArgument1, PVOID SystemArgument2);
BOOLEAN KeRemoveQueueDpc(PRKDPC Dpc);
VOID KeSetTargetProcessorDpc(PRKDPC Dpc, CCHAR Number);
// Waits until DPCs already queued have run. Teardown code calls it after stopping the sources of a
// DPC and before freeing memory the routine uses.
VOID KeFlushQueuedDpcs();

VOID KeInitializeTimer(PKTIMER Timer);
VOID KeInitializeTimerEx(PKTIMER Timer, TIMER_TYPE Type);
BOOLEAN KeSetTimer(PKTIMER Timer, LARGE_INTEGER DueTime, PKDPC Dpc);
// DueTime is in 100 ns units, but Period is in milliseconds, with 0 for a single shot. Setting a
// timer that is still pending replaces the earlier setting and returns TRUE.
BOOLEAN KeSetTimerEx(PKTIMER Timer, LARGE_INTEGER DueTime, LONG Period, PKDPC Dpc);
// Stops future expiries only. A DPC the timer has already queued may still run afterwards, so
// KeFlushQueuedDpcs has to follow before its storage is freed.
BOOLEAN KeCancelTimer(PKTIMER Timer);
BOOLEAN KeReadStateTimer(PKTIMER Timer);

// ---- Time ------------------------------------------------------------------------------------------------

ULONGLONG KeQueryInterruptTime();
// Counts clock ticks, not time: multiply by KeQueryTimeIncrement to get 100 ns units.
VOID KeQueryTickCount(PLARGE_INTEGER CurrentCount);
ULONG KeQueryTimeIncrement();
// Elapsed seconds are the difference of two counts divided by the frequency. Multiply by the
// wanted unit before dividing to keep the fraction, and watch that product for overflow on long
// intervals.
LARGE_INTEGER KeQueryPerformanceCounter(PLARGE_INTEGER PerformanceFrequency);
// Wall-clock time, which jumps when the clock is set. Intervals and timeouts are better measured
// with KeQueryInterruptTime or the performance counter.
VOID KeQuerySystemTime(PLARGE_INTEGER CurrentTime);
VOID KeQuerySystemTimePrecise(PLARGE_INTEGER CurrentTime);

// ---- Threads and objects ---------------------------------------------------------------------------------

NTSTATUS PsCreateSystemThread(PHANDLE ThreadHandle, ACCESS_MASK DesiredAccess,
                              POBJECT_ATTRIBUTES ObjectAttributes, HANDLE ProcessHandle, PCLIENT_ID ClientId,
                              PKSTART_ROUTINE StartRoutine, PVOID StartContext);
// Ends the calling thread, so locks and references must be given up before the call; no code after
// it runs.
[[noreturn]] NTSTATUS PsTerminateSystemThread(NTSTATUS ExitStatus);
NTSTATUS ZwClose(HANDLE Handle);
// Turns a thread handle into an object that can be waited on. The reference keeps the object alive
// after ZwClose, so the handle can be closed early, and it has to be dropped with
// ObDereferenceObject.
NTSTATUS ObReferenceObjectByHandle(HANDLE Handle, ACCESS_MASK DesiredAccess, POBJECT_TYPE ObjectType,
                                   KPROCESSOR_MODE AccessMode, PVOID* Object,
                                   POBJECT_HANDLE_INFORMATION HandleInformation);
LONG_PTR ObDereferenceObject(PVOID Object);
LONG_PTR ObReferenceObject(PVOID Object);

PKTHREAD KeGetCurrentThread();
PETHREAD PsGetCurrentThread();
HANDLE PsGetCurrentThreadId();
KPRIORITY KeSetPriorityThread(PKTHREAD Thread, KPRIORITY Priority);
// Increment is relative to the process's base priority, whereas KeSetPriorityThread takes an
// absolute level.
LONG KeSetBasePriorityThread(PKTHREAD Thread, LONG Increment);
KPRIORITY KeQueryPriorityThread(PKTHREAD Thread);
// Returns the previous affinity, which must be handed to KeRevertToUserAffinityThreadEx to undo
// the change.
KAFFINITY KeSetSystemAffinityThreadEx(KAFFINITY Affinity);
VOID KeRevertToUserAffinityThreadEx(KAFFINITY Affinity);

// ---- Debug output ----------------------------------------------------------------------------------------

#define DPFLTR_ERROR_LEVEL 0
#define DPFLTR_WARNING_LEVEL 1
#define DPFLTR_TRACE_LEVEL 2
#define DPFLTR_INFO_LEVEL 3
#define DPFLTR_IHVDRIVER_ID 77

// Formats as the kernel does on 64-bit Windows: %lx and %ld are 32 bits, %I64x/%llx 64, %Iu/%zu
// pointer-sized; %ws and %S take wide strings, %wZ a PUNICODE_STRING.
ULONG DbgPrint(PCSTR Format, ...);
ULONG DbgPrintEx(ULONG ComponentId, ULONG Level, PCSTR Format, ...);
ULONG vDbgPrintEx(ULONG ComponentId, ULONG Level, PCSTR Format, va_list arglist);
// The arguments need a second pair of parentheses, as in KdPrint(("n=%d\n", n)), since the macro
// pastes the whole list after the function name. The call is made in every build here.
#define KdPrint(args) DbgPrint args
#define KdPrintEx(args) DbgPrintEx args

// ---- Rtl helpers -----------------------------------------------------------------------------------------

#define RtlZeroMemory(Destination, Length) memset((Destination), 0, (Length))
// The ranges must not overlap, as with memcpy. RtlMoveMemory handles overlap.
#define RtlCopyMemory(Destination, Source, Length) memcpy((Destination), (Source), (Length))
#define RtlMoveMemory(Destination, Source, Length) memmove((Destination), (Source), (Length))
// Length comes before Fill here, the reverse of memset; swapping them compiles silently.
#define RtlFillMemory(Destination, Length, Fill) memset((Destination), (Fill), (Length))
#define RtlEqualMemory(Destination, Source, Length) (!memcmp((Destination), (Source), (Length)))
// Returns how many leading bytes match, so equality means the result equals Length. RtlEqualMemory
// gives a truth value instead.
SIZE_T RtlCompareMemory(const VOID* Source1, const VOID* Source2, SIZE_T Length);
// Copies no characters: Buffer points into SourceString, which must outlive the result.
VOID RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString);

#define VER_PLATFORM_WIN32_NT 2
#define VER_NT_WORKSTATION 1
typedef struct _RTL_OSVERSIONINFOW {
    // An input: the caller sets it before RtlGetVersion. The basic record is 276 bytes (5 * 4 +
    // 128 * 2) and the extended one 284.
    ULONG dwOSVersionInfoSize;
    ULONG dwMajorVersion;
    ULONG dwMinorVersion;
    ULONG dwBuildNumber;
    ULONG dwPlatformId;
    WCHAR szCSDVersion[128];
} RTL_OSVERSIONINFOW, *PRTL_OSVERSIONINFOW;
// The extended record: the basic one's fields, then these (one layout, as Windows has it).
typedef struct _RTL_OSVERSIONINFOEXW : RTL_OSVERSIONINFOW {
    USHORT wServicePackMajor;
    USHORT wServicePackMinor;
    USHORT wSuiteMask;
    UCHAR wProductType;
    UCHAR wReserved;
} RTL_OSVERSIONINFOEXW, *PRTL_OSVERSIONINFOEXW;
// Fills the basic or the extended record, as its size field says; any other size is refused.
NTSTATUS RtlGetVersion(PRTL_OSVERSIONINFOW lpVersionInformation);
// For array literals only, since sizeof on a pointer would give a wrong length. u"ab" yields
// Length 4 and MaximumLength 6. The const_cast only fits the field type; the literal must not be
// written through Buffer.
#define RTL_CONSTANT_STRING(s)                                                                               \
    UNICODE_STRING {                                                                                         \
        (USHORT)(sizeof(s) - sizeof((s)[0])), (USHORT)sizeof(s), const_cast<PWCH>(s)                         \
    }

// ---- WMI, as a kernel-mode consumer of a data block -------------------------------------------------------

#define WMIGUID_QUERY 0x0001
#define WNODE_FLAG_ALL_DATA 0x00000001
#define WNODE_FLAG_FIXED_INSTANCE_SIZE 0x00000010
#define WNODE_FLAG_TOO_SMALL 0x00000020

// Starts each WNODE form, so a result buffer is first read as this header. Flags then tells which
// larger structure it really is.
struct WNODE_HEADER {
    ULONG BufferSize;
    ULONG ProviderId;
    union {
        ULONG64 HistoricalContext;
        struct {
            ULONG Version;
            ULONG Linkage;
        };
    };
    union {
        ULONG CountLost;
        HANDLE KernelHandle;
        LARGE_INTEGER TimeStamp;
    };
    GUID Guid;
    ULONG ClientContext;
    ULONG Flags;
};
using PWNODE_HEADER = WNODE_HEADER*;

struct OFFSETINSTANCEDATAANDLENGTH {
    ULONG OffsetInstanceData;
    ULONG LengthInstanceData;
};

// The offsets count from the start of this structure, not from the field that holds them. Check
// Flags for WNODE_FLAG_TOO_SMALL before reading anything past the header.
struct WNODE_ALL_DATA {
    WNODE_HEADER WnodeHeader;
    ULONG DataBlockOffset;
    ULONG InstanceCount;
    ULONG OffsetInstanceNameOffsets;
    // WNODE_FLAG_FIXED_INSTANCE_SIZE selects the member. When set, instances share one size and
    // start at DataBlockOffset; when clear, the array really has InstanceCount elements, running
    // past its declared length of 1.
    union {
        ULONG FixedInstanceSize;
        OFFSETINSTANCEDATAANDLENGTH OffsetInstanceDataAndLength[1];
    };
};
using PWNODE_ALL_DATA = WNODE_ALL_DATA*;

struct WNODE_TOO_SMALL {
    WNODE_HEADER WnodeHeader;
    ULONG SizeNeeded;
};

// PASSIVE_LEVEL. The data block object is released with ObDereferenceObject.
NTSTATUS IoWMIOpenBlock(LPCGUID Guid, ULONG DesiredAccess, PVOID* DataBlockObject);
// STATUS_BUFFER_TOO_SMALL with the size needed in *InOutBufferSize when the buffer does not hold the data.
NTSTATUS IoWMIQueryAllData(PVOID DataBlockObject, PULONG InOutBufferSize, PVOID OutBuffer);

// ---- I/O manager: device objects, control codes, device interfaces ---------------------------------------

// Opaque to drivers: the framework hands them out and takes them back.
struct DEVICE_OBJECT;
using PDEVICE_OBJECT = DEVICE_OBJECT*;
struct FILE_OBJECT;
using PFILE_OBJECT = FILE_OBJECT*;
struct IRP;
using PIRP = IRP*;

using DEVICE_TYPE = ULONG;
using LCID = ULONG;
using PZZWSTR = WCHAR*;
using PULONG_PTR = ULONG_PTR*;

struct IO_STATUS_BLOCK {
    // Status overlays the low 32 bits of Pointer, so writing Status leaves the upper half of the
    // 8-byte slot unchanged.
    union {
        NTSTATUS Status;
        PVOID Pointer;
    };
    ULONG_PTR Information;
};
using PIO_STATUS_BLOCK = IO_STATUS_BLOCK*;

#define FILE_DEVICE_UNKNOWN 0x00000022
#define FILE_DEVICE_SERIAL_PORT 0x0000001b
#define FILE_DEVICE_BUS_EXTENDER 0x0000002a
#ifndef CTL_CODE
// Packs the fields into one 32-bit code: type 0x22, function 0x800, buffered, any access gives
// 0x220000 | 0x2000 = 0x222000. Nothing is masked, so an oversized function number would spill
// into the access bits.
#define CTL_CODE(DeviceType, Function, Method, Access)                                                       \
    (((DeviceType) << 16) | ((Access) << 14) | ((Function) << 2) | (Method))
// The method sits in the low two bits of the code and decides how the I/O manager passes the
// caller's buffers to the driver.
#define METHOD_BUFFERED 0
#define METHOD_IN_DIRECT 1
#define METHOD_OUT_DIRECT 2
#define METHOD_NEITHER 3
#define FILE_ANY_ACCESS 0
#define FILE_READ_ACCESS 0x0001
#define FILE_WRITE_ACCESS 0x0002
#endif

#define STANDARD_RIGHTS_ALL 0x001F0000
#define FILE_NON_DIRECTORY_FILE 0x00000040
#define DEVICE_INTERFACE_INCLUDE_NONACTIVE 0x00000001

// The symbolic links of the interfaces of a class (of one physical device object, or of all when null) as a
// list of wide strings ending in an empty one, from paged pool; the caller frees it with ExFreePool.
NTSTATUS IoGetDeviceInterfaces(const GUID* InterfaceClassGuid, PDEVICE_OBJECT PhysicalDeviceObject,
                               ULONG Flags, PZZWSTR* SymbolicLinkList);
// ---- Registry, system routines and power settings (the MBB device) ---------------------------------------

#define REG_NONE 0
#define REG_SZ 1
#define REG_EXPAND_SZ 2
#define REG_BINARY 3
#define REG_DWORD 4
#define REG_MULTI_SZ 7

#define KEY_QUERY_VALUE 0x0001
#define KEY_SET_VALUE 0x0002
#define KEY_READ 0x20019
#define KEY_WRITE 0x20006

#define RTL_REGISTRY_ABSOLUTE 0
#define RTL_QUERY_REGISTRY_REQUIRED 0x00000004
#define RTL_QUERY_REGISTRY_DIRECT 0x00000020
#define RTL_QUERY_REGISTRY_TYPECHECK 0x00000100
// Places the expected type in the top byte of DefaultType: REG_DWORD becomes 4 << 24 = 0x04000000.
// The low bits stay free for the type of the default data.
#define RTL_QUERY_REGISTRY_TYPECHECK_SHIFT 24

#define STATUS_POWER_STATE_INVALID ((NTSTATUS)0xC00002D3)

using PRTL_QUERY_REGISTRY_ROUTINE = NTSTATUS (*)(PWSTR ValueName, ULONG ValueType, PVOID ValueData,
                                                 ULONG ValueLength, PVOID Context, PVOID EntryContext);

// One entry of a query table; a table ends with an entry whose QueryRoutine and Name are null. With DIRECT
// and TYPECHECK, DefaultType carries the expected type shifted by RTL_QUERY_REGISTRY_TYPECHECK_SHIFT.
struct RTL_QUERY_REGISTRY_TABLE {
    PRTL_QUERY_REGISTRY_ROUTINE QueryRoutine;
    // With REQUIRED, a missing value makes the query fail instead of being skipped or filled from
    // the default.
    ULONG Flags;
    PWSTR Name;
    // With DIRECT this is the destination the value is written to, and QueryRoutine is null. Its
    // size must suit the value type, which is why TYPECHECK goes with DIRECT. For strings it
    // points to a UNICODE_STRING.
    PVOID EntryContext;
    ULONG DefaultType;
    PVOID DefaultData;
    ULONG DefaultLength;
};
using PRTL_QUERY_REGISTRY_TABLE = RTL_QUERY_REGISTRY_TABLE*;

NTSTATUS RtlQueryRegistryValues(ULONG RelativeTo, PCWSTR Path, PRTL_QUERY_REGISTRY_TABLE QueryTable,
                                PVOID Context, PVOID Environment);
NTSTATUS RtlQueryRegistryValuesEx(ULONG RelativeTo, PCWSTR Path, PRTL_QUERY_REGISTRY_TABLE QueryTable,
                                  PVOID Context, PVOID Environment);
using PFN_RTL_QUERY_REGISTRY_VALUES = NTSTATUS (*)(ULONG RelativeTo, PCWSTR Path,
                                                   PRTL_QUERY_REGISTRY_TABLE QueryTable, PVOID Context,
                                                   PVOID Environment);
// ValueLength is in bytes, and for REG_SZ data it includes the terminator.
NTSTATUS RtlWriteRegistryValue(ULONG RelativeTo, PCWSTR Path, PCWSTR ValueName, ULONG ValueType,
                               PVOID ValueData, ULONG ValueLength);
// The address of an exported kernel routine by name, or null when the kernel does not export it.
PVOID MmGetSystemRoutineAddress(PUNICODE_STRING SystemRoutineName);

// Power settings: the callback runs at once with the current value and again on every change, at PASSIVE.
using PPOWER_SETTING_CALLBACK = NTSTATUS (*)(LPCGUID SettingGuid, PVOID Value, ULONG ValueLength,
                                             PVOID Context);
// Since the callback can run before this returns, Context must be fully set up beforehand. Keep
// Handle for PoUnregisterPowerSettingCallback, which has to come before Context is freed.
NTSTATUS PoRegisterPowerSettingCallback(PDEVICE_OBJECT DeviceObject, LPCGUID SettingGuid,
                                        PPOWER_SETTING_CALLBACK Callback, PVOID Context, PVOID* Handle);
NTSTATUS PoUnregisterPowerSettingCallback(PVOID Handle);
// Being inline, it is one object across all sources that include this header, so its address can
// be passed as an LPCGUID without a separate definition.
inline constexpr GUID GUID_PCIEXPRESS_ASPM_POLICY = {
    0xEE12F906, 0xD277, 0x404B, {0xB6, 0xDA, 0xE5, 0xFA, 0x1A, 0x57, 0x6D, 0xF5}};
