// The Linux-style kernel vocabulary the modem code is written against, on the Windows kernel and KMDF:
// memory, DMA buffers, bit operations, user copies, character-device nodes, net devices, and deferred
// execution (tasklets, work items, timers, threads, waits, the terminate flag). Socket buffers: skbuff.h.
#pragma once

#include <ntddk.h>
#include <wdf.h>

#include <cstddef>
#include <cstdint>

using u8 = uint8_t;
using u16 = uint16_t;
using u32 = uint32_t;
using u64 = uint64_t;
using s8 = int8_t;
using s16 = int16_t;
using s32 = int32_t;
using s64 = int64_t;
using dma_addr_t = u64;
using gfp_t = u32;

// Linux error numbers the library returns negated.
#ifndef EPERM
#define EPERM 1
#endif
#ifndef EINTR
#define EINTR 4
#endif
#ifndef ENOMEM
#define ENOMEM 12
#endif
#ifndef EACCES
#define EACCES 13
#endif
#ifndef EFAULT
#define EFAULT 14
#endif
#ifndef EBUSY
#define EBUSY 16
#endif
#ifndef ENODEV
#define ENODEV 19
#endif
#ifndef EINVAL
#define EINVAL 22
#endif
#ifndef ENOTTY
#define ENOTTY 25
#endif

constexpr ULONG SHIM_POOL_TAG = 0x6D696853; // "Shim"

// Allocation flags: bit 0 asks for contiguous memory; the rest are accepted and ignored.
constexpr gfp_t GFP_CONTIGUOUS = 0x1;
constexpr gfp_t GFP_KERNEL = 0x0;
constexpr gfp_t GFP_ATOMIC = 0x20;

// Data buffers up to this size come from non-paged pool, larger ones from contiguous memory.
constexpr u32 SHIM_POOL_BUFFER_MAX = 4096;
constexpr u32 SHIM_BUFFER_ALIGN = 64;

struct pci_dev;
struct net_device;

// ---- memory ----
void* kmalloc(size_t size, gfp_t flags, ULONG tag);
void* kzalloc(size_t size, gfp_t flags, ULONG tag);
void kfree(const void* ptr, ULONG tag);
// Zero-filled DMA memory: a common buffer of the device's DMA enabler, or zeroed pool memory without one.
void* dma_alloc_coherent(pci_dev* pdev, size_t size, dma_addr_t* dma_handle, gfp_t flags, ULONG tag);
// Receive buffer, rounded up to 64 bytes: zeroed pool up to 4096 bytes, contiguous memory above.
void* netdev_alloc_frag(u32 size, ULONG tag);
// Fills device memory (a mapped BAR) through the register functions.
void memset_io(volatile void* addr, int value, size_t length, ULONG tag);
// Bounded copies: 0, or -EINVAL for a missing buffer and -EFAULT when the data does not fit.
int copy_from_user(void* to, const void* from, size_t n);
int copy_to_user(void* to, size_t to_size, const void* from, size_t n);
int return_zero_stub();

// ---- character-device class and nodes ----
struct device_node {
    device_node* next;
    u32 devt;
    const char* name;
};

struct device_class {
    device_node* first;
    device_node* last;
};

int alloc_chrdev_region(u32* first, u32 base, u32 count, const char* name);
device_class* class_create(void* owner, const char* name, ULONG tag);
device_node* device_create(device_class* cls, device_node* parent, u32 devt, void* drvdata, ULONG tag,
                           const char* name);
void device_destroy(device_class* cls, u32 devt, ULONG tag);

// ---- net devices ----
using netdev_setup_fn = void (*)(net_device* dev);
// One zeroed block: the record on a 32-byte boundary, then the private area.
net_device* alloc_netdev(int sizeof_priv, const char* name, u8 name_assign_type, netdev_setup_fn setup,
                         ULONG tag);

// ---- bit operations on arrays of 64-bit words ----
// set_bit, clear_bit and test_and_set_bit are interlocked: a DPC and a work item may share a word.
void set_bit(u32 nr, volatile u64* addr);
void clear_bit(u32 nr, volatile u64* addr);
int test_bit(u32 nr, const volatile u64* addr);
int test_and_set_bit(u32 nr, volatile u64* addr);
int ffs(int x) noexcept; // 1-based index of the lowest set bit, 0 for 0

// ---- deferred execution ----
// Context of every tasklet, persistent work item and context timer.
struct WWAN_OBJ_CONTEXT {
    PVOID owner;
    ULONG value;
};
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(WWAN_OBJ_CONTEXT, GetWwanObjContext)

// A win_create_timer_ex callback gets the address of the creator's timer variable.
using PFN_TIMER_EX = VOID (*)(WDFTIMER* timer_handle);

struct TIMER_CB_CONTEXT {
    WDFTIMER* handle;
    PFN_TIMER_EX function;
};
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(TIMER_CB_CONTEXT, GetTimerCbContext)

using PFN_QUEUE_CALLBACK = VOID (*)(PVOID payload);

constexpr ULONG QUEUE_CALLBACK_PAYLOAD_SIZE = 256;

// Context of a one-shot QueueCallback work item.
struct WORKER_ITEM_CONTEXT {
    PFN_QUEUE_CALLBACK function;
    UCHAR payload[QUEUE_CALLBACK_PAYLOAD_SIZE]; // a copy, or the payload pointer in the first 8 bytes
    UCHAR size;
    UCHAR irql; // 0: run at the work item's own level
    ULONG by_reference;
};
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(WORKER_ITEM_CONTEXT, GetWorkerItemContext)

// A manual, non-power-managed queue that only parents other objects (level: WdfExecutionLevelPassive or
// WdfExecutionLevelDispatch); null when it cannot be created.
WDFQUEUE IpcCreateQueueSynchronizationParentObject(WDF_EXECUTION_LEVEL level);
// Deletes the parent queues still alive with the tasklets, work items and timers under them: a stop gives
// back what its start made. Passive level, once nothing of the library runs.
VOID IpcDeleteSynchronizationParentObjects();

NTSTATUS _tasklet_init(WDFDPC* handle, PFN_WDF_DPC function, PVOID owner, ULONG value);
NTSTATUS workitem_init(WDFWORKITEM* handle, PFN_WDF_WORKITEM function, PVOID owner, ULONG value);
NTSTATUS win_create_timer(WDFTIMER* handle, PFN_WDF_TIMER function, BOOLEAN high_resolution);
NTSTATUS win_create_timer_ctx(WDFTIMER* handle, PFN_WDF_TIMER function, BOOLEAN high_resolution, PVOID owner);
NTSTATUS win_create_timer_ex(WDFTIMER* handle, PFN_TIMER_EX function, BOOLEAN high_resolution);
VOID _TIMER_EX_CB(WDFTIMER timer);

// Runs the function once at passive level on a work item of its own, which deletes itself afterwards.
NTSTATUS QueueCallback(WDFDEVICE device, PFN_QUEUE_CALLBACK function, PVOID payload, UCHAR size,
                       BOOLEAN by_reference, UCHAR irql);
VOID EvtQueueCallbackWorkItem(WDFWORKITEM work_item);

NTSTATUS win_create_thread(PHANDLE handle, PKSTART_ROUTINE start, PVOID context);

// Waits; passive level only. Time-outs are in 100-ns units, negative for relative.
int win_wait_event_interruptible_timeout(PKEVENT event, UCHAR condition,
                                         LONGLONG timeout);      // 1 event, 0 time-out
int win_wait_interruptible(PKEVENT event);                       // 0 signalled
int win_wait_multiple(ULONG count, PVOID* objects, LONG* index); // 1 on failure
int win_wait_once(PVOID object, LONGLONG timeout);               // 1 on time-out
constexpr ULONG WIN_WAIT_MULTIPLE_MAX = 3;

void msleep(ULONG ms);
// A sleep lasts at least to the next clock tick, so polling loops end on a deadline, not on a count of
// sleeps.
ULONGLONG ms_deadline(ULONG ms);
bool ms_deadline_passed(ULONGLONG deadline);
void udelay(ULONG us);

// The library-wide terminate flag and event.
VOID IpcInitTerminiateThreadsEvent();
PKEVENT IpcGetTerminateThreadsEvent();
UCHAR IpcShouldTerminateThreads(const UCHAR* flag);
