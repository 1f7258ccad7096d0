/*
 * Checks the GNSS tool's arithmetic helpers against fixed numbers: percentile positions, sorting,
 * position error, calendar seconds, satellite ids and signal truncation. Each test passes literal
 * inputs straight to the functions, so no device or fixture is needed. The position test also
 * depends on the global TruthPosition, which it sets before the first computation and clears at
 * the end.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "quarngnss.h"

namespace {

TEST(GnssMath, PercentilePositions) {
    struct Case {
        ULONG n, p50, p90, p95;
    };
    // The expected positions fit a division before the multiplication: whole tenths of n times 5
    // and 9, whole twentieths times 19. For 39 that is 3 * 5 = 15, 3 * 9 = 27 and 1 * 19 = 19;
    // multiplying first would give 39 * 9 / 10 = 35 for the second.
    const Case cases[] = {
        {20, 10, 18, 19}, {25, 10, 18, 19}, {100, 50, 90, 95}, {39, 15, 27, 19}, {40, 20, 36, 38}};
    for (const Case& c : cases) {
        ULONG p50 = 0, p90 = 0, p95 = 0;
        PercentilePositions(c.n, &p50, &p90, &p95);
        EXPECT_EQ(p50, c.p50) << c.n;
        EXPECT_EQ(p90, c.p90) << c.n;
        EXPECT_EQ(p95, c.p95) << c.n;
    }
}

TEST(GnssMath, SortAscending) {
    double values[] = {3, -1, 2, 2, 0.5};
    SortAscending(values, 5);
    EXPECT_EQ(values[0], -1);
    EXPECT_EQ(values[1], 0.5);
    EXPECT_EQ(values[2], 2);
    EXPECT_EQ(values[3], 2);
    EXPECT_EQ(values[4], 3);
    SortAscending(values, 0);
}

TEST(GnssMath, PositionErrorAgainstTruth) {
    TruthPosition = {48.85837, 2.294481, 35};
    // Started at -1 because the first expected errors are 0: an output left unwritten would
    // otherwise pass.
    double h = -1, v = -1, e3 = -1;
    ComputePositionError(48.85837, 2.294481, 35, &h, &v, &e3);
    EXPECT_NEAR(h, 0, 1e-6);
    EXPECT_NEAR(v, 0, 1e-6);
    EXPECT_NEAR(e3, 0, 1e-6);

    // 10 m up: all vertical.
    ComputePositionError(48.85837, 2.294481, 45, &h, &v, &e3);
    EXPECT_NEAR(h, 0, 1e-6);
    EXPECT_NEAR(v, 10, 1e-6);
    EXPECT_NEAR(e3, 10, 1e-6);

    // 0.0001 degree of latitude north is about 11.1 m at this latitude.
    ComputePositionError(48.85847, 2.294481, 35, &h, &v, &e3);
    EXPECT_NEAR(h, 11.12, 0.02);
    EXPECT_LT(v, 0.01);
    // With almost no vertical part, the combined error must be nearly the horizontal one.
    EXPECT_NEAR(e3, h, 0.01);
    // The truth position is global, so it is reset for whatever runs next in this process.
    TruthPosition = {};
}

TEST(GnssMath, CalendarSecondsAreTimezoneFreeAndSpanEpochs) {
    auto seconds = [](WORD y, WORD mo, WORD d, WORD h, WORD mi, WORD s) {
        SYSTEMTIME t{};
        t.wYear = y;
        t.wMonth = mo;
        t.wDay = d;
        t.wHour = h;
        t.wMinute = mi;
        t.wSecond = s;
        t.wMilliseconds = 999; // dropped
        return SystemTimeToTime64(&t);
    };
    EXPECT_EQ(seconds(1970, 1, 1, 0, 0, 0), 0);
    // One second before the epoch must be -1, not the 0 that many time functions return for early
    // dates; the 999 ms set above must not round it up either.
    EXPECT_EQ(seconds(1969, 12, 31, 23, 59, 59), -1);
    EXPECT_EQ(seconds(2024, 6, 1, 12, 0, 0), 1717243200);
    EXPECT_EQ(seconds(2000, 3, 1, 0, 0, 0), 951868800);
    EXPECT_EQ(seconds(1601, 1, 1, 0, 0, 0), -11644473600LL);
    // Out-of-range fields normalise as mktime does: month 13 is January of the next year, day 0 the last of
    // the month before.
    EXPECT_EQ(seconds(2023, 13, 1, 0, 0, 0), seconds(2024, 1, 1, 0, 0, 0));
    EXPECT_EQ(seconds(2024, 3, 0, 0, 0, 0), seconds(2024, 2, 29, 0, 0, 0));

    SYSTEMTIME a{}, b{};
    a.wYear = b.wYear = 2024;
    a.wMonth = b.wMonth = 6;
    a.wDay = b.wDay = 1;
    a.wSecond = 5;
    EXPECT_EQ(SystemTimeDifference(&a, &b), 5);
    // The reverse difference is -5, which as a 32-bit unsigned value is 4294967296 - 5.
    EXPECT_EQ(static_cast<ULONG>(SystemTimeDifference(&b, &a)), 4294967291u);
}

TEST(GnssMath, SatelliteHelpers) {
    struct Case {
        ULONG id, base;
        const char* name;
    };
    // Ids at both sides of a range matter here: 33 and 1008 belong to no other constellation and
    // fall back to base 0, while 1007 still maps to 900.
    const Case cases[] = {{1, 0, "GPS"},        {32, 0, "GPS"},        {33, 0, "GPS"},
                          {65, 64, "GLONASS"},  {88, 64, "GLONASS"},   {205, 200, "BEDIOU"},
                          {263, 200, "BEDIOU"}, {301, 300, "GALILEO"}, {520, 400, "SBAS"},
                          {700, 600, "QZSS"},   {1007, 900, "IRNSS"},  {1008, 0, "GPS"}};
    for (const Case& c : cases) {
        EXPECT_EQ(SatelliteIdToConstellationBase(c.id), c.base) << c.id;
        EXPECT_STREQ(ConstellationName(c.base), c.name) << c.id;
    }
    EXPECT_STREQ(ConstellationName(12345), "GPS");

    EXPECT_TRUE(IsValidSatelliteId(1));
    EXPECT_TRUE(IsValidSatelliteId(202));
    EXPECT_FALSE(IsValidSatelliteId(0));
    EXPECT_FALSE(IsValidSatelliteId(203));

    GnssFixSatelliteData data{};
    // 2 means that no id is smaller than the one before it, which holds for an empty list and for
    // the equal neighbours 70, 70 below; the drop from 70 to 5 gives 1.
    EXPECT_EQ(CheckSatelliteIdOrder(&data), 2);
    data.SatelliteCount = 3;
    data.SatelliteArray[0].SatelliteId = 3;
    data.SatelliteArray[1].SatelliteId = 70;
    data.SatelliteArray[2].SatelliteId = 70;
    EXPECT_EQ(CheckSatelliteIdOrder(&data), 2);
    data.SatelliteArray[2].SatelliteId = 5;
    EXPECT_EQ(CheckSatelliteIdOrder(&data), 1);
    // Entries past the reported count do not count.
    data.SatelliteCount = 2;
    EXPECT_EQ(CheckSatelliteIdOrder(&data), 2);
}

TEST(GnssMath, TruncateSignalIsDefinedForEveryDouble) {
    EXPECT_EQ(TruncateSignal(62.7), 62);
    EXPECT_EQ(TruncateSignal(-5.5), -5);
    EXPECT_EQ(TruncateSignal(0.0), 0);
    // Converting NaN or an out-of-range double to an integer is undefined in C++, so these inputs
    // must be caught first; they give 0 and are not clamped.
    EXPECT_EQ(TruncateSignal(std::numeric_limits<double>::quiet_NaN()), 0);
    EXPECT_EQ(TruncateSignal(std::numeric_limits<double>::infinity()), 0);
    EXPECT_EQ(TruncateSignal(-std::numeric_limits<double>::infinity()), 0);
    EXPECT_EQ(TruncateSignal(1e12), 0);
    // Still in range, because the fraction is cut off before the value has to fit.
    EXPECT_EQ(TruncateSignal(2147483647.5), 2147483647);
}

} // namespace
