// The configuration manager as the tool's Windows build sees it: the toolchain's header, and the notification
// registration that its import library exports but the header lacks.
#pragma once

#include_next <cfgmgr32.h>

extern "C" {
CMAPI CONFIGRET WINAPI CM_Register_Notification(PCM_NOTIFY_FILTER pFilter, PVOID pContext,
                                                PCM_NOTIFY_CALLBACK pCallback,
                                                PHCMNOTIFICATION pNotifyContext);
CMAPI CONFIGRET WINAPI CM_Unregister_Notification(HCMNOTIFICATION NotifyContext);
}
