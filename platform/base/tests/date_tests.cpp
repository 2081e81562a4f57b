/*
 * Tests conversions between SYSTEMTIME and OLE DATE. A DATE counts days from 1899-12-30, and its
 * fraction is the time of day. The cases run in both directions and also check the weekday.
 * Conversion to SYSTEMTIME rounds to the nearest second, so milliseconds come back as zero.
 * Out-of-range fields, non-finite values and dates outside the years 100 to 9999 are refused. The
 * Unix-time and clock helpers are checked under several TZ values, each set by ScopedEnv for one
 * block and then restored.
 */
#include "platform/base/oleauto.h"
#include "platform/base/tests/test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <ctime>

using platform::base::testing::ScopedEnv;

namespace {

// Leaves wDayOfWeek at 0; the conversion into a DATE succeeds without it, as every case below
// shows.
SYSTEMTIME Time(WORD year, WORD month, WORD day, WORD hour = 0, WORD minute = 0, WORD second = 0,
                WORD milliseconds = 0)
{
    return SYSTEMTIME{year, month, 0, day, hour, minute, second, milliseconds};
}

// Formats only down to the second, so comparisons through it ignore milliseconds.
std::string Text(const SYSTEMTIME& st)
{
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%04u-%02u-%02u %02u:%02u:%02u", st.wYear, st.wMonth, st.wDay,
                  st.wHour, st.wMinute, st.wSecond);
    return buffer;
}

} // namespace

TEST(OleDate, BrokenDownTimeBothWays)
{
    struct Case {
        SYSTEMTIME time;
        DATE date;
        WORD dayOfWeek;
    };
    // Weekdays count from Sunday as 0, so 1899-12-30 is 6. For negative dates the whole part picks
    // the day and the fraction still runs forward from midnight: -2.75 is 1899-12-28 at 18:00.
    // 1900-01-01 is 2 because 1899-12-31 is 1, and 9999-12-31 23:59:59 is the last moment
    // accepted.
    const Case cases[] = {
        {Time(1899, 12, 30), 0.0, 6},
        {Time(1899, 12, 30, 6), 0.25, 6},
        {Time(1899, 12, 29), -1.0, 5},
        {Time(1899, 12, 29, 6), -1.25, 5},  // the fraction counts forward from the day's start
        {Time(1899, 12, 28, 18), -2.75, 4},
        {Time(1900, 1, 1), 2.0, 1},
        {Time(2000, 2, 29), 36585.0, 2},
        {Time(2000, 2, 29, 12), 36585.5, 2},
        {Time(2003, 4, 5, 6, 7, 8), 37716.0 + (6 * 3600 + 7 * 60 + 8) / 86400.0, 6},
        {Time(100, 1, 1), -657434.0, 5},
        {Time(9999, 12, 31, 23, 59, 59), 2958465.0 + 86399 / 86400.0, 5},
    };
    for (const Case& c : cases) {
        DATE date = 0;
        ASSERT_TRUE(SystemTimeToVariantTime(&c.time, &date)) << Text(c.time);
        EXPECT_DOUBLE_EQ(date, c.date) << Text(c.time);
        SYSTEMTIME back{};
        ASSERT_TRUE(VariantTimeToSystemTime(c.date, &back)) << c.date;
        EXPECT_EQ(Text(back), Text(c.time)) << c.date;
        EXPECT_EQ(back.wDayOfWeek, c.dayOfWeek) << c.date;
        // Milliseconds are always zero on the way out because the time is rounded to the whole
        // second.
        EXPECT_EQ(back.wMilliseconds, 0);
    }
    // Between -1 and 0 the day is 1899-12-30 and the fraction its time.
    SYSTEMTIME st{};
    ASSERT_TRUE(VariantTimeToSystemTime(-0.25, &st));
    EXPECT_EQ(Text(st), "1899-12-30 06:00:00");
}

TEST(OleDate, RoundsToTheNearestSecond)
{
    // 06:07:59.6 rounds up to 06:08:00, carrying the seconds into the minutes.
    const DATE almostMinute = 37716.0 + (6 * 3600 + 7 * 60 + 59.6) / 86400.0;
    SYSTEMTIME st{};
    ASSERT_TRUE(VariantTimeToSystemTime(almostMinute, &st));
    EXPECT_EQ(Text(st), "2003-04-05 06:08:00");

    // 23:59:59.6 rounds up into the next day.
    ASSERT_TRUE(VariantTimeToSystemTime(37716.0 + (86399.6 / 86400.0), &st));
    EXPECT_EQ(Text(st), "2003-04-06 00:00:00");
    // 08.4 seconds rounds down to 08.
    ASSERT_TRUE(VariantTimeToSystemTime(37716.0 + (6 * 3600 + 7 * 60 + 8.4) / 86400.0, &st));
    EXPECT_EQ(Text(st), "2003-04-05 06:07:08");
    // Negative dates round towards the next day as well.
    ASSERT_TRUE(VariantTimeToSystemTime(-(2.0 + 86399.6 / 86400.0), &st));
    // -(2 + 86399.6/86400) is 1899-12-28 at 23:59:59.6, which rounds to midnight starting
    // 1899-12-29.
    EXPECT_EQ(Text(st), "1899-12-29 00:00:00");

    DATE date = 0;
    const SYSTEMTIME withMilliseconds = Time(2003, 4, 5, 6, 7, 59, 600);
    // Milliseconds are kept in the DATE, so 59.6 seconds rounds to 06:08:00 on the way back.
    ASSERT_TRUE(SystemTimeToVariantTime(&withMilliseconds, &date));
    ASSERT_TRUE(VariantTimeToSystemTime(date, &st));
    EXPECT_EQ(Text(st), "2003-04-05 06:08:00");
    const SYSTEMTIME lastMoment = Time(2003, 12, 31, 23, 59, 59, 500);
    // Exactly 500 ms rounds up, and here the carry crosses the year boundary.
    ASSERT_TRUE(SystemTimeToVariantTime(&lastMoment, &date));
    ASSERT_TRUE(VariantTimeToSystemTime(date, &st));
    EXPECT_EQ(Text(st), "2004-01-01 00:00:00");
}

TEST(OleDate, RefusesDatesOutOfRange)
{
    // The rejected inputs are 29 February in 2001, months 13 and 0, 31 April, years 99 and 10000,
    // hour 24, minute 60, second 60, 1000 ms, and half a second past the last accepted moment.
    const SYSTEMTIME bad[] = {
        Time(2001, 2, 29), Time(2003, 13, 1), Time(2003, 0, 1), Time(2003, 4, 31), Time(99, 12, 31),
        Time(10000, 1, 1), Time(2003, 4, 5, 24), Time(2003, 4, 5, 0, 60), Time(2003, 4, 5, 0, 0, 60),
        Time(2003, 4, 5, 0, 0, 0, 1000), Time(9999, 12, 31, 23, 59, 59, 500),
    };
    for (const SYSTEMTIME& st : bad) {
        DATE date = 12345;
        EXPECT_FALSE(SystemTimeToVariantTime(&st, &date)) << Text(st);
    }
    SYSTEMTIME st{};
    // 2958466 is one day after the last valid date, and -657435 one day before the first.
    for (const DATE date : {double(NAN), double(INFINITY), 2958466.0, -657435.0, 1e300, -1e300})
        EXPECT_FALSE(VariantTimeToSystemTime(date, &st)) << date;
    // A null pointer on either side makes the call return FALSE.
    EXPECT_FALSE(VariantTimeToSystemTime(0, nullptr));
    EXPECT_FALSE(SystemTimeToVariantTime(nullptr, nullptr));
}

TEST(OleDate, LocalTimeFollowsTz)
{
    const DATE unixEpoch = 25569.0;  // 1970-01-01 00:00:00
    {
        ScopedEnv zone("TZ", "UTC");
        // Under UTC local time equals UTC, so Unix time 0 maps exactly onto the epoch DATE.
        EXPECT_DOUBLE_EQ(platform::base::OleDateFromUnixTime(0), unixEpoch);
        EXPECT_EQ(platform::base::UnixTimeFromOleDate(unixEpoch), 0);
    }
    {
        ScopedEnv zone("TZ", "Asia/Tokyo");
        // Tokyo runs 9 hours ahead, so Unix time 0 is 09:00 local time, which is 25569 + 0.375.
        EXPECT_DOUBLE_EQ(platform::base::OleDateFromUnixTime(0), unixEpoch + 9.0 / 24);
        EXPECT_EQ(platform::base::UnixTimeFromOleDate(unixEpoch + 9.0 / 24), 0);
        // Round trips, including one before 1970, must come back to the same second.
        for (const std::time_t t : {std::time_t(951782400), std::time_t(1049490428), std::time_t(-86400 * 365)}) {
            EXPECT_EQ(platform::base::UnixTimeFromOleDate(platform::base::OleDateFromUnixTime(t)), t) << t;
        }
        // GetLocalTime and NowAsOleDate agree with the zone's offset from UTC.
        SYSTEMTIME local{};
        SYSTEMTIME utc{};
        GetLocalTime(&local);
        GetSystemTime(&utc);
        DATE localDate = 0;
        DATE utcDate = 0;
        ASSERT_TRUE(SystemTimeToVariantTime(&local, &localDate));
        ASSERT_TRUE(SystemTimeToVariantTime(&utc, &utcDate));
        EXPECT_NEAR((localDate - utcDate) * 24, 9.0, 0.1);  // generous: the clock may tick between
        const DATE now = platform::base::NowAsOleDate();
        // NowAsOleDate is in local time, so it must lie within a minute of GetLocalTime.
        EXPECT_NEAR(now, localDate, 60.0 / 86400);
        SYSTEMTIME nowTime{};
        // Going out to SYSTEMTIME and back drops anything below a second, so an unchanged value
        // shows that now holds no fraction of a second.
        ASSERT_TRUE(VariantTimeToSystemTime(now, &nowTime));
        DATE whole = 0;
        ASSERT_TRUE(SystemTimeToVariantTime(&nowTime, &whole));
        EXPECT_DOUBLE_EQ(now, whole);  // whole seconds
    }
    // NaN gives -1, the time_t failure value.
    EXPECT_EQ(platform::base::UnixTimeFromOleDate(NAN), static_cast<std::time_t>(-1));
}
