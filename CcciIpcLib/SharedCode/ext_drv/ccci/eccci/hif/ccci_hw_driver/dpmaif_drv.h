// DPMAIF register driver: the only code that touches the data-path engine's registers. Start sequence,
// interrupt masks and status decode, ring doorbells, index reads, stop sequences and register dumps.
#pragma once

#include "linux_shim.h"

// Queue numbers are reduced with `& 1` and turned into bit shifts in the driver, so raising this
// count takes more than changing the constant.
constexpr u32 DPMAIF_RXQ_NUM = 2;
constexpr u32 DPMAIF_TXQ_NUM = 5;
constexpr u32 DPMAIF_DL_PARAM_COUNT = 10;
// One status pass appends at most seven events: five for UL and two for its DL line.
constexpr u32 DPMAIF_MAX_EVENTS = 18;
// Counts register reads without a delay between them. A command can use it twice, once before and
// once after its write.
constexpr u32 DPMAIF_POLL_LIMIT = 1000000;
constexpr u64 DPMAIF_WINDOW_DEV_BASE = 0x10000000;

// Device addresses.
namespace dpmaif_reg {
// These are full device addresses, not offsets into the mapping; they are valid only when added to
// dpmaif_hw_info::reg_base.
constexpr u32 INFRA_140 = 0x10001140;
constexpr u32 INFRA_144 = 0x10001144;
constexpr u32 INFRA_150 = 0x10001150;
constexpr u32 INFRA_154 = 0x10001154;
constexpr u32 UL_START = 0x10014000;
constexpr u32 UL_QUEUE_CTRL = 0x1001401C;
// The interrupt registers come in threes: one shows which sources are masked, and the other two
// unmask or mask the bits written as one and leave the rest alone. No read-modify-write is needed.
constexpr u32 UL_INT_MASK_STATE = 0x10014080;
constexpr u32 UL_INT_UNMASK = 0x10014084;
constexpr u32 UL_INT_MASK = 0x10014088;
constexpr u32 UL_INT_CFG = 0x1001408C;
constexpr u32 DL_INT_MASK_STATE = 0x10014090;
constexpr u32 DL_INT_UNMASK = 0x10014094;
constexpr u32 DL_INT_MASK = 0x10014098;
constexpr u32 DL_INT_MODE = 0x1001409C;
constexpr u32 DL_START = 0x10014400;
constexpr u32 DL_428 = 0x10014428;
constexpr u32 DL_434 = 0x10014434;
constexpr u32 UL_STATUS = 0x1022D088;
constexpr u32 UL_0AC = 0x1022D0AC;
constexpr u32 UL_ADD_DRB = 0x1022D0B0; // + 4 q
constexpr u32 DL_CMD = 0x1022D100;
constexpr u32 DL_BAT_ADD = 0x1022D104;
// One set of staging registers serves both the normal and the fragment ring; DL_CMD commits what
// they hold.
constexpr u32 DL_BAT_BASE_LO = 0x1022D108;
constexpr u32 DL_BAT_CFG = 0x1022D10C;
constexpr u32 DL_BAT_BASE_HI = 0x1022D150;
constexpr u32 DL_STATUS = 0x1022D1B4;
constexpr u32 UL_INT_STATUS = 0x1022D400;
constexpr u32 DL_INT_STATUS = 0x1022D450;
constexpr u32 INT_STATUS2 = 0x1022D460;
constexpr u32 INFRA_468 = 0x1022D468;
constexpr u32 START_STROBE = 0x1022D490;
constexpr u32 INFRA_STROBE = 0x1022D494;
constexpr u32 INT_6F4 = 0x1022D6F4;
constexpr u32 PIT_CMD = 0x1022D900;
constexpr u32 PIT_RELEASE = 0x1022D910;
constexpr u32 PIT_BASE_LO = 0x1022D914;
constexpr u32 PIT_COUNT = 0x1022D918;
constexpr u32 PIT_91C = 0x1022D91C;
constexpr u32 PIT_920 = 0x1022D920;
constexpr u32 PIT_BASE_HI = 0x1022D924;
constexpr u32 PIT_928 = 0x1022D928;
constexpr u32 PIT_92C = 0x1022D92C;
constexpr u32 DL_PARAM_C00 = 0x1022DC00;
constexpr u32 DL_PARAM_C04 = 0x1022DC04;
constexpr u32 DL_PARAM_C08 = 0x1022DC08;
constexpr u32 DL_PARAM_C0C = 0x1022DC0C;
constexpr u32 DL_PARAM_C10 = 0x1022DC10;
constexpr u32 DL_C20 = 0x1022DC20;
constexpr u32 DL_C24 = 0x1022DC24;
constexpr u32 DL_C28 = 0x1022DC28;
constexpr u32 DL_C38 = 0x1022DC38;
constexpr u32 DL_C40 = 0x1022DC40;
constexpr u32 DL_C60 = 0x1022DC60;
constexpr u32 DL_FRG_RD = 0x1022DC78;
constexpr u32 DL_PIT_WR = 0x1022DCA4; // + 32 q
constexpr u32 DL_BAT_RD = 0x1022DCD8;
constexpr u32 DL_BAT_WR = 0x1022DCDC;
constexpr u32 DL_CEC = 0x1022DCEC;
constexpr u32 UL_DRB_BASE_LO = 0x1022DD10; // + 16 q
constexpr u32 UL_DRB_SIZE = 0x1022DD14;    // + 16 q
constexpr u32 UL_DRB_BASE_HI = 0x1022DD18; // + 16 q
constexpr u32 UL_DRB_RD = 0x1022DD70;      // + 4 q
} // namespace dpmaif_reg

// Set together with a command and cleared by the device when it has taken it. No new command may
// be written while it reads as one.
constexpr u32 DPMAIF_CMD_BUSY = 0x80000000;
// Bits 0 to 3 are the done interrupts of TX queues 0 to 3; bits 16 to 19 fall in the group decoded
// as DPMAIF_EVT_UL_4.
constexpr u32 DPMAIF_UL_INT_ENABLE = 0xF000F;
// Positions in the mask registers, not in DL_INT_STATUS: bits 8 and 9 mask the done interrupts of
// RX queues 0 and 1, bits 10 and 11 the line events.
constexpr u32 DPMAIF_DL_INT_ENABLE = 0xF00;
// What drv_dpmaif_ul_get_drb_rd_idx returns when the register reads as all ones; it must not be
// used as an index.
constexpr u32 DPMAIF_DRB_RD_LINK_DOWN = 0xFFFF;
constexpr int DPMAIF_ERR_HW = -6;

// UL types 1 to 5 must stay consecutive: the decoder derives each one's bit group from its number,
// 5 * (type - 1), so type 3 starts at bit 10.
enum dpmaif_int_event_type : u32 {
    DPMAIF_EVT_UL_DONE = 1,
    DPMAIF_EVT_UL_2 = 2,
    DPMAIF_EVT_UL_3 = 3,
    DPMAIF_EVT_UL_4 = 4,
    DPMAIF_EVT_UL_5 = 5,
    DPMAIF_EVT_DL_LINE0 = 14,
    DPMAIF_EVT_DL_LINE1 = 15,
    DPMAIF_EVT_DL_DONE0 = 17,
    DPMAIF_EVT_DL_DONE1 = 18,
};

// Filled by position in drv_dpmaif_set_ring_params, so a reordered field would silently receive
// another one's value.
struct dpmaif_rxq_hw_params {
    s32 configured;
    u64 pit_base;
    u32 pit_count;
    u64 bat_base;
    u32 bat_count;
    u64 frag_base;
    u32 frag_count;
};

struct dpmaif_txq_hw_params {
    s32 configured;
    u64 drb_base;
    u32 drb_count;
};

struct dpmaif_hw_info {
    u64 reg_base; // mapped window address minus the window's device address
    dpmaif_rxq_hw_params rxq[DPMAIF_RXQ_NUM];
    dpmaif_txq_hw_params txq[DPMAIF_TXQ_NUM];
    u32 dl_params[DPMAIF_RXQ_NUM][DPMAIF_DL_PARAM_COUNT];
    // Shadows of the enabled interrupts: the interrupt DPC masks while the tx-done timer or the receive
    // path unmasks on another processor.
    volatile LONG ul_int_enable;
    // Uses mask-register positions. Bits 10 and 11 stay set even while the decoder has masked the
    // line events, because that path does not update the shadow.
    volatile LONG dl_int_enable;
    u32 dl_int_mode;
    // Done interrupts seen in a row while already masked, per RX queue; a successful mask resets
    // it to 0.
    u16 masked_done[DPMAIF_RXQ_NUM];
};

// Bases are 64-bit and are split over a low and a high register. The count fields are narrower
// than u32: 16 bits for bat_count and frag_count, 18 for pit_count, and drb_count is multiplied by
// four before it goes into 16 bits.
struct dpmaif_hw_ring_params {
    u64 drb_base[DPMAIF_TXQ_NUM];
    u32 drb_count[DPMAIF_TXQ_NUM];
    u64 bat_base[DPMAIF_RXQ_NUM];
    u32 bat_count[DPMAIF_RXQ_NUM];
    u64 frag_base[DPMAIF_RXQ_NUM];
    u32 frag_count[DPMAIF_RXQ_NUM];
    u64 pit_base[DPMAIF_RXQ_NUM];
    u32 pit_count[DPMAIF_RXQ_NUM];
};

// type[i] and value[i] belong together and are valid for i below count. The value is a bit mask of
// queues, not a queue number: a done event with 0x6 stands for TX queues 1 and 2.
struct drv_dpmaif_int_events {
    u32 count;
    u32 type[DPMAIF_MAX_EVENTS];
    u32 value[DPMAIF_MAX_EVENTS];
};

// The device window as the probe found it: its device start address and its mapped address.
struct dpmaif_window {
    u64 dev_base;
    volatile UCHAR* mapped;
};

// Comes first, since the other calls find the registers through the base it stores. Returns 0, or
// -1 for a null argument.
int drv_dpmaif_hw_set_base(dpmaif_hw_info* hw, const dpmaif_window* window);
void drv_dpmaif_hw_init(dpmaif_hw_info* hw, const dpmaif_hw_ring_params* params);
int drv_dpmaif_set_ring_params(dpmaif_hw_info* hw, const dpmaif_hw_ring_params* params);
int drv_dpmaif_config_start(dpmaif_hw_info* hw);
void drv_dpmaif_dl_config(dpmaif_hw_info* hw);
void drv_dpmaif_dl_set_pit_rings(dpmaif_hw_info* hw);
void drv_dpmaif_dl_bat_init_cmd(dpmaif_hw_info* hw, u8 queue, int fragment);
void drv_dpmaif_dl_set_enable(dpmaif_hw_info* hw, int on);
void drv_dpmaif_infra_init(dpmaif_hw_info* hw);
void drv_dpmaif_int_init(dpmaif_hw_info* hw);

// The counts in this group are amounts added or released since the last call, not ring positions.
int drv_dpmaif_dl_add_bat_cnt(dpmaif_hw_info* hw, u8 queue, u32 count);
void drv_dpmaif_dl_add_frag_bat_cnt(dpmaif_hw_info* hw, u8 queue, u32 count);
int drv_dpmaif_dl_release_pit_cnt(dpmaif_hw_info* hw, u8 queue, u32 count);
// Takes words, not descriptors, four to a descriptor as in the ring size. Returns -6 for a bad
// queue, a timeout or a reset.
int drv_dpmaif_ul_add_drb_cnt(dpmaif_hw_info* hw, u8 queue, u32 words);

u32 drv_dpmaif_dl_get_pit_wr_idx(dpmaif_hw_info* hw, u8 queue);
u32 drv_dpmaif_dl_get_bat_rd_idx(dpmaif_hw_info* hw);
u32 drv_dpmaif_dl_get_bat_wr_idx(dpmaif_hw_info* hw);
u32 drv_dpmaif_dl_get_frag_bat_rd_idx(dpmaif_hw_info* hw);
u32 drv_dpmaif_ul_get_drb_rd_idx(dpmaif_hw_info* hw, u8 queue);

// Clears the list before filling it, so events from an earlier call are lost.
int drv_dpmaif_hw_get_interrupt_status(dpmaif_hw_info* hw, drv_dpmaif_int_events* events, u8 line);
// Append the events of the UL status `value` (masking the done interrupts of the TX queues it names).
void drv_dpmaif_decode_ul_int_status(dpmaif_hw_info* hw, drv_dpmaif_int_events* events, u32 value);
// Append the events of the DL status `value` of `line`; returns it without the done bit whose mask failed.
u32 drv_dpmaif_decode_dl_int_status(dpmaif_hw_info* hw, drv_dpmaif_int_events* events, u32 value, u8 line);
// Each reported DL event leaves its source masked. This call re-arms the done event, the next one
// the line event.
void drv_dpmaif_unmask_dlq_int(dpmaif_hw_info* hw, u8 queue);
void drv_dpmaif_unmask_dlq_int2(dpmaif_hw_info* hw, u8 queue);
int drv_dpmaif_mask_dlq0_int(dpmaif_hw_info* hw);
int drv_dpmaif_mask_dlq1_int(dpmaif_hw_info* hw);
void drv_dpmaif_unmask_ul_queue_int(dpmaif_hw_info* hw, u8 queue);
void drv_dpmaif_mask_ul_done_int(dpmaif_hw_info* hw, u32 bits);
int drv_dpmaif_ul_done_check_clear(dpmaif_hw_info* hw, u8 queue);
void drv_dpmaif_clear_dl_int_status(dpmaif_hw_info* hw);
void drv_dpmaif_clear_ul_int_status(dpmaif_hw_info* hw);
void drv_dpmaif_clear_dl_int_status2(dpmaif_hw_info* hw);

// Neither stop reports failure to its caller; timeouts appear only in the trace.
void drv_dpmaif_ul_stop(dpmaif_hw_info* hw);
void drv_dpmaif_dl_stop(dpmaif_hw_info* hw);
void drv_dpmaif_start_queues(dpmaif_hw_info* hw);

void drv_dpmaif_trace_int_status(dpmaif_hw_info* hw);
void drv_dpmaif_dump_regs(dpmaif_hw_info* hw);
// `base` is the reg_base offset, not a mapped pointer, and `length` is the offset of the last word
// to show.
void drv_dpmaif_dump_reg_range(u64 base, u32 address, int length);
void drv_dpmaif_assert_dump(dpmaif_hw_info* hw, const char* file, const char* function, int line);
