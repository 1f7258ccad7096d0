// Fuzz target: what user mode writes to the device's COM children on a READY machine: the AT child through
// the upper driver on it (the bus driver's port data, the modem's AT port) and the GNSS child, whose reads
// the bus driver serves itself. An input is a sequence of records (see ForEachRecord): bit 0 of the selector
// picks the child (GNSS, else AT), bit 1 reads what came back after the write; the bytes are the write.
#include "fuzz_machine.h"
#include "pnp/user_io.h"

namespace {

using tarvex::fuzz::M;

// The children's handles, open to the end as the machine.
model::pnp::UserFile& File(bool gnss) {
    static auto* files = new std::unique_ptr<model::pnp::UserFile>[2];
    auto& f = files[gnss];
    if (!f) {
        auto& m = M(true);
        f = gnss ? model::pnp::UserFile::OpenDevice(m.Child(WWAN_CHILD_KIND_GNSS))
                 : model::pnp::UserFile::Open(m.AtUpper()->Link());
        if (!f)
            tarvex::fuzz::Fail(gnss ? "the GNSS child does not open" : "the AT child does not open");
    }
    return *f;
}

// Reads what the child holds for its reader, as a terminal would.
void Drain(model::pnp::UserFile& file) {
    for (int i = 0; i < 64; i++) {
        const auto r = file.Read(4096, tarvex::fuzz::kMs);
        if (r.status != STATUS_SUCCESS || r.information == 0)
            return;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto& m = M(true);
    tarvex::fuzz::ForEachRecord(data, size, 8, [](uint8_t selector, std::vector<uint8_t>& bytes) {
        auto& file = File(selector & 1);
        const auto r = file.Write(bytes, 5 * tarvex::fuzz::kSecond);
        if (r.status == STATUS_PENDING)
            tarvex::fuzz::Fail("a write to a COM child was not completed");
        if (selector & 2)
            Drain(file);
    });
    m.Settle();
    for (bool gnss : {false, true})
        Drain(File(gnss));
    return 0;
}
