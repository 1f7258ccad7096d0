/*
 * Writes a pcapng file of the traffic at four points around the simulated modem, so that Wireshark
 * can dissect it. Attaching installs callbacks on the MBIM, IP, MbbCx and lower-driver paths. Each
 * callback picks out the payload, wraps it in an exported PDU unless it is raw IP, and passes it
 * on to become one packet block stamped with virtual time. One mutex guards the file and the
 * counters, since taps may come from several threads. Without an open file the blocks are dropped,
 * while the MBIM and IP counters still advance.
 */
#include "capture.h"

#include <chrono>
#include <cstring>

#include "kernel/vclock.h"
#include "mbbcx/mbbcx_model.h"
#include "modem/cldma.h"
#include "modem/dpmaif.h"

namespace sim {

namespace {

constexpr uint32_t kLinkTypeUpperPdu = 252; // Wireshark's exported PDUs: a dissector name, then the PDU
constexpr uint32_t kLinkTypeRaw = 101;      // raw IPv4 or IPv6
// These numbers are positions, not free choices: pcapng numbers interfaces by the order of their
// description blocks, so they must follow the order in which Open writes them.
constexpr uint32_t kMbimInterface = 0;
constexpr uint32_t kIpInterface = 1;
constexpr uint32_t kMbbCxInterface = 2;
constexpr uint32_t kLowerInterface = 3;
constexpr size_t kIhvHeader = 16; // route, target, length, reserved; 8 zero bytes follow the message
constexpr uint16_t kExpPduDissectorName = 12;
constexpr uint16_t kMbimToModem = 0x20D1; // the MBIM port's channels
constexpr uint16_t kMbimFromModem = 0x20D0;
constexpr size_t kCcciHeader = 16;

// Low byte first, and Put32 builds on it, so block fields come out little-endian on any host.
void Put16(std::vector<uint8_t>* b, uint16_t v) {
    b->push_back(static_cast<uint8_t>(v));
    b->push_back(static_cast<uint8_t>(v >> 8));
}

void Put32(std::vector<uint8_t>* b, uint32_t v) {
    Put16(b, static_cast<uint16_t>(v));
    Put16(b, static_cast<uint16_t>(v >> 16));
}

// Aligns the whole buffer, not just the last value, so whatever is padded must itself begin on a
// 4-byte boundary.
void Pad(std::vector<uint8_t>* b) {
    while (b->size() % 4 != 0)
        b->push_back(0);
}

// An option: code, length, value padded to 32 bits.
void Option(std::vector<uint8_t>* b, uint16_t code, const void* value, uint16_t length) {
    Put16(b, code);
    Put16(b, length);
    const auto* v = static_cast<const uint8_t*>(value);
    b->insert(b->end(), v, v + length);
    Pad(b);
}

// A block: type, total length, body, total length again.
std::vector<uint8_t> Block(uint32_t type, const std::vector<uint8_t>& body) {
    std::vector<uint8_t> b;
    // The 12 bytes are the type and the two lengths. The "ip" interface has 8 fixed bytes, a name
    // option of 4 + 2 padded to 8, and an end option of 4: a body of 20 and a total of 32. The
    // body must already be a multiple of 4.
    const auto total = static_cast<uint32_t>(12 + body.size());
    Put32(&b, type);
    Put32(&b, total);
    b.insert(b.end(), body.begin(), body.end());
    Put32(&b, total);
    return b;
}

std::vector<uint8_t> Interface(uint32_t linkType, const char* name) {
    std::vector<uint8_t> body;
    Put16(&body, static_cast<uint16_t>(linkType));
    Put16(&body, 0);
    Put32(&body, 0); // no snap length
    Option(&body, 2, name, static_cast<uint16_t>(std::strlen(name)));
    Option(&body, 0, nullptr, 0);
    return body;
}

// A PDU for a Wireshark dissector, exported: its name, then the bytes (an MBIM message for "mbim.control").
std::vector<uint8_t> Pdu(const uint8_t* data, size_t length, const char* dissector = "mbim.control") {
    const size_t name = std::strlen(dissector);
    // Rounds up to a multiple of 4: "data" stays 4 and "mbim.control" 12, so an MBIM message
    // starts at offset 4 + 12 + 4 = 20.
    const size_t nameLength = (name + 3) & ~size_t{3};
    const size_t tags = 4 + nameLength + 4; // the dissector's tag, then the end of tags
    // Filled in place: appending to a grown vector trips a false GCC 12 -Wstringop-overread.
    std::vector<uint8_t> pdu(tags + length, 0);
    // Tag fields are big-endian, unlike the block around them. The tag's high byte, the name's
    // padding and the end tag are left as the zeros the vector was filled with.
    pdu[1] = static_cast<uint8_t>(kExpPduDissectorName);
    pdu[2] = static_cast<uint8_t>(nameLength >> 8);
    pdu[3] = static_cast<uint8_t>(nameLength);
    std::memcpy(pdu.data() + 4, dissector, name);
    if (length != 0)
        std::memcpy(pdu.data() + tags, data, length);
    return pdu;
}

// Little-endian read that yields 0 when fewer than four bytes remain, so callers may probe short
// buffers without checking first.
uint32_t Word(const std::vector<uint8_t>& b, size_t at) {
    return b.size() < at + 4 ? 0
                             : static_cast<uint32_t>(b[at] | b[at + 1] << 8 | b[at + 2] << 16 |
                                                     static_cast<uint32_t>(b[at + 3]) << 24);
}

// Microseconds since 1970: the run's wall-clock start plus the virtual time.
uint64_t Timestamp() {
    // Read once, at the first packet of the process; after that only virtual time moves the
    // timestamps. The division by 10 below turns 100 ns ticks into microseconds, pcapng's default
    // unit.
    static const uint64_t epoch =
        static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count());
    return epoch + static_cast<uint64_t>(model::Now()) / 10;
}

} // namespace

// The taps hold a pointer to this object, so they must be gone before its members are.
Capture::~Capture() {
    Detach();
    Close();
}

bool Capture::Open(const std::string& path) {
    std::lock_guard<std::mutex> g(mu_);
    file_ = std::fopen(path.c_str(), "wb");
    if (!file_)
        return false;
    std::vector<uint8_t> shb;
    // The byte-order magic: a reader tells from how these four bytes appear which byte order the
    // section uses. Version 1.0 follows.
    Put32(&shb, 0x1A2B3C4D);
    Put16(&shb, 1);
    Put16(&shb, 0);
    Put32(&shb, 0xFFFFFFFF); // section length unknown
    Put32(&shb, 0xFFFFFFFF);
    const char* app = "tarvex-sim";
    Option(&shb, 4, app, static_cast<uint16_t>(std::strlen(app)));
    Option(&shb, 0, nullptr, 0);
    for (const auto& block :
         {Block(0x0A0D0D0A, shb), Block(1, Interface(kLinkTypeUpperPdu, "mbim")),
          Block(1, Interface(kLinkTypeRaw, "ip")), Block(1, Interface(kLinkTypeUpperPdu, "mbim-mbbcx")),
          Block(1, Interface(kLinkTypeUpperPdu, "ihv"))})
        std::fwrite(block.data(), 1, block.size(), file_);
    return true;
}

// The modem and the lower driver are kept as plain pointers and used again by Detach, so both must
// live until then. `lower` may be null, which leaves that interface without packets.
void Capture::Attach(model::modem::Modem& modem, model::ihv::LowerDriver* lower) {
    Detach();
    modem_ = &modem;
    model::mbbcx::SetMbimTap(
        [this](bool toHost, const std::vector<uint8_t>& fragment) { MbbCx(toHost, fragment); });
    lower_ = lower;
    if (lower_)
        lower_->SetTap([this](bool toDriver, ULONG code, NTSTATUS status, const std::vector<uint8_t>& bytes) {
            Lower(toDriver, code, status, bytes);
        });
    for (unsigned hif = 0; hif < 2; hif++)
        modem.Cldma().Engine(hif).SetTap(
            [this](bool toHost, unsigned, const std::vector<uint8_t>& bytes) { Tap(toHost, bytes); });
    modem.DataPath().SetTap([this](bool toHost, unsigned, const std::vector<uint8_t>& bytes) {
        Ip(toHost, bytes.data(), bytes.size());
    });
}

// Does nothing when not attached, so Attach and the destructor can call it unconditionally.
void Capture::Detach() {
    if (!modem_)
        return;
    for (unsigned hif = 0; hif < 2; hif++)
        modem_->Cldma().Engine(hif).SetTap(nullptr);
    modem_->DataPath().SetTap(nullptr);
    modem_ = nullptr;
    model::mbbcx::SetMbimTap(nullptr);
    if (lower_)
        lower_->SetTap(nullptr);
    lower_ = nullptr;
}

// Harmless when repeated or when nothing was opened. A tap that fires later finds a null file and
// writes nothing.
void Capture::Close() {
    std::lock_guard<std::mutex> g(mu_);
    if (file_)
        std::fclose(file_);
    file_ = nullptr;
}

// A CCCI packet on the MBIM port's channel carries one MBIM message after its header.
void Capture::Tap(bool toHost, const std::vector<uint8_t>& ccci) {
    if (ccci.size() <= kCcciHeader)
        return;
    // The channel is little-endian at offset 8: bytes D1 20 give 0x20D1. It must also fit the
    // direction, so other ports' traffic, and a packet with only a header, are left out.
    const auto channel = static_cast<uint16_t>(ccci[8] | ccci[9] << 8);
    if (channel != (toHost ? kMbimFromModem : kMbimToModem))
        return;
    Mbim(toHost, ccci.data() + kCcciHeader, ccci.size() - kCcciHeader);
}

void Capture::Mbim(bool toHost, const uint8_t* data, size_t length) {
    {
        // The lock ends with this scope because Packet takes the same non-recursive mutex; holding
        // it across the call would deadlock.
        std::lock_guard<std::mutex> g(mu_);
        (toHost ? counts_.mbimFromModem : counts_.mbimToModem)++;
    }
    Packet(kMbimInterface, toHost, Pdu(data, length));
}

void Capture::MbbCx(bool toMbbCx, const std::vector<uint8_t>& fragment) {
    // The direction is inverted because it is told from the driver's side: a fragment handed to
    // MbbCx leaves the driver and counts as outbound.
    Packet(kMbbCxInterface, !toMbbCx, Pdu(fragment.data(), fragment.size()));
}

// An IHV packet (route, target, length, reserved, the message) shows its message; a bare message (the ZIPC
// port's) shows itself; a request without one (the D0 notices, a packet read going down) shows its bytes
// as data.
void Capture::Lower(bool toLower, uint32_t code, int32_t status, const std::vector<uint8_t>& bytes) {
    char comment[96];
    const uint32_t length = Word(bytes, 8);
    // The size test must come first, or the subtraction would wrap on a short buffer. With 36
    // bytes and a length of 12, 12 <= 20 holds, and the 8 trailing bytes are dropped because only
    // `length` bytes are shown.
    const bool packet = bytes.size() >= kIhvHeader && length <= bytes.size() - kIhvHeader &&
                        (Word(bytes, 0) == 1 || Word(bytes, 0) == 2);
    if (!toLower)
        std::snprintf(comment, sizeof comment, "IOCTL 0x%06X read: status 0x%08X", code,
                      static_cast<uint32_t>(status));
    else if (packet)
        std::snprintf(comment, sizeof comment, "IOCTL 0x%06X route %u target %u", code, Word(bytes, 0),
                      Word(bytes, 4));
    else
        std::snprintf(comment, sizeof comment, "IOCTL 0x%06X", code);
    const uint8_t* message = packet ? bytes.data() + kIhvHeader : bytes.data();
    const size_t n = packet ? length : bytes.size();
    const bool mbim = packet || Word(bytes, 4) == bytes.size(); // a bare message: its own MessageLength
    // The test for n keeps empty requests out of the MBIM dissector: with no bytes, Word gives 0,
    // which equals the size and would pass for a message.
    Packet(kLowerInterface, !toLower, Pdu(message, n, mbim && n != 0 ? "mbim.control" : "data"), comment);
}

void Capture::Ip(bool toHost, const uint8_t* data, size_t length) {
    {
        std::lock_guard<std::mutex> g(mu_);
        (toHost ? counts_.ipFromModem : counts_.ipToModem)++;
        (toHost ? counts_.ipBytesFromModem : counts_.ipBytesToModem) += length;
    }
    Packet(kIpInterface, toHost, std::vector<uint8_t>(data, data + length));
}

CaptureCounts Capture::Counts() {
    std::lock_guard<std::mutex> g(mu_);
    return counts_;
}

void Capture::Packet(uint32_t interface, bool inbound, const std::vector<uint8_t>& data,
                     const std::string& comment) {
    // The stamp is taken and the block built before the lock, which then covers only the write.
    // Blocks cannot interleave, but two threads may write theirs in a different order from their
    // timestamps.
    const uint64_t ts = Timestamp();
    std::vector<uint8_t> body;
    Put32(&body, interface);
    Put32(&body, static_cast<uint32_t>(ts >> 32));
    Put32(&body, static_cast<uint32_t>(ts));
    // Captured and original length are equal as nothing is cut. They exclude the padding: 5 bytes
    // of data are stored as 8 but recorded as 5.
    Put32(&body, static_cast<uint32_t>(data.size()));
    Put32(&body, static_cast<uint32_t>(data.size()));
    body.insert(body.end(), data.begin(), data.end());
    Pad(&body);
    const uint32_t flags = inbound ? 1 : 2; // direction: inbound to the driver, outbound from it
    Option(&body, 2, &flags, 4);
    if (!comment.empty())
        Option(&body, 1, comment.data(), static_cast<uint16_t>(comment.size()));
    Option(&body, 0, nullptr, 0);
    const std::vector<uint8_t> block = Block(6, body);
    std::lock_guard<std::mutex> g(mu_);
    if (file_)
        std::fwrite(block.data(), 1, block.size(), file_);
}

} // namespace sim
