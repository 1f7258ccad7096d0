// Fuzz target: private IOCTLs from user mode on the MBB device of a READY machine: the code, the input
// buffer and its length, the output length, from a caller with or without administrator rights. An input is
// a sequence of records (see ForEachRecord): the selector's bits 0-3 pick the code (15: the first four bytes
// are the code), bit 4 the administrator (a user where the device admits one), bits 5-7 the output length;
// the bytes are the input buffer. The resets an administrator asks for are left to the reset tests (they take
// the device away).
#include <cstring>

#include "fuzz_machine.h"
#include "mbb_reset.h"
#include "pnp/user_io.h"

namespace {

using tarvex::fuzz::M;

constexpr ULONG kCodes[] = {MBB_IOCTL_FLDR,
                            MBB_IOCTL_PLDR,
                            MBB_IOCTL_NOP,
                            MBB_IOCTL_LOG_DUMP_DONE,
                            MBB_IOCTL_PLDR_2,
                            MBB_IOCTL_FULL_DUMP_OFF,
                            MBB_IOCTL_FULL_DUMP_ON,
                            MBB_IOCTL_MINI_DUMP_ONLY,
                            MBB_IOCTL_DUMPS_OFF,
                            MBB_IOCTL_NOP_2425,
                            MBB_IOCTL_NOP_2442,
                            MBB_IOCTL_NOP_2444,
                            MBB_IOCTL_NDIS_QUERY_GLOBAL_STATS,
                            MBB_IOCTL_D0_ENTRY,
                            MBB_IOCTL_D0_EXIT};
constexpr size_t kOutLengths[] = {0, 1, 3, 4, 8, 64, 4096, 65536};

bool Resets(ULONG code) {
    return code == MBB_IOCTL_FLDR || code == MBB_IOCTL_PLDR || code == MBB_IOCTL_PLDR_2;
}

// The device's handles: an administrator's, and a plain user's where the device's security admits one (null
// where it does not).
model::pnp::UserFile* File(bool admin) {
    static auto* files = new std::unique_ptr<model::pnp::UserFile>[2]; // open to the end, as the machine
    static bool opened[2];
    if (!opened[admin]) {
        opened[admin] = true;
        files[admin] = model::pnp::UserFile::OpenDevice(
            M().Device(), nullptr, admin ? model::wdf::Caller::Administrator : model::wdf::Caller::User);
        if (admin && !files[admin])
            tarvex::fuzz::Fail("the MBB device does not open for an administrator");
    }
    return files[admin].get();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto& m = M();
    tarvex::fuzz::ForEachRecord(data, size, 8, [](uint8_t selector, std::vector<uint8_t>& input) {
        ULONG code;
        if ((selector & 15) == 15) {
            if (input.size() < 4)
                return;
            std::memcpy(&code, input.data(), 4);
            input.erase(input.begin(), input.begin() + 4);
        } else {
            code = kCodes[(selector & 15) % std::size(kCodes)];
        }
        model::pnp::UserFile* file = File(selector & 0x10);
        if (!file)
            file = File(true);
        if (file == File(true) && Resets(code))
            return;
        const auto r = file->Ioctl(code, input, kOutLengths[selector >> 5], 5 * tarvex::fuzz::kSecond);
        if (r.status == STATUS_PENDING)
            tarvex::fuzz::Fail("an IOCTL was not completed");
    });
    m.Settle();
    return 0;
}
