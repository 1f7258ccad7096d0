// CCCI core life: the "ccci_node" class and the buffer manager.
#include "ccci_core.h"
#include "ipc_trace.h"

namespace {
// Holds the device class that the node functions create their devices under, and ties its life to
// that of the buffer manager. ccci_init creates the class before the pools, and ccci_uninit takes
// them down in reverse order.
device_class* g_ccci_class;
}

device_class* ccci_get_class() {
    return g_ccci_class;
}

int ccci_init() {
    CCCI_TRACE(TRACE_LEVEL_INFORMATION, "CCCI_CORE", "ccci_init");
    g_ccci_class = class_create(nullptr, "ccci_node", CCCI_CLASS_TAG);
    if (!g_ccci_class) {
        CCCI_TRACE(TRACE_LEVEL_ERROR, "CCCI_CORE", "class ccci_node not created");
        return -ENOMEM;
    }
    int result = ccci_bm_init();
    if (result != 0)
        CCCI_TRACE(TRACE_LEVEL_ERROR, "CCCI_CORE", "buffer manager init failed %d", result);
    return result;
}

void ccci_uninit() {
    CCCI_TRACE(TRACE_LEVEL_INFORMATION, "CCCI_CORE", "ccci_uninit");
    ccci_bm_uninit();
    // Nodes have to be destroyed before this point, since ccci_node_destroy does nothing once the
    // class pointer is null.
    if (g_ccci_class)
        kfree(g_ccci_class, CCCI_CLASS_TAG);
    g_ccci_class = nullptr;
}

int ccci_node_create(const char* name, u32 major, u32 minor, ULONG tag) {
    // Major 5 and minor 3 give device number 0x50003. ccci_node_destroy builds it the same way, so
    // the minor must fit in 16 bits.
    if (!g_ccci_class || !device_create(g_ccci_class, nullptr, (major << 16) | minor, nullptr, tag, name)) {
        CCCI_TRACE(TRACE_LEVEL_ERROR, "CCCI_CORE", "node %s (%u:%u) not created", name ? name : "?", major,
                   minor);
        return -ENOMEM;
    }
    return 0;
}

int ccci_node_destroy(u32 major, u32 minor, ULONG tag) {
    if (g_ccci_class)
        device_destroy(g_ccci_class, (major << 16) | minor, tag);
    return 0;
}
