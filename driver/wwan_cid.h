// The CID routing table and the MBIM parser: which of the modem, the lower driver, both, or the driver's own
// local services each MBIM message goes to, by message type, service UUID and CID.
#pragma once

#include <ntddk.h>
#include <mbbcx.h>
#include <wdf.h>

constexpr ULONG CID_TABLE_TAG = 0x6C625463;
constexpr ULONG CID_TABLE_SERVICES = 11;
constexpr ULONG CID_TABLE_SLOTS = 31;
constexpr ULONG CID_END = 0xFFFF;

// Routes.
constexpr ULONG CID_ROUTE_MODEM = 0; // host message: the modem; modem message: MbbCx
constexpr ULONG CID_ROUTE_IHV = 1; // the lower driver only (a host message with target 3 or 4: answered here)
constexpr ULONG CID_ROUTE_BOTH = 2; // the modem (or MbbCx) and a copy to the lower driver
// Targets.
constexpr ULONG CID_TARGET_NONE = 0;
constexpr ULONG CID_TARGET_IHV1 = 1;
constexpr ULONG CID_TARGET_IHV2 = 2;
constexpr ULONG CID_TARGET_PORT_CONFIG = 3;
constexpr ULONG CID_TARGET_ENUMERATION = 4;
constexpr ULONG CID_TARGET_UNUSED = 10;

struct CID_ROUTE {
    ULONG route;
    ULONG first_target;
    ULONG second_target;
};

struct CID_TABLE_ENTRY {
    ULONG cid;
    ULONG route;
    ULONG first_target;
    ULONG second_target;
};

struct CID_TABLE_SERVICE {
    GUID uuid; // in-memory GUID layout
    CID_TABLE_ENTRY rows[CID_TABLE_SLOTS];
};

// The route that a multi-fragment message's first fragment got, for the fragments that follow it.
struct CID_FRAGMENT_ROUTE {
    BOOLEAN active;
    ULONG tid;
    ULONG total;
    CID_ROUTE route;
};

constexpr ULONG CID_IHV_TID_SLOTS = 40;
constexpr ULONG CID_SEND_QUEUE_SLOTS = 64;

// Fragments MbbCx sent above passive level (or behind them), handled in arrival order by one work item.
struct CID_SEND_QUEUE {
    KSPIN_LOCK lock;
    MBBREQUEST slots[CID_SEND_QUEUE_SLOTS];
    ULONG head;
    ULONG count;
    BOOLEAN draining; // a work item owns the queue until it finds it empty
};

struct MBB_DEVICE_PARSER_CONTEXT {
    ULONG service_count;
    CID_TABLE_SERVICE* table;
    KSPIN_LOCK lock;                    // the routing state below
    CID_FRAGMENT_ROUTE host_fragments;  // from MbbCx
    CID_FRAGMENT_ROUTE modem_fragments; // from the modem
    // Transaction ids of the lower driver's commands to the modem, whose answers go back to it (0: free).
    ULONG ihv_tids[CID_IHV_TID_SLOTS];
    ULONG ihv_next;
    CID_SEND_QUEUE send_queue;
    KEVENT cid_thread_stop; // wakes the CID thread's back-off when it is to stop
};
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(MBB_DEVICE_PARSER_CONTEXT, MbbGetParserContext)

// Transaction-id words of MBB_DEVICE_CONTEXT that the send path and the receive path share: whole-word,
// ordered accesses.
inline ULONG MbimLoadTid(const ULONG* field) {
    return ReadULongAcquire(field);
}
inline VOID MbimStoreTid(ULONG* field, ULONG value) {
    InterlockedExchange(reinterpret_cast<volatile LONG*>(field), static_cast<LONG>(value));
}
// Raises the word to `tid` when it is lower; it only grows.
inline VOID MbimRaiseTid(ULONG* field, ULONG tid) {
    ULONG seen = MbimLoadTid(field);
    while (tid > seen) {
        const auto prev = static_cast<ULONG>(InterlockedCompareExchange(
            reinterpret_cast<volatile LONG*>(field), static_cast<LONG>(tid), static_cast<LONG>(seen)));
        if (prev == seen)
            break;
        seen = prev;
    }
}

NTSTATUS CidTableInit(WDFDEVICE device);
VOID EvtCleanupCallback_Parser(WDFOBJECT object);
// `uuid` is in GUID layout; `uuid_length` is 16.
CID_ROUTE* FindGUID(CID_ROUTE* result, const UCHAR* uuid, ULONG cid, ULONG uuid_length);
CID_ROUTE* FindCID(CID_ROUTE* result, ULONG service_index, ULONG cid);
// Classify a message of `length` bytes (what the caller holds); a field past the end is not read and the
// message takes the default route. Both return 0.
int MbimParseReq(const void* message, ULONG length, CID_ROUTE* route, WDFDEVICE device);
int MbimParseRsp(const void* message, ULONG length, CID_ROUTE* route);
// The wire UUID (first three groups most significant byte first) in GUID layout.
void MbimUuidToGuid(const UCHAR* wire, GUID* guid);
