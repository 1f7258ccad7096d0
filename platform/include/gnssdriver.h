// The GNSS driver interface: the device-interface class, the IOCTL codes and the wire records that the GNSS
// test tool sends and reads. Shared by the tool and the GNSS driver model. Built on windows.h, as a Windows
// program includes it; layouts follow 64-bit Windows (LLP64): ULONG/LONG 32 bits, WCHAR a UTF-16 unit,
// doubles 8 bytes, FILETIME two 32-bit words.
#pragma once

#include <windows.h>

#include <cstddef>

// The status a driver reports, as the user-mode headers declare it where no NT header already did.
#if !defined(_NTDEF_) && !defined(_NTSTATUS_PSDK)
#define _NTSTATUS_PSDK
// Defines the binary contract between a GNSS client and its driver: control codes, and the
// fixed-layout records passed with them. A client sends a request record or a bare 32-bit id, and
// the results of fix, NMEA and geofence listening requests come back in one common event record
// whose type selects the payload. Ids tie the calls together: a session id runs through start,
// modify, fetch and stop, a geofence id through create, listen and delete. Filler arrays hold
// later fields at their offsets, and the assertions stop the build if a layout moves.
typedef LONG NTSTATUS, *PNTSTATUS;
#endif

// {3336E5E4-018A-4669-84C5-BD05F3BD368B}
inline constexpr GUID GUID_DEVINTERFACE_GNSS = {
    0x3336E5E4, 0x018A, 0x4669, {0x84, 0xC5, 0xBD, 0x05, 0xF3, 0xBD, 0x36, 0x8B}};

// Device type 0x22 (FILE_DEVICE_UNKNOWN), METHOD_BUFFERED (0), FILE_ANY_ACCESS (0).
constexpr ULONG GnssCtlCode(ULONG function) {
    // The function number starts at bit 2, above the two method bits: 0x013 << 2 is 0x4C, which
    // gives 0x22004C. It has to stay below 0x1000, or it would run into the access bits at 14.
    return (0x22u << 16) | (0u << 14) | (function << 2) | 0u;
}

// These expand to a constexpr call, so they work as case labels and in static_assert, but not in a
// preprocessor #if, which cannot call a function.
#define IOCTL_GNSS_GET_DEVICE_CAPABILITY GnssCtlCode(0x002)
#define IOCTL_GNSS_SEND_DRIVERCOMMAND GnssCtlCode(0x003)
#define IOCTL_GNSS_START_FIXSESSION GnssCtlCode(0x010)
#define IOCTL_GNSS_MODIFY_FIXSESSION GnssCtlCode(0x011)
#define IOCTL_GNSS_STOP_FIXSESSION GnssCtlCode(0x012)
#define IOCTL_GNSS_GET_FIXDATA GnssCtlCode(0x013)
#define IOCTL_GNSS_SET_SUPL_HSLP GnssCtlCode(0x041)
#define IOCTL_GNSS_CONFIG_SUPL_CERT GnssCtlCode(0x042)
#define IOCTL_GNSS_GET_CHIPSETINFO GnssCtlCode(0x046)
#define IOCTL_GNSS_LISTEN_NMEA GnssCtlCode(0x047)
#define IOCTL_GNSS_CREATE_GEOFENCE GnssCtlCode(0x050)
#define IOCTL_GNSS_DELETE_GEOFENCE GnssCtlCode(0x051)
#define IOCTL_GNSS_LISTEN_GEOFENCE_ALERT GnssCtlCode(0x052)
#define IOCTL_GNSS_LISTEN_GEOFENCES_TRACKINGSTATUS GnssCtlCode(0x053)

// Compares the computed codes with literal values. Neighbouring functions differ by 4, not 1,
// because of the method bits: 0x010 and 0x011 give 0x220040 and 0x220044.
static_assert(IOCTL_GNSS_GET_DEVICE_CAPABILITY == 0x220008);
static_assert(IOCTL_GNSS_SEND_DRIVERCOMMAND == 0x22000C);
static_assert(IOCTL_GNSS_START_FIXSESSION == 0x220040);
static_assert(IOCTL_GNSS_MODIFY_FIXSESSION == 0x220044);
static_assert(IOCTL_GNSS_STOP_FIXSESSION == 0x220048);
static_assert(IOCTL_GNSS_GET_FIXDATA == 0x22004C);
static_assert(IOCTL_GNSS_SET_SUPL_HSLP == 0x220104);
static_assert(IOCTL_GNSS_CONFIG_SUPL_CERT == 0x220108);
static_assert(IOCTL_GNSS_GET_CHIPSETINFO == 0x220118);
static_assert(IOCTL_GNSS_LISTEN_NMEA == 0x22011C);
static_assert(IOCTL_GNSS_CREATE_GEOFENCE == 0x220140);
static_assert(IOCTL_GNSS_DELETE_GEOFENCE == 0x220144);
static_assert(IOCTL_GNSS_LISTEN_GEOFENCE_ALERT == 0x220148);
static_assert(IOCTL_GNSS_LISTEN_GEOFENCES_TRACKINGSTATUS == 0x22014C);

// Every record's Version.
constexpr ULONG GNSS_DRIVER_VERSION_4 = 4;

// ---------------------------------------------------------------------------------------------------------
// Driver commands (IOCTL_GNSS_SEND_DRIVERCOMMAND).

enum GnssDriverCommandType : ULONG {
    // The numbers go over the wire and have gaps (4 to 9, 10 to 12, 13 to 16), so each is written
    // out; leaving one to the compiler would renumber it.
    GNSS_SetLocationServiceEnabled = 1,
    GNSS_SetLocationNIRequestAllowed = 2,
    GNSS_ForceSatelliteSystem = 3,
    GNSS_ForceOperationMode = 4,
    GNSS_ResetEngine = 9,
    GNSS_ClearAgnssData = 10,
    GNSS_SetSuplVersion = 12,
    GNSS_SetNMEALogging = 13,
    GNSS_ResetGeofencesTracking = 16,
    GNSS_CustomCommand = 0x100,
};

// 536 bytes; CommandData holds CommandDataSize bytes (4, or 0 for the commands without data).
struct DriverCommandParams {
    ULONG Size;
    ULONG Version;
    ULONG CommandType;
    ULONG Reserved;
    // Counts only the bytes in CommandData. The record keeps its full length even when this is 0,
    // because the data area is a fixed part of the struct.
    ULONG CommandDataSize;
    BYTE Unused[512];
    // Starts at 20 + 512 = 532. As a byte array it has no type of its own, so a 32-bit argument
    // has to be copied into it byte for byte.
    BYTE CommandData[4];
};
static_assert(sizeof(DriverCommandParams) == 536);
static_assert(offsetof(DriverCommandParams, Size) == 0);
static_assert(offsetof(DriverCommandParams, Version) == 4);
static_assert(offsetof(DriverCommandParams, CommandType) == 8);
static_assert(offsetof(DriverCommandParams, Reserved) == 12);
static_assert(offsetof(DriverCommandParams, CommandDataSize) == 16);
static_assert(offsetof(DriverCommandParams, Unused) == 20);
static_assert(offsetof(DriverCommandParams, CommandData) == 532);

// The SUPL version command: 540 bytes, CommandDataSize 8, major and minor version.
struct DriverCommandSuplVersionParams {
    ULONG Size;
    ULONG Version;
    ULONG CommandType;
    ULONG Reserved;
    ULONG CommandDataSize;
    BYTE Unused[512];
    // The first 532 bytes match DriverCommandParams, so CommandType can be read before the variant
    // is known. MajorVersion lies where CommandData does, and MinorVersion starts at 536, just
    // past the end of the shorter record; a buffer sized for that one is 4 bytes too small.
    ULONG MajorVersion;
    ULONG MinorVersion;
};
static_assert(sizeof(DriverCommandSuplVersionParams) == 540);
static_assert(offsetof(DriverCommandSuplVersionParams, CommandDataSize) == 16);
static_assert(offsetof(DriverCommandSuplVersionParams, MajorVersion) == 532);
static_assert(offsetof(DriverCommandSuplVersionParams, MinorVersion) == 536);

// ---------------------------------------------------------------------------------------------------------
// Fix sessions.

enum GnssFixSessionType : ULONG {
    GNSS_FixSession_SingleShot = 1,
    GNSS_FixSession_DistanceTracking = 2,
    GNSS_FixSession_ContinuousTracking = 3,
    GNSS_FixSession_LKG = 4,
};

// Level-of-detail bits of a fix request and of a fix.
constexpr ULONG GNSS_FIXDETAIL_BASIC = 0x1;
// The detail values are separate bits that can be combined: 0x1 | 0x2 | 0x4 = 0x7 covers basic,
// accuracy and satellite data.
constexpr ULONG GNSS_FIXDETAIL_ACCURACY = 0x2;
constexpr ULONG GNSS_FIXDETAIL_SATELLITE = 0x4;

// 588 bytes (IOCTL_GNSS_START_FIXSESSION, IOCTL_GNSS_MODIFY_FIXSESSION). The parameter block at 64 is 12
// bytes (single shot: response time; continuous: report interval, both seconds) or 8 bytes for last known
// good.
struct FixSessionParams {
    ULONG Size;
    ULONG Version;
    ULONG FixSessionID;
    ULONG SessionType;
    ULONG HorizontalAccuracy;
    ULONG HorizontalConfidence;
    // Nine words fill offsets 24 to 59, which puts FixLevelOfDetails at 60.
    ULONG Reserved[9];
    ULONG FixLevelOfDetails;
    // Starts a nested block with its own size and version. The 12-byte form covers the words at
    // 64, 68 and 72; the 8-byte form ends before ResponseTimeOrReportInterval, though that field
    // still takes up space in the record.
    ULONG ParamSize;
    ULONG ParamVersion;
    ULONG ResponseTimeOrReportInterval;
    BYTE Unused[512];
};
static_assert(sizeof(FixSessionParams) == 588);
static_assert(offsetof(FixSessionParams, Version) == 4);
static_assert(offsetof(FixSessionParams, FixSessionID) == 8);
static_assert(offsetof(FixSessionParams, SessionType) == 12);
static_assert(offsetof(FixSessionParams, HorizontalAccuracy) == 16);
static_assert(offsetof(FixSessionParams, HorizontalConfidence) == 20);
static_assert(offsetof(FixSessionParams, Reserved) == 24);
static_assert(offsetof(FixSessionParams, FixLevelOfDetails) == 60);
static_assert(offsetof(FixSessionParams, ParamSize) == 64);
static_assert(offsetof(FixSessionParams, ParamVersion) == 68);
static_assert(offsetof(FixSessionParams, ResponseTimeOrReportInterval) == 72);
static_assert(offsetof(FixSessionParams, Unused) == 76);

// 524 bytes (IOCTL_GNSS_STOP_FIXSESSION).
struct FixSessionStopParams {
    ULONG Size;
    ULONG Version;
    // Sits at offset 8, the same place as in FixSessionParams, so both records name their session
    // alike.
    ULONG FixSessionID;
    BYTE Unused[512];
};
static_assert(sizeof(FixSessionStopParams) == 524);
static_assert(offsetof(FixSessionStopParams, FixSessionID) == 8);
static_assert(offsetof(FixSessionStopParams, Unused) == 12);

// IOCTL_GNSS_GET_FIXDATA takes the 32-bit session id as input and fills a GnssEvent.

// ---------------------------------------------------------------------------------------------------------
// Events (IOCTL_GNSS_GET_FIXDATA, IOCTL_GNSS_LISTEN_NMEA, IOCTL_GNSS_LISTEN_GEOFENCE_ALERT,
// IOCTL_GNSS_LISTEN_GEOFENCES_TRACKINGSTATUS): a 2736-byte GnssEvent with the payload at 528.

enum GnssEventType : ULONG {
    // Selects the member of GnssEvent's union to read. RequireAgnss and Error have no named member
    // there. The values are wire numbers with a gap from 3 to 13.
    GNSS_Event_FixAvailable = 1,
    GNSS_Event_RequireAgnss = 2,
    GNSS_Event_Error = 3,
    GNSS_Event_NmeaData = 13,
    GNSS_Event_GeofenceAlertData = 14,
    GNSS_Event_GeofencesTrackingStatus = 15,
};

// Sets the size of the whole event: 64 entries of 32 bytes are 2048, plus 16 for the satellite
// header and 144 for the fix fields before it make 2208, and the 528-byte event header brings that
// to 2736. Changing it breaks the size assertions.
constexpr ULONG GNSS_MAX_SATELLITES = 64;

// Two 32-bit words put the first double at 8 without padding, and 8 + 5 * 8 = 48. The block is
// embedded in both the fix and the geofence alert, so a change here moves fields in both.
struct GnssFixBasicData {
    ULONG Size;
    ULONG Version;
    double Latitude;
    double Longitude;
    double Altitude;
    double Speed;
    double Heading;
};
static_assert(sizeof(GnssFixBasicData) == 48);
static_assert(offsetof(GnssFixBasicData, Latitude) == 8);
static_assert(offsetof(GnssFixBasicData, Heading) == 40);

// Thirteen 32-bit words take 52 bytes and three floats 12 more. The total of 64 is a multiple of
// 8, so the satellite block after it in a fix needs no padding.
struct GnssFixAccuracyData {
    ULONG Size;
    ULONG Version;
    ULONG HorizontalAccuracy;
    ULONG HorizontalErrorMajorAxis;
    ULONG HorizontalErrorMinorAxis;
    ULONG HorizontalErrorAngle;
    ULONG HeadingAccuracy;
    ULONG AltitudeAccuracy;
    ULONG SpeedAccuracy;
    ULONG HorizontalConfidence;
    ULONG HeadingConfidence;
    ULONG AltitudeConfidence;
    ULONG SpeedConfidence;
    float PositionDilutionOfPrecision;
    float HorizontalDilutionOfPrecision;
    float VerticalDilutionOfPrecision;
};
static_assert(sizeof(GnssFixAccuracyData) == 64);
static_assert(offsetof(GnssFixAccuracyData, HorizontalAccuracy) == 8);
static_assert(offsetof(GnssFixAccuracyData, PositionDilutionOfPrecision) == 52);
static_assert(offsetof(GnssFixAccuracyData, VerticalDilutionOfPrecision) == 60);

// 32 bytes. The tool tests the 32-bit word at offset 4 for "used in position".
struct GnssSatelliteInfo {
    ULONG SatelliteId;
    BOOLEAN UsedInPosition;
    // Has to be zero for an unused satellite: a reader testing all four bytes from offset 4 sees a
    // non-zero word if any of these is set, even when UsedInPosition is 0.
    BYTE Reserved[3];
    double Elevation;
    double Azimuth;
    double SignalToNoiseRatio;
};
static_assert(sizeof(GnssSatelliteInfo) == 32);
static_assert(offsetof(GnssSatelliteInfo, UsedInPosition) == 4);
static_assert(offsetof(GnssSatelliteInfo, Elevation) == 8);
static_assert(offsetof(GnssSatelliteInfo, Azimuth) == 16);
static_assert(offsetof(GnssSatelliteInfo, SignalToNoiseRatio) == 24);

struct GnssFixSatelliteData {
    ULONG Size;
    ULONG Version;
    // Number of valid entries from the start of SatelliteArray. The array has its full length
    // whatever the count, so a loop over it must not pass GNSS_MAX_SATELLITES.
    ULONG SatelliteCount;
    ULONG Reserved;
    GnssSatelliteInfo SatelliteArray[GNSS_MAX_SATELLITES];
};
static_assert(offsetof(GnssFixSatelliteData, SatelliteCount) == 8);
static_assert(offsetof(GnssFixSatelliteData, SatelliteArray) == 16);

// Fix payload, at 528 of the event.
struct GnssFixData {
    ULONG Size;
    ULONG Version;
    ULONG FixSessionID;
    // FILETIME is two 32-bit words with 4-byte alignment, so it fits at offset 12. A 64-bit
    // integer here would be aligned to 16 and would shift the fields after it.
    FILETIME FixTimeStamp;
    BOOL IsFinalFix;
    NTSTATUS FixStatus; // negative: error
    ULONG FixLevelOfDetails;
    // The three detail blocks have fixed places whatever FixLevelOfDetails holds, so a fix without
    // accuracy data still has its satellites at the same offset. The fields before this one add up
    // to 32, a multiple of 8, so the doubles are aligned without padding.
    GnssFixBasicData BasicData;
    GnssFixAccuracyData AccuracyData;
    GnssFixSatelliteData SatelliteData;
};
static_assert(offsetof(GnssFixData, FixTimeStamp) == 12);
static_assert(offsetof(GnssFixData, FixStatus) == 24);
static_assert(offsetof(GnssFixData, BasicData) == 32);

// NMEA payload: terminated narrow text from 536 to the end of the event.
constexpr size_t GNSS_NMEA_TEXT_BYTES = 2200;
struct GnssNmeaData {
    ULONG Size;
    ULONG Version;
    // The size includes the terminator, which leaves at most 2199 characters of text. With the 8
    // bytes before it the payload is 2208 bytes, the same as the full fix payload.
    CHAR NmeaSentences[GNSS_NMEA_TEXT_BYTES];
};

// Geofence alert payload.
struct GnssGeofenceAlertData {
    ULONG Size;
    ULONG Version;
    ULONG GeofenceID;
    ULONG GeofenceState; // 1 entered, 2 exited
    // The same blocks as in a fix but 16 bytes earlier, since an alert has fewer fields before
    // them: latitude is at 552 of the event here and at 568 in a fix. Code reading one by raw
    // offset cannot be reused for the other.
    GnssFixBasicData FixBasicData;
    GnssFixAccuracyData FixAccuracyData;
};
static_assert(sizeof(GnssGeofenceAlertData) == 128);

// Geofence tracking-status payload.
struct GnssGeofencesTrackingStatusData {
    ULONG Size;
    ULONG Version;
    NTSTATUS Status; // 0: tracking good
    FILETIME StatusTimeStamp;
};

// Four 32-bit words and the 512 filler bytes. 528 is a multiple of 8, so the union, which contains
// doubles, starts right there.
constexpr size_t GNSS_EVENT_HEADER_BYTES = 528;
constexpr size_t GNSS_EVENT_BYTES = 2736;

struct GnssEvent {
    ULONG Size;
    ULONG Version;
    ULONG EventType;
    ULONG EventDataSize;
    BYTE Unused[512];
    // The payloads overlap at offset 528, so only the one named by EventType is meaningful; the
    // others would reinterpret its bytes.
    union {
        GnssFixData FixData;
        GnssNmeaData NmeaData;
        GnssGeofenceAlertData GeofenceAlertData;
        GnssGeofencesTrackingStatusData GeofencesTrackingStatusData;
        // Gives raw access to the payload and holds the union to at least 2736 - 528 = 2208 bytes.
        // GnssFixData fills exactly that much, so any growth there fails the size check below.
        BYTE Payload[GNSS_EVENT_BYTES - GNSS_EVENT_HEADER_BYTES];
    };
};
static_assert(sizeof(GnssEvent) == GNSS_EVENT_BYTES);
static_assert(offsetof(GnssEvent, EventType) == 8);
static_assert(offsetof(GnssEvent, EventDataSize) == 12);
static_assert(offsetof(GnssEvent, FixData) == GNSS_EVENT_HEADER_BYTES);
// Fix fields at their offsets from the start of the event.
static_assert(offsetof(GnssEvent, FixData.FixTimeStamp) == 540);
// Event offsets are 528 plus the offset inside the payload: FixStatus is 528 + 24 = 552, and
// Latitude is 528 + 32 + 8 = 568.
static_assert(offsetof(GnssEvent, FixData.FixStatus) == 552);
static_assert(offsetof(GnssEvent, FixData.FixLevelOfDetails) == 556);
static_assert(offsetof(GnssEvent, FixData.BasicData.Latitude) == 568);
static_assert(offsetof(GnssEvent, FixData.BasicData.Longitude) == 576);
static_assert(offsetof(GnssEvent, FixData.BasicData.Altitude) == 584);
static_assert(offsetof(GnssEvent, FixData.BasicData.Speed) == 592);
static_assert(offsetof(GnssEvent, FixData.BasicData.Heading) == 600);
static_assert(offsetof(GnssEvent, FixData.AccuracyData.HorizontalAccuracy) == 616);
static_assert(offsetof(GnssEvent, FixData.AccuracyData.PositionDilutionOfPrecision) == 660);
static_assert(offsetof(GnssEvent, FixData.AccuracyData.HorizontalDilutionOfPrecision) == 664);
static_assert(offsetof(GnssEvent, FixData.AccuracyData.VerticalDilutionOfPrecision) == 668);
static_assert(offsetof(GnssEvent, FixData.SatelliteData.SatelliteCount) == 680);
static_assert(offsetof(GnssEvent, FixData.SatelliteData.SatelliteArray) == 688);
// 688 + 2048 = 2736: the satellite array ends exactly where the event does, with no spare bytes
// behind it.
static_assert(offsetof(GnssEvent, FixData.SatelliteData.SatelliteArray) + 64 * 32 == GNSS_EVENT_BYTES);
// NMEA.
static_assert(offsetof(GnssEvent, NmeaData.NmeaSentences) == 536);
static_assert(offsetof(GnssEvent, NmeaData.NmeaSentences) + GNSS_NMEA_TEXT_BYTES == GNSS_EVENT_BYTES);
// Geofence alert.
static_assert(offsetof(GnssEvent, GeofenceAlertData.GeofenceID) == 536);
static_assert(offsetof(GnssEvent, GeofenceAlertData.GeofenceState) == 540);
static_assert(offsetof(GnssEvent, GeofenceAlertData.FixBasicData.Latitude) == 552);
static_assert(offsetof(GnssEvent, GeofenceAlertData.FixBasicData.Longitude) == 560);
static_assert(offsetof(GnssEvent, GeofenceAlertData.FixBasicData.Altitude) == 568);
static_assert(offsetof(GnssEvent, GeofenceAlertData.FixBasicData.Speed) == 576);
static_assert(offsetof(GnssEvent, GeofenceAlertData.FixBasicData.Heading) == 584);
static_assert(offsetof(GnssEvent, GeofenceAlertData.FixAccuracyData.HorizontalAccuracy) == 600);
static_assert(offsetof(GnssEvent, GeofenceAlertData.FixAccuracyData.PositionDilutionOfPrecision) == 644);
static_assert(offsetof(GnssEvent, GeofenceAlertData.FixAccuracyData.HorizontalDilutionOfPrecision) == 648);
static_assert(offsetof(GnssEvent, GeofenceAlertData.FixAccuracyData.VerticalDilutionOfPrecision) == 652);
// Tracking status.
static_assert(offsetof(GnssEvent, GeofencesTrackingStatusData.Status) == 536);
static_assert(offsetof(GnssEvent, GeofencesTrackingStatusData.StatusTimeStamp) == 540);

// ---------------------------------------------------------------------------------------------------------
// SUPL configuration.

// 1044 bytes (IOCTL_GNSS_SET_SUPL_HSLP): the H-SLP address, narrow and terminated.
struct SuplHslpConfig {
    ULONG Size;
    ULONG Version;
    // Holds at most 259 characters and the terminator. The filler after it completes the record: 8
    // + 260 + 776 = 1044.
    CHAR SuplHslp[260];
    BYTE Unused[776];
};
static_assert(sizeof(SuplHslpConfig) == 1044);
static_assert(offsetof(SuplHslpConfig, SuplHslp) == 8);
static_assert(offsetof(SuplHslpConfig, Unused) == 268);

enum GnssSuplCertAction : ULONG {
    GNSS_Supl_Cert_Inject = 1,
    GNSS_Supl_Cert_Delete = 2,
    GNSS_Supl_Cert_Purge = 3,
};

// 792 bytes without certificate data (IOCTL_GNSS_CONFIG_SUPL_CERT). An inject carries CertSize bytes of data
// and a terminator from offset 788 on: the buffer sent is 792 + CertSize bytes and Size is 788 + CertSize,
// so Size covers the data.
struct SuplCertConfig {
    ULONG Size;
    ULONG Version;
    ULONG CertAction;
    CHAR SuplCertName[260];
    ULONG CertSize; // bytes of data, terminator not counted
    BYTE Unused[512];
    // The first bytes of a variable-length tail, so an inject needs a buffer larger than the
    // struct. With CertSize 1000 the buffer is 1792 bytes and Size is 1788; the data ends at 788 +
    // 1000 = 1788, and the terminator goes there, inside the last four bytes.
    CHAR CertData[4];
};
static_assert(sizeof(SuplCertConfig) == 792);
static_assert(offsetof(SuplCertConfig, CertAction) == 8);
static_assert(offsetof(SuplCertConfig, SuplCertName) == 12);
static_assert(offsetof(SuplCertConfig, CertSize) == 272);
static_assert(offsetof(SuplCertConfig, Unused) == 276);
static_assert(offsetof(SuplCertConfig, CertData) == 788);

// ---------------------------------------------------------------------------------------------------------
// Information (IOCTL_GNSS_GET_DEVICE_CAPABILITY, IOCTL_GNSS_GET_CHIPSETINFO).

struct SuplVersionInfo {
    ULONG MajorVersion;
    ULONG MinorVersion;
};

// 604 bytes; booleans are non-zero for true.
struct DeviceCapability {
    ULONG Size;
    ULONG Version;
    BOOL SupportMultipleFixSessions;
    BOOL SupportMultipleAppSessions;
    BOOL RequireAGnssInjection;
    ULONG AgnssFormatSupported;
    ULONG AgnssFormatPreferred;
    BOOL SupportDistanceTracking;
    BOOL SupportContinuousTracking;
    // Five reserved words cover offsets 36 to 55 and keep GeofencingSupport at 56. BOOL is 32
    // bits, so all fields up to Unused are made of 4-byte units and no padding appears.
    ULONG Reserved1;
    ULONG Reserved2;
    ULONG Reserved3;
    ULONG Reserved4;
    ULONG Reserved5;
    ULONG GeofencingSupport;
    ULONG Reserved6;
    ULONG Reserved7;
    BOOL SupportCpLocation;
    BOOL SupportUplV2;
    BOOL SupportSuplV1;
    BOOL SupportSuplV2;
    SuplVersionInfo SupportedSuplVersion;
    ULONG MaxGeofencesSupported;
    BOOL SupportMultipleSuplRootCert;
    // The fields before this take 100 bytes, so the filler is 504 here, not 512, to reach 604.
    BYTE Unused[504];
};
static_assert(sizeof(DeviceCapability) == 604);
static_assert(offsetof(DeviceCapability, SupportMultipleFixSessions) == 8);
static_assert(offsetof(DeviceCapability, SupportMultipleAppSessions) == 12);
static_assert(offsetof(DeviceCapability, RequireAGnssInjection) == 16);
static_assert(offsetof(DeviceCapability, SupportDistanceTracking) == 28);
static_assert(offsetof(DeviceCapability, SupportContinuousTracking) == 32);
static_assert(offsetof(DeviceCapability, GeofencingSupport) == 56);
static_assert(offsetof(DeviceCapability, SupportCpLocation) == 68);
static_assert(offsetof(DeviceCapability, SupportUplV2) == 72);
static_assert(offsetof(DeviceCapability, SupportSuplV1) == 76);
static_assert(offsetof(DeviceCapability, SupportSuplV2) == 80);
static_assert(offsetof(DeviceCapability, SupportedSuplVersion.MajorVersion) == 84);
static_assert(offsetof(DeviceCapability, SupportedSuplVersion.MinorVersion) == 88);
static_assert(offsetof(DeviceCapability, SupportMultipleSuplRootCert) == 96);

// 660 bytes: three terminated UTF-16 strings.
constexpr size_t GNSS_CHIPSET_STRING_CHARS = 25;
struct ChipsetInfo {
    ULONG Size;
    ULONG Version;
    // Each string takes 25 * 2 = 50 bytes, 24 characters and a terminator, so the three start at
    // 8, 58 and 108. With a 4-byte WCHAR these offsets would not hold and the assertions would
    // fail.
    WCHAR ManufacturerID[GNSS_CHIPSET_STRING_CHARS];
    WCHAR HardwareID[GNSS_CHIPSET_STRING_CHARS];
    WCHAR FirmwareVersion[GNSS_CHIPSET_STRING_CHARS];
    BYTE Unused[502];
};
static_assert(sizeof(ChipsetInfo) == 660);
static_assert(offsetof(ChipsetInfo, ManufacturerID) == 8);
static_assert(offsetof(ChipsetInfo, HardwareID) == 58);
static_assert(offsetof(ChipsetInfo, FirmwareVersion) == 108);
static_assert(offsetof(ChipsetInfo, Unused) == 158);

// ---------------------------------------------------------------------------------------------------------
// Geofences.

constexpr ULONG GNSS_GeoRegion_Circle = 1;

struct GeoRegionCircle {
    double CenterLatitude;
    double CenterLongitude;
    double RadiusInMeters;
};

// 528 bytes.
struct GeoRegion {
    ULONG Size;
    ULONG Version;
    ULONG RegionType;
    ULONG Reserved;
    union {
        GeoRegionCircle Circle;
        // Keeps the region at 16 + 512 = 528 bytes although a circle needs only 24 of the 512, so
        // the record's size does not depend on the shape.
        BYTE Unused[512];
    };
};
static_assert(sizeof(GeoRegion) == 528);
static_assert(offsetof(GeoRegion, Circle) == 16);

// 1056 bytes (IOCTL_GNSS_CREATE_GEOFENCE input).
struct GeofenceCreateParams {
    ULONG Size;
    ULONG Version;
    ULONG AlertTypes;
    ULONG InitialState;
    // A complete GeoRegion with its own Size and Version, apart from those of the outer record.
    // Its fields are offset by 16, so the circle's latitude is at 16 + 16 = 32, and the filler
    // starts at 16 + 528 = 544.
    GeoRegion Boundary;
    BYTE Unused[512];
};
static_assert(sizeof(GeofenceCreateParams) == 1056);
static_assert(offsetof(GeofenceCreateParams, AlertTypes) == 8);
static_assert(offsetof(GeofenceCreateParams, InitialState) == 12);
static_assert(offsetof(GeofenceCreateParams, Boundary.Size) == 16);
static_assert(offsetof(GeofenceCreateParams, Boundary.Version) == 20);
static_assert(offsetof(GeofenceCreateParams, Boundary.RegionType) == 24);
static_assert(offsetof(GeofenceCreateParams, Boundary.Circle.CenterLatitude) == 32);
static_assert(offsetof(GeofenceCreateParams, Boundary.Circle.CenterLongitude) == 40);
static_assert(offsetof(GeofenceCreateParams, Boundary.Circle.RadiusInMeters) == 48);
static_assert(offsetof(GeofenceCreateParams, Unused) == 544);

// 528 bytes (IOCTL_GNSS_CREATE_GEOFENCE output).
struct GeofenceCreateResponse {
    ULONG Size;
    ULONG Version;
    // Reports the outcome inside the output record, so it is a separate value from the result of
    // the control request itself.
    NTSTATUS CreationStatus; // 0: created
    ULONG GeofenceID;
    BYTE Unused[512];
};
static_assert(sizeof(GeofenceCreateResponse) == 528);
static_assert(offsetof(GeofenceCreateResponse, CreationStatus) == 8);
static_assert(offsetof(GeofenceCreateResponse, GeofenceID) == 12);

// 524 bytes (IOCTL_GNSS_DELETE_GEOFENCE).
struct GeofenceDeleteParams {
    ULONG Size;
    ULONG Version;
    // Identifies the fence to delete. The layout is the same as FixSessionStopParams, 524 bytes
    // with the id at 8, so only the control code tells the two apart.
    ULONG GeofenceID;
    BYTE Unused[512];
};
static_assert(sizeof(GeofenceDeleteParams) == 524);
static_assert(offsetof(GeofenceDeleteParams, GeofenceID) == 8);

// IOCTL_GNSS_LISTEN_GEOFENCE_ALERT and IOCTL_GNSS_LISTEN_GEOFENCES_TRACKINGSTATUS take the 32-bit geofence
// id as input and fill a GnssEvent.
