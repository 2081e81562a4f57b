// OLE dates: days since 1899-12-30 00:00:00, the time of day as fraction.

#include "platform/base/oleauto.h"

#include <cmath>
#include <cstdint>

namespace {

// Turns a whole-second count into a day fraction, and detects a time that has rounded up to the
// next midnight.
constexpr std::int64_t kSecondsPerDay = 86400;
// Only the year is checked against these limits; month and day are validated separately.
constexpr int kMinYear = 100;
constexpr int kMaxYear = 9999;

// Days since 1970-01-01 of a proleptic Gregorian date (era arithmetic, valid
// for every year the OLE range allows).
std::int64_t DaysFromCivil(std::int64_t year, unsigned month, unsigned day)
{
    // Years are counted from March 1, so February and its leap day fall at the end of the shifted
    // year. January and February therefore belong to the year before. Example: 1970-01-01 gives 0
    // and 1899-12-30 gives -25569.
    year -= month <= 2;
    // Rounds the era down for negative years, which keeps yearOfEra in 0..399.
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const auto yearOfEra = static_cast<unsigned>(year - era * 400);
    // Day of the shifted year counted from March 1. March gives 0, and January gives (153*10+2)/5
    // = 306.
    const unsigned dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    // 719468 is the number of days from 0000-03-01 to 1970-01-01; subtracting it moves the result
    // to the Unix epoch.
    return era * 146097 + static_cast<std::int64_t>(dayOfEra) - 719468;
}

struct CivilDate {
    std::int64_t year;
    unsigned month;
    unsigned day;
};

// Inverse of DaysFromCivil. It shifts to 0000-03-01, splits the count into 400-year eras of 146097
// days, then finds the year and the March-based month. The year is bumped by one for January and
// February.
CivilDate CivilFromDays(std::int64_t days)
{
    days += 719468;
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const auto dayOfEra = static_cast<unsigned>(days - era * 146097);
    const unsigned yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const unsigned monthIndex = (5 * dayOfYear + 2) / 153;
    const unsigned day = dayOfYear - (153 * monthIndex + 2) / 5 + 1;
    const unsigned month = monthIndex < 10 ? monthIndex + 3 : monthIndex - 9;
    return {static_cast<std::int64_t>(yearOfEra) + era * 400 + (month <= 2), month, day};
}

// -25569. Subtracting it turns Unix-epoch days into OLE days.
const std::int64_t kOleEpochDays = DaysFromCivil(1899, 12, 30);

bool IsLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// month must be 1..12. SystemTimeToVariantTime checks the month before calling this, so the table
// is never indexed out of range.
unsigned DaysInMonth(int year, unsigned month)
{
    static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

// tm counts months from 0 and years from 1900. tm_wday (Sunday is 0) is kept as it is.
SYSTEMTIME SystemTimeFromTm(const std::tm& tm, unsigned milliseconds)
{
    SYSTEMTIME st{};
    st.wYear = static_cast<WORD>(tm.tm_year + 1900);
    st.wMonth = static_cast<WORD>(tm.tm_mon + 1);
    st.wDayOfWeek = static_cast<WORD>(tm.tm_wday);
    st.wDay = static_cast<WORD>(tm.tm_mday);
    st.wHour = static_cast<WORD>(tm.tm_hour);
    st.wMinute = static_cast<WORD>(tm.tm_min);
    // Without this clamp, a leap second of 60 would make SystemTimeToVariantTime reject the time.
    st.wSecond = static_cast<WORD>(tm.tm_sec > 59 ? 59 : tm.tm_sec);  // leap second
    st.wMilliseconds = static_cast<WORD>(milliseconds);
    return st;
}

timespec RealTimeNow()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return now;
}

} // namespace

void GetLocalTime(SYSTEMTIME* lpSystemTime)
{
    if (!lpSystemTime)
        return;
    // Wall-clock time; the milliseconds come from the nanosecond field.
    const timespec now = RealTimeNow();
    std::tm tm{};
    tzset();  // localtime_r need not look at TZ again by itself
    localtime_r(&now.tv_sec, &tm);
    *lpSystemTime = SystemTimeFromTm(tm, static_cast<unsigned>(now.tv_nsec / 1000000));
}

void GetSystemTime(SYSTEMTIME* lpSystemTime)
{
    if (!lpSystemTime)
        return;
    const timespec now = RealTimeNow();
    std::tm tm{};
    // Works in UTC, so TZ plays no part and tzset is not needed.
    gmtime_r(&now.tv_sec, &tm);
    *lpSystemTime = SystemTimeFromTm(tm, static_cast<unsigned>(now.tv_nsec / 1000000));
}

INT SystemTimeToVariantTime(const SYSTEMTIME* lpSystemTime, DATE* pvtime)
{
    if (!lpSystemTime || !pvtime)
        return FALSE;
    const SYSTEMTIME& st = *lpSystemTime;
    // Short-circuit order matters: the month range is checked before DaysInMonth uses it. February
    // 29 passes only in leap years.
    if (st.wYear < kMinYear || st.wYear > kMaxYear || st.wMonth < 1 || st.wMonth > 12 || st.wDay < 1 ||
        st.wDay > DaysInMonth(st.wYear, st.wMonth) || st.wHour > 23 || st.wMinute > 59 ||
        st.wSecond > 59 || st.wMilliseconds > 999)
        return FALSE;

    std::int64_t day = DaysFromCivil(st.wYear, st.wMonth, st.wDay) - kOleEpochDays;
    // Milliseconds round half up to the second. For example, 12:00:00.500 becomes 43201 seconds.
    std::int64_t seconds = st.wHour * 3600 + st.wMinute * 60 + st.wSecond + (st.wMilliseconds >= 500);
    // 23:59:59.500 rounds to 86400 and is carried to the next midnight. For 9999-12-31 that carry
    // leaves the range, so the call fails.
    if (seconds == kSecondsPerDay) {
        seconds = 0;
        ++day;
        if (CivilFromDays(day + kOleEpochDays).year > kMaxYear)
            return FALSE;
    }
    // On negative days the fraction is subtracted. For example, day -1 at 06:00 gives -1 - 0.25 =
    // -1.25.
    const double fraction = static_cast<double>(seconds) / kSecondsPerDay;
    *pvtime = day >= 0 ? static_cast<double>(day) + fraction : static_cast<double>(day) - fraction;
    return TRUE;
}

INT VariantTimeToSystemTime(DATE vtime, SYSTEMTIME* lpSystemTime)
{
    static const double kMinDate =
        static_cast<double>(DaysFromCivil(kMinYear, 1, 1) - kOleEpochDays);  // -657434
    static const double kEndDate =
        static_cast<double>(DaysFromCivil(kMaxYear + 1, 1, 1) - kOleEpochDays);
    // The lower limit is exclusive of kMinDate - 1. Values between it and kMinDate still truncate
    // to day -657434 (0100-01-01) with a time of day. kEndDate, the first day of year 10000, is
    // excluded.
    if (!lpSystemTime || !std::isfinite(vtime) || vtime <= kMinDate - 1 || vtime >= kEndDate)
        return FALSE;

    // The integer part is the day; the fraction, whatever the sign, is the
    // time since that day's midnight.
    const double wholeDays = std::trunc(vtime);
    std::int64_t day = static_cast<std::int64_t>(wholeDays);
    // fabs handles negative dates, whose fraction also counts forward. -1.25 gives day -1 and
    // 21600 s, which is 06:00 on 1899-12-29. A fraction within half a second of a whole day rounds
    // to 86400 and is carried below.
    auto seconds = static_cast<std::int64_t>(std::llround(std::fabs(vtime - wholeDays) * kSecondsPerDay));
    if (seconds >= kSecondsPerDay) {
        seconds -= kSecondsPerDay;
        ++day;
    }
    // The year is checked again after the carry, since midnight rounding can cross into year
    // 10000.
    const CivilDate civil = CivilFromDays(day + kOleEpochDays);
    if (civil.year < kMinYear || civil.year > kMaxYear)
        return FALSE;

    SYSTEMTIME st{};
    st.wYear = static_cast<WORD>(civil.year);
    st.wMonth = static_cast<WORD>(civil.month);
    st.wDay = static_cast<WORD>(civil.day);
    // The double modulo keeps negative days in 0..6 with Sunday as 0. For example, day -1 gives 5
    // (Friday).
    st.wDayOfWeek = static_cast<WORD>(((day + 6) % 7 + 7) % 7);  // 1899-12-30 was a Saturday
    st.wHour = static_cast<WORD>(seconds / 3600);
    st.wMinute = static_cast<WORD>(seconds / 60 % 60);
    st.wSecond = static_cast<WORD>(seconds % 60);
    *lpSystemTime = st;
    return TRUE;
}

namespace platform::base {

DATE OleDateFromUnixTime(std::time_t time)
{
    std::tm tm{};
    tzset();
    if (!localtime_r(&time, &tm))
        return 0;
    // With milliseconds set to 0, no rounding happens in the conversion.
    const SYSTEMTIME st = SystemTimeFromTm(tm, 0);
    DATE date = 0;
    return SystemTimeToVariantTime(&st, &date) ? date : 0;
}

std::time_t UnixTimeFromOleDate(DATE date)
{
    SYSTEMTIME st{};
    if (!VariantTimeToSystemTime(date, &st))
        return static_cast<std::time_t>(-1);
    std::tm tm{};
    tm.tm_year = st.wYear - 1900;
    tm.tm_mon = st.wMonth - 1;
    tm.tm_mday = st.wDay;
    tm.tm_hour = st.wHour;
    tm.tm_min = st.wMinute;
    tm.tm_sec = st.wSecond;
    // mktime normalises the fields and chooses standard or daylight time itself. It returns -1
    // when the local time cannot be represented.
    tm.tm_isdst = -1;  // let the zone decide
    return std::mktime(&tm);
}

DATE NowAsOleDate()
{
    SYSTEMTIME st{};
    GetLocalTime(&st);
    // Dropping the milliseconds first stops a value of 500 or more from rounding up to the next
    // second.
    st.wMilliseconds = 0;
    DATE date = 0;
    return SystemTimeToVariantTime(&st, &date) ? date : 0;
}

} // namespace platform::base
