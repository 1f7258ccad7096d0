// The modem object: the root of what the library knows about the one modem behind the PCIe function, the
// table that finds it by modem id, its accessors, and the platform routines (boot-status register, slots).
#pragma once

#include "ccci_hif.h"

struct zel_pci_dev_context;
struct ccci_modem;
struct ccci_port;

constexpr ULONG CCCI_MD_POOL_TAG = 0x634D444D;
constexpr u32 CCCI_MD_FLAGS_DEFAULT = 6;
constexpr u32 CCCI_MD_FLAG_TXQ_NOTIFY = 0x2;
constexpr u32 CCCI_MD_START_PENDING = 0x4;
constexpr u32 CCCI_MD_EXC_BUF_SIZE = 2048;
constexpr u32 CCCI_BOOT_STATUS_REG = 0xD1C;
constexpr u32 CCCI_FEATURE_END = 26;
constexpr u32 CCCI_FEATURE_RUNTIME_DATA = 13;
constexpr u32 CCCI_RUNTIME_HALF = 2048;

// Modem operations (slot order of the table the lifecycle installs).
struct ccci_modem_ops {
    int (*init)(ccci_modem* md);                                     // 0
    int (*uninit)();                                                 // 1
    int (*start)(ccci_modem* md);                                    // 2
    int (*pre_stop)(ccci_modem* md, u32 mode);                       // 3
    int (*stop)(ccci_modem* md, u32 mode);                           // 4
    void* reserved5[4];                                              // 5-8
    int (*exception_data)(ccci_modem* md, void* out);                // 9
    int (*host_states)(ccci_modem* md);                              // 10
    void* reserved11;                                                // 11
    int (*dump)(ccci_modem* md, u32 flags, u32 reserved, u32 value); // 12
    void* reserved13;                                                // 13
    int (*irq_flags)(ccci_modem* md, int type);                      // 14
};

struct ccci_md_hk;

// The three handshake messages of one core.
struct ccci_hs_ops {
    void (*send_hs1)(ccci_md_hk* hk);
    int (*parse_hs2)(ccci_md_hk* hk, const u8* payload, u32 length);
    int (*send_hs3)(ccci_md_hk* hk, const u8* payload, u32 length);
};

constexpr u32 CCCI_HS_FEATURES = 64;

// Handshake context of one core.
struct ccci_md_hk {
    u8 side;
    volatile LONG done;
    volatile LONG in_progress;
    u8 query[CCCI_HS_FEATURES];
    u8 host_support[CCCI_HS_FEATURES];
    WDFWORKITEM work;
    ccci_port* ctrl_port;
    const ccci_hs_ops* ops;
    ccci_modem* md;
};

constexpr int CCCI_HK_MD = 0;
constexpr int CCCI_HK_SAP = 1;
constexpr int CCCI_HK_COUNT = 2;

// One handshake feature entry; its data (length bytes) follows it.
struct ccci_hs_feature {
    u8 feature_id;
    u8 support; // bits 0-3 support type, bits 4-7 version
    u16 reserved;
    u32 data_len;
};
static_assert(sizeof(ccci_hs_feature) == 8);

// One runtime-feature record (40 bytes).
struct ccci_runtime_feature {
    u32 id;
    u32 attr;
    u64 words[3];
    u8* data;
};
static_assert(sizeof(ccci_runtime_feature) == 40);

// Runtime-data entry: id, three bytes, length, data.
struct ccci_runtime_entry {
    u8 id;
    u8 reserved[3];
    u32 length;
    u8 data[1];
};

// Lifecycle data of the modem (host states, reset unit).
struct ccci_md_private {
    u32 irq_flags; // device-interrupt bits seen and not yet served, under irq_lock
    WDFSPINLOCK irq_lock;
    volatile LONG started;
};

struct ccci_modem {
    u8 index;
    ccci_md_private* private_data;
    const ccci_modem_ops* ops;
    ccci_runtime_feature* features;
    zel_pci_dev_context* pcie;
    volatile LONG hs_done;
    volatile LONG pre_stop_count;
    ccci_md_hk hk[CCCI_HK_COUNT];
    u32 flags;
    u32 ctl_value;
    u8 ctl_info[16];
    u32 ctl_word1;
    u32 ctl_word2;
    u32 start_pending;
    u32 host_state5;
    u32 probed;
    volatile LONG rgu_irq;
    volatile LONG rgu_irq_suspended;
    WDFTIMER rgu_timer;
    u8* exc_buf;
    u32 exc_buf_len;
    u32 exc_stage_count;
    u32 exc_record_kind;
};

// Modem object.
ccci_modem* ccci_md_alloc(int private_size);
void ccci_md_free(ccci_modem* md);
int ccci_md_register(ccci_modem* md);
int ccci_md_reset_fsm(ccci_modem* md);
void ccci_md_reset_state(ccci_modem* md);
int ccci_md_uninit(ccci_modem* md);
ccci_modem* ccci_md_get(u8 md_id);
int ccci_md_start(u8 md_id);
void ccci_md_dump_status(u8 md_id, u32 flags, u32 reserved, u32 value);
void ccci_md_host_state_sequence(u8 md_id, u32 value);
u32* ccci_md_get_flags(u8 md_id);
ccci_runtime_feature* ccci_md_get_feature_entry(u8 md_id, u32 feature_id);
ccci_runtime_entry* ccci_md_find_runtime_data(u8 md_id, u8 id, u32 half);
int ccci_md_copy_runtime_data(u8 md_id, const ccci_runtime_entry* entry, void* buffer, u32 size);
void ccci_hs_append_feature(u8** cursor, const ccci_hs_feature& header, const void* data);
// Calls an operation of the installed table with the object; -1 (traced) without one.
int ccci_md_irq_flags(ccci_modem* md, int type);

// Handshake (ccci_md_hk.cpp).
int ccci_md_create_hk_work(ccci_modem* md);
int ccci_md_hk_work_init(ccci_md_hk* hk, const char* name, PFN_WDF_WORKITEM callback);
VOID ccci_md_hk_md_work(WDFWORKITEM work);
VOID ccci_md_hk_sap_work(WDFWORKITEM work);
void ccci_md_send_hs1(ccci_md_hk* hk);
int ccci_md_parse_hs2(ccci_md_hk* hk, const u8* payload, u32 length);
int ccci_md_send_hs3(ccci_md_hk* hk, const u8* payload, u32 length);
extern const ccci_hs_ops md_hs_ops;
extern const ccci_hs_ops sap_hs_ops;
sk_buff* ccci_md_build_ee_skb(ccci_modem* md, u32 length, u32 channel, u8 from_pool);
void ccci_md_trace_ee_info(const u8* record);
void ccci_md_trace_ee_info_ext(const u8* record);
void ccci_md_destroy_hk_work(ccci_modem* md);
void ccci_md_queue_hk_work(ccci_modem* md, int side);
void ccci_md_hk_repost_event(ccci_md_hk* hk);
void ccci_md_dump_hs_msg(const void* data, u32 length);
int ccci_md_exception_data(ccci_modem* md, void* out);

// Device-interrupt bits of the modem (MHCCIF device-to-host).
constexpr u32 CCCI_MD_BIT_EXCEPTION = 0x2;
constexpr u32 CCCI_MD_BIT_HS0_ACK = 0x4;
constexpr u32 CCCI_MD_BIT_HS2_ACK = 0x8;
constexpr u32 CCCI_MD_BIT_HS3_ACK = 0x10;
constexpr u32 CCCI_MD_BIT_START = 0x20;
constexpr u32 CCCI_MD_BIT_SAP_HK = 0x8000;
constexpr u32 CCCI_MD_BIT_MD_HK = 0x10000;
constexpr u32 CCCI_MD_IRQ_BITS = 0x1803E;

// Lifecycle (host states, interrupts).
int ccci_md_mhccif_cb(void* data);
int ccci_md_irq_init(ccci_modem* md);
// Takes back the reset unit's vector and the modem's doorbell bits; no handler of theirs runs after.
void ccci_md_irq_uninit(zel_pci_dev_context* ctx);
int ccci_md_pcie_state_cb(int state, void* data);
int md_pre_stop(ccci_modem* md, u32 mode);
// The operation table the lifecycle installs.
extern const ccci_modem_ops ccci_md_ops;
int ccci_md_start_op(ccci_modem* md);
int ccci_md_stop_op(ccci_modem* md, u32 mode);
int ccci_md_host_state_ops(ccci_modem* md);
int ccci_md_dump_op(ccci_modem* md, u32 flags, u32 reserved, u32 value);
int ccci_md_irq_flags_op(ccci_modem* md, int type);
void ccci_md_set_host_state(ccci_modem* md, u32 state);
int ccci_md_wait_status_bit(ccci_modem* md, u32 bit);
void ccci_md_set_started(ccci_modem* md);
void ccci_md_clear_started(ccci_modem* md);
void ccci_md_clear_hs_done(ccci_modem* md);
// The reset unit: its vector's handler (data: the PCIe context), the acknowledgement of its status, the timer
// work that runs the handler at passive level, and the handler that reports the reset by its reason.
int ccci_md_rgu_isr(void* data);
void ccci_md_rgu_irq_ack(zel_pci_dev_context* ctx);
VOID ccci_md_rgu_work(WDFTIMER timer);
int ccci_md_rgu_handler(zel_pci_dev_context* ctx);
// Installs the operation table and resets the private flags (creating their lock once).
void ccci_md_ops_install(ccci_modem* md);
// Stops and deletes what the lifecycle created for the object (reset-unit timer, handshake work, lock).
void ccci_md_ops_release(ccci_modem* md);

// Platform routines.
int ccci_plat_read_status(ccci_modem* md);
void ccci_plat_write_status(ccci_modem* md, u32 value);
struct ccci_md_info {
    u8 id;
    u32 flags;
};
int ccci_plat_init(zel_pci_dev_context* ctx, ccci_md_info* info, ccci_modem* md);
void ccci_hif_mhccif_set_mask(ccci_modem* md, u32 bits, int mask);
int ccci_plat_trace_start();

// The modem's life as the PCIe device layer drives it.
int ccci_md_probe(zel_pci_dev_context* ctx);
int ccci_md_remove(zel_pci_dev_context* ctx);
void ccci_md_cold_boot_start(u8 md_id);
int ccci_md_reinit(zel_pci_dev_context* ctx);
int ccci_md_rgu_irq_mask(zel_pci_dev_context* ctx);
