#include "modem/mac.h"

namespace model::modem {

using namespace mac;

Mac::Mac(IrqOutput& out, const MacConfig& config) : out_(out), config_(config) {
    if (config_.messages == 0)
        config_.messages = 1;
    if (config_.msixTableSize == 0 || config_.msixTableSize > table_.size())
        config_.msixTableSize = config_.msixTableSize == 0 ? 1 : static_cast<unsigned>(table_.size());
    // The bus driver programmed and unmasked every table entry; with fewer messages granted than entries,
    // entry e shares message e mod count.
    for (uint32_t e = 0; e < table_.size(); e++) {
        table_[e].message = e % config_.messages;
        table_[e].control = 0;
    }
}

bool Mac::Handles(uint32_t offset) {
    switch (offset) {
    case kLatchMode:
    case kLineEnable:
    case kLineStatus:
    case kGate:
    case kLineUnmask:
    case kLineMask:
    case kLineAck2:
    case kMsiCount:
    case kMsgStatus:
    case kMsgUnmask:
    case kMsgMask:
    case kMsgEnable:
        return true;
    default:
        return offset >= kAtrBase && offset < kAtrEnd;
    }
}

uint32_t Mac::Read(uint32_t offset) const {
    if (offset >= kAtrBase && offset < kAtrEnd)
        return atr_[(offset - kAtrBase) / 4];
    switch (offset) {
    case kLatchMode:
        return latchMode_;
    case kLineEnable:
        return lineEnable_;
    case kLineStatus:
    case kMsgStatus:
        return Status();
    case kGate:
        return gate_;
    case kLineUnmask:
    case kLineMask:
        return lineMask_;
    case kLineAck2:
        return lineAck2_;
    case kMsiCount:
        return msiCount_;
    case kMsgUnmask:
    case kMsgMask:
    case kMsgEnable:
        return msgEnable_;
    default:
        return 0;
    }
}

void Mac::Write(uint32_t offset, uint32_t value) {
    if (offset >= kAtrBase && offset < kAtrEnd) {
        atr_[(offset - kAtrBase) / 4] = value;
        return;
    }
    switch (offset) {
    case kLatchMode:
        latchMode_ = value;
        signalled_ = 0;
        break;
    case kLineEnable:
        lineEnable_ = value;
        break;
    case kLineStatus:
    case kMsgStatus: {
        uint32_t cleared = latch_ & value;
        latch_ &= ~value;
        owed_ &= Status();
        // Clearing a bit whose source is still high sets it again at once: a new event.
        uint32_t again = cleared & level_;
        latch_ |= again;
        owed_ |= again;
        break;
    }
    case kGate:
        gate_ = value;
        break;
    case kLineUnmask:
        lineMask_ &= ~value;
        break;
    case kLineMask:
        lineMask_ |= value;
        break;
    case kLineAck2:
        lineAck2_ = value;
        return;
    case kMsiCount:
        msiCount_ = value & 0xFF;
        return;
    case kMsgUnmask:
        msgEnable_ |= value;
        break;
    case kMsgMask:
        msgEnable_ &= ~value;
        break;
    default:
        return; // kMsgEnable is read-only
    }
    Evaluate();
}

void Mac::Latch(uint32_t bits) {
    uint32_t before = Status();
    latch_ |= bits;
    owed_ |= Status() & ~before; // an event on a bit still pending merges into it
    Evaluate();
}

void Mac::SetLevel(uint32_t bits, bool high) {
    uint32_t before = level_;
    uint32_t status = Status();
    level_ = high ? (level_ | bits) : (level_ & ~bits);
    latch_ |= level_ & ~before; // a rising level is latched like a pulse
    owed_ |= Status() & ~status;
    Evaluate();
}

uint32_t Mac::TableRead(uint32_t offset) const {
    uint32_t e = offset / 16;
    if (e >= TableSize())
        return 0;
    const Entry& en = table_[e];
    switch ((offset % 16) / 4) {
    case 0:
        return en.addrLo;
    case 1:
        return en.addrHi;
    case 2:
        return en.data;
    default:
        return en.control;
    }
}

void Mac::TableWrite(uint32_t offset, uint32_t value) {
    uint32_t e = offset / 16;
    if (e >= TableSize())
        return;
    Entry& en = table_[e];
    switch ((offset % 16) / 4) {
    case 0:
        en.addrLo = value & ~3u;
        break;
    case 1:
        en.addrHi = value;
        break;
    case 2:
        en.data = value;
        break;
    default:
        SetEntryMasked(e, (value & 1) != 0);
        break;
    }
}

uint32_t Mac::PbaRead(uint32_t offset) const {
    uint32_t first = (offset / 4) * 32;
    uint32_t v = 0;
    for (uint32_t i = 0; i < 32 && first + i < TableSize(); i++)
        v |= table_[first + i].pending ? (1u << i) : 0;
    return v;
}

bool Mac::SetEntryMasked(uint32_t entry, bool masked) {
    if (entry >= TableSize())
        return false;
    Entry& en = table_[entry];
    en.control = masked ? (en.control | 1) : (en.control & ~1u);
    if (!masked && en.pending && !EntryBlocked(entry)) {
        en.pending = false;
        Deliver(entry);
    }
    return true;
}

bool Mac::SetEntryMessage(uint32_t entry, uint32_t message) {
    if (entry >= TableSize() || message >= config_.messages)
        return false;
    table_[entry].message = message;
    return true;
}

bool Mac::GetEntry(uint32_t entry, uint32_t* message, bool* masked) const {
    if (entry >= TableSize())
        return false;
    *message = table_[entry].message;
    *masked = (table_[entry].control & 1) != 0;
    return true;
}

void Mac::SetMsixControl(bool enabled, bool functionMask) {
    msixEnabled_ = enabled;
    functionMask_ = functionMask;
    for (uint32_t e = 0; e < TableSize(); e++) {
        if (table_[e].pending && !EntryBlocked(e)) {
            table_[e].pending = false;
            Deliver(e);
        }
    }
}

std::optional<uint64_t> Mac::Translate(uint32_t firstWindow, uint32_t lastWindow, uint64_t addr,
                                       uint64_t length) const {
    for (uint32_t w = firstWindow; w <= lastWindow; w++) {
        for (uint32_t e = 0; e < kAtrEntries; e++) {
            const uint32_t* word = &atr_[(w * kAtrEntries + e) * (kAtrEntrySize / 4)];
            if ((word[0] & 1) == 0)
                continue;
            uint32_t code = (word[0] >> 1) & 0x3F;
            uint64_t src = (static_cast<uint64_t>(word[1]) << 32) | (word[0] & 0xFFFFF000u);
            uint64_t dst = (static_cast<uint64_t>(word[3]) << 32) | (word[2] & 0xFFFFF000u);
            if (code >= 63) // the whole range passes, offset by the two bases
                return addr - src + dst;
            uint64_t size = 1ull << (code + 1);
            uint64_t into = addr - src;
            if (addr >= src && into < size && length <= size - into)
                return dst + into;
        }
    }
    return std::nullopt;
}

std::optional<uint64_t> Mac::Inbound(uint64_t hostAddr, uint64_t length) const {
    return Translate(0, kInboundWindows - 1, hostAddr, length);
}

std::optional<uint64_t> Mac::Outbound(uint64_t deviceAddr, uint64_t length) const {
    return Translate(kInboundWindows, kAtrWindows - 1, deviceAddr, length);
}

void Mac::SetLinkUp(bool up) {
    linkUp_ = up;
    if (!up) {
        if (lineAsserted_) {
            lineAsserted_ = false;
            out_.Line(false);
        }
        return;
    }
    signalled_ = 0; // what was pending is sent again once the link is back
    owed_ = Status();
    Evaluate();
}

unsigned Mac::EntryFor(unsigned bit) const {
    // The vector-count field holds 2 x log2(count) + 1; 0 leaves all 32 sources on their own vectors.
    unsigned fold = 32;
    if (msiCount_ != 0) {
        unsigned log2 = (msiCount_ - 1) / 2;
        fold = log2 >= 5 ? 32 : (1u << log2);
    }
    unsigned entry = bit % fold;
    return config_.msix ? entry % config_.msixTableSize : entry % config_.messages;
}

bool Mac::EntryBlocked(unsigned entry) const {
    return !msixEnabled_ || functionMask_ || (table_[entry].control & 1) != 0;
}

void Mac::Deliver(unsigned entry) {
    out_.Message(config_.msix ? table_[entry].message : entry);
}

void Mac::Signal(unsigned entry) {
    if (!config_.msix) {
        Deliver(entry);
        return;
    }
    if (EntryBlocked(entry))
        table_[entry].pending = true;
    else
        Deliver(entry);
}

void Mac::Evaluate() {
    if (!linkUp_)
        return;
    uint32_t status = Status();
    bool gateOpen = (gate_ & 1) == 0;
    uint32_t lineActive = status & lineEnable_ & ~lineMask_;
    if (!config_.messageMode) {
        bool asserted = gateOpen && lineActive != 0;
        if (asserted != lineAsserted_) {
            lineAsserted_ = asserted;
            out_.Line(asserted);
        }
        return;
    }
    // Messages are edge events: a bit's message is owed when the bit becomes set and is sent once the source
    // is unmasked and the gate open. A bit left set (not acknowledged) owes nothing more, so its later
    // events are lost until the host clears it. With the latch setting on, a bit still set is sent again
    // whenever its source is unmasked again. The line-mode enables feed the messages too: with a single
    // message the host serves the sources through the line-mode registers.
    uint32_t active = status & (msgEnable_ | lineActive);
    owed_ &= status;
    uint32_t fresh;
    if (latchMode_ != 0) {
        signalled_ &= active;
        if (!gateOpen)
            return;
        fresh = active & ~signalled_;
        signalled_ |= fresh;
    } else {
        if (!gateOpen)
            return;
        fresh = owed_ & active;
        owed_ &= ~fresh;
    }
    uint64_t sent = 0; // one message per entry per change
    for (unsigned b = 0; b < 32; b++) {
        if ((fresh & (1u << b)) == 0)
            continue;
        unsigned entry = EntryFor(b);
        if (entry < 64 && (sent & (1ull << entry)) != 0)
            continue;
        if (entry < 64)
            sent |= 1ull << entry;
        Signal(entry);
    }
}

} // namespace model::modem
