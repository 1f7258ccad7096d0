// Pure computations of the tool: position error, percentiles, satellite ids and calendar seconds.
#include "quarngnss.h"

#include <cmath>

Position TruthPosition;
LONG SatelliteIdOrder;

namespace {
// WGS-84 ellipsoid; kOneMinusE2 is 1 - kEccentricitySquared and has to change with it.
constexpr double kSemiMajorAxis = 6378137.0;
constexpr double kEccentricitySquared = 0.006694379990141316;
constexpr double kOneMinusE2 = 0.9933056200098587;
constexpr double kDegreesToRadians = 0.017453292519943334;

struct Ecef {
    double x, y, z;
};

// Takes radians and metres. n is the distance from the surface to the polar axis along the normal;
// at latitude, longitude and altitude 0 the result is (6378137, 0, 0).
Ecef ToEcef(double latitude, double longitude, double altitude) {
    double sinLat = sin(latitude);
    double n = kSemiMajorAxis / sqrt(1.0 - kEccentricitySquared * sinLat * sinLat);
    return {(n + altitude) * cos(latitude) * cos(longitude), (n + altitude) * cos(latitude) * sin(longitude),
            (n * kOneMinusE2 + altitude) * sinLat};
}
} // namespace

void ComputePositionError(double latitude, double longitude, double altitude, double* horizontal,
                          double* vertical, double* error3d) {
    double lat0 = TruthPosition.Latitude * kDegreesToRadians;
    double lon0 = TruthPosition.Longitude * kDegreesToRadians;
    Ecef truth = ToEcef(lat0, lon0, TruthPosition.Altitude);
    Ecef fix = ToEcef(latitude * kDegreesToRadians, longitude * kDegreesToRadians, altitude);
    double dx = truth.x - fix.x;
    double dy = truth.y - fix.y;
    double dz = truth.z - fix.z;
    // Turns the difference into east, north and up at the truth point. At latitude and longitude 0
    // this leaves east = dy, north = dz and up = dx. The difference is truth minus fix, but the
    // squares and fabs drop the sign.
    double east = -sin(lon0) * dx + cos(lon0) * dy;
    double north = -sin(lat0) * cos(lon0) * dx - sin(lat0) * sin(lon0) * dy + cos(lat0) * dz;
    double up = cos(lat0) * cos(lon0) * dx + cos(lat0) * sin(lon0) * dy + sin(lat0) * dz;
    *horizontal = sqrt(east * east + north * north);
    *vertical = fabs(up);
    *error3d = sqrt(east * east + north * north + up * up);
}

void SortAscending(double* values, ULONG count) {
    for (ULONG i = 0; i < count; i++) {
        ULONG smallest = i;
        for (ULONG j = i + 1; j < count; j++) {
            if (values[j] < values[smallest])
                smallest = j;
        }
        double held = values[i];
        values[i] = values[smallest];
        values[smallest] = held;
    }
}

// The integer division comes first: a count of 40 gives 20, 36 and 38, and one below 10 gives 0
// for all three, which the caller must allow for.
void PercentilePositions(ULONG count, ULONG* p50, ULONG* p90, ULONG* p95) {
    // Exact only for multiples of 20; the printed figures follow this rule as it stands.
    *p50 = 5 * (count / 10);
    *p90 = 9 * (count / 10);
    *p95 = 19 * (count / 20);
}

// The base is what to subtract to get the number within the constellation: 70 gives 64 and so 6,
// 520 gives 400 and so 120. Ids outside the ranges share base 0 with GPS.
ULONG SatelliteIdToConstellationBase(ULONG id) {
    struct Range {
        ULONG first, last, base;
    };
    static constexpr Range kRanges[] = {{1, 32, 0},      {65, 88, 64},    {201, 263, 200}, {301, 336, 300},
                                        {520, 558, 400}, {601, 802, 600}, {901, 1007, 900}};
    for (const Range& range : kRanges) {
        if (id >= range.first && id <= range.last)
            return range.base;
    }
    return 0;
}

const char* ConstellationName(ULONG base) {
    switch (base) {
    case 64:
        return "GLONASS";
    case 200:
        return "BEDIOU";
    case 300:
        return "GALILEO";
    case 400:
        return "SBAS";
    case 600:
        return "QZSS";
    case 900:
        return "IRNSS";
    default:
        return "GPS";
    }
}

// Returns 1 when some id is smaller than the one before it, else 2; equal neighbours and lists of
// fewer than two count as ordered.
LONG CheckSatelliteIdOrder(const GnssFixSatelliteData* data) {
    ULONG count = data->SatelliteCount < GNSS_MAX_SATELLITES ? data->SatelliteCount : GNSS_MAX_SATELLITES;
    for (ULONG i = 1; i < count; i++) {
        if (data->SatelliteArray[i].SatelliteId < data->SatelliteArray[i - 1].SatelliteId)
            return 1;
    }
    return 2;
}

bool IsValidSatelliteId(ULONG id) {
    return id >= 1 && id <= 202;
}

LONG TruncateSignal(double value) {
    // The negated test also catches NaN, for which the cast would be undefined, as it is for
    // values out of range. -2147483648.9 passes, since truncation brings it back into range.
    if (!(value > -2147483649.0 && value < 2147483648.0))
        return 0;
    return static_cast<LONG>(value);
}

LONGLONG SystemTimeToTime64(const SYSTEMTIME* time) {
    // Calendar seconds of the broken-down time, months and days normalised like mktime with daylight saving
    // off, and the same on every platform (also before 1970).
    LONGLONG year = time->wYear;
    LONGLONG month = static_cast<LONGLONG>(time->wMonth) - 1;
    // Month 0 has become -1 here, which steps back one year and ends as month 11, December.
    year += month >= 0 ? month / 12 : (month - 11) / 12;
    month = ((month % 12) + 12) % 12;
    LONGLONG y = month < 2 ? year - 1 : year; // years start in March
    LONGLONG era = (y >= 0 ? y : y - 399) / 400;
    LONGLONG yearOfEra = y - era * 400;
    LONGLONG monthFromMarch = (month + 10) % 12;
    LONGLONG dayOfYear = (153 * monthFromMarch + 2) / 5 + static_cast<LONGLONG>(time->wDay) - 1;
    LONGLONG dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    // 719468 shifts the count so that the first day of 1970 is day 0. For that day y is 1969, era
    // 4, yearOfEra 369, dayOfYear 306 and dayOfEra 135080, so 584388 + 135080 - 719468 = 0.
    LONGLONG days = era * 146097 + dayOfEra - 719468;
    return days * 86400 + static_cast<LONGLONG>(time->wHour) * 3600 +
           static_cast<LONGLONG>(time->wMinute) * 60 + time->wSecond;
}

LONG SystemTimeDifference(const SYSTEMTIME* a, const SYSTEMTIME* b) {
    // Seconds from b to a, positive when a is later, cut to 32 bits: gaps beyond about 68 years
    // wrap.
    return static_cast<LONG>(static_cast<ULONG>(SystemTimeToTime64(a) - SystemTimeToTime64(b)));
}
