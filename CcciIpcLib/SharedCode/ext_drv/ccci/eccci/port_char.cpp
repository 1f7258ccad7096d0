// The character port type and its file operations: device nodes, open and release, reads that take packets
// from the receive queue, writes that build CCCI packets in pieces, poll.
#include <cstring>

#include "ccci_core.h"
#include "ccci_hif.h"
#include "ccci_port.h"

#define CHAR_TRACE(level, fmt, ...) CCCI_PORT_TRACE(level, "PORT_CHAR", fmt __VA_OPT__(, ) __VA_ARGS__)

namespace {

// This port is the exception in ccci_port_dev_open: several opens may hold it at once, but it must
// have a node.
bool is_brom(const ccci_port* port) {
    return strcmp(port->name, "brom_download") == 0;
}

// Ports that send a long write as several packets within one call; elsewhere ccci_port_dev_write
// returns a short count. The DSS test is a plain range, so every channel number from CCCI_DSS0_TX
// to CCCI_DSS7_TX matches.
bool splits_writes(const ccci_port* port) {
    return port->tx_ch == CCCI_MBIM_TX || (port->tx_ch >= CCCI_DSS0_TX && port->tx_ch <= CCCI_DSS7_TX);
}

// Both flags are read in one hold of the lock, so they form a matching pair. A port without a lock
// reads as disabled and without a node.
u8 read_enabled(ccci_port* port, u8* node_present) {
    *node_present = 0;
    if (!port->port_lock)
        return 0;
    WdfSpinLockAcquire(port->port_lock);
    const u8 enabled = port->enabled;
    *node_present = port->node_present;
    WdfSpinLockRelease(port->port_lock);
    return enabled;
}

void set_node_present(ccci_port* port, u8 value) {
    if (!port->port_lock)
        return;
    WdfSpinLockAcquire(port->port_lock);
    port->node_present = value;
    WdfSpinLockRelease(port->port_lock);
}

// The lock is dropped before port_char_update_node runs, because that function takes the same lock
// again through read_enabled. If a node could not be created, node_present stays 0, so the two
// flags still differ and the next enable tries again.
int set_enabled(ccci_port* port, u8 value) {
    if (!port->port_lock)
        return -EINVAL;
    WdfSpinLockAcquire(port->port_lock);
    ccci_port_set_enabled_locked(port, value, false);
    const bool differs = port->enabled != port->node_present;
    WdfSpinLockRelease(port->port_lock);
    return differs ? port_char_update_node(port) : 0;
}

// Device number below the major. With a base of 100 and minor 3 it is 103; port_char_init then
// adds major 240 as 240 << 16, which gives 0xF00067. The sum must stay below 65536, or it would
// run into the major bits.
u32 devt_of(const ccci_port* port) {
    return port->minor_base + port->minor;
}

void trace_write_refusal(const ccci_port* port, size_t count, LONG_PTR result) {
    CHAR_TRACE(TRACE_LEVEL_ERROR, "%s: write of %zu bytes refused: %lld", port->name, count,
               static_cast<long long>(result));
}

// PORT_F_TRACE switches the trace on and PORT_F_TRACE_HEX only picks its form, so the hex flag
// alone prints nothing.
void trace_payload(const ccci_port* port, const char* dir, const void* data, u32 length) {
    if (!(port_flags_now(port) & PORT_F_TRACE))
        return;
    if (port_flags_now(port) & PORT_F_TRACE_HEX)
        ccci_port_trace_payload(port, dir, static_cast<const u8*>(data), length);
    else
        ccci_port_trace_payload_text(port, dir, static_cast<const u8*>(data), length);
}

} // namespace

// The entries are matched to the fields of ccci_port_ops by position, so their order must follow
// that struct.
const ccci_port_ops port_char_ops = {
    port_char_init,      port_char_recv_skb, nullptr,          port_char_md_state_notify, nullptr,
    port_char_get_usage, port_char_uninit,   port_char_enable, port_char_disable,
};

const file_operations ccci_port_char_fops = {
    nullptr,        ccci_port_dev_open,  ccci_port_dev_release, ccci_port_dev_read, ccci_port_dev_write,
    port_char_poll, ccci_port_dev_ioctl,
};

// Sets the receive limit for every character port, but registers a port file only for one with
// PORT_F_CHAR_NODE. The visible node is not made here: port_char_update_node creates it once the
// port is enabled.
int port_char_init(ccci_port* port) {
    port->rx_length_th = CCCI_CHAR_RX_LIMIT;
    port->skb_from_pool = 1;
    if (port->rx_ch == CCCI_UART1_RX)
        InterlockedOr(port_flags(port), (LONG)PORT_F_TRACE);
    if (!(port_flags_now(port) & PORT_F_CHAR_NODE))
        return 0;
    auto* file = static_cast<ccci_port_file*>(kzalloc(sizeof(ccci_port_file), 0, CCCI_PORT_FILE_TAG));
    if (!file) {
        CHAR_TRACE(TRACE_LEVEL_ERROR, "%s: no port file", port->name);
        return -ENOMEM;
    }
    file->fops = &ccci_port_char_fops;
    const int r = sio_add(file, devt_of(port) | (port->major << 16), 1);
    // Counterpart of the write path: ccci_port_dev_write builds the header for a port that is not
    // raw, so its reader is not meant to get one either.
    if (!(port_flags_now(port) & PORT_F_RAW))
        InterlockedOr(port_flags(port), (LONG)PORT_F_RX_STRIP_HEADER);
    // Stored even when sio_add failed, so that port_char_uninit still finds the file and frees it.
    port->port_file = file;
    if (r != 0)
        CHAR_TRACE(TRACE_LEVEL_ERROR, "%s: sio_add gave %d", port->name, r);
    return r;
}

// Takes the node away first, then the registration, then the memory, and last the queued packets.
// Clearing port_file makes a second call skip everything but the purge.
void port_char_uninit(ccci_port* port) {
    if ((port_flags_now(port) & PORT_F_CHAR_NODE) && port->port_file) {
        u8 present = 0;
        read_enabled(port, &present);
        if (present) {
            ccci_node_destroy(port->major, devt_of(port), CCCI_PORT_TAG);
            set_node_present(port, 0);
        }
        sio_delete(port->port_file);
        kfree(port->port_file, CCCI_PORT_FILE_TAG);
        port->port_file = nullptr;
    }
    ccci_port_purge_rx(port);
}

// A node port that nobody has open refuses packets, since no reader would empty its queue. The
// refused packet is not freed here. Ports without a node have no open count to check and go
// straight to the queue.
int port_char_recv_skb(ccci_port* port, sk_buff* skb) {
    if ((port_flags_now(port) & PORT_F_CHAR_NODE) && ReadAcquire(&port->usage_cnt) == 0) {
        CHAR_TRACE(TRACE_LEVEL_ERROR, "%s: not open, packet refused", port->name);
        return CCCI_ERR_DROPPED;
    }
    return ccci_port_recv_skb(port, skb);
}

int port_char_get_usage(ccci_port* port) {
    if (!port) {
        CHAR_TRACE(TRACE_LEVEL_ERROR, "usage of no port");
        return 0;
    }
    return ReadAcquire(&port->usage_cnt);
}

int port_char_enable(ccci_port* port) {
    return set_enabled(port, 1);
}

int port_char_disable(ccci_port* port) {
    return set_enabled(port, 0);
}

// Only the ready state matters here: it gives an enabled port whose node is still absent another
// chance to get one.
void port_char_md_state_notify(ccci_port* port, u32 state) {
    if (state == CCCI_MD_STATE_READY)
        port_char_update_node(port);
}

// Brings the node into line with the enabled flag: enabled without a node creates it, disabled
// with a node destroys it, and otherwise only the drop flag is set or cleared. The lock is not
// held across the node calls, and node_present is set only after the creation succeeded.
int port_char_update_node(ccci_port* port) {
    if (!(port_flags_now(port) & PORT_F_CHAR_NODE) || !port->port_lock)
        return 0;
    u8 present = 0;
    const u8 enabled = read_enabled(port, &present);
    if (enabled) {
        // Cleared before the early return, so the flag follows the enabled state even when the
        // node already exists.
        InterlockedAnd(port_flags(port), (LONG)~PORT_F_RX_DROP_WHEN_FULL);
        if (present)
            return 0;
        const int r = ccci_node_create(port->name, port->major, devt_of(port), CCCI_PORT_TAG);
        if (r != 0) {
            CHAR_TRACE(TRACE_LEVEL_ERROR, "%s: node not created: %d", port->name, r);
            return r;
        }
        set_node_present(port, 1);
        return 0;
    }
    InterlockedOr(port_flags(port), (LONG)PORT_F_RX_DROP_WHEN_FULL);
    if (present) {
        ccci_node_destroy(port->major, devt_of(port), CCCI_PORT_TAG);
        set_node_present(port, 0);
    }
    return 0;
}

// Ties the file to its port through private_data. That is set only when the open succeeds, and the
// other file operations take a null there as "no port".
int ccci_port_dev_open(inode* node, file* filp) {
    if (!node || !filp)
        return -EINVAL;
    // The low 16 bits of i_rdev hold base plus minor, as devt_of builds them; the major is masked
    // off.
    ccci_port* port = ccci_port_get_by_minor(0, node->i_rdev & 0xFFFF);
    if (!port) {
        CHAR_TRACE(TRACE_LEVEL_ERROR, "open: no port with minor %u", node->i_rdev & 0xFFFF);
        return -1;
    }
    // The download port just counts its openers. Any other port is claimed by an atomic change of
    // the count from 0 to 1, so of two opens racing each other one sees 0 and wins, and the other
    // sees 1 and gets -EBUSY.
    if (is_brom(port)) {
        u8 present = 0;
        read_enabled(port, &present);
        if (!present) {
            CHAR_TRACE(TRACE_LEVEL_ERROR, "open: %s has no node", port->name);
            return -ENODEV;
        }
        InterlockedIncrement(&port->usage_cnt);
    } else if (InterlockedCompareExchange(&port->usage_cnt, 1, 0) != 0) {
        CHAR_TRACE(TRACE_LEVEL_ERROR, "open: %s already open", port->name);
        return -EBUSY;
    }
    filp->private_data = port;
    ccci_port_set_open_flag(port);
    CHAR_TRACE(TRACE_LEVEL_INFORMATION, "%s opened (%d)", port->name, ReadAcquire(&port->usage_cnt));
    return 0;
}

int ccci_port_dev_release(inode* node, file* filp) {
    UNREFERENCED_PARAMETER(node);
    auto* port = filp ? static_cast<ccci_port*>(filp->private_data) : nullptr;
    if (!port)
        return 0;
    // Lowered before the purge: once the count is 0, port_char_recv_skb refuses new packets. In
    // the other order, packets could still be accepted after the queue was emptied.
    InterlockedDecrement(&port->usage_cnt);
    const u32 dropped = ccci_port_purge_rx(port);
    if (port->rx_skb_list.lock) {
        WdfSpinLockAcquire(port->rx_skb_list.lock);
        port_count(&port->rx_drop_count, dropped);
        WdfSpinLockRelease(port->rx_skb_list.lock);
    }
    // The purge made room in the queue, so the receive side is asked to go on, as
    // ccci_port_dev_read does when it empties the queue.
    ccci_port_ask_more_rx(port);
    CHAR_TRACE(TRACE_LEVEL_INFORMATION, "%s released, %u packets dropped", port->name, dropped);
    ccci_port_clear_open_flag(port);
    return 0;
}

// Serves at most one packet per call and never joins two. With a packet of 100 bytes, a read of 60
// returns 60 and leaves 40 queued; the next read of 60 returns those 40 and frees the packet.
LONG_PTR ccci_port_dev_read(file* filp, char* buffer, size_t count, s64* pos) {
    UNREFERENCED_PARAMETER(pos);
    auto* port = filp ? static_cast<ccci_port*>(filp->private_data) : nullptr;
    if (!port)
        return -ENODEV;
    const bool nonblock = (filp->f_flags & O_NONBLOCK) != 0;
    for (;;) {
        CHAR_TRACE(TRACE_LEVEL_VERBOSE, "%s: read %zu, %u queued", port->name, count, ccci_port_rx_len(port));
        // Read without the queue lock, so this is only a hint on whether to wait. The skb_peek
        // under the lock decides, and if another reader was faster the loop starts again.
        if (ccci_port_rx_len(port) == 0) {
            if (nonblock)
                return -35;
            if (win_wait_interruptible(&port->rx_wq) != 0)
                return -EINTR;
        }
        // The packet is copied and consumed under the queue lock, so an overlapping read or release never
        // sees it half taken, and a failed copy leaves its data queued.
        sk_buff* done = nullptr;
        LONG_PTR n = 0;
        WdfSpinLockAcquire(port->rx_skb_list.lock);
        sk_buff* skb = skb_peek(&port->rx_skb_list);
        if (!skb) {
            WdfSpinLockRelease(port->rx_skb_list.lock);
            if (nonblock)
                return -35;
            continue;
        }
        // The cast loses nothing: count is used only when it is no larger than skb->len, which is
        // 32 bits wide.
        const u32 take = skb->len < count ? skb->len : static_cast<u32>(count);
        if (copy_to_user(buffer, count, skb->data, take) != 0) {
            WdfSpinLockRelease(port->rx_skb_list.lock);
            CHAR_TRACE(TRACE_LEVEL_ERROR, "%s: copy of %u bytes to the reader failed", port->name, take);
            return -EFAULT;
        }
        skb_pull(skb, take);
        // Only a fully read packet leaves the queue; otherwise done stays null.
        // ccci_port_ask_more_rx is called with the queue lock held here but without it in release,
        // so it must not take that lock itself.
        if (skb->len == 0) {
            done = __skb_dequeue(&port->rx_skb_list);
            if (skb_queue_empty(&port->rx_skb_list))
                ccci_port_ask_more_rx(port);
        }
        WdfSpinLockRelease(port->rx_skb_list.lock);
        n = take;
        // Traces the caller's copy, because after the unlock another reader may already have taken
        // the rest of the packet.
        trace_payload(port, "R", buffer, take);
        ccci_port_free_skb(done);
        return n;
    }
}

// Returns the number of bytes sent, which can be less than count. Each turn of the loop builds one
// packet and hands it to the hardware queue, and a packet that could not be sent is freed here.
LONG_PTR ccci_port_dev_write(file* filp, const char* buffer, size_t count, s64* pos) {
    UNREFERENCED_PARAMETER(pos);
    auto* port = filp ? static_cast<ccci_port*>(filp->private_data) : nullptr;
    if (!port)
        return -ENODEV;
    if (count == 0)
        return -EINVAL;
    const u32 md_state = ccci_port_md_state(port->md_id);
    CHAR_TRACE(TRACE_LEVEL_VERBOSE, "%s: write %zu in modem state %u", port->name, count, md_state);
    if (md_state == CCCI_MD_STATE_WAIT_HS1 || md_state == CCCI_MD_STATE_WAIT_HS2) {
        trace_write_refusal(port, count, -ENODEV);
        return -ENODEV;
    }
    const bool nonblock = (filp->f_flags & O_NONBLOCK) != 0;
    // Only an early way out, not a reservation: the send below can still find the queue full. A
    // blocking writer skips the test.
    if (nonblock && ccci_port_get_tx_room(port) <= 0) {
        trace_write_refusal(port, count, -35);
        return -35;
    }
    const size_t max_len =
        ccci_hif_queue_max_len(static_cast<u8>(port->md_id), port->hif_slot, port->txq_index);
    // Without this check the subtraction below would wrap to a huge size when max_len is the
    // smaller, and an equal value would give pieces of 0 bytes, with which the loop never
    // advances.
    if (max_len <= CCCI_WRITE_RESERVE) {
        trace_write_refusal(port, count, -EINVAL);
        return -EINVAL;
    }
    const size_t piece_max = max_len - CCCI_WRITE_RESERVE;
    const bool raw = (port_flags_now(port) & PORT_F_RAW) != 0;
    // Say max_len is 1000 and the reserve 100, so piece_max is 900. Of a write of 2000, a raw port
    // sends one packet of 1000 and returns 1000, a splitting port sends 900, 900 and 200 and
    // returns 2000, and any other port sends 900 and returns 900.
    size_t total = count;
    size_t piece = count;
    if (raw) {
        total = piece = count < max_len ? count : max_len;
    } else if (count + CCCI_WRITE_RESERVE > max_len) {
        piece = piece_max;
        if (!splits_writes(port))
            total = piece_max; // the caller writes the rest again
    }
    size_t sent = 0;
    while (sent < total) {
        const size_t len = total - sent < piece ? total - sent : piece;
        const u32 size = static_cast<u32>(raw ? len : len + CCCI_WRITE_RESERVE);
        sk_buff* skb =
            ccci_bm_alloc_skb(static_cast<int>(size), port->skb_from_pool, nonblock ? 0 : 1, CCCI_PORT_TAG);
        LONG_PTR r = 0;
        LONG seq = 0;
        if (!skb) {
            r = -EBUSY;
        } else {
            // The packet is allocated with the whole reserve but only header and payload are
            // claimed, so CCCI_WRITE_RESERVE must not be smaller than the header.
            u8* out = skb_put(skb, static_cast<u32>(raw ? len : len + sizeof(ccci_header)));
            if (!raw) {
                // The length field counts the header as well as the payload. The sequence number
                // is only looked up here; ccci_port_tx_seq_sent confirms it after the send, so a
                // failed piece does not confirm one.
                const ccci_header h{0, static_cast<u32>(len + sizeof(ccci_header)),
                                    static_cast<u16>(port->tx_ch), ccci_port_tx_seq_word(port, &seq), 0};
                memcpy(out, &h, sizeof(h));
                out += sizeof(h);
            }
            if (copy_from_user(out, buffer + sent, len) != 0) {
                CHAR_TRACE(TRACE_LEVEL_ERROR, "%s: copy of %zu bytes from the writer failed", port->name,
                           len);
                r = -EFAULT;
            } else {
                trace_payload(port, "W", out, static_cast<u32>(len));
                r = ccci_port_send_skb_to_hif(port, skb, nonblock ? 0 : 1);
                if (r == -EBUSY && nonblock)
                    r = -35;
            }
        }
        // On failure the packet still belongs to this function, and it must go back the way it was
        // allocated: to the pool or to the general allocator.
        if (r != 0) {
            if (skb) {
                if (port->skb_from_pool)
                    ccci_port_free_skb(skb);
                else
                    ccci_bm_free_skb(skb, CCCI_PORT_TAG);
            }
            trace_write_refusal(port, count, r);
            // Pieces already with the modem are reported, so the writer goes on from there instead of
            // sending the start of the message twice.
            return sent > 0 ? static_cast<LONG_PTR>(sent) : r;
        }
        if (!raw)
            ccci_port_tx_seq_sent(port, seq);
        sent += len;
    }
    return static_cast<LONG_PTR>(sent);
}

// Reports the state at the moment of the call and does not use the wait entry. A file without a
// port yields an empty mask, not an error.
u32 port_char_poll(file* filp, poll_table_entry* wait) {
    UNREFERENCED_PARAMETER(wait);
    auto* port = filp ? static_cast<ccci_port*>(filp->private_data) : nullptr;
    if (!port)
        return 0;
    u32 mask = 0;
    if (ccci_port_rx_len(port) != 0)
        mask |= CCCI_POLLIN;
    if (ccci_port_get_tx_room(port) > 0)
        mask |= CCCI_POLLOUT;
    // Only this channel reports a modem that is neither ready nor in exception as an error;
    // pollers of other ports see just the read and write bits.
    if (port->rx_ch == CCCI_KALV_RX) {
        const u32 md_state = ccci_port_md_state(port->md_id);
        if (md_state != CCCI_MD_STATE_READY && md_state != CCCI_MD_STATE_EXCEPTION) {
            CHAR_TRACE(TRACE_LEVEL_INFORMATION, "%s: poll error in modem state %u", port->name, md_state);
            mask |= CCCI_POLLERR;
        }
    }
    return mask;
}

// The FSM's control codes come with the FSM control-code module; until then every code is refused.
LONG_PTR ccci_port_dev_ioctl(file* filp, u32 code, ULONG_PTR argument) {
    UNREFERENCED_PARAMETER(argument);
    auto* port = filp ? static_cast<ccci_port*>(filp->private_data) : nullptr;
    if (!port)
        return -ENODEV;
    CHAR_TRACE(TRACE_LEVEL_ERROR, "%s: control code 0x%x not served", port->name, code);
    return -ENOTTY;
}
