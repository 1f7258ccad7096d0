// The CID routing table, built once per device before MbbCx starts and read-only afterwards, and the
// classification of host and modem MBIM messages by it.
#include "wwan_cid.h"

#include "ipc_upcalls.h"
#include "mbb_device.h"
#include "mbim_wire.h"
#include "tarvex_trace.h"

// Sorts MBIM messages by where they have to go and hands the caller a CID_ROUTE; nothing is sent
// from here. CidTableInit has to run first, since it creates the parser context holding the table,
// the fragment records and their lock. MbimParseReq and MbimParseRsp then switch on the message
// type, and commands, their replies and indications pass through route_fragment. A first fragment
// is looked up through route_of, FindGUID and FindCID, while a later one reuses the route
// remembered for its message. The lookup reads the table without a lock, but the fragment records
// change with traffic and are touched under the context's spin lock. Whatever is not recognised
// ends up with kDefault, so callers get a usable route instead of an error.
#define CID_TRACE(level, fmt, ...) TraceFn(level, TRACE_FLAG_MBIM, fmt __VA_OPT__(, ) __VA_ARGS__)

namespace {

// Compile-time form of a table row. build_block copies the fields by position into the device's
// table, so their order matters there.
struct Row {
    ULONG cid;
    ULONG route;
    ULONG first;
    ULONG second;
};

struct ServiceRoutes {
    GUID uuid;
    const Row* rows;
    ULONG count;
};

// Short name that keeps the row tables readable: the target column is not in use.
constexpr ULONG N = CID_TARGET_UNUSED;

// Rows are searched from the front by CID, so their order is free and the first match wins. A CID
// left out, such as 5 here, gets the default route.
constexpr Row kBasicConnect[] = {{0, 2, 1, N},  {1, 1, 1, N},  {2, 2, 1, N},  {3, 2, 1, N},
                                 {4, 2, 1, N},  {6, 2, 1, N},  {9, 2, 1, N},  {10, 2, 1, N},
                                 {12, 2, 1, N}, {15, 2, 1, N}, {16, 1, 1, N}, {21, 2, 1, N}};
constexpr Row kBasicConnectExt[] = {{0, 2, 1, 0}, {3, 1, 1, N}, {4, 2, 1, N},
                                    {7, 2, 1, N}, {8, 2, 1, N}, {15, 1, 1, N}};
constexpr Row kUiccLowLevel[] = {{0, 2, 1, 0}, {2, 2, 1, N}, {3, 2, 1, N}, {6, 2, 1, N}};
constexpr Row kHostShutdown[] = {{0, 2, 1, 0}, {2, 2, 1, N}, {1, 2, 1, N}};
constexpr Row kEnumeration[] = {{0, 1, 4, 0}, {1, 1, 4, 0}};
constexpr Row kPortConfig[] = {{0, 1, 3, 0}, {1, 1, 3, 0}};
constexpr Row kService6[] = {{0, 1, 1, 0}, {1, 1, 1, N}};
constexpr Row kService7[] = {{0, 1, 1, N}, {1, 1, 1, N}, {2, 1, 1, N}, {3, 1, 1, N}, {4, 1, 1, N},
                             {5, 1, 1, N}, {6, 1, 1, N}, {7, 1, 1, N}, {8, 1, 1, N}};
constexpr Row kService8[] = {{0, 1, 1, 0}, {2, 1, 1, 0}, {3, 1, 1, 0}, {1, 1, 1, 0},
                             {8, 1, 1, 0}, {7, 1, 1, 0}, {9, 1, 1, 0}};
constexpr Row kService9[] = {{0, 1, 1, N}, {4, 1, 1, N}};
constexpr Row kService10[] = {{0, 1, 1, N}, {3, 1, 1, N}};

// Takes the array by reference so that its length is deduced: the count cannot drift from the rows
// when one is added or removed.
template <ULONG Count> constexpr ServiceRoutes Routes(GUID uuid, const Row (&rows)[Count]) {
    return {uuid, rows, Count};
}

// The position of an entry is its service index in the device's table. The first two must stay
// where they are, because FindCID recognises them by kBlockBasicConnect and kBlockBasicConnectExt.
constexpr ServiceRoutes kServices[CID_TABLE_SERVICES] = {
    Routes({0xA289CC33, 0xBCBB, 0x8B4F, {0xB6, 0xB0, 0x13, 0x3E, 0xC2, 0xAA, 0xE6, 0xDF}}, kBasicConnect),
    Routes({0x3D01DCC5, 0xFEF5, 0x4D05, {0x0D, 0x3A, 0xBE, 0xF7, 0x05, 0x8E, 0x9A, 0xAF}}, kBasicConnectExt),
    Routes({0xC2F6588E, 0xF037, 0x4BC9, {0x86, 0x65, 0xF4, 0xD4, 0x4B, 0xD0, 0x93, 0x67}}, kUiccLowLevel),
    Routes({0x883B7C26, 0x985F, 0x43FA, {0x98, 0x04, 0x27, 0xD7, 0xFB, 0x80, 0x95, 0x9C}}, kHostShutdown),
    Routes({0x59A7F323, 0xFE5A, 0x4301, {0xB1, 0x85, 0xB8, 0xEA, 0x9E, 0x61, 0x67, 0xB7}}, kEnumeration),
    Routes({0xFA142322, 0x166B, 0x4FD9, {0x89, 0xF0, 0x99, 0xBE, 0x90, 0xAE, 0x8E, 0x3D}}, kPortConfig),
    Routes({0x2B6D8C5A, 0x0CA9, 0x418F, {0x8A, 0xAC, 0x1A, 0x9D, 0xC8, 0xE3, 0x28, 0x66}}, kService6),
    Routes({0xFDC22AF2, 0xF441, 0x4D46, {0xAF, 0x8D, 0x25, 0x9F, 0xCD, 0xDE, 0x46, 0x35}}, kService7),
    Routes({0xA66E7643, 0x8A38, 0x42C9, {0x90, 0xA4, 0x29, 0x39, 0xF4, 0x1A, 0x3A, 0x65}}, kService8),
    Routes({0x4ADA4962, 0xB988, 0x46C3, {0x87, 0xA7, 0x97, 0xF2, 0x0F, 0x99, 0x4A, 0xBB}}, kService9),
    Routes({0x613A2C9F, 0x7579, 0x4BE2, {0xBF, 0x30, 0x94, 0xDC, 0x8F, 0xE4, 0x7B, 0x1C}}, kService10),
};

constexpr ULONG kBlockBasicConnect = 0;
constexpr ULONG kBlockBasicConnectExt = 1;
// With kCidVersion below, the two CIDs whose route also depends on MbimVersionDowngrade; each
// counts only within its own block.
constexpr ULONG kCidDeviceCaps = 1;
constexpr ULONG kCidVersion = 15;

// The starting value of every lookup and parse, kept whenever nothing more specific is found.
constexpr CID_ROUTE kDefault = {CID_ROUTE_MODEM, CID_TARGET_UNUSED, CID_TARGET_UNUSED};
constexpr CID_ROUTE kBothFirst = {CID_ROUTE_BOTH, CID_TARGET_IHV1, CID_TARGET_UNUSED};

// Null when there is no device, so each caller checks the result before using the table or the
// lock.
MBB_DEVICE_PARSER_CONTEXT* parser() {
    WDFDEVICE device = IpcGetWdfDevice(nullptr);
    return device ? MbbGetParserContext(device) : nullptr;
}

void build_block(CID_TABLE_SERVICE* block, const ServiceRoutes& service) {
    RtlZeroMemory(block, sizeof(*block));
    block->uuid = service.uuid;
    for (ULONG i = 0; i < service.count; i++)
        block->rows[i] = {service.rows[i].cid, service.rows[i].route, service.rows[i].first,
                          service.rows[i].second};
    // The terminator takes one slot more than the service has rows: 12 rows in kBasicConnect need
    // 13. Without it a search would run on into the zeroed slots, whose cid of 0 would match a
    // lookup of CID 0.
    block->rows[service.count].cid = CID_END;
}

// Prints the bytes as they lie in memory, not in the usual GUID notation: a service whose first
// field is 0xA289CC33 shows up as "33cc89a2...". The buffer holds two digits for each of 16 bytes
// plus the terminator, 33 in all.
void trace_uuid(const UCHAR* uuid, ULONG cid, const CID_ROUTE* r) {
    char text[33];
    constexpr char kHex[] = "0123456789abcdef";
    for (ULONG i = 0; i < 16; i++) {
        text[2 * i] = kHex[uuid[i] >> 4];
        text[2 * i + 1] = kHex[uuid[i] & 0xF];
    }
    text[32] = '\0';
    CID_TRACE(TRACE_LEVEL_VERBOSE, "%s cid %u: route %u targets %u %u", text, cid, r->route, r->first_target,
              r->second_target);
}

// The service and CID of a command or indication's first fragment, as a route.
CID_ROUTE route_of(const mbim::View& msg) {
    CID_ROUTE route = kDefault;
    const UCHAR* wire = msg.At(mbim::kOffServiceId, mbim::kUuidSize);
    ULONG cid = 0;
    if (!wire || !msg.Read(mbim::kOffCid, &cid))
        return route;
    GUID guid;
    // The table holds GUIDs in host layout and FindGUID compares raw bytes, so the wire order has
    // to be converted first.
    MbimUuidToGuid(wire, &guid);
    FindGUID(&route, reinterpret_cast<const UCHAR*>(&guid), cid, sizeof(guid));
    return route;
}

// Fragments after the first carry payload where the first has service and CID: they go where their first
// fragment went, so that a long message reaches one place whole.
CID_ROUTE route_fragment(const mbim::View& msg, CID_FRAGMENT_ROUTE MBB_DEVICE_PARSER_CONTEXT::*which) {
    // The member pointer picks the record for one direction. Host and modem messages are kept
    // apart, so equal transaction IDs in the two directions do not mix.
    MBB_DEVICE_PARSER_CONTEXT* ctx = parser();
    ULONG tid = 0, total = 0, current = 0;
    msg.Read(mbim::kOffTransactionId, &tid);
    msg.Read(mbim::kOffTotalFragments, &total);
    msg.Read(mbim::kOffCurrentFragment, &current);
    if (current == 0) {
        const CID_ROUTE route = route_of(msg);
        // A message of one fragment has nothing to remember and leaves the record alone. There is
        // one record per direction, so the first fragment of another long message replaces the one
        // before it.
        if (ctx && total > 1) {
            KIRQL irql;
            KeAcquireSpinLock(&ctx->lock, &irql);
            ctx->*which = {TRUE, tid, total, route};
            KeReleaseSpinLock(&ctx->lock, irql);
        }
        return route;
    }
    CID_ROUTE route = kDefault;
    bool found = false;
    if (ctx) {
        KIRQL irql;
        KeAcquireSpinLock(&ctx->lock, &irql);
        CID_FRAGMENT_ROUTE& f = ctx->*which;
        // For tid 7 with 3 fragments, fragment 0 stores the record and fragments 1 and 2 match it.
        // The bound comes from the stored total, not from the total in the fragment at hand.
        if (f.active && f.tid == tid && current < f.total) {
            route = f.route;
            found = true;
            // The last fragment closes the record (2 + 1 == 3), so a later message that reuses the
            // transaction ID cannot pick up the old route.
            if (current + 1 == f.total)
                f.active = FALSE;
        }
        KeReleaseSpinLock(&ctx->lock, irql);
    }
    if (!found)
        CID_TRACE(TRACE_LEVEL_WARNING, "fragment %u of %u (tid %u) without its first: default route", current,
                  total, tid);
    return route;
}

} // namespace

// MBIM sends the UUID's fields big-endian, while a GUID in memory has its first three fields
// little-endian. Wire bytes A2 89 CC 33 become 33 CC 89 A2, which reads as 0xA289CC33; the last
// eight bytes are a plain array and keep their order.
void MbimUuidToGuid(const UCHAR* wire, GUID* guid) {
    auto* out = reinterpret_cast<UCHAR*>(guid);
    for (ULONG i = 0; i < 4; i++)
        out[i] = wire[3 - i];
    out[4] = wire[5];
    out[5] = wire[4];
    out[6] = wire[7];
    out[7] = wire[6];
    for (ULONG i = 8; i < 16; i++)
        out[i] = wire[i];
}

NTSTATUS CidTableInit(WDFDEVICE device) {
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, MBB_DEVICE_PARSER_CONTEXT);
    attributes.EvtCleanupCallback = EvtCleanupCallback_Parser;
    MBB_DEVICE_PARSER_CONTEXT* ctx = nullptr;
    NTSTATUS status = WdfObjectAllocateContext(device, &attributes, reinterpret_cast<PVOID*>(&ctx));
    if (!NT_SUCCESS(status)) {
        CID_TRACE(TRACE_LEVEL_ERROR, "parser context not allocated (0x%08x)", static_cast<unsigned>(status));
        return status;
    }
    // Set up before the table is allocated, because the context stays on the device even if that
    // allocation fails, and route_fragment takes this lock whether or not there is a table.
    KeInitializeSpinLock(&ctx->lock);
    KeInitializeSpinLock(&ctx->send_queue.lock);
    KeInitializeEvent(&ctx->cid_thread_stop, NotificationEvent, FALSE);
    auto* table = static_cast<CID_TABLE_SERVICE*>(
        ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(CID_TABLE_SERVICE) * CID_TABLE_SERVICES, CID_TABLE_TAG));
    if (!table) {
        // Every lookup then takes the default route: commands go to the modem, its messages to MbbCx.
        CID_TRACE(TRACE_LEVEL_ERROR, "no CID table: every message takes the default route");
        ctx->service_count = 0;
        ctx->table = nullptr;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    for (ULONG i = 0; i < CID_TABLE_SERVICES; i++)
        build_block(&table[i], kServices[i]);
    ctx->table = table;
    ctx->service_count = CID_TABLE_SERVICES;
    CID_TRACE(TRACE_LEVEL_INFORMATION, "%u services (0x%08x)", ctx->service_count,
              static_cast<unsigned>(status));
    return status;
}

// Runs when the device object is cleaned up. The framework frees the context itself, but the table
// is a separate pool allocation. The table is null if its allocation failed, and then there is
// nothing to free.
VOID EvtCleanupCallback_Parser(WDFOBJECT object) {
    MBB_DEVICE_PARSER_CONTEXT* ctx = MbbGetParserContext(object);
    if (ctx && ctx->table) {
        ExFreePoolWithTag(ctx->table, CID_TABLE_TAG);
        ctx->table = nullptr;
        ctx->service_count = 0;
    }
}

// Expects the UUID in GUID memory layout, as MbimUuidToGuid leaves it; another length than 16
// bytes gives the default route. Result is written in all cases and returned for convenience.
CID_ROUTE* FindGUID(CID_ROUTE* result, const UCHAR* uuid, ULONG cid, ULONG uuid_length) {
    *result = kDefault;
    const MBB_DEVICE_PARSER_CONTEXT* ctx = parser();
    if (!ctx || ctx->service_count == 0 || !ctx->table || !uuid || uuid_length != sizeof(GUID))
        return result;
    for (ULONG i = 0; i < ctx->service_count && i < CID_TABLE_SERVICES; i++) {
        // RtlCompareMemory returns the number of leading bytes that match, so equality means all
        // 16, unlike memcmp's zero.
        if (RtlCompareMemory(&ctx->table[i].uuid, uuid, sizeof(GUID)) == sizeof(GUID)) {
            FindCID(result, i, cid);
            break;
        }
    }
    trace_uuid(uuid, cid, result);
    return result;
}

// The index is a position in kServices. An index out of range, or a CID without a row, leaves the
// default route in result.
CID_ROUTE* FindCID(CID_ROUTE* result, ULONG service_index, ULONG cid) {
    *result = kDefault;
    const MBB_DEVICE_PARSER_CONTEXT* ctx = parser();
    if (!ctx || !ctx->table || service_index >= ctx->service_count)
        return result;
    const CID_TABLE_SERVICE& block = ctx->table[service_index];
    for (const CID_TABLE_ENTRY& row : block.rows) {
        if (row.cid == CID_END)
            return result;
        if (row.cid != cid)
            continue;
        *result = {row.route, row.first_target, row.second_target};
        const bool versioned = (service_index == kBlockBasicConnect && cid == kCidDeviceCaps) ||
                               (service_index == kBlockBasicConnectExt && cid == kCidVersion);
        WDFDEVICE device = IpcGetWdfDevice(nullptr);
        // While no version downgrade is set, these two CIDs go both ways whatever their row says.
        // Only the route is replaced and the row's targets stay; without a device the row is used
        // unchanged.
        if (versioned && device && MbbGetDeviceContext(device)->MbimVersionDowngrade == 0) {
            result->route = CID_ROUTE_BOTH;
            CID_TRACE(TRACE_LEVEL_WARNING, "block %u cid %u: route 2 without version downgrade",
                      service_index, cid);
        }
        return result;
    }
    return result;
}

// Route is filled in for every message type and the return value is 0 throughout, so the caller
// has to act on route. The device may be null: an open's transaction ID is then not stored, but
// its route is the same.
int MbimParseReq(const void* message, ULONG length, CID_ROUTE* route, WDFDEVICE device) {
    *route = kDefault;
    const mbim::View msg(const_cast<void*>(message), length);
    ULONG tid = 0, command = 0;
    msg.Read(mbim::kOffTransactionId, &tid);
    switch (msg.Type()) {
    case mbim::kOpen:
        if (device)
            MbimStoreTid(&MbbGetDeviceContext(device)->LowestOutstandingTid, tid);
        *route = kBothFirst;
        break;
    case mbim::kClose:
        *route = kBothFirst;
        break;
    case mbim::kCommand:
        *route = route_fragment(msg, &MBB_DEVICE_PARSER_CONTEXT::host_fragments);
        msg.Read(mbim::kOffCommandType, &command);
        CID_TRACE(TRACE_LEVEL_INFORMATION, "command tid %u type %u: route %u targets %u %u", tid, command,
                  route->route, route->first_target, route->second_target);
        break;
    case mbim::kHostError:
        CID_TRACE(TRACE_LEVEL_WARNING, "host error tid %u to the modem", tid);
        break;
    default:
        CID_TRACE(TRACE_LEVEL_WARNING, "message type 0x%x (%u bytes) to the modem", msg.Type(), length);
        break;
    }
    return 0;
}

// The modem's side of MbimParseReq. Open and close replies get the same route as the requests they
// answer.
int MbimParseRsp(const void* message, ULONG length, CID_ROUTE* route) {
    *route = kDefault;
    const mbim::View msg(const_cast<void*>(message), length);
    ULONG tid = 0, total = 0, current = 0, status = 0, info = 0;
    msg.Read(mbim::kOffTransactionId, &tid);
    switch (msg.Type()) {
    case mbim::kOpenDone:
    case mbim::kCloseDone:
        *route = kBothFirst;
        break;
    case mbim::kCommandDone:
        // These four values serve the trace alone; route_fragment reads the fragment fields again
        // for itself.
        msg.Read(mbim::kOffTotalFragments, &total);
        msg.Read(mbim::kOffCurrentFragment, &current);
        msg.Read(mbim::kOffStatus, &status);
        msg.Read(mbim::kOffCommandInfoLength, &info);
        *route = route_fragment(msg, &MBB_DEVICE_PARSER_CONTEXT::modem_fragments);
        CID_TRACE(TRACE_LEVEL_INFORMATION, "done tid %u fragment %u/%u status %u info %u: route %u", tid,
                  current, total, status, info, route->route);
        break;
    // Indications share the modem's fragment record with command replies, so a long one of either
    // kind replaces the other's entry.
    case mbim::kIndicateStatus:
        *route = route_fragment(msg, &MBB_DEVICE_PARSER_CONTEXT::modem_fragments);
        break;
    default:
        break;
    }
    return 0;
}
