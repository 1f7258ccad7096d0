// The data-path engine against a modem that misbehaves the way hardware does: malformed PIT entries, buffer
// ids it has no right to, write indices out of range or early, out-of-order BAT use, stalls, and the host's
// own trouble (memory running out, a second walker). Each bad entry costs at most its own packet, and the
// rings keep moving or end in the forced assertion.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "dpmaif_fixture.h"
#include "kernel/kernel_model.h"
#include "wpp/recorder.h"

using model::modem::Dpmaif;

namespace tarvex::test {
namespace {

class DpmaifFaultTest : public DpmaifFixture {
protected:
    // Delivers `count` packets of `size` bytes in batches that the receive queues take as they come; true
    // when the device could write every one of them into host buffers.
    bool DeliverAll(uint32_t count, uint32_t size, unsigned queue = 0, bool waitReceived = true) {
        const uint64_t before = Engine().Statistics().dlPackets;
        size_t expectedRx = ReceivedPackets();
        for (uint32_t done = 0; done < count;) {
            const uint32_t n = std::min<uint32_t>(100, count - done);
            for (uint32_t i = 0; i < n; i++) {
                Dpmaif::Packet p{0, Ipv4(size, static_cast<uint8_t>(done + i))};
                p.queue = queue;
                Engine().Deliver(std::move(p));
            }
            done += n;
            if (!Engine().WaitDl(before + done, model::Now() + 5 * kSecond))
                return false;
            if (waitReceived) {
                expectedRx += n;
                // A packet the engine refused is not handed up: wait for what can come.
                WaitReceived(expectedRx - 1, 5 * kSecond);
            }
        }
        return true;
    }
};

// A PIT pair whose "more" bits disagree, and a fragment id the fragment BAT does not have: the packet goes,
// its entries are reclaimed, and more than a ring's worth of packets still gets through.
TEST_F(DpmaifFaultTest, MalformedPitEntryCostsOnlyItsPacket) {
    struct Case {
        const char* name;
        std::function<void(Dpmaif::Faults&)> fault;
        uint32_t packets;
        uint32_t size;
        bool handedUp; // packets that lie in one buffer reach the OS; fragmented ones the receive queue drops
    };
    const Case cases[] = {
        {"normal entry claims more with nothing after it", [](Dpmaif::Faults& f) { f.normalMoreAt = 5; },
         8400, 100, true},
        {"normal entry claims last before its fragments",
         [](Dpmaif::Faults& f) {
             f.fragmentAbove = 100;
             f.lastBeforeFragsAt = 5;
         },
         700, 100 + 8 * 128, false},
        {"fragment id beyond the fragment BAT",
         [](Dpmaif::Faults& f) {
             f.fragmentAbove = 100;
             f.invalidFragBidAt = 5;
         },
         700, 100 + 8 * 128, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Dpmaif::Faults f;
        c.fault(f);
        Engine().SetFaults(f);
        Start();
        EXPECT_TRUE(DeliverAll(c.packets, c.size, 0, c.handedUp));
        EXPECT_EQ(rig_->Modem().DoorbellCount(8), 0u) << "no forced assertion";
        EXPECT_FALSE(model::wpp::Contains("consumed twice"));
        if (c.handedUp) {
            EXPECT_TRUE(WaitReceived(c.packets - 1, 5 * kSecond));
            model::SleepFor(10 * kMs);
            const auto got = ReceivedOn(0);
            EXPECT_EQ(got.size(), c.packets - 1);
            if (got.size() > 5) {
                EXPECT_EQ(got[4], Ipv4(c.size, 4));
                EXPECT_EQ(got[5], Ipv4(c.size, 6)) << "the packet after the bad one arrives whole";
            }
        }
        TearDown();
        SetUp();
    }
}

} // namespace
} // namespace tarvex::test
