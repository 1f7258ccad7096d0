// Device security as Windows applies it. A PnP stack's device objects take their security from the stack
// (the device's Security property, which the driver package's INF sets); an SDDL a driver gives an unnamed
// device object at device init is kept but has no effect. The I/O manager checks the stack's security when a
// caller opens the device, and hands the create the opener's token, which a driver may ask about.
#include <string>

#include "fx_internal.h"
#include "wdf_model.h"

namespace {

const int kSddlKey = 0;

struct Sddl {
    std::u16string text;
};

// The SIDs of a caller's token, as SDDL names them.
bool InGroup(model::wdf::Caller caller, const std::u16string& sid) {
    if (sid == u"WD" || sid == u"AU")
        return true;
    switch (caller) {
    case model::wdf::Caller::System:
        return sid == u"SY" || sid == u"BA";
    case model::wdf::Caller::Administrator:
        return sid == u"BA" || sid == u"BU";
    case model::wdf::Caller::User:
        return sid == u"BU";
    }
    return false;
}

bool Admits(const std::u16string& t, model::wdf::Caller caller) {
    // Entries "(A;flags;rights;object;inherit;SID)"; the SID is the last field.
    for (size_t open = t.find(u'('); open != std::u16string::npos; open = t.find(u'(', open + 1)) {
        const size_t close = t.find(u')', open);
        if (close == std::u16string::npos)
            break;
        const std::u16string ace = t.substr(open + 1, close - open - 1);
        const size_t sidAt = ace.rfind(u';');
        if (ace.rfind(u"A;", 0) == 0 && sidAt != std::u16string::npos &&
            InGroup(caller, ace.substr(sidAt + 1)))
            return true;
    }
    return false;
}

// One token per kind of caller; the create's subject context points at it.
struct CallerToken {
    model::wdf::Caller caller;
};
CallerToken g_tokens[] = {
    {model::wdf::Caller::User}, {model::wdf::Caller::Administrator}, {model::wdf::Caller::System}};

} // namespace

NTSTATUS WdfDeviceInitAssignSDDLString(PWDFDEVICE_INIT DeviceInit, PCUNICODE_STRING SDDLString) {
    if (DeviceInit == nullptr || SDDLString == nullptr || SDDLString->Buffer == nullptr ||
        SDDLString->Length < 2 * sizeof(char16_t))
        return STATUS_INVALID_PARAMETER;
    auto sddl = std::make_shared<Sddl>();
    sddl->text.assign(SDDLString->Buffer, SDDLString->Length / sizeof(char16_t));
    if (sddl->text.rfind(u"D:", 0) != 0)
        return STATUS_INVALID_PARAMETER;
    // Kept with the device; the model names no device object, so it never applies.
    model::wdf::SetInitExtension(DeviceInit, &kSddlKey, sddl);
    return STATUS_SUCCESS;
}

BOOLEAN SeTokenIsAdmin(PACCESS_TOKEN Token) {
    for (const CallerToken& t : g_tokens)
        if (&t == Token)
            return t.caller != model::wdf::Caller::User ? TRUE : FALSE;
    model::Violation("not a token", "SeTokenIsAdmin");
    return FALSE;
}

namespace model::wdf {

void SetInitStackSecurity(PWDFDEVICE_INIT init, const std::u16string& sddl) {
    init->config.stackSecurity = sddl;
}

bool OpenAllowed(WDFDEVICE device, Caller caller) {
    auto* dev = fx::LookupAs<fx::Device>(device, fx::Kind::Device, "OpenAllowed");
    if (dev == nullptr)
        return false;
    return dev->stackSecurity.empty() || Admits(dev->stackSecurity, caller);
}

PACCESS_TOKEN TokenOf(Caller caller) {
    return &g_tokens[static_cast<int>(caller)];
}

} // namespace model::wdf
