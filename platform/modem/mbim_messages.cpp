/*
 * Messages are plain byte vectors here, and libmbim objects live only inside a call. Where libmbim
 * has a builder, its result is copied out; answers and indications it is not used for are made by
 * patching a COMMAND's words or appending words one by one. In the other direction, Invalid wraps
 * received bytes, validates them, and for some Basic Connect messages goes on to the typed
 * parsers, which can also be called alone. No state is kept between calls.
 */
#include "modem/mbim_messages.h"

#include <libmbim-glib.h>

#include <cstring>
#include <memory>

namespace model::mbim {

namespace {

// Lets Message drop its libmbim reference on every return path.
struct Unref {
    void operator()(MbimMessage* m) const { mbim_message_unref(m); }
};
using Message = std::unique_ptr<MbimMessage, Unref>;

struct ErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};

Bytes Raw(const MbimMessage* m) {
    guint32 length = 0;
    // The raw pointer belongs to the message, so the bytes are copied while it is alive. In calls
    // such as Raw(Message(...).get()) the temporary lives until the end of the full expression,
    // which is long enough.
    const guint8* raw = mbim_message_get_raw(m, &length, nullptr);
    return raw ? Bytes(raw, raw + length) : Bytes{};
}

Message Wrap(const Bytes& bytes) {
    return Message(mbim_message_new(bytes.data(), static_cast<guint32>(bytes.size())));
}

void Append32(Bytes& v, uint32_t x) {
    // Lowest byte first, whatever the host's byte order: 0x80000003 becomes 03 00 00 80.
    for (int i = 0; i < 4; i++)
        v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}

// UTF-16LE, padded to 4 bytes.
Bytes Utf16(const char* text) {
    // Each char becomes one code unit with a zero high byte, so the text must be ASCII. "PCIe"
    // gives 8 bytes and needs no padding; a 15-character text gives 30 and is padded to 32.
    Bytes out;
    for (const char* p = text; *p; p++) {
        out.push_back(static_cast<uint8_t>(*p));
        out.push_back(0);
    }
    while (out.size() % 4)
        out.push_back(0);
    return out;
}

std::string Take(GError* error) {
    // Takes ownership of the error and frees it on return, after the text is copied into the
    // result. A null error gives the fallback text.
    std::unique_ptr<GError, ErrorFree> e(error);
    return e && e->message ? e->message : "unknown error";
}

bool IsBasicConnect(const MbimUuid* uuid) {
    return uuid && mbim_uuid_cmp(uuid, MBIM_UUID_BASIC_CONNECT);
}

} // namespace

Uuid UuidOf(const char* text) {
    MbimUuid u{};
    mbim_uuid_from_printable(text, &u);
    Uuid out{};
    std::memcpy(out.data(), &u, sizeof(u));
    return out;
}

Uuid BasicConnect() {
    Uuid out{};
    std::memcpy(out.data(), MBIM_UUID_BASIC_CONNECT, out.size());
    return out;
}

uint32_t Word(const Bytes& message, size_t offset) {
    uint32_t v = 0;
    // Callers read fields of short messages without checking first and rely on the 0. The copy
    // also avoids an unaligned access.
    if (offset + 4 <= message.size())
        std::memcpy(&v, message.data() + offset, 4);
    return v;
}

void SetWord(Bytes& message, size_t offset, uint32_t value) {
    // A word that does not fit entirely is left unwritten, and the message never grows.
    if (offset + 4 <= message.size())
        std::memcpy(message.data() + offset, &value, 4);
}

Bytes Open(uint32_t tid, uint32_t maxControlTransfer) {
    return Raw(Message(mbim_message_open_new(tid, maxControlTransfer)).get());
}

Bytes Close(uint32_t tid) {
    return Raw(Message(mbim_message_close_new(tid)).get());
}

Bytes DeviceCapsQuery(uint32_t tid) {
    Message m(mbim_message_device_caps_query_new(nullptr));
    // The builder takes no transaction id, so it is set before the bytes are copied out.
    mbim_message_set_transaction_id(m.get(), tid);
    return Raw(m.get());
}

Bytes ConnectSet(uint32_t tid, uint32_t session, bool activate, const char* apn) {
    Message m(mbim_message_connect_set_new(
        session, activate ? MBIM_ACTIVATION_COMMAND_ACTIVATE : MBIM_ACTIVATION_COMMAND_DEACTIVATE, apn, "",
        "", MBIM_COMPRESSION_NONE, MBIM_AUTH_PROTOCOL_NONE, MBIM_CONTEXT_IP_TYPE_DEFAULT,
        mbim_uuid_from_context_type(MBIM_CONTEXT_TYPE_INTERNET), nullptr));
    mbim_message_set_transaction_id(m.get(), tid);
    return Raw(m.get());
}

Bytes Command(uint32_t tid, const Uuid& service, uint32_t cid, uint32_t type, const Bytes& info) {
    // libmbim builds the frame and its lengths for Basic Connect; the service is then overwritten
    // in the bytes. This lets any UUID be sent, including one libmbim has no service value for.
    Message m(mbim_message_command_new(tid, MBIM_SERVICE_BASIC_CONNECT, cid,
                                       type == kSet ? MBIM_MESSAGE_COMMAND_TYPE_SET
                                                    : MBIM_MESSAGE_COMMAND_TYPE_QUERY));
    if (!info.empty())
        mbim_message_command_append(m.get(), info.data(), static_cast<guint32>(info.size()));
    Bytes out = Raw(m.get());
    // A COMMAND has 48 bytes before its information, so the 16 bytes at 20 are present. The type
    // at 40 is rewritten because the builder was given only set or query, and the caller may want
    // another value.
    std::memcpy(out.data() + 20, service.data(), service.size());
    SetWord(out, 40, type);
    return out;
}

Bytes OpenDone(uint32_t tid, uint32_t status) {
    return Raw(Message(mbim_message_open_done_new(tid, static_cast<MbimStatusError>(status))).get());
}

Bytes CloseDone(uint32_t tid, uint32_t status) {
    return Raw(Message(mbim_message_close_done_new(tid, static_cast<MbimStatusError>(status))).get());
}

// A COMMAND and a COMMAND_DONE share their layout up to the information: the Status word stands where the
// command type stood.
Bytes CommandDone(uint32_t tid, const Uuid& service, uint32_t cid, uint32_t status, const Bytes& info) {
    // The lengths at 4 and 44 stay right because only words of equal size are replaced. The query
    // type passed here is a placeholder that the status overwrites.
    Bytes out = Command(tid, service, cid, kQuery, info);
    SetWord(out, 0, kCommandDone);
    SetWord(out, 40, status);
    return out;
}

Bytes Indication(const Uuid& service, uint32_t cid, const Bytes& info) {
    Bytes out;
    Append32(out, kIndicateStatus);
    // The 44 bytes are 12 of message header, 8 of fragment header, 16 of UUID, 4 of CID and 4 of
    // information length. There is no status word, so the information starts 4 bytes earlier than
    // in a COMMAND_DONE. The 36-byte CONNECT information makes 80 in all.
    Append32(out, static_cast<uint32_t>(44 + info.size()));
    // Transaction id 0, as no request is being answered, then fragment 0 of 1.
    Append32(out, 0);
    Append32(out, 1);
    Append32(out, 0);
    out.insert(out.end(), service.begin(), service.end());
    Append32(out, cid);
    Append32(out, static_cast<uint32_t>(info.size()));
    out.insert(out.end(), info.begin(), info.end());
    return out;
}

Bytes DeviceCapsDone(uint32_t tid, uint32_t maxSessions, const char* deviceId, const char* firmware) {
    const uint32_t fixed = 64; // eight words, then four offset and size pairs
    const char* texts[] = {deviceId, firmware, "PCIe"};
    Bytes info;
    Append32(info, MBIM_DEVICE_TYPE_EMBEDDED);
    Append32(info, MBIM_CELLULAR_CLASS_GSM);
    Append32(info, MBIM_VOICE_CLASS_NO_VOICE);
    Append32(info, MBIM_SIM_CLASS_REMOVABLE);
    Append32(info, MBIM_DATA_CLASS_LTE | MBIM_DATA_CLASS_5G_SA);
    Append32(info, MBIM_SMS_CAPS_PDU_RECEIVE | MBIM_SMS_CAPS_PDU_SEND);
    Append32(info, MBIM_CTRL_CAPS_REG_MANUAL);
    Append32(info, maxSessions);
    Append32(info, 0); // custom data class: empty
    Append32(info, 0);
    Bytes strings;
    for (const char* text : texts) {
        // Offsets count from the start of the information, and sizes leave the padding out. With a
        // 15-character id and an 8-character firmware name the pairs are (64, 30), (96, 16) and
        // (112, 8): the id's padding moves the next text to 96, not 94.
        Append32(info, fixed + static_cast<uint32_t>(strings.size()));
        Append32(info, static_cast<uint32_t>(std::strlen(text) * 2));
        const Bytes u = Utf16(text);
        strings.insert(strings.end(), u.begin(), u.end());
    }
    info.insert(info.end(), strings.begin(), strings.end());
    return CommandDone(tid, BasicConnect(), kCidDeviceCaps, 0, info);
}

Bytes ConnectInfo(uint32_t session, uint32_t state) {
    // A CONNECT query carries the same fields as the answer, so libmbim lays them out and only the
    // information is taken. The cast lets a caller send a state outside the enum.
    Message m(mbim_message_connect_query_new(
        session, static_cast<MbimActivationState>(state), MBIM_VOICE_CALL_STATE_NONE,
        MBIM_CONTEXT_IP_TYPE_IPV4, mbim_uuid_from_context_type(MBIM_CONTEXT_TYPE_INTERNET), 0, nullptr));
    guint32 length = 0;
    const guint8* info = mbim_message_command_get_raw_information_buffer(m.get(), &length);
    // The buffer points into m, so it is copied before m is released.
    return info ? Bytes(info, info + length) : Bytes{};
}

Bytes ConnectDone(uint32_t tid, uint32_t session, uint32_t status, uint32_t state) {
    return CommandDone(tid, BasicConnect(), kCidConnect, status, ConnectInfo(session, state));
}

Bytes ConnectIndication(uint32_t session, uint32_t state) {
    return Indication(BasicConnect(), kCidConnect, ConnectInfo(session, state));
}

std::optional<std::string> Invalid(const Bytes& message) {
    if (message.size() < 12)
        return "shorter than an MBIM header";
    // The wrapped size must match the header exactly: a header saying 100 on 96 bytes is reported
    // as "MessageLength 100 for 96 bytes".
    if (Word(message, 4) != message.size())
        return "MessageLength " + std::to_string(Word(message, 4)) + " for " +
               std::to_string(message.size()) + " bytes";
    Message m = Wrap(message);
    GError* error = nullptr;
    if (!mbim_message_validate(m.get(), &error))
        return Take(error);
    // What a fragment of a longer message carries is read once the message is whole (libmbim's readers
    // refuse a fragment, loudly).
    const uint32_t type = Word(message, 0);
    // Word 12 is the fragment total; anything but 1 means this is only a part.
    if ((type == kCommandDone || type == kIndicateStatus) && Word(message, 12) != 1)
        return std::nullopt;
    // Information is parsed only when the status reports success; an answer with an error status
    // passes without it.
    if (mbim_message_get_message_type(m.get()) == MBIM_MESSAGE_TYPE_COMMAND_DONE &&
        IsBasicConnect(mbim_message_command_done_get_service_id(m.get())) &&
        mbim_message_command_done_get_status_code(m.get()) == MBIM_STATUS_ERROR_NONE) {
        const uint32_t cid = mbim_message_command_done_get_cid(m.get());
        if (cid == kCidConnect && !ParseConnect(message))
            return "CONNECT information not parsed";
        if (cid == kCidDeviceCaps && !ParseDeviceCaps(message))
            return "device caps information not parsed";
    }
    // An indication has no status, so a CONNECT one must always parse.
    if (mbim_message_get_message_type(m.get()) == MBIM_MESSAGE_TYPE_INDICATE_STATUS &&
        IsBasicConnect(mbim_message_indicate_status_get_service_id(m.get())) &&
        mbim_message_indicate_status_get_cid(m.get()) == kCidConnect && !ParseConnect(message))
        return "CONNECT indication not parsed";
    return std::nullopt;
}

std::optional<ConnectState> ParseConnect(const Bytes& message) {
    // In a COMMAND_DONE the information begins at byte 48, so anything shorter cannot hold a
    // CONNECT state.
    if (message.size() < 48)
        return std::nullopt;
    Message m = Wrap(message);
    guint32 session = 0;
    MbimActivationState state = MBIM_ACTIVATION_STATE_UNKNOWN;
    // Stays FALSE for any type other than the two below, which then returns nullopt with no error
    // set.
    gboolean ok = FALSE;
    GError* error = nullptr;
    const uint32_t type = Word(message, 0);
    if (type == kCommandDone)
        ok = mbim_message_connect_response_parse(m.get(), &session, &state, nullptr, nullptr, nullptr,
                                                 nullptr, &error);
    else if (type == kIndicateStatus)
        ok = mbim_message_connect_notification_parse(m.get(), &session, &state, nullptr, nullptr, nullptr,
                                                     nullptr, &error);
    if (error)
        g_error_free(error);
    if (!ok)
        return std::nullopt;
    // The peer may send any value: read the word libmbim stored, not the enum.
    uint32_t raw = 0;
    // The copy reads exactly four bytes, so the enum must be that wide.
    static_assert(sizeof(state) == sizeof(raw));
    std::memcpy(&raw, &state, sizeof(raw));
    return ConnectState{session, raw};
}

std::optional<DeviceCaps> ParseDeviceCaps(const Bytes& message) {
    // Word gives 0 for an empty message, so that is refused here before it is wrapped.
    if (Word(message, 0) != kCommandDone)
        return std::nullopt;
    Message m = Wrap(message);
    guint32 sessions = 0;
    gchar* id = nullptr;
    gchar* fw = nullptr;
    GError* error = nullptr;
    // Outputs passed as null are not wanted. The two strings are allocated for the caller and must
    // be freed here.
    const gboolean ok =
        mbim_message_device_caps_response_parse(m.get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                nullptr, &sessions, nullptr, &id, &fw, nullptr, &error);
    if (error)
        g_error_free(error);
    std::optional<DeviceCaps> out;
    if (ok)
        out = DeviceCaps{sessions, id ? id : "", fw ? fw : ""};
    // The strings were copied into the result above. g_free accepts null, so the failure path
    // needs no test.
    g_free(id);
    g_free(fw);
    return out;
}

} // namespace model::mbim
