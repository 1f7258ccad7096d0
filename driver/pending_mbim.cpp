// Stand-ins for the library's net-link calls until they are built: traced, and the numbers the NetAdapter
// data path is set up with.
#include "ipc_trace.h"
#include "skbuff.h"
#include "wwan_calls.h"

NTSTATUS IpcNetPostWrite(sk_buff* first, WWAN_PORT_BINDING* binding, ULONG session, ULONG flag) {
    IPC_TRACE(TRACE_LEVEL_INFORMATION, "chain %p binding %p session %u flag %u", first, binding, session,
              flag);
    return STATUS_SUCCESS;
}

VOID IpcNetGetBufferDefaults(IPC_NET_BUFFER_CONFIG* config) {
    IPC_TRACE(TRACE_LEVEL_INFORMATION, "config %p", config);
    *config = {8192, 4096, SKB_HEADER_SIZE, 16, 4096};
}
