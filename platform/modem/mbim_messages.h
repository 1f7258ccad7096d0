// MBIM control messages for the models, built and checked with libmbim: what MbbCx sends, what the modem's
// MBIM function answers and indicates, and the check that every message a model receives is one libmbim
// can parse.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace model::mbim {

using Bytes = std::vector<uint8_t>;
// A service UUID as MBIM writes it on the wire.
using Uuid = std::array<uint8_t, 16>;

constexpr uint32_t kOpen = 1;
constexpr uint32_t kClose = 2;
constexpr uint32_t kCommand = 3;
constexpr uint32_t kHostError = 4;
constexpr uint32_t kOpenDone = 0x80000001;
constexpr uint32_t kCloseDone = 0x80000002;
constexpr uint32_t kCommandDone = 0x80000003;
constexpr uint32_t kFunctionError = 0x80000004;
constexpr uint32_t kIndicateStatus = 0x80000007;

constexpr uint32_t kCidDeviceCaps = 1;
constexpr uint32_t kCidConnect = 12;
constexpr uint32_t kQuery = 0;
constexpr uint32_t kSet = 1;
constexpr uint32_t kActivated = 1;
constexpr uint32_t kDeactivated = 3;
constexpr uint32_t kStatusContextNotActivated = 16;

// From the usual text form ("a289cc33-bcbb-8b4f-b6b0-133ec2aae6df").
Uuid UuidOf(const char* text);
Uuid BasicConnect();

uint32_t Word(const Bytes& message, size_t offset); // 0 past the end
void SetWord(Bytes& message, size_t offset, uint32_t value);

// Host messages.
Bytes Open(uint32_t tid, uint32_t maxControlTransfer = 2048);
Bytes Close(uint32_t tid);
Bytes DeviceCapsQuery(uint32_t tid);
Bytes ConnectSet(uint32_t tid, uint32_t session, bool activate, const char* apn = "internet");
Bytes Command(uint32_t tid, const Uuid& service, uint32_t cid, uint32_t type, const Bytes& info = {});

// Modem messages.
Bytes OpenDone(uint32_t tid, uint32_t status = 0);
Bytes CloseDone(uint32_t tid, uint32_t status = 0);
Bytes DeviceCapsDone(uint32_t tid, uint32_t maxSessions, const char* deviceId, const char* firmware);
// The CONNECT information (SessionId, ActivationState, VoiceCallState, IPType, ContextType, NwError).
Bytes ConnectInfo(uint32_t session, uint32_t state);
Bytes ConnectDone(uint32_t tid, uint32_t session, uint32_t status, uint32_t state);
Bytes ConnectIndication(uint32_t session, uint32_t state);
Bytes CommandDone(uint32_t tid, const Uuid& service, uint32_t cid, uint32_t status, const Bytes& info = {});
Bytes Indication(const Uuid& service, uint32_t cid, const Bytes& info = {});

// What libmbim makes of a whole message: nullopt when it parses, else why not. A COMMAND_DONE of Basic
// Connect's device caps or CONNECT, and a CONNECT indication, are parsed down to their information.
std::optional<std::string> Invalid(const Bytes& message);

struct ConnectState {
    uint32_t session;
    uint32_t state;
};
// The CONNECT information of a COMMAND_DONE or indication, parsed by libmbim.
std::optional<ConnectState> ParseConnect(const Bytes& message);
struct DeviceCaps {
    uint32_t maxSessions;
    std::string deviceId;
    std::string firmware;
};
std::optional<DeviceCaps> ParseDeviceCaps(const Bytes& message);

} // namespace model::mbim
