// The port proxy and the port types on a modem that boots to the stage a test needs (READY unless a test says
// otherwise; a crash, a system sleep or the dump stage for the other modem states), so that what a port sends
// reaches the modem's firmware by DMA.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "outside.h"
#include "SharedCode/ext_drv/ccci/eccci/ccci_core.h"
#include "SharedCode/ext_drv/ccci/eccci/ccci_fsm.h"
#include "SharedCode/ext_drv/ccci/eccci/ccci_hif.h"
#include "SharedCode/ext_drv/ccci/eccci/ccci_modem.h"
#include "SharedCode/ext_drv/ccci/eccci/ccci_port.h"
#include "kernel/kernel_model.h"
#include "kernel/vclock.h"
#include "pnp/rig.h"
#include "stage_fixture.h"
#include "wpp/recorder.h"

using tarvex::test::Eventually;
using tarvex::test::kSecond;

namespace {

using SentPacket = model::modem::CldmaPacket;

ccci_header HeaderOf(const SentPacket& p) {
    ccci_header h{};
    memcpy(&h, p.bytes.data(), sizeof(h));
    return h;
}

constexpr ULONG kTag = 0x74736554;

sk_buff* Packet(u32 channel, u32 payload, u16 sequence = 0, u32 data0 = 0, u8 fill = 0x5A) {
    sk_buff* skb = ccci_bm_alloc_skb(static_cast<int>(sizeof(ccci_header) + payload), 1, 0, kTag);
    if (!skb)
        return nullptr;
    const ccci_header h{data0, static_cast<u32>(sizeof(ccci_header) + payload), static_cast<u16>(channel),
                        sequence, 0};
    memcpy(skb_put(skb, sizeof(h)), &h, sizeof(h));
    memset(skb_put(skb, payload), fill, payload);
    return skb;
}

// A control message with its data.
sk_buff* Control(u32 channel, u32 id, const std::vector<u8>& data, u32 claimed = ~0u) {
    sk_buff* skb = Packet(channel, 12 + static_cast<u32>(data.size()), 0, CCCI_HEADER_NO_DATA);
    const u32 body[3] = {id, 0, claimed == ~0u ? static_cast<u32>(data.size()) : claimed};
    memcpy(skb->data + sizeof(ccci_header), body, sizeof(body));
    if (!data.empty())
        memcpy(skb->data + sizeof(ccci_ctrl_msg), data.data(), data.size());
    return skb;
}

std::vector<u8> EnumMessage(std::vector<u32> entries, u16 version = 0, u32 head = PORT_ENUM_HEAD_PATTERN,
                            int count = -1) {
    std::vector<u8> out(12 + 4 * entries.size());
    const port_enum_msg m{head, static_cast<u16>(count < 0 ? entries.size() : count), version,
                          PORT_ENUM_TAIL_PATTERN};
    memcpy(out.data(), &m, sizeof(m));
    if (!entries.empty())
        memcpy(out.data() + 12, entries.data(), 4 * entries.size());
    return out;
}

struct Opened {
    inode node{};
    file filp{};
    ccci_port* port = nullptr;
};

class PortTest : public tarvex::test::StageFixture {
protected:
    void SetUp() override { Up(Stage::Ready); }
    // Boots the modem (again) to a stage, with the files of the last one closed.
    void Up(Stage stage) {
        Close();
        ASSERT_NO_FATAL_FAILURE(BootTo(stage));
        Mark();
    }
    void Close() {
        for (Opened* o : opened_)
            ccci_port_dev_release(&o->node, &o->filp);
        for (Opened* o : opened_)
            delete o;
        opened_.clear();
    }
    void TearDown() override {
        Close();
        StageFixture::TearDown();
    }
    // The MD core crashes: the modem state is EXCEPTION, and the host-state sequence has run the engines
    // again.
    void Crash() {
        fw_->RaiseException();
        ASSERT_TRUE(Eventually([] { return model::wpp::Contains("device bit 0x10 seen"); }, 20 * kSecond));
        ASSERT_EQ(ccci_fsm_get_md_state(0), CCCI_MD_STATE_EXCEPTION);
        Mark();
    }
    // A system sleep stops the state machine: the modem state is stopped, the files stay open.
    void Sleep() {
        ASSERT_TRUE(NT_SUCCESS(rig_->Node().PowerDown(WdfPowerDeviceD3, model::pnp::PowerAction::Sleep)));
        ASSERT_EQ(ccci_fsm_get_md_state(0), CCCI_MD_STATE_STOPPED);
    }
    Opened* Open(const char* name, bool nonblock = false) {
        ccci_port* port = ccci_port_get_by_name(0, name);
        if (!port)
            return nullptr;
        auto* o = new Opened;
        o->node.i_rdev = port->minor;
        o->filp.f_flags = nonblock ? O_NONBLOCK : 0;
        if (ccci_port_dev_open(&o->node, &o->filp) != 0) {
            delete o;
            return nullptr;
        }
        o->port = port;
        opened_.push_back(o);
        return o;
    }
    long Write(Opened* o, size_t n) {
        std::vector<char> data(n);
        for (size_t i = 0; i < n; i++)
            data[i] = static_cast<char>(i * 7);
        return ccci_port_dev_write(&o->filp, data.data(), n, nullptr);
    }

    // What the modem's firmware received since the mark.
    std::vector<SentPacket> Sent() {
        Settle();
        std::vector<SentPacket> all = Cldma().Sent();
        return std::vector<SentPacket>(all.begin() + static_cast<long>(mark_), all.end());
    }
    void Mark() {
        Settle();
        mark_ = Cldma().Sent().size();
    }
    size_t Dumps(u32 hif) { return model::wpp::CountMatching("dump: hif " + std::to_string(hif) + " rings"); }
    // Stalls or frees the TX side of an engine (its firmware stops fetching GPDs).
    void PauseTx(u32 hif, bool paused) {
        model::modem::CldmaFaults f;
        f.txPaused = paused;
        Cldma().Engine(hif).SetFaults(f);
        Settle();
    }

    size_t mark_ = 0;
    std::vector<Opened*> opened_;
};

TEST_F(PortTest, TablesAndLookups) {
    ccci_port* table = nullptr;
    EXPECT_EQ(ccci_get_port_cfg(0, &table, 1), 2);
    EXPECT_STREQ(table[0].name, "brom_download");
    EXPECT_EQ(ccci_get_port_cfg(0, &table, 7), 25);
    EXPECT_EQ(ccci_get_port_cfg(1, &table, 0), 0);
    EXPECT_EQ(ccci_port_cfg_size(), 25);
    EXPECT_EQ(ccci_net_port_count(), 0);
    EXPECT_EQ(ccci_port_get_by_channel(0, 0xFFFFFFFF), nullptr);
    EXPECT_STREQ(ccci_port_get_by_channel(0, 0x20E1)->name, "ttyCMBIMDSS7");
    EXPECT_STREQ(ccci_port_get_by_channel(0, 0x2002)->name, "ccci_sys");
    EXPECT_STREQ(ccci_port_get_by_name(0, "ttyCMBIM0 and more")->name, "ttyCMBIM0");
    EXPECT_EQ(ccci_port_get_by_name(0, "ttyCMBIM"), nullptr);
    EXPECT_STREQ(ccci_port_get_by_minor(0, 21)->name, "ccci_sap_tevo_gnss");
    EXPECT_EQ(ccci_port_get_by_minor(1, 21), nullptr);
    // The enabled-from-the-start port and the control ports the handshakes use.
    EXPECT_EQ(ccci_port_get_by_minor(0, 21)->enabled, 1);
    EXPECT_EQ(ccci_md_get(0)->hk[CCCI_HK_MD].ctrl_port, ccci_port_get_by_name(0, "ccci_ctrl"));
    EXPECT_EQ(ccci_md_get(0)->hk[CCCI_HK_SAP].ctrl_port, ccci_port_get_by_name(0, "ccci_sap_ctrl"));
    // Character ports are handed to the bridge as non-blocking files.
    ccci_port* mbim = ccci_port_get_by_name(0, "ttyCMBIM0");
    ASSERT_NE(mbim->port_file, nullptr);
    EXPECT_EQ(mbim->port_file->devt, 10u);
    EXPECT_TRUE(mbim->port_file->f_file.f_flags & O_NONBLOCK);
    EXPECT_EQ(mbim->port_file->fops, &ccci_port_char_fops);
    EXPECT_EQ(ccci_port_get_by_name(0, "ccci_sys")->port_file, nullptr);
}

// Before the handshake (no port bound to the MBB side yet), so that the ports the proxy takes with it are the
// library's alone; the handshake after the new proxy brings the modem to READY.
TEST_F(PortTest, ProxyLifeAndLowMemory) {
    ASSERT_NO_FATAL_FAILURE(Up(Stage::Handshake));
    EXPECT_EQ(ccci_port_proxy_init(1, 0), -1);
    EXPECT_EQ(ccci_port_proxy_init(0, 0), -1); // one already
    EXPECT_EQ(ccci_port_proxy_uninit(1), -1);
    ASSERT_EQ(ccci_port_proxy_uninit(0), 0);
    EXPECT_EQ(ccci_port_proxy_uninit(0), -1);
    EXPECT_EQ(ccci_port_send_ctrl_msg(0, CCCI_CONTROL_TX, 9, 0, 0), CCCI_ERR_NO_PROXY);
    EXPECT_EQ(ccci_port_recv_dispatch(0, CCCI_HIF_CLDMA_MD, Packet(0x20D0, 4)), CCCI_ERR_DROPPED);
    model::PoolFailTag(CCCI_PORT_TAG);
    EXPECT_EQ(ccci_port_proxy_init(0, 0), -1);
    model::PoolClearFaults();
    ASSERT_EQ(ccci_port_proxy_init(0, 0), 0);
    fw_ = std::make_unique<model::modem::HandshakeFirmware>(rig_->Modem());
    ASSERT_TRUE(Eventually([] { return ccci_fsm_get_md_state(0) == CCCI_MD_STATE_READY; }, 10 * kSecond));
    Opened* o = Open("ttyCMBIM0");
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(Write(o, 10), 10);
}

TEST_F(PortTest, AtPortTracesItsPayloadAsText) {
    Opened* o = Open("ttyC0");
    ASSERT_NE(o, nullptr);
    model::wpp::Clear();
    const char at[] = "AT+CSQ\r\n\x01";
    EXPECT_EQ(ccci_port_dev_write(&o->filp, at, sizeof(at) - 1, nullptr), 9);
    EXPECT_TRUE(model::wpp::Contains("AT+CSQ\\r\\n[01]"));
}

// The character ports of the normal table with their channels, queues, slot and minor, as the modem knows
// them.
struct PortRow {
    const char* name;
    u32 tx_ch;
    u32 rx_ch;
    u32 txq;
    u32 rxq;
    u32 slot;
    u32 minor;
};
constexpr PortRow kCharPorts[] = {
    {"ttyC0", 0x200C, 0x200A, 5, 5, 0, 0},          {"ttyCMdLog", 0x202B, 0x202A, 7, 7, 0, 2},
    {"ccci_lb_it", 0x203F, 0x203E, 0, 0, 0, 3},     {"ttyCZIPC0", 0x20CF, 0x20CE, 2, 2, 0, 1},
    {"ccci_sap_lb_it", 0x1003, 0x1002, 0, 0, 1, 5}, {"ccci_sap_gnss", 0x1005, 0x1004, 0, 0, 1, 6},
    {"ccci_sap_kalv", 0x1007, 0x1006, 1, 1, 1, 7},  {"ccci_sap_log", 0x1009, 0x1008, 2, 2, 1, 8},
    {"ccci_sap_adb", 0x100B, 0x100A, 3, 3, 1, 9},   {"ttyCMBIM0", 0x20D1, 0x20D0, 2, 2, 0, 10},
    {"ttyCMdKalv", 0x2008, 0x2006, 1, 1, 0, 11},    {"ttyCMBIMDSS0", 0x20D3, 0x20D2, 3, 3, 0, 13},
    {"ttyCMBIMDSS1", 0x20D5, 0x20D4, 3, 3, 0, 14},  {"ttyCMBIMDSS2", 0x20D7, 0x20D6, 3, 3, 0, 15},
    {"ttyCMBIMDSS3", 0x20D9, 0x20D8, 3, 3, 0, 16},  {"ttyCMBIMDSS4", 0x20DB, 0x20DA, 3, 3, 0, 17},
    {"ttyCMBIMDSS5", 0x20DD, 0x20DC, 3, 3, 0, 18},  {"ttyCMBIMDSS6", 0x20DF, 0x20DE, 3, 3, 0, 19},
    {"ttyCMBIMDSS7", 0x20E1, 0x20E0, 3, 3, 0, 20},  {"ccci_sap_tevo_gnss", 0x1013, 0x1012, 0, 0, 1, 21},
};

std::vector<uint8_t> Wire(u32 channel, u32 payload, u8 fill) {
    std::vector<uint8_t> out(sizeof(ccci_header) + payload, fill);
    const ccci_header h{0, static_cast<u32>(out.size()), static_cast<u16>(channel), 0, 0};
    memcpy(out.data(), &h, sizeof(h));
    return out;
}

TEST_F(PortTest, EveryCharacterPortTalksToTheModemOnItsChannelQueueAndEngine) {
    u8 fill = 1;
    for (const PortRow& row : kCharPorts) {
        SCOPED_TRACE(row.name);
        ccci_port* port = ccci_port_get_by_name(0, row.name);
        ASSERT_NE(port, nullptr);
        EXPECT_EQ(port->minor, row.minor);
        Opened* o = Open(row.name, true);
        ASSERT_NE(o, nullptr);
        const u32 hif = row.slot == 0 ? CCCI_HIF_CLDMA_MD : CCCI_HIF_CLDMA_SAP;
        // The firmware's packet comes up the RX queue of the port's engine and is read without its header.
        Cldma().Engine(hif).Send(row.rxq, Wire(row.rx_ch, 8, fill));
        Settle();
        char buf[32] = {};
        ASSERT_EQ(ccci_port_dev_read(&o->filp, buf, sizeof(buf), nullptr), 8);
        EXPECT_EQ(buf[0], static_cast<char>(fill));
        // The other core's engine does not reach the port.
        Cldma().Engine(hif ^ 1).Send(row.rxq, Wire(row.rx_ch, 8, fill));
        Settle();
        EXPECT_EQ(ccci_port_dev_read(&o->filp, buf, sizeof(buf), nullptr), -35);
        // A write goes down the port's TX queue of its engine, on its channel.
        Mark();
        EXPECT_EQ(Write(o, 4), 4);
        const std::vector<SentPacket> sent = Sent();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].hif, hif);
        EXPECT_EQ(sent[0].queue, row.txq);
        EXPECT_EQ(HeaderOf(sent[0]).channel, row.tx_ch);
        fill++;
    }
    // Out of range, and lists whose index is the last one: dropped, nothing read past the lists.
    for (u32 ch : {0x20E2u, 0x0FFFu, 0x1FFFu})
        EXPECT_EQ(ccci_port_recv_dispatch(0, CCCI_HIF_CLDMA_MD, Packet(ch, 4)), CCCI_ERR_DROPPED) << ch;
    // A packet too short for its header.
    sk_buff* runt = ccci_bm_alloc_skb(16, 1, 0, kTag);
    skb_put(runt, 6);
    EXPECT_EQ(ccci_port_recv_dispatch(0, CCCI_HIF_CLDMA_MD, runt), CCCI_ERR_DROPPED);
}

TEST_F(PortTest, ModemStateZeroAndClosedPortsDrop) {
    // Nobody has ttyC0 open: refused and released by the dispatcher.
    EXPECT_EQ(ccci_port_recv_dispatch(0, CCCI_HIF_CLDMA_MD, Packet(0x200A, 4)), CCCI_ERR_DROPPED);
    // The dump stage leaves the modem state 0: every channel is dropped before its port is looked for.
    ASSERT_NO_FATAL_FAILURE(Up(Stage::CoreDumpReady));
    ASSERT_EQ(ccci_fsm_get_md_state(0), CCCI_MD_STATE_NONE);
    model::wpp::Clear();
    EXPECT_EQ(ccci_port_recv_dispatch(0, CCCI_HIF_CLDMA_MD, Packet(0x20D0, 4)), CCCI_ERR_DROPPED);
    EXPECT_TRUE(model::wpp::Contains("(-322)"));
}

TEST_F(PortTest, SequenceCheck) {
    Opened* o = Open("ttyCMBIM0");
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(ccci_port_recv_dispatch(0, CCCI_HIF_CLDMA_MD, Packet(0x20D0, 4, 0x8000)), 0);
    EXPECT_EQ(Dumps(CCCI_HIF_CLDMA_MD), 0u);
    EXPECT_EQ(o->port->last_rx_seq, 0);
    o->port->last_rx_seq = 3;
    EXPECT_EQ(ccci_port_recv_dispatch(0, CCCI_HIF_CLDMA_MD, Packet(0x20D0, 4, 0x8000 | 5)), 0); // delivered
    EXPECT_TRUE(model::wpp::Contains("sequence gap on channel 0x20d0"));
    EXPECT_EQ(o->port->last_rx_seq, 5);
    const size_t dumps = Dumps(CCCI_HIF_CLDMA_MD);
    EXPECT_EQ(ccci_port_recv_dispatch(0, CCCI_HIF_CLDMA_MD, Packet(0x20D0, 4, 9)), 0); // not examined
    EXPECT_EQ(ccci_port_recv_dispatch(0, CCCI_HIF_CLDMA_MD, Packet(0x20D0, 4, 0x8000 | 6)), 0);
    EXPECT_EQ(Dumps(CCCI_HIF_CLDMA_MD), dumps);
}

// A re-initialisation resets the port's sequence numbers from the FSM thread while a sender may be between
// stamping a packet and stepping its number: the reset stands.
TEST_F(PortTest, SequenceResetDuringASendStands) {
    Opened* o = Open("ttyCMBIM0");
    ASSERT_NE(o, nullptr);
    LONG seq = 0;
    EXPECT_EQ(ccci_port_tx_seq_word(o->port, &seq), 0x8000);
    ccci_port_tx_seq_sent(o->port, seq);
    EXPECT_EQ(ccci_port_tx_seq_word(o->port, &seq), 0x8001);
    ccci_port_reset_rx_seq(0);
    ccci_port_tx_seq_sent(o->port, seq);
    EXPECT_EQ(ccci_port_tx_seq_word(o->port, &seq), 0x8000)
        << "the step of the send before the reset is lost";
    o->port->next_tx_seq = 0x7FFF;
    EXPECT_EQ(ccci_port_tx_seq_word(o->port, &seq), 0xFFFF);
    ccci_port_tx_seq_sent(o->port, seq);
    EXPECT_EQ(ccci_port_tx_seq_word(o->port, &seq), 0x8000) << "15 bits wrap";
}

TEST_F(PortTest, FullQueueRefusesOrDrops) {
    Opened* o = Open("ttyCMBIM0");
    ASSERT_NE(o, nullptr);
    // A port without its node drops on a full queue; with it, the sender is told to retry.
    EXPECT_TRUE(o->port->flags & PORT_F_RX_DROP_WHEN_FULL);
    ASSERT_EQ(port_char_enable(o->port), 0);
    EXPECT_FALSE(o->port->flags & PORT_F_RX_DROP_WHEN_FULL);
    for (u32 i = 0; i < CCCI_CHAR_RX_LIMIT; i++)
        ASSERT_EQ(ccci_port_recv_dispatch(0, CCCI_HIF_CLDMA_MD, Packet(0x20D0, 4)), 0);
    sk_buff* kept = Packet(0x20D0, 4);
    ASSERT_EQ(ccci_port_recv_dispatch(0, CCCI_HIF_CLDMA_MD, kept), CCCI_ERR_PORT_BUSY);
    EXPECT_TRUE(o->port->flags & PORT_F_RX_FULLED);
    EXPECT_EQ(ccci_port_ask_more_rx(o->port), 0);
    EXPECT_EQ(o->port->rx_busy_count, 1u);
    ASSERT_EQ(port_char_disable(o->port), 0);
    EXPECT_EQ(ccci_port_recv_dispatch(0, CCCI_HIF_CLDMA_MD, kept), CCCI_ERR_DROPPED); // released by the proxy
    EXPECT_EQ(o->port->rx_drop_count, 1u);
    char buf[8];
    EXPECT_EQ(ccci_port_dev_read(&o->filp, buf, sizeof(buf), nullptr), 4);
    EXPECT_EQ(ccci_port_recv_dispatch(0, CCCI_HIF_CLDMA_MD, Packet(0x20D0, 4)), 0);
    EXPECT_FALSE(o->port->flags & PORT_F_RX_FULLED);
}

TEST_F(PortTest, WritesSplitIntoPieces) {
    struct Case {
        const char* port;
        size_t length;
        long result;
        std::vector<u32> pieces;
    };
    const Case cases[] = {
        {"ttyCMBIM0", 6912, 6912, {3456, 3456}},
        {"ttyCMBIM0", 7000, 7000, {3456, 3456, 88}},
        {"ttyCMBIMDSS7", 7000, 7000, {3456, 3456, 88}},
        {"ttyC0", 5000, 3456, {3456}},
        {"ttyCZIPC0", 3456, 3456, {3456}},
        {"ttyCMBIM0", 1, 1, {1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.port << " " << c.length);
        Mark();
        Opened* o = Open(c.port);
        ASSERT_NE(o, nullptr);
        const u16 seq0 = o->port->next_tx_seq;
        EXPECT_EQ(Write(o, c.length), c.result);
        std::vector<SentPacket> sent = Sent();
        ASSERT_EQ(sent.size(), c.pieces.size());
        size_t offset = 0;
        for (size_t i = 0; i < sent.size(); i++) {
            const ccci_header h = HeaderOf(sent[i]);
            EXPECT_EQ(sent[i].bytes.size(), c.pieces[i] + 16);
            EXPECT_EQ(h.data0, 0u);
            EXPECT_EQ(h.data1, c.pieces[i] + 16);
            EXPECT_EQ(h.channel, o->port->tx_ch);
            EXPECT_EQ(h.sequence, (seq0 + i) | 0x8000);
            EXPECT_EQ(sent[i].queue, o->port->txq_index);
            EXPECT_EQ(sent[i].bytes[16], static_cast<u8>(offset * 7));
            offset += c.pieces[i];
        }
        ccci_port_dev_release(&o->node, &o->filp);
        opened_.erase(std::find(opened_.begin(), opened_.end(), o));
        delete o;
    }
}

TEST_F(PortTest, PartlySentWriteReportsWhatWentOut) {
    Opened* o = Open("ttyCMBIM0", true);
    ASSERT_NE(o, nullptr);
    // The modem stops fetching: one GPD of the 16 on the port's queue is left for the first piece.
    PauseTx(CCCI_HIF_CLDMA_MD, true);
    for (int i = 0; i < 15; i++)
        ASSERT_EQ(Write(o, 1), 1);
    EXPECT_EQ(Write(o, 7000), 3456); // the writer goes on from there, no piece goes twice
    EXPECT_EQ(Write(o, 100), -35);   // nothing sent: the refusal itself
    PauseTx(CCCI_HIF_CLDMA_MD, false);
    const std::vector<SentPacket> sent = Sent();
    ASSERT_EQ(sent.size(), 16u);
    EXPECT_EQ(sent.back().bytes.size(), 3456u + 16);
}

TEST_F(PortTest, BackPressureReachesTheWriter) {
    Opened* blocking = Open("ttyCMBIM0");
    Opened* nonblock = Open("ttyCZIPC0", true); // the same TX queue 2 of the MD engine
    ASSERT_TRUE(blocking && nonblock);
    PauseTx(CCCI_HIF_CLDMA_MD, true);
    for (int i = 0; i < 16; i++)
        ASSERT_EQ(Write(nonblock, 1), 1);
    EXPECT_EQ(ccci_port_get_tx_room(nonblock->port), 0);
    EXPECT_EQ(Write(nonblock, 10), -35);
    EXPECT_EQ(port_char_poll(&nonblock->filp, nullptr) & CCCI_POLLOUT, 0u);
    // A blocking writer waits for the TX-done timer to free a GPD.
    model::Thread writer;
    long written = 0;
    writer.Start("writer", [&] { written = Write(blocking, 10); });
    model::SleepFor(50 * model::kTicksPerMs);
    EXPECT_EQ(written, 0);
    PauseTx(CCCI_HIF_CLDMA_MD, false);
    writer.Join();
    EXPECT_EQ(written, 10);
    EXPECT_EQ(Sent().size(), 17u);
    EXPECT_EQ(port_char_poll(&nonblock->filp, nullptr), CCCI_POLLOUT);
    // Stopped by a system sleep.
    ASSERT_NO_FATAL_FAILURE(Sleep());
    EXPECT_EQ(Write(blocking, 10), -ENODEV);
    EXPECT_EQ(ccci_port_dev_write(&blocking->filp, "x", 0, nullptr), -EINVAL);
}

TEST_F(PortTest, ReadsInPieces) {
    Opened* o = Open("ttyCMBIM0", true);
    ASSERT_NE(o, nullptr);
    char buf[128];
    EXPECT_EQ(ccci_port_dev_read(&o->filp, buf, sizeof(buf), nullptr), -35);
    ASSERT_EQ(ccci_port_recv_dispatch(0, CCCI_HIF_CLDMA_MD, Packet(0x20D0, 100)), 0);
    EXPECT_EQ(port_char_poll(&o->filp, nullptr), CCCI_POLLIN | CCCI_POLLOUT);
    EXPECT_EQ(ccci_port_dev_read(&o->filp, buf, 10, nullptr), 10);
    // A failed copy delivers nothing and keeps the data.
    EXPECT_EQ(ccci_port_dev_read(&o->filp, nullptr, 50, nullptr), -EFAULT);
    EXPECT_EQ(ccci_port_dev_read(&o->filp, buf, sizeof(buf), nullptr), 90);
    EXPECT_EQ(ccci_port_dev_read(&o->filp, buf, sizeof(buf), nullptr), -35);
}

TEST_F(PortTest, BlockingReadWaitsForData) {
    Opened* o = Open("ttyCMBIM0");
    ASSERT_NE(o, nullptr);
    model::Thread feeder;
    feeder.Start("feeder", [] {
        model::SleepFor(50 * model::kTicksPerMs);
        ccci_port_recv_dispatch(0, CCCI_HIF_CLDMA_MD, Packet(0x20D0, 20));
    });
    char buf[64];
    const model::Ticks start = model::Now();
    EXPECT_EQ(ccci_port_dev_read(&o->filp, buf, sizeof(buf), nullptr), 20);
    EXPECT_GE(model::Now() - start, 50 * model::kTicksPerMs);
    feeder.Join();
}

TEST_F(PortTest, KalvPollsAnErrorOutsideReadyAndException) {
    Opened* o = Open("ttyCMdKalv");
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(port_char_poll(&o->filp, nullptr), CCCI_POLLOUT);
    ASSERT_NO_FATAL_FAILURE(Crash());
    EXPECT_EQ(port_char_poll(&o->filp, nullptr), CCCI_POLLOUT);
    ASSERT_NO_FATAL_FAILURE(Sleep());
    EXPECT_EQ(port_char_poll(&o->filp, nullptr) & CCCI_POLLERR, CCCI_POLLERR);
}

TEST_F(PortTest, OpenRules) {
    EXPECT_NE(Open("ttyC0"), nullptr);
    inode node{0};
    file second{};
    EXPECT_EQ(ccci_port_dev_open(&node, &second), -EBUSY);
    EXPECT_EQ(ccci_port_get_open_flag(0, 1), 1);
    node.i_rdev = 77;
    EXPECT_EQ(ccci_port_dev_open(&node, &second), -1);
    // The boot-ROM port of the boot table (the dump stage's) only while its node exists.
    ASSERT_NO_FATAL_FAILURE(Up(Stage::CoreDumpReady));
    node.i_rdev = 101;
    EXPECT_EQ(ccci_port_dev_open(&node, &second), -ENODEV);
    ccci_port* brom = ccci_port_get_by_name(0, "brom_download");
    ASSERT_NE(brom, nullptr);
    EXPECT_EQ(port_char_enable(brom), 0);
    file third{};
    EXPECT_EQ(ccci_port_dev_open(&node, &second), 0);
    EXPECT_EQ(ccci_port_dev_open(&node, &third), 0);
    EXPECT_EQ(ccci_port_dev_release(&node, &second), 0);
    EXPECT_EQ(ccci_port_dev_release(&node, &third), 0);
}

// The dump stage's boot table, the SAP engine carrying the raw ports.
TEST_F(PortTest, RawPortsReceiveByQueue) {
    ASSERT_NO_FATAL_FAILURE(Up(Stage::CoreDumpReady));
    ccci_port* brom = ccci_port_get_by_name(0, "brom_download");
    ccci_port* dump = ccci_port_get_by_name(0, "ttyDUMP");
    ASSERT_TRUE(brom && dump);
    port_char_enable(brom);
    port_char_enable(dump);
    inode nb{101}, nd{100};
    file fb{}, fd{};
    ASSERT_EQ(ccci_port_dev_open(&nb, &fb), 0);
    ASSERT_EQ(ccci_port_dev_open(&nd, &fd), 0);
    sk_buff* skb = ccci_bm_alloc_skb(16, 1, 0, kTag);
    memcpy(skb_put(skb, 3), "abc", 3);
    EXPECT_EQ(ccci_port_recv_queue_skb(0, CCCI_HIF_CLDMA_SAP, 1, skb), 0);
    EXPECT_EQ(ccci_port_recv_queue_skb(0, CCCI_HIF_CLDMA_SAP, 5, ccci_bm_alloc_skb(16, 1, 0, kTag)),
              CCCI_ERR_DROPPED);
    EXPECT_EQ(ccci_port_recv_queue_skb(0, 9, 0, ccci_bm_alloc_skb(16, 1, 0, kTag)), CCCI_ERR_DROPPED);
    fd.f_flags = O_NONBLOCK;
    char buf[8] = {};
    EXPECT_EQ(ccci_port_dev_read(&fd, buf, sizeof(buf), nullptr), 3); // no header on raw ports
    EXPECT_STREQ(buf, "abc");
    // A raw write is one piece with no header, and passes while the FSM is starting or the state allows.
    Mark();
    EXPECT_EQ(ccci_port_dev_write(&fb, "\x01\x02", 2, nullptr), 2);
    std::vector<SentPacket> sent = Sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].bytes, (std::vector<u8>{1, 2}));
    EXPECT_EQ(sent[0].hif, CCCI_HIF_CLDMA_SAP);
    ccci_port_dev_release(&nb, &fb);
    ccci_port_dev_release(&nd, &fd);
}

TEST_F(PortTest, ExceptionStateSends) {
    Opened* log = Open("ttyCMdLog");
    Opened* at = Open("ttyC0");
    ASSERT_TRUE(log && at);
    ASSERT_NO_FATAL_FAILURE(Crash());
    EXPECT_EQ(Write(log, 10), 10);
    EXPECT_EQ(Write(at, 10), -EBUSY);
    std::vector<SentPacket> sent = Sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].queue, 7u);
    // Ports without an exception queue have no room and send nothing, not even ungated.
    EXPECT_EQ(ccci_port_get_tx_room(at->port), 0);
    EXPECT_EQ(ccci_port_send_ctrl_msg(0, CCCI_SYSTEM_TX, CCCI_SYS_MSG_PING_ACK, 7, 0), CCCI_ERR_NO_PORT);
    EXPECT_EQ(Sent().size(), 1u);
    ASSERT_NO_FATAL_FAILURE(Sleep());
    EXPECT_EQ(Write(log, 10), -ENODEV);
}

TEST_F(PortTest, ControlMessagesOnTheWire) {
    EXPECT_EQ(ccci_port_send_ctrl_msg(0, CCCI_CONTROL_TX, 9, 0x42, 0), 0);
    EXPECT_EQ(ccci_port_send_ctrl_msg(0, CCCI_SYSTEM_TX, 277, 7, 0), 0);
    EXPECT_EQ(ccci_port_send_ctrl_msg(0, 0x3333, 1, 0, 0), CCCI_ERR_NO_PORT);
    std::vector<SentPacket> sent = Sent();
    ASSERT_EQ(sent.size(), 2u);
    ASSERT_EQ(sent[0].bytes.size(), 28u);
    ccci_ctrl_msg msg;
    memcpy(&msg, sent[0].bytes.data(), sizeof(msg));
    EXPECT_EQ(msg.header.data0, CCCI_HEADER_NO_DATA);
    EXPECT_EQ(msg.header.data1, 28u);
    EXPECT_EQ(msg.header.channel, CCCI_CONTROL_TX);
    EXPECT_EQ(msg.header.sequence & 0x8000, 0x8000);
    EXPECT_EQ(msg.ctrl_msg_id, 9u);
    EXPECT_EQ(msg.extra, 0x42u);
    EXPECT_EQ(msg.data_length, 0u);
    ASSERT_EQ(sent[1].bytes.size(), 16u);
    const ccci_header h = HeaderOf(sent[1]);
    EXPECT_EQ(h.data0, CCCI_HEADER_NO_DATA);
    EXPECT_EQ(h.data1, 277u);
    EXPECT_EQ(h.channel, CCCI_SYSTEM_TX);
    EXPECT_EQ(h.reserved, 7u);
}

TEST_F(PortTest, SystemMessagesAreAnswered) {
    for (u32 id : {276u, 278u, 291u, 999u}) {
        sk_buff* skb = Packet(CCCI_SYSTEM_RX, 0, 0, CCCI_HEADER_NO_DATA);
        auto* h = reinterpret_cast<ccci_header*>(skb->data);
        h->data1 = id;
        h->reserved = 7;
        ASSERT_EQ(ccci_port_recv_dispatch(0, CCCI_HIF_CLDMA_MD, skb), 0);
    }
    std::vector<SentPacket> sent = Sent();
    model::SleepFor(20 * model::kTicksPerMs);
    sent = Sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(HeaderOf(sent[0]).data1, 277u);
    EXPECT_EQ(HeaderOf(sent[0]).reserved, 7u);
    EXPECT_EQ(HeaderOf(sent[0]).channel, CCCI_SYSTEM_TX);
    EXPECT_EQ(HeaderOf(sent[1]).data1, 279u);
}

// A status message from the modem goes to the state machine, which traces its channel word and releases it.
TEST_F(PortTest, StatusMessagesGoToTheStateMachine) {
    model::wpp::Clear();
    Cldma().Engine(CCCI_HIF_CLDMA_MD).Send(0, Wire(CCCI_STATUS_RX, 8, 3));
    Settle();
    EXPECT_EQ(model::wpp::CountMatching("status message: channel word 0x00002043"), 1u);
    EXPECT_FALSE(model::wpp::Contains("not taken"));
}

// The port's node-present flag, read under the port lock as the library writes it.
u8 NodePresent(ccci_port* port) {
    WdfSpinLockAcquire(port->port_lock);
    const u8 present = port->node_present;
    WdfSpinLockRelease(port->port_lock);
    return present;
}

TEST_F(PortTest, PortEnumeration) {
    ccci_port* mbim = ccci_port_get_by_channel(0, 0x20D0);
    ASSERT_NE(mbim, nullptr);
    // Not READY (the firmware has not asked for the handshake yet): only the enabled byte.
    ASSERT_NO_FATAL_FAILURE(Up(Stage::Handshake));
    mbim = ccci_port_get_by_channel(0, 0x20D0);
    ASSERT_NE(mbim, nullptr);
    std::vector<u8> msg = EnumMessage({0x20D0 | 0x8000, 0x1234});
    EXPECT_EQ(ccci_port_enum_msg_handler(0, msg.data(), static_cast<u32>(msg.size())), 0);
    EXPECT_EQ(mbim->enabled, 1);
    EXPECT_EQ(NodePresent(mbim), 0);
    // Refusals change nothing.
    std::vector<u8> v1 = EnumMessage({0x20D0}, 1);
    EXPECT_EQ(ccci_port_enum_msg_handler(0, v1.data(), static_cast<u32>(v1.size())), -2);
    std::vector<u8> bad = EnumMessage({0x20D0}, 0, 0x12345678);
    EXPECT_EQ(ccci_port_enum_msg_handler(0, bad.data(), static_cast<u32>(bad.size())), -1);
    std::vector<u8> lying = EnumMessage({0x20D0}, 0, PORT_ENUM_HEAD_PATTERN, 60000);
    EXPECT_EQ(ccci_port_enum_msg_handler(0, lying.data(), static_cast<u32>(lying.size())), -3);
    EXPECT_EQ(mbim->enabled, 1);
    // READY creates the node of the enabled port; a disable in READY removes it.
    fw_ = std::make_unique<model::modem::HandshakeFirmware>(rig_->Modem());
    ASSERT_TRUE(Eventually([] { return ccci_fsm_get_md_state(0) == CCCI_MD_STATE_READY; }, 10 * kSecond));
    // The ports hear of READY after the state is set.
    EXPECT_TRUE(Eventually([&] { return NodePresent(mbim) == 1; }, kSecond));
    std::vector<u8> off = EnumMessage({0x20D0});
    EXPECT_EQ(ccci_port_enum_msg_handler(0, off.data(), static_cast<u32>(off.size())), 0);
    EXPECT_EQ(NodePresent(mbim), 0);
    EXPECT_TRUE(mbim->flags & PORT_F_RX_DROP_WHEN_FULL);
    std::vector<u8> on = EnumMessage({0x20D0 | 0x8000});
    EXPECT_EQ(ccci_port_enum_msg_handler(0, on.data(), static_cast<u32>(on.size())), 0);
    EXPECT_EQ(NodePresent(mbim), 1);
}

TEST_F(PortTest, ControlMessagesAreDispatched) {
    // Port enumeration through the control port: answered with 0 or "err".
    ASSERT_EQ(
        ccci_port_recv_dispatch(0, CCCI_HIF_CLDMA_MD, Control(CCCI_CONTROL_RX, 9, EnumMessage({0x20D0}))), 0);
    ASSERT_EQ(ccci_port_recv_dispatch(0, CCCI_HIF_CLDMA_MD,
                                      Control(CCCI_CONTROL_RX, 9, EnumMessage({0x20D0}, 0, 0x11111111))),
              0);
    ASSERT_EQ(
        ccci_port_recv_dispatch(0, CCCI_HIF_CLDMA_MD,
                                Control(CCCI_CONTROL_RX, 9, EnumMessage({}, 0, PORT_ENUM_HEAD_PATTERN, 9))),
        0);
    std::vector<SentPacket> sent = Sent();
    ASSERT_EQ(sent.size(), 3u);
    const u32 expect[] = {0, PORT_ENUM_ERR_EXTRA, PORT_ENUM_ERR_EXTRA};
    for (size_t i = 0; i < 3; i++) {
        ccci_ctrl_msg m;
        memcpy(&m, sent[i].bytes.data(), sizeof(m));
        EXPECT_EQ(m.header.channel, CCCI_CONTROL_TX);
        EXPECT_EQ(m.ctrl_msg_id, 9u);
        EXPECT_EQ(m.extra, expect[i]);
    }
    // At READY no handshake takes a handshake message 2: it is dropped.
    const std::vector<u8> hs2 = {1, 2, 3, 4, 5};
    ASSERT_EQ(ccci_port_recv_dispatch(0, CCCI_HIF_CLDMA_MD, Control(CCCI_CONTROL_RX, 1, hs2)), 0);
    ASSERT_TRUE(
        Eventually([] { return model::wpp::Contains("ccci_ctrl: handshake message 2 dropped"); }, kSecond));
    EXPECT_EQ(ccci_fsm_take_event(fsm_, CCCI_EVT_MD_HS2), nullptr);
    // At the handshake, handshake message 2 of each core becomes its FSM event, one at a time; a length past
    // the packet queues nothing.
    ASSERT_NO_FATAL_FAILURE(Up(Stage::Handshake));
    ASSERT_EQ(ccci_port_recv_dispatch(0, CCCI_HIF_CLDMA_MD, Control(CCCI_CONTROL_RX, 1, hs2)), 0);
    ASSERT_EQ(ccci_port_recv_dispatch(0, CCCI_HIF_CLDMA_SAP, Control(CCCI_SAP_CONTROL_RX, 1, hs2)), 0);
    ASSERT_EQ(ccci_port_recv_dispatch(0, CCCI_HIF_CLDMA_MD, Control(CCCI_CONTROL_RX, 1, hs2, 0x10000)), 0);
    ASSERT_EQ(ccci_port_recv_dispatch(0, CCCI_HIF_CLDMA_MD, Control(CCCI_CONTROL_RX, 1, {9, 9})), 0);
    ASSERT_TRUE(
        Eventually([] { return model::wpp::Contains("ccci_ctrl: handshake message 2 dropped"); }, kSecond));
    sk_buff* runt = Packet(CCCI_CONTROL_RX, 4, 0, CCCI_HEADER_NO_DATA);
    ASSERT_EQ(ccci_port_recv_dispatch(0, CCCI_HIF_CLDMA_MD, runt), 0);
    for (int id : {CCCI_EVT_MD_HS2, CCCI_EVT_SAP_HS2}) {
        ccci_fsm_event* ev = nullptr;
        for (int i = 0; i < 1000 && !ev; i++) {
            ev = ccci_fsm_take_event(fsm_, id);
            if (!ev)
                model::SleepFor(model::kTicksPerMs);
        }
        ASSERT_NE(ev, nullptr) << id;
        ASSERT_EQ(ev->length, hs2.size());
        EXPECT_EQ(std::vector<u8>(ev->data, ev->data + ev->length), hs2);
        ccci_fsm_free_event(ev);
    }
    model::SleepFor(20 * model::kTicksPerMs);
    EXPECT_EQ(ccci_fsm_take_event(fsm_, CCCI_EVT_MD_HS2), nullptr);
}

TEST_F(PortTest, OverlayKeepsTheNormalPorts) {
    Opened* o = Open("ttyCMBIM0");
    ASSERT_NE(o, nullptr);
    ASSERT_EQ(ccci_port_recv_dispatch(0, CCCI_HIF_CLDMA_MD, Packet(0x20D0, 5)), 0);
    ccci_port* ctrl = ccci_port_get_by_name(0, "ccci_ctrl");
    HANDLE thread = ctrl->rx_thread;
    ccci_port_set_cfg_mode(0, 1);
    EXPECT_NE(ccci_port_get_by_name(0, "brom_download"), nullptr);
    ccci_port_set_cfg_mode(0, 0);
    EXPECT_EQ(ctrl->rx_thread, thread);
    EXPECT_EQ(ReadAcquire(&o->port->usage_cnt), 1);
    char buf[16];
    o->filp.f_flags = O_NONBLOCK;
    EXPECT_EQ(ccci_port_dev_read(&o->filp, buf, sizeof(buf), nullptr), 5);
}

// Before the handshake (no port bound to the MBB side yet), as the state machine's own switches run; the
// handshake after them brings the modem to READY.
TEST_F(PortTest, FullSwitchStopsTheReceiveThreads) {
    ASSERT_NO_FATAL_FAILURE(Up(Stage::Handshake));
    ccci_port* ctrl = ccci_port_get_by_name(0, "ccci_ctrl");
    ASSERT_NE(ctrl, nullptr);
    PVOID old = nullptr;
    ASSERT_TRUE(NT_SUCCESS(
        ObReferenceObjectByHandle(ctrl->rx_thread, SYNCHRONIZE, *PsThreadType, KernelMode, &old, nullptr)));
    ccci_port_switch_cfg(0, 1);
    EXPECT_EQ(ctrl->rx_thread, nullptr);
    LARGE_INTEGER now{};
    EXPECT_EQ(KeWaitForSingleObject(old, Executive, KernelMode, FALSE, &now), STATUS_SUCCESS); // it has left
    ObDereferenceObject(old);
    ccci_port_switch_cfg(0, 0);
    EXPECT_NE(ctrl->rx_thread, nullptr);
    // The one new thread serves the port.
    fw_ = std::make_unique<model::modem::HandshakeFirmware>(rig_->Modem());
    ASSERT_TRUE(Eventually([] { return ccci_fsm_get_md_state(0) == CCCI_MD_STATE_READY; }, 10 * kSecond));
    Mark();
    ASSERT_EQ(ccci_port_recv_dispatch(0, CCCI_HIF_CLDMA_MD, Control(CCCI_CONTROL_RX, 9, EnumMessage({}))), 0);
    EXPECT_EQ(Sent().size(), 1u);
}

TEST_F(PortTest, MinidumpIsIndicated) {
    namespace drv = tarvex::test::driver;
    drv::Clear();
    EXPECT_EQ(ccci_port_recv_dispatch(0, CCCI_HIF_CLDMA_SAP, Packet(0x1010, 4)), 0);
    ASSERT_TRUE(drv::WaitEvents(1, model::Now() + model::kTicksPerSecond));
    bool minidump = false;
    for (const drv::StateEvent& e : drv::Events())
        minidump |= e.code == IPC_EVT_MODEM_SET_MINIDUMP;
    EXPECT_TRUE(minidump);
}

} // namespace
