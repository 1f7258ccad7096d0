// Security descriptors a driver gives its device object, in SDDL.
#pragma once

#include "nt_types.h"

inline char16_t SDDL_DEVOBJ_SYS_ALL_ADM_ALL_TEXT_[] = u"D:P(A;;GA;;;SY)(A;;GA;;;BA)";
// The system and administrators have all access; nobody else opens the device.
inline const UNICODE_STRING SDDL_DEVOBJ_SYS_ALL_ADM_ALL = {
    static_cast<uint16_t>(sizeof SDDL_DEVOBJ_SYS_ALL_ADM_ALL_TEXT_ - sizeof(char16_t)),
    static_cast<uint16_t>(sizeof SDDL_DEVOBJ_SYS_ALL_ADM_ALL_TEXT_), SDDL_DEVOBJ_SYS_ALL_ADM_ALL_TEXT_};
