/*
 * Turns one GNSS event into console text. PrintGnssEvent switches on the event type and hands the
 * matching data to a printer: a fix with its optional satellite table, raw NMEA text, a geofence
 * alert or a tracking status. Satellite rows are built whole in a bounded buffer, then printed in
 * a colour set just before. State shared with the rest of the tool is LastTtff, which is read
 * here, and SatelliteIdOrder, which is settled here when still 0 and then kept for later events.
 */
#include "quarngnss.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

constexpr const char kDashLine[] =
    "--------------------------------------------------------------------------------\n";

// A satellite row holds any values whole, with its line end: the id and constellation pieces (within 64), two
// "[%f]" pieces of at most DBL_MAX's 309 digits with sign, point and 6 decimals, "SNR:", 50 stars and the
// C/N.
constexpr size_t kDoublePieceChars = 2 + 1 + 309 + 1 + 6;
constexpr size_t kRowChars = 1024;
// Each double piece takes 319 characters, so the sum is 64 + 638 + 4 + 50 + 12 = 768, below 1024.
// Widening a row piece means updating this sum.
static_assert(kRowChars > 64 + 2 * kDoublePieceChars + 4 + 50 + 12);

// The format must hold exactly seven integer conversions in the order day, month, year, hour,
// minute, second, millisecond. It is not a literal here, so a mismatch may pass the compiler
// unnoticed.
void PrintTime(const char* format, const SYSTEMTIME& time) {
    printf(format, time.wDay, time.wMonth, time.wYear, time.wHour, time.wMinute, time.wSecond,
           time.wMilliseconds);
}

// A time stamp the system cannot convert prints as all zeros.
SYSTEMTIME ToSystemTime(const FILETIME& stamp) {
    SYSTEMTIME time;
    if (!FileTimeToSystemTime(&stamp, &time))
        memset(&time, 0, sizeof(time));
    return time;
}

// Reads the system clock at print time, in UTC, so the printed difference also includes any delay
// between the fix and its printing.
void PrintTimes(const char* sysFormat, const FILETIME& stamp) {
    SYSTEMTIME now;
    GetSystemTime(&now);
    SYSTEMTIME gps = ToSystemTime(stamp);
    PrintTime(sysFormat, now);
    PrintTime("GPS Time = %d/%d/%d %d:%d:%d:%d ", gps);
    printf("GPS Time - SYS Time = %lu s\n",
           static_cast<unsigned long>(static_cast<ULONG>(SystemTimeDifference(&gps, &now))));
}

// NaN marks a value that is absent. The missing text goes through %s and is printed as it stands,
// while format needs one double conversion.
void PrintValue(double value, const char* missing, const char* format) {
    if (std::isnan(value))
        printf("%s", missing);
    else
        printf(format, value);
}

// Returns the console attribute for a constellation base, or 0 for a base without a colour of its
// own; SetConstellationColour relies on that 0 to leave the colour alone.
WORD ConstellationColour(ULONG base) {
    switch (base) {
    case 0:
        return 12;
    case 64:
        return 13;
    case 200:
        return 9;
    case 300:
        return 11;
    case 400:
        return 8;
    case 600:
        return 14;
    case 900:
        return 6;
    default:
        return 0;
    }
}

// Prints the C/N summary, the column header and one row per satellite. It changes the event: with
// the constellation layout, each SatelliteId is reduced by its base in place, so the same event
// must not be printed twice.
void PrintSatellites(GnssFixSatelliteData* data) {
    ULONG count = data->SatelliteCount;
    // The driver's count may exceed the array, so both loops stop at GNSS_MAX_SATELLITES; the
    // summary line still shows the reported count.
    ULONG shown = count < GNSS_MAX_SATELLITES ? count : GNSS_MAX_SATELLITES;
    ULONG high = 0, good = 0, fair = 0, bad = 0;
    double sum = 0;
    for (ULONG i = 0; i < shown; i++) {
        double cn = data->SatelliteArray[i].SignalToNoiseRatio;
        if (cn < 31)
            bad++;
        else if (cn >= 31 && cn <= 40)
            fair++;
        else if (cn >= 41 && cn <= 50)
            good++;
        else if (cn > 50)
            high++;
        sum += cn;
    }
    double average = count != 0 ? sum / count : std::nan("");
    printf(
        "Sat Count = %lu\t C/N High = %lu\t C/N Good = %lu\t C/N Fair = %lu\t C/N Bad = %lu\t C/N Ave = %f\n",
        static_cast<unsigned long>(count), static_cast<unsigned long>(high), static_cast<unsigned long>(good),
        static_cast<unsigned long>(fair), static_cast<unsigned long>(bad), average);
    printf("%s", kDashLine);

    // Must run before the row loop, which rewrites the ids it looks at. A result of 0 is tried
    // again with the next event; anything else stays, and 2 selects the constellation column.
    if (SatelliteIdOrder == 0)
        SatelliteIdOrder = CheckSatelliteIdOrder(data);
    bool withConstellation = SatelliteIdOrder == 2;

    char buffer[512];
    char rowBuffer[kRowChars];
    BoundedText header(buffer, sizeof(buffer));
    // mark is where the current column starts, and PadFrom fills from there to the column width.
    // "[ID]" is 4 characters, so a width of 8 adds 4 spaces. The rows below must use the same
    // widths to line up.
    size_t mark = 0;
    if (withConstellation) {
        header.Append("[ID]");
        header.PadFrom(mark, 8);
        mark = header.Length();
        header.Append("[Constel]");
    } else {
        header.Append("[ID]");
    }
    header.PadFrom(mark, 10);
    mark = header.Length();
    header.Append("[Azimuth]");
    header.PadFrom(mark, 15);
    mark = header.Length();
    header.Append("[Elevation]");
    header.PadFrom(mark, 15);
    header.Append("SNR\n");
    printf("%s", header.Text());

    for (ULONG i = 0; i < shown; i++) {
        GnssSatelliteInfo& satellite = data->SatelliteArray[i];
        ULONG base = 0;
        if (withConstellation) {
            base = SatelliteIdToConstellationBase(satellite.SatelliteId);
            // The reference points into the event, so this stores the id relative to its base; the
            // row and the range check below both use the reduced id.
            satellite.SatelliteId -= base;
        }
        BoundedText row(rowBuffer, sizeof(rowBuffer));
        row.AppendFormat("[%03d]", static_cast<int>(satellite.SatelliteId));
        mark = 0;
        if (withConstellation) {
            row.PadFrom(mark, 8);
            mark = row.Length();
            row.AppendFormat("[%s]", ConstellationName(base));
            SetConstellationColour(base);
        }
        row.PadFrom(mark, 10);
        mark = row.Length();
        row.AppendFormat("[%f]", satellite.Azimuth);
        row.PadFrom(mark, 15);
        mark = row.Length();
        row.AppendFormat("[%f]", satellite.Elevation);
        row.PadFrom(mark, 15);
        row.Append("SNR:");
        LONG signal = TruncateSignal(satellite.SignalToNoiseRatio);
        // One star per whole unit, 50 at most, while the number after the stars is not capped:
        // 35.9 gives 35 stars and 35, 62.0 gives 50 stars and 62.
        ULONG stars = static_cast<ULONG>(signal) < 50 ? static_cast<ULONG>(signal) : 50;
        for (ULONG s = 0; s < stars; s++)
            row.Append("*");
        row.AppendFormat("%d\n", static_cast<int>(signal));

        ULONG used;
        memcpy(&used, reinterpret_cast<const BYTE*>(&satellite) + offsetof(GnssSatelliteInfo, UsedInPosition),
               sizeof(used));
        // The colour has to be set before the row is printed. Green overrides the constellation
        // colour for a satellite used in the position; an unused one keeps that colour, or turns
        // yellow when there is no constellation column.
        if (used != 0) {
            SetColour(kColourWhite);
            SetColour(kColourGreen);
        } else if (!withConstellation) {
            SetColour(kColourYellow);
        }
        printf("%s", row.Text());
        if (satellite.SatelliteId == 0 || satellite.SatelliteId > 202)
            printf("Invalid SVId value : %lu\n", static_cast<unsigned long>(satellite.SatelliteId));
    }
}

// A negative status prints only the error line. Otherwise the detail bits choose the blocks, and a
// fix with neither bit prints no text but still returns 1.
int PrintFix(GnssEvent* event) {
    GnssFixData& fix = event->FixData;
    if (fix.FixStatus < 0) {
        SetColour(kColourRed);
        printf("%s\n", "FixData.FixStatus = ERROR");
        SetColour(kColourWhite);
        return 1;
    }
    if (fix.FixLevelOfDetails & GNSS_FIXDETAIL_BASIC) {
        const GnssFixBasicData& basic = fix.BasicData;
        const GnssFixAccuracyData& accuracy = fix.AccuracyData;
        printf("%s", kDashLine);
        printf("%s", kDashLine);
        PrintValue(basic.Latitude, "Latitude  = - ", "Latitude  = %f\t");
        PrintValue(basic.Longitude, "Longitude = - ", "Longitude = %f\t");
        PrintValue(basic.Altitude, "Altitude  = - ", "Altitude  = %f\t");
        printf("Accuracy  = %lu meters\n", static_cast<unsigned long>(accuracy.HorizontalAccuracy));
        PrintValue(accuracy.PositionDilutionOfPrecision, "PDOP      = - ", "PDOP      = %f\t");
        PrintValue(accuracy.HorizontalDilutionOfPrecision, "HDOP      = - ", "HDOP      = %f\t");
        PrintValue(accuracy.VerticalDilutionOfPrecision, "VDOP      = - ", "VDOP      = %f\n");
        PrintValue(basic.Heading, "Heading   = - ", "Heading   = %f\t");
        PrintValue(basic.Speed, "Speed    = - ", "Speed     = %f meters per second\n");
        printf("TTFF      = %f s  ", LastTtff);
        PrintTimes("SYS Time  = %d/%d/%d %d:%d:%d:%d\t", fix.FixTimeStamp);
    }
    if (fix.FixLevelOfDetails & GNSS_FIXDETAIL_SATELLITE) {
        printf("%s", kDashLine);
        PrintSatellites(&fix.SatelliteData);
    }
    // Satellite rows leave their last colour active, so white is restored for whatever prints
    // next.
    SetColour(kColourWhite);
    return 1;
}

int PrintGeofenceAlert(const GnssGeofenceAlertData& alert) {
    const char* state = alert.GeofenceState == 1   ? "ENTERED"
                        : alert.GeofenceState == 2 ? "EXITED"
                                                   : "UNKNOWN";
    const GnssFixBasicData& basic = alert.FixBasicData;
    const GnssFixAccuracyData& accuracy = alert.FixAccuracyData;
    printf("%s", kDashLine);
    printf("-------------------------- GEOFENCE ALERT DATA ---------------------------------\n");
    // The id is shown as a signed 32-bit number, so 4294967295 appears as -1.
    printf("                       FENCE ID:%ld - STATE:%s                                  \n",
           static_cast<long>(static_cast<LONG>(alert.GeofenceID)), state);
    printf("%s", kDashLine);
    printf("Latitude  = %f\t", basic.Latitude);
    printf("Longitude = %f\t", basic.Longitude);
    printf("Altitude  = %f\t", basic.Altitude);
    printf("Accuracy  = %lu meters\n", static_cast<unsigned long>(accuracy.HorizontalAccuracy));
    printf("PDOP      = %f\t", accuracy.PositionDilutionOfPrecision);
    printf("HDOP      = %f\t", accuracy.HorizontalDilutionOfPrecision);
    printf("VDOP      = %f\n", accuracy.VerticalDilutionOfPrecision);
    printf("Heading   = %f\t", basic.Heading);
    printf("Speed     = %f meters per second\n", basic.Speed);
    printf("%s", kDashLine);
    return 1;
}

// Status 0 prints as GOOD and any other value as LOST.
int PrintTrackingStatus(const GnssGeofencesTrackingStatusData& status) {
    printf("%s", kDashLine);
    printf("-------------------- GEOFENCE TRACKING STATUS %s------------------------------\n",
           status.Status == 0 ? "GOOD" : "LOST");
    PrintTimes("SYS Time  = %d/%d/%d %d:%d:%d:%d\t", status.StatusTimeStamp);
    printf("%s", kDashLine);
    return 1;
}

} // namespace

void SetConstellationColour(ULONG base) {
    WORD colour = ConstellationColour(base);
    if (colour != 0)
        SetColour(colour);
}

// Returns 1 when the event type has a printer, even for a fix that carries an error, and 0 for
// other types. EventType decides which data member is read.
int PrintGnssEvent(GnssEvent* event) {
    int printed = 0;
    switch (event->EventType) {
    case GNSS_Event_FixAvailable:
        printed = PrintFix(event);
        break;
    case GNSS_Event_NmeaData:
        // The sentence text is bounded by the event buffer even without its terminator.
        printf("%.*s", static_cast<int>(GNSS_NMEA_TEXT_BYTES), event->NmeaData.NmeaSentences);
        printed = 1;
        break;
    case GNSS_Event_GeofenceAlertData:
        printed = PrintGeofenceAlert(event->GeofenceAlertData);
        break;
    case GNSS_Event_GeofencesTrackingStatus:
        printed = PrintTrackingStatus(event->GeofencesTrackingStatusData);
        break;
    default:
        break;
    }
    // Pushes the text out after each event, so redirected output does not wait for a full buffer.
    fflush(stdout);
    return printed;
}
