// DPMAIF register driver.
#include "dpmaif_drv.h"

#include <cstdio>

#include "SharedCode/ext_drv/ccci/eccci/ccci_modem.h"
#include "ipc_trace.h"
#include "ipc_upcalls.h"

using namespace dpmaif_reg;

// The prefix carries __func__, so a trace made inside a shared helper names the helper and not its
// caller; command() takes `who` for that reason. __VA_OPT__ drops the comma when the format has no
// arguments.
#define HW_TRACE(level, fmt, ...)                                                                            \
    DoTraceLevelMessage(level, TRACE_FLAG_DPMAIF, "HW-DPMAIF: %s: " fmt, __func__ __VA_OPT__(, ) __VA_ARGS__)

namespace {

// Copied into every RX queue's record and consumed by position in drv_dpmaif_dl_config, so the
// order is fixed. Entry 0 is later divided by 16 and entries 1 and 2 by 128, and those three must
// stay exact multiples or the remainder is lost.
constexpr u32 kDlParams[DPMAIF_DL_PARAM_COUNT] = {64, 3584, 128, 64, 1, 64, 3080, 124, 62, 3};

// `base` is an offset, not a pointer: adding a full device address to it gives the mapped address.
// The sum is modulo 2^64, so it also works when the mapping lies below the device address and the
// offset has wrapped.
volatile ULONG* reg_at(u64 base, u32 address) {
    return reinterpret_cast<volatile ULONG*>(static_cast<uintptr_t>(base + address));
}

u32 rd(const dpmaif_hw_info* hw, u32 address) {
    return READ_REGISTER_ULONG(reg_at(hw->reg_base, address));
}

void wr(const dpmaif_hw_info* hw, u32 address, u32 value) {
    WRITE_REGISTER_ULONG(reg_at(hw->reg_base, address), value);
}

// Read-modify-write of the bits in `mask`.
void rmw(const dpmaif_hw_info* hw, u32 address, u32 mask, u32 bits) {
    // Bits outside the mask are dropped, so an oversized value is cut and cannot spill into a
    // neighbouring field. The read and the write are separate accesses, so two updates of one
    // register must not overlap.
    wr(hw, address, (rd(hw, address) & ~mask) | (bits & mask));
}

void set_bits(const dpmaif_hw_info* hw, u32 address, u32 bits) {
    wr(hw, address, rd(hw, address) | bits);
}

void clear_bits(const dpmaif_hw_info* hw, u32 address, u32 bits) {
    wr(hw, address, rd(hw, address) & ~bits);
}

// Reads until `done` holds, at most DPMAIF_POLL_LIMIT times; false when the reads ran out.
template <typename Done> bool poll(const dpmaif_hw_info* hw, u32 address, Done done, u32* last = nullptr) {
    // There is no delay between reads, so the limit bounds the number of reads and not the time.
    // `last` receives the final value on failure too, which lets callers trace what the register
    // was stuck at.
    u32 v = 0;
    for (u32 i = 0; i < DPMAIF_POLL_LIMIT; i++) {
        v = rd(hw, address);
        if (done(v)) {
            if (last)
                *last = v;
            return true;
        }
    }
    if (last)
        *last = v;
    return false;
}

// A command register: wait for the busy bit to clear, write the command, wait again. The waits also end
// when a device reset begins. -6 when a wait ran out.
int command(const dpmaif_hw_info* hw, u32 address, u32 value, bool stop_on_reset, const char* who) {
    // With stop_on_reset the wait can end while the busy bit is still set. That is why both checks
    // below test `last` again and do not rely on poll() alone.
    auto idle = [&](u32 v) {
        return (v & DPMAIF_CMD_BUSY) == 0 || (stop_on_reset && IpcIsResetInProgress());
    };
    u32 last = 0;
    if (!poll(hw, address, idle, &last) || (last & DPMAIF_CMD_BUSY)) {
        HW_TRACE(TRACE_LEVEL_ERROR, "%s: 0x%08x busy before command 0x%08x (0x%08x)", who, address, value,
                 last);
        return DPMAIF_ERR_HW;
    }
    // The busy bit is ORed in here, so a caller may pass a value with or without it. The second
    // wait below sees it drop once the command has been taken.
    wr(hw, address, value | DPMAIF_CMD_BUSY);
    if (!poll(hw, address, idle, &last) || (last & DPMAIF_CMD_BUSY)) {
        HW_TRACE(TRACE_LEVEL_ERROR, "%s: 0x%08x busy after command 0x%08x (0x%08x)", who, address, value,
                 last);
        return DPMAIF_ERR_HW;
    }
    return 0;
}

// Sets bit 0 and waits for the hardware to clear it. A timeout is only traced and the caller
// carries on.
void strobe(const dpmaif_hw_info* hw, u32 address) {
    set_bits(hw, address, 1);
    if (!poll(hw, address, [](u32 v) { return (v & 1) == 0; }))
        HW_TRACE(TRACE_LEVEL_ERROR, "strobe 0x%08x does not clear", address);
}

// Only stages a buffer ring: drv_dpmaif_dl_bat_init_cmd must follow before the next ring is
// staged, because the normal and the fragment ring use the same registers. Bit 16 of DL_BAT_CFG is
// the same bit that drv_dpmaif_dl_set_enable switches, so whichever runs last decides it.
void stage_bat(const dpmaif_hw_info* hw, u64 base, u32 count, bool fragment) {
    wr(hw, DL_BAT_BASE_LO, static_cast<u32>(base));
    wr(hw, DL_BAT_BASE_HI, static_cast<u32>(base >> 32));
    rmw(hw, DL_BAT_CFG, 0xFFFF, count);
    if (fragment)
        set_bits(hw, DL_BAT_CFG, 1u << 16);
    else
        clear_bits(hw, DL_BAT_CFG, 1u << 16);
}

// Repeats the mask write until the state register shows the bit, for example 0x200 for queue 1.
// The shadow and the masked_done count change only after that confirmation; on -1 both keep their
// old values and the interrupt must be taken as still enabled.
int mask_dlq_int(dpmaif_hw_info* hw, u8 queue) {
    const u32 bit = 0x100u << queue;
    for (u32 i = 0; i < DPMAIF_POLL_LIMIT; i++) {
        wr(hw, DL_INT_MASK, bit);
        if (rd(hw, DL_INT_MASK_STATE) & bit) {
            InterlockedAnd(&hw->dl_int_enable, static_cast<LONG>(~bit));
            hw->masked_done[queue] = 0;
            return 0;
        }
    }
    HW_TRACE(TRACE_LEVEL_ERROR, "RX queue %u done interrupt does not mask", queue);
    return -1;
}

// An event that finds the list full is dropped, so count never passes DPMAIF_MAX_EVENTS.
void append(drv_dpmaif_int_events* ev, u32 type, u32 value) {
    if (ev->count < DPMAIF_MAX_EVENTS) {
        ev->type[ev->count] = type;
        ev->value[ev->count] = value;
        ev->count++;
    }
}

} // namespace

int drv_dpmaif_hw_set_base(dpmaif_hw_info* hw, const dpmaif_window* window) {
    if (!hw || !window) {
        HW_TRACE(TRACE_LEVEL_ERROR, "no record (%p) or window (%p)", hw, window);
        return -1;
    }
    // With a device base of 0x10000000, register 0x10014000 resolves to mapped + 0x14000. Every
    // register access depends on this value, so it has to be set before any other call that uses
    // the record.
    hw->reg_base = reinterpret_cast<uintptr_t>(window->mapped) - window->dev_base;
    return 0;
}

void drv_dpmaif_infra_init(dpmaif_hw_info* hw) {
    wr(hw, INFRA_140, 0x40);
    wr(hw, INFRA_150, 4);
    wr(hw, INFRA_144, 0x40);
    wr(hw, INFRA_154, 4);
    strobe(hw, INFRA_STROBE);
    // DL_PARAM_C0C is changed bit by bit because several steps share it: bit 30 here, bit 13 in
    // drv_dpmaif_config_start, and the parameter fields and bit 31 in drv_dpmaif_dl_config. A
    // plain write in a later step would undo the earlier ones.
    set_bits(hw, DL_PARAM_C0C, 1u << 30);
    wr(hw, INFRA_468, 0x7F);
}

void drv_dpmaif_int_init(dpmaif_hw_info* hw) {
    InterlockedExchange(&hw->ul_int_enable, static_cast<LONG>(DPMAIF_UL_INT_ENABLE));
    // Old status is cleared before the unmask so that an event left from an earlier run does not
    // raise an interrupt at once.
    wr(hw, UL_INT_STATUS, 0xFFFFFFFF);
    wr(hw, UL_INT_UNMASK, DPMAIF_UL_INT_ENABLE);
    // The mask and unmask registers act on the bits written as one, so the wanted set goes to one
    // and its complement to the other. A timeout below ends the function, and the steps after it
    // are not run.
    wr(hw, UL_INT_MASK, ~DPMAIF_UL_INT_ENABLE);
    if (!poll(hw, UL_INT_MASK_STATE,
              [](u32 v) { return (v & DPMAIF_UL_INT_ENABLE) != DPMAIF_UL_INT_ENABLE; })) {
        HW_TRACE(TRACE_LEVEL_ERROR, "UL interrupts stay masked");
        return;
    }
    InterlockedExchange(&hw->dl_int_enable, static_cast<LONG>(DPMAIF_DL_INT_ENABLE));
    wr(hw, DL_INT_STATUS, 0xFFFFFFFF);
    wr(hw, DL_INT_MASK, ~DPMAIF_DL_INT_ENABLE);
    if (!poll(hw, DL_INT_MASK_STATE,
              [](u32 v) { return (v & DPMAIF_DL_INT_ENABLE) != DPMAIF_DL_INT_ENABLE; })) {
        HW_TRACE(TRACE_LEVEL_ERROR, "DL interrupts stay masked");
        return;
    }
    hw->dl_int_mode = 1;
    wr(hw, INT_STATUS2, 0xFFFFFFFF);
    wr(hw, DL_INT_MODE, hw->dl_int_mode);
    set_bits(hw, UL_INT_CFG, (1u << 24) | (1u << 25));
    wr(hw, INT_6F4, 0xFFFF);
    // The counts of done interrupts seen while masked start afresh together with the masks.
    hw->masked_done[0] = 0;
    hw->masked_done[1] = 0;
}

// Fills the record only and touches no register; drv_dpmaif_config_start programs the hardware
// from it. Marking the queues configured is what opens the branches there. Success is 1, not 0.
int drv_dpmaif_set_ring_params(dpmaif_hw_info* hw, const dpmaif_hw_ring_params* p) {
    for (u32 q = 0; q < DPMAIF_RXQ_NUM; q++) {
        hw->rxq[q] = {1,
                      p->pit_base[q],
                      p->pit_count[q],
                      p->bat_base[q],
                      p->bat_count[q],
                      p->frag_base[q],
                      p->frag_count[q]};
        for (u32 i = 0; i < DPMAIF_DL_PARAM_COUNT; i++)
            hw->dl_params[q][i] = kDlParams[i];
    }
    for (u32 q = 0; q < DPMAIF_TXQ_NUM; q++)
        hw->txq[q] = {1, p->drb_base[q], p->drb_count[q]};
    return 1;
}

// Commits the ring that stage_bat() has just staged. Bit 16 of the command selects the fragment
// ring. The result of the command is dropped, so a timeout shows only in the trace.
void drv_dpmaif_dl_bat_init_cmd(dpmaif_hw_info* hw, u8, int fragment) {
    command(hw, DL_CMD, fragment ? 0x80010001 : 0x80000001, false, __func__);
}

void drv_dpmaif_dl_set_pit_rings(dpmaif_hw_info* hw) {
    // Both queues go through the same staging registers, so each ring is fully written and
    // committed before the next one begins.
    for (u32 q = 0; q < DPMAIF_RXQ_NUM; q++) {
        const dpmaif_rxq_hw_params& r = hw->rxq[q];
        wr(hw, PIT_BASE_LO, static_cast<u32>(r.pit_base));
        wr(hw, PIT_BASE_HI, static_cast<u32>(r.pit_base >> 32));
        rmw(hw, PIT_COUNT, 0x3FFFF, r.pit_count);
        wr(hw, PIT_91C, 0);
        wr(hw, PIT_920, 0);
        wr(hw, PIT_928, 0);
        wr(hw, PIT_92C, 0);
        // PIT_920 was zeroed just above, so it ends up holding bit 20 alone.
        set_bits(hw, PIT_920, 1u << 20);
        // The queue number goes in from bit 16: 0x80000001 for queue 0 and 0x80010001 for queue 1.
        command(hw, PIT_CMD, 0x80000001 + (q << 16), false, __func__);
    }
}

// Changes the enable bit, then issues DL_CMD without bit 0, unlike the ring setup commands, to
// have it applied.
void drv_dpmaif_dl_set_enable(dpmaif_hw_info* hw, int on) {
    if (on)
        set_bits(hw, DL_BAT_CFG, 1u << 16);
    else
        clear_bits(hw, DL_BAT_CFG, 1u << 16);
    // During a reset the bit is still changed but the command is not sent. The command below does
    // not watch for a reset while it waits, so on a device that no longer answers it could spend
    // the full poll limit. The modem record may be null, hence the check.
    ccci_modem* md = ccci_md_get(0);
    if ((md && ReadAcquire(&md->rgu_irq) != 0) || IpcIsResetInProgress()) {
        HW_TRACE(TRACE_LEVEL_ERROR, "DL enable %d not applied: reset", on);
        return;
    }
    command(hw, DL_CMD, 0x80000000, false, __func__);
}

void drv_dpmaif_dl_config(dpmaif_hw_info* hw) {
    wr(hw, DL_C38, 0x8D3);
    wr(hw, DL_C20, 0x32FFFF);
    wr(hw, DL_428, 0);
    wr(hw, DL_C24, 100);
    // Writes 100 into both halves of four consecutive registers, which leaves 0x00640064 in each.
    for (u32 r = 0; r < 4; r++) {
        rmw(hw, DL_C28 + 4 * r, 0xFFFF, 100);
        rmw(hw, DL_C28 + 4 * r, 0xFFFF0000, 100u << 16);
    }
    wr(hw, DL_434, 10);
    // Queue 0's record supplies the parameters and both buffer rings; queue 1 adds only its PIT
    // ring, through drv_dpmaif_dl_set_pit_rings.
    if (hw->rxq[0].configured) {
        const u32* p = hw->dl_params[0];
        // The sizes are stored in hardware units: 64 / 16 gives 4 here, and below 3584 / 128 gives
        // 28 and 128 / 128 gives 1.
        rmw(hw, DL_PARAM_C00, 0xFF00, (p[0] / 16) << 8);
        rmw(hw, DL_PARAM_C08, 0x1FF00, (p[1] / 128) << 8);
        rmw(hw, DL_PARAM_C10, 0x1FF00, (p[2] / 128) << 8);
        rmw(hw, DL_PARAM_C08, 0xFF, p[3]);
        rmw(hw, DL_PARAM_C00, 0xFFFF0000, p[4] << 16);
        // The field holds a code and not the size: 64 becomes 2, 128 becomes 3 and other values 0.
        // The default of 64 therefore sets 0x800000.
        const u32 align = p[5] == 64 ? 2u : p[5] == 128 ? 3u : 0u;
        rmw(hw, DL_PARAM_C0C, 3u << 22, align << 22);
        rmw(hw, DL_C40, 0xFF, 0xFB);
        wr(hw, DL_PARAM_C04, p[6]);
        rmw(hw, DL_PARAM_C08, 0xFF000000, p[7] << 24);
        rmw(hw, DL_PARAM_C0C, 0x3F0000, p[8] << 16);
        rmw(hw, DL_PARAM_C10, 0xFF, p[9]);
        set_bits(hw, DL_PARAM_C10, 1u << 28);
        // Each stage is followed by its own command. The normal ring goes last and leaves bit 16
        // clear; the enable at the end of the block sets it again, after all the rings are in
        // place.
        stage_bat(hw, hw->rxq[0].frag_base, hw->rxq[0].frag_count, true);
        drv_dpmaif_dl_bat_init_cmd(hw, 0, 1);
        stage_bat(hw, hw->rxq[0].bat_base, hw->rxq[0].bat_count, false);
        drv_dpmaif_dl_bat_init_cmd(hw, 0, 0);
        drv_dpmaif_dl_set_pit_rings(hw);
        drv_dpmaif_dl_set_enable(hw, 1);
    }
    set_bits(hw, DL_PARAM_C0C, 1u << 31);
}

// Programs the receive side, then the TX rings, and writes the two start registers last, so the
// engine is started only once its ring addresses are set.
int drv_dpmaif_config_start(dpmaif_hw_info* hw) {
    wr(hw, UL_0AC, 0x55);
    set_bits(hw, DL_BAT_CFG, 1u << 22);
    set_bits(hw, DL_PARAM_C0C, 1u << 13);
    drv_dpmaif_dl_config(hw);
    for (u32 q = 0; q < DPMAIF_TXQ_NUM; q++) {
        if (hw->txq[q].configured) {
            // The size register counts four units per descriptor, so 2048 descriptors are written
            // as 8192. The field has 16 bits, which limits drb_count to 16383.
            rmw(hw, UL_DRB_SIZE + 16 * q, 0xFFFF, hw->txq[q].drb_count * 4);
            wr(hw, UL_DRB_BASE_LO + 16 * q, static_cast<u32>(hw->txq[q].drb_base));
            wr(hw, UL_DRB_BASE_HI + 16 * q, static_cast<u32>(hw->txq[q].drb_base >> 32));
            // Each queue has two control bits, q and q + 8. A queue that is not configured loses
            // only the upper one, the kind that drv_dpmaif_ul_stop and drv_dpmaif_start_queues
            // switch.
            set_bits(hw, UL_QUEUE_CTRL, 1u << q);
            set_bits(hw, UL_QUEUE_CTRL, 1u << (q + 8));
        } else {
            clear_bits(hw, UL_QUEUE_CTRL, 1u << (q + 8));
        }
    }
    strobe(hw, START_STROBE);
    wr(hw, UL_START, 1);
    wr(hw, DL_START, 1);
    return 1;
}

// Needs reg_base from drv_dpmaif_hw_set_base. The ring parameters must be stored before
// drv_dpmaif_config_start reads them. The steps' results are not passed on: a timeout inside them
// is visible in the trace alone.
void drv_dpmaif_hw_init(dpmaif_hw_info* hw, const dpmaif_hw_ring_params* params) {
    if (!hw || !params) {
        HW_TRACE(TRACE_LEVEL_ERROR, "no ring parameters");
        return;
    }
    drv_dpmaif_infra_init(hw);
    drv_dpmaif_int_init(hw);
    drv_dpmaif_set_ring_params(hw, params);
    drv_dpmaif_config_start(hw);
    // Keeps the accesses above ordered before whatever the caller does next.
    KeMemoryBarrier();
}

// Tells the device how many entries were added, not the new index, so the entries must be filled
// before the call. Only the low 16 bits of count are sent. The normal ring is common to the
// queues, so `queue` serves the trace alone. Returns -6 when the command timed out.
int drv_dpmaif_dl_add_bat_cnt(dpmaif_hw_info* hw, u8 queue, u32 count) {
    const int r = command(hw, DL_BAT_ADD, 0x80000000 | (count & 0xFFFF), false, __func__);
    if (r == 0)
        HW_TRACE(TRACE_LEVEL_INFORMATION, "queue %u added %u, write index %u", queue, count,
                 rd(hw, DL_BAT_WR) & 0x3FFFF);
    return r;
}

// Uses the same command register as the normal ring, with bit 16 selecting the fragment ring. The
// result is dropped.
void drv_dpmaif_dl_add_frag_bat_cnt(dpmaif_hw_info* hw, u8, u32 count) {
    command(hw, DL_BAT_ADD, 0x80010000 + (count & 0xFFFF), false, __func__);
}

int drv_dpmaif_dl_release_pit_cnt(dpmaif_hw_info* hw, u8 queue, u32 count) {
    // Queue from bit 20, count in the low 18 bits: releasing 32 entries of queue 1 sends
    // 0x80100020. The function returns 0 whatever the command reports.
    command(hw, PIT_RELEASE, 0x80000000 | (static_cast<u32>(queue) << 20) | (count & 0x3FFFF), false,
            __func__);
    return 0;
}

int drv_dpmaif_ul_add_drb_cnt(dpmaif_hw_info* hw, u8 queue, u32 words) {
    // The register address is computed from the queue, so a number out of range would ring some
    // other register.
    if (queue >= DPMAIF_TXQ_NUM)
        return DPMAIF_ERR_HW;
    const int r = command(hw, UL_ADD_DRB + 4 * queue, 0x80000000 | (words & 0xFFFF), true, __func__);
    // A reset can begin after the command went through. It is reported as -6 as well, so that
    // result does not prove the device never saw the words.
    if (r == 0 && IpcIsResetInProgress()) {
        HW_TRACE(TRACE_LEVEL_ERROR, "queue %u: %u words during a reset", queue, words);
        return DPMAIF_ERR_HW;
    }
    return r;
}

u32 drv_dpmaif_dl_get_pit_wr_idx(dpmaif_hw_info* hw, u8 queue) {
    // The queue is reduced to 0 or 1 to stay within the two registers, which lie 32 bytes apart.
    // Indices are 18 bits wide.
    return rd(hw, DL_PIT_WR + 32 * (queue & 1)) & 0x3FFFF;
}
u32 drv_dpmaif_dl_get_bat_rd_idx(dpmaif_hw_info* hw) {
    return rd(hw, DL_BAT_RD) & 0x3FFFF;
}
u32 drv_dpmaif_dl_get_bat_wr_idx(dpmaif_hw_info* hw) {
    return rd(hw, DL_BAT_WR) & 0x3FFFF;
}
u32 drv_dpmaif_dl_get_frag_bat_rd_idx(dpmaif_hw_info* hw) {
    return rd(hw, DL_FRG_RD) & 0x3FFFF;
}
u32 drv_dpmaif_ul_get_drb_rd_idx(dpmaif_hw_info* hw, u8 queue) {
    // The index is in the upper half of the register. A read of all ones gives 0xFFFF, which is
    // DPMAIF_DRB_RD_LINK_DOWN.
    return rd(hw, UL_DRB_RD + 4 * (queue % DPMAIF_TXQ_NUM)) >> 16;
}

int drv_dpmaif_hw_get_interrupt_status(dpmaif_hw_info* hw, drv_dpmaif_int_events* ev, u8 line) {
    if (!ev) {
        HW_TRACE(TRACE_LEVEL_ERROR, "no event list");
        return -1;
    }
    RtlZeroMemory(ev, sizeof *ev);
    line &= 1;
    const u32 s = rd(hw, DL_INT_STATUS);
    const u32 m = rd(hw, DL_INT_MASK_STATE);
    u32 u = 0;
    u32 um = 0;
    if (line == 0) {
        u = rd(hw, UL_INT_STATUS);
        um = rd(hw, UL_INT_MASK_STATE);
    }
    HW_TRACE(TRACE_LEVEL_INFORMATION, "line %u: DL 0x%08x mask 0x%08x UL 0x%08x mask 0x%08x", line, s, m, u,
             um);
    drv_dpmaif_clear_dl_int_status2(hw);
    // Sources that are masked are left out and stay pending: status 0x3 with mask 0x1 leaves 0x2.
    // drv_dpmaif_ul_done_check_clear can still find the bit that was skipped.
    const u32 c = u & ~um;
    if (line == 0 && c != 0) {
        // Decoding masks the done sources before the status is cleared, so completions arriving in
        // between cannot raise the interrupt again until it is unmasked.
        drv_dpmaif_decode_ul_int_status(hw, ev, c);
        wr(hw, UL_INT_STATUS, c);
    }
    if (s != 0) {
        const u32 done_bit = 0x2000u << line;
        u32 e = s & (0x2100u << line);
        if (m & (0x100u << line)) {
            // Counts only when the masked done bit is the sole cause found; with TX work or the
            // line's other bit present, the interrupt has another explanation. From the 100th time
            // on, each further one dumps the registers, until a successful mask resets the count.
            if ((line == 1 || c == 0) && e == done_bit) {
                hw->masked_done[line]++;
                HW_TRACE(TRACE_LEVEL_INFORMATION, "line %u: done while masked, %u times", line,
                         hw->masked_done[line]);
                if (hw->masked_done[line] >= 100)
                    drv_dpmaif_assert_dump(hw, "dpmaif_drv_r57", __func__, __LINE__);
            }
            // The masked done bit is neither reported nor acknowledged, so it is still pending
            // when the queue is unmasked.
            e &= ~done_bit;
        }
        if (e != 0) {
            // The returned value lacks the done bit if its mask did not take. That bit is then not
            // acknowledged and can be picked up by a later call.
            e = drv_dpmaif_decode_dl_int_status(hw, ev, e, line);
            wr(hw, DL_INT_STATUS, e | 4);
        }
    }
    HW_TRACE(TRACE_LEVEL_INFORMATION, "line %u: %u events", line, ev->count);
    return static_cast<int>(ev->count);
}

// Counterpart of the dlq masks: the done interrupt stays off from its decode until this is called.
void drv_dpmaif_unmask_dlq_int(dpmaif_hw_info* hw, u8 queue) {
    const u32 bit = 0x100u << (queue & 1);
    wr(hw, DL_INT_UNMASK, bit);
    InterlockedOr(&hw->dl_int_enable, static_cast<LONG>(bit));
}

void drv_dpmaif_unmask_dlq_int2(dpmaif_hw_info* hw, u8 queue) {
    // Re-enables the source that drv_dpmaif_decode_dl_int_status masks with 0x400 << line. The
    // shadow is left alone on both sides.
    wr(hw, DL_INT_UNMASK, 0x400u << (queue & 1));
}

int drv_dpmaif_mask_dlq0_int(dpmaif_hw_info* hw) {
    return mask_dlq_int(hw, 0);
}
int drv_dpmaif_mask_dlq1_int(dpmaif_hw_info* hw) {
    return mask_dlq_int(hw, 1);
}

void drv_dpmaif_decode_ul_int_status(dpmaif_hw_info* hw, drv_dpmaif_int_events* ev, u32 v) {
    if (v & 0x1F) {
        append(ev, DPMAIF_EVT_UL_DONE, v & 0x1F);
        drv_dpmaif_mask_ul_done_int(hw, v & 0x1F);
    }
    for (u32 type = DPMAIF_EVT_UL_2; type <= DPMAIF_EVT_UL_5; type++) {
        // The status is packed in groups of five bits, one bit per TX queue. A value of 0x22 gives
        // a done event for queue 1 from the low group and DPMAIF_EVT_UL_2 with value 1 from the
        // next.
        const u32 bits = (v >> (5 * (type - 1))) & 0x1F;
        if (bits)
            append(ev, type, bits);
    }
}

u32 drv_dpmaif_decode_dl_int_status(dpmaif_hw_info* hw, drv_dpmaif_int_events* ev, u32 e, u8 line) {
    HW_TRACE(TRACE_LEVEL_INFORMATION, "line %u status 0x%08x", line, e);
    // Status and mask registers use different positions: status 0x100 << line is masked by 0x400
    // << line, while the done status 0x2000 << line is masked by 0x100 << line.
    const u32 line_bit = 0x100u << line;
    const u32 done_bit = 0x2000u << line;
    if (e & line_bit) {
        append(ev, line == 0 ? DPMAIF_EVT_DL_LINE0 : DPMAIF_EVT_DL_LINE1, 1u << line);
        wr(hw, DL_INT_MASK, 0x400u << line);
    }
    if (e & done_bit) {
        // The done event is reported only if its interrupt is really off, so whoever handles it is
        // not interrupted again for the same queue meanwhile.
        if ((line == 0 ? drv_dpmaif_mask_dlq0_int(hw) : drv_dpmaif_mask_dlq1_int(hw)) == 0)
            append(ev, line == 0 ? DPMAIF_EVT_DL_DONE0 : DPMAIF_EVT_DL_DONE1, 1u << line);
        else
            e &= ~done_bit;
    }
    HW_TRACE(TRACE_LEVEL_INFORMATION, "line %u status 0x%08x, %u events", line, e, ev->count);
    return e;
}

void drv_dpmaif_unmask_ul_queue_int(dpmaif_hw_info* hw, u8 queue) {
    // Only queues 0 to 3 have a bit here; for queue 4 the mask is 0 and both updates change
    // nothing.
    const u32 m = (1u << queue) & 0xF;
    wr(hw, UL_INT_UNMASK, m);
    InterlockedOr(&hw->ul_int_enable, static_cast<LONG>(m));
}

void drv_dpmaif_mask_ul_done_int(dpmaif_hw_info* hw, u32 bits) {
    for (u32 q = 0; q < DPMAIF_TXQ_NUM; q++) {
        if (!(bits & (1u << q)))
            continue;
        const u32 m = (1u << q) & 0xF;
        InterlockedAnd(&hw->ul_int_enable, static_cast<LONG>(~m));
        wr(hw, UL_INT_MASK, m);
        // Waits until the mask has taken hold before the caller clears the status. For queue 4 m
        // is 0, so the first read already satisfies the test.
        if (!poll(hw, UL_INT_MASK_STATE, [m](u32 v) { return (v & m) == m; }))
            HW_TRACE(TRACE_LEVEL_ERROR, "TX queue %u done interrupt does not mask", q);
    }
}

// Lets a caller find completions while the interrupt is masked, since the status is read without
// regard to the mask. Clears just this queue's bit and returns 1 if it was set. A queue number
// from 5 to 31 gives 0.
int drv_dpmaif_ul_done_check_clear(dpmaif_hw_info* hw, u8 queue) {
    const u32 b = (1u << queue) & 0x1F & rd(hw, UL_INT_STATUS);
    if (b == 0)
        return 0;
    wr(hw, UL_INT_STATUS, b);
    return 1;
}

void drv_dpmaif_clear_dl_int_status(dpmaif_hw_info* hw) {
    wr(hw, DL_INT_STATUS, 0xFFFFFFFF);
}
void drv_dpmaif_clear_ul_int_status(dpmaif_hw_info* hw) {
    wr(hw, UL_INT_STATUS, 0xFFFFFFFF);
}
void drv_dpmaif_clear_dl_int_status2(dpmaif_hw_info* hw) {
    // Writing back the value read clears only the bits seen, so one that rises after the read is
    // kept.
    wr(hw, INT_STATUS2, rd(hw, INT_STATUS2));
}

void drv_dpmaif_ul_stop(dpmaif_hw_info* hw) {
    // 0xF00 holds the q + 8 bits of queues 0 to 3. The lower enable bits and the ring addresses
    // stay, which lets drv_dpmaif_start_queues resume without setting up the rings again.
    clear_bits(hw, UL_QUEUE_CTRL, 0xF00);
    u32 last = 0;
    if (!poll(
            hw, UL_STATUS, [](u32 v) { return (v & (1u << 11)) != 0; }, &last))
        HW_TRACE(TRACE_LEVEL_ERROR, "UL does not go idle: 0x%08x", last);
}

// Disables first, then waits for the idle bit, then for two 18-bit indices to become equal. Each
// wait is bounded and a timeout is only traced, so a return does not prove that the engine is
// idle.
void drv_dpmaif_dl_stop(dpmaif_hw_info* hw) {
    drv_dpmaif_dl_set_enable(hw, 0);
    u32 last = 0;
    if (!poll(
            hw, DL_STATUS, [](u32 v) { return (v & (1u << 23)) != 0; }, &last))
        HW_TRACE(TRACE_LEVEL_ERROR, "DL does not go idle: 0x%08x", last);
    u32 i = 0;
    // The condition compares two registers, which poll() cannot do, so the loop is written out
    // with the same limit.
    for (; i < DPMAIF_POLL_LIMIT; i++)
        if ((rd(hw, DL_C60) & 0x3FFFF) == (rd(hw, DL_CEC) & 0x3FFFF))
            break;
    if (i == DPMAIF_POLL_LIMIT)
        HW_TRACE(TRACE_LEVEL_ERROR, "DL indices do not meet");
}

void drv_dpmaif_start_queues(dpmaif_hw_info* hw) {
    HW_TRACE(TRACE_LEVEL_INFORMATION, "start");
    set_bits(hw, UL_QUEUE_CTRL, 0xF00);
    drv_dpmaif_dl_set_enable(hw, 1);
}

void drv_dpmaif_trace_int_status(dpmaif_hw_info* hw) {
    HW_TRACE(TRACE_LEVEL_ERROR, "UL status 0x%08x DL status 0x%08x", rd(hw, UL_INT_STATUS),
             rd(hw, DL_INT_STATUS));
}

void drv_dpmaif_dump_reg_range(u64 base, u32 address, int length) {
    if (length <= 0 || base == 0) {
        HW_TRACE(TRACE_LEVEL_ERROR, "nothing to dump: base 0x%llx length %d",
                 static_cast<unsigned long long>(base), length);
        return;
    }
    // `length` is the offset of the last word, so four bytes are added to include it. A length of
    // 100 gives 104 bytes: six full rows and two words left over.
    const u32 bytes = static_cast<u32>(length) + 4;
    const u32 rows = bytes / 16;
    for (u32 r = 0; r < rows; r++) {
        const u32 off = r * 16;
        HW_TRACE(TRACE_LEVEL_ERROR, "0x%04X: %08X %08X %08X %08X", off,
                 READ_REGISTER_ULONG(reg_at(base, address + off)),
                 READ_REGISTER_ULONG(reg_at(base, address + off + 4)),
                 READ_REGISTER_ULONG(reg_at(base, address + off + 8)),
                 READ_REGISTER_ULONG(reg_at(base, address + off + 12)));
    }
    const u32 left = (bytes / 4) % 4;
    if (left) {
        char line[64];
        const u32 off = rows * 16;
        int n = snprintf(line, sizeof line, "0x%04X:", off);
        // snprintf returns the length it wanted to write, so n is checked against the buffer
        // before it is used as an offset again.
        for (u32 w = 0; w < left && n > 0 && static_cast<size_t>(n) < sizeof line; w++)
            n += snprintf(line + n, sizeof line - n, " %08X",
                          READ_REGISTER_ULONG(reg_at(base, address + off + 4 * w)));
        HW_TRACE(TRACE_LEVEL_ERROR, "%s", line);
    }
}

void drv_dpmaif_dump_regs(dpmaif_hw_info* hw) {
    if (!hw) {
        HW_TRACE(TRACE_LEVEL_ERROR, "no record");
        return;
    }
    // Device addresses with last-word offsets, as drv_dpmaif_dump_reg_range expects them.
    static constexpr struct {
        u32 address;
        int length;
    } kRanges[] = {{0x10014000, 156}, {0x10014400, 116}, {0x10014800, 100}, {0x1022D000, 224},
                   {0x1022D100, 252}, {0x1022D400, 252}, {0x1022D500, 252}, {0x1022D600, 508},
                   {0x1022DC00, 252}, {0x1022DD00, 252}, {0x1022DE00, 92},  {0x1022C100, 220},
                   {0x1022C000, 84},  {0x1022D900, 252}, {0x1022D300, 120}, {0x1022D200, 200},
                   {0x1022E000, 2320}};
    for (const auto& r : kRanges) {
        HW_TRACE(TRACE_LEVEL_ERROR, "range 0x%08x length %d", r.address, r.length);
        drv_dpmaif_dump_reg_range(hw->reg_base, r.address, r.length);
        udelay(50);
    }
    HW_TRACE(TRACE_LEVEL_ERROR, "dump end");
}

// Despite the name it does not stop anything: it traces the place and dumps the registers, then
// returns. `file` may be null, `function` has no such fallback.
void drv_dpmaif_assert_dump(dpmaif_hw_info* hw, const char* file, const char* function, int line) {
    HW_TRACE(TRACE_LEVEL_ERROR, "HW-DPMAIF %s %s %d", file ? file : "dpmaif_drv_r57", function, line);
    drv_dpmaif_dump_regs(hw);
}
