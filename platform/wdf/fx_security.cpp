// Device security: the SDDL a driver assigns at device init, kept with the device, and the I/O manager's
// check when a caller opens it.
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

} // namespace

NTSTATUS WdfDeviceInitAssignSDDLString(PWDFDEVICE_INIT DeviceInit, PCUNICODE_STRING SDDLString) {
    if (DeviceInit == nullptr || SDDLString == nullptr || SDDLString->Buffer == nullptr ||
        SDDLString->Length < 2 * sizeof(char16_t))
        return STATUS_INVALID_PARAMETER;
    auto sddl = std::make_shared<Sddl>();
    sddl->text.assign(SDDLString->Buffer, SDDLString->Length / sizeof(char16_t));
    if (sddl->text.rfind(u"D:", 0) != 0)
        return STATUS_INVALID_PARAMETER;
    model::wdf::SetInitExtension(DeviceInit, &kSddlKey, sddl);
    return STATUS_SUCCESS;
}

namespace model::wdf {

bool OpenAllowed(WDFDEVICE device, Caller caller) {
    auto sddl = std::static_pointer_cast<Sddl>(DeviceExtension(device, &kSddlKey));
    if (sddl == nullptr)
        return true;
    // Entries "(A;flags;rights;object;inherit;SID)"; the SID is the last field.
    const std::u16string& t = sddl->text;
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

} // namespace model::wdf
