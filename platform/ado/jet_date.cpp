/*
 * Converts between OLE dates and the text forms used by the database and Jet SQL. DateScanner
 * trims spaces, then reads left to right with one shared position. A leading number followed by
 * ':' starts a time alone. Otherwise it reads a date in one of two field orders, optionally
 * followed by a time. The whole text must be used up. The checked fields go into a SYSTEMTIME that
 * SystemTimeToVariantTime turns into an OLE date, and FormatStoredDate goes back through
 * VariantTimeToSystemTime. One template serves both narrow and UTF-16 input.
 */
#include "platform/ado/jet_date.h"

#include <cstdio>

namespace platform::ado {

namespace {

// Gregorian rule: 1900 is not a leap year, 2000 is.
bool IsLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int DaysInMonth(int year, int month)
{
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Month must already be 1 to 12; Date checks this before calling.
    return month == 2 && IsLeapYear(year) ? 29 : days[month - 1];
}

template <class Char>
class DateScanner {
public:
    explicit DateScanner(std::basic_string_view<Char> text) : m_text(text)
    {
        // Only spaces are trimmed; a tab makes the text fail.
        while (!m_text.empty() && m_text.front() == ' ')
            m_text.remove_prefix(1);
        while (!m_text.empty() && m_text.back() == ' ')
            m_text.remove_suffix(1);
    }

    std::optional<DATE> Scan()
    {
        // Zero-filled, so a date without a time falls at 00:00:00.
        SYSTEMTIME time{};
        int first = 0;
        int firstDigits = 0;
        if (!Number(first, firstDigits))
            return std::nullopt;
        // "13:45" reads 13, sees ':' and becomes 13:45:00 on 1899/12/30.
        if (Peek(':')) {
            // A time alone falls on the day of OLE date 0.
            time.wYear = 1899;
            time.wMonth = 12;
            time.wDay = 30;
            if (!Time(first, time))
                return std::nullopt;
        } else {
            if (!Date(first, firstDigits, time))
                return std::nullopt;
            // At least one space must separate a date from its time.
            if (m_position < m_text.size()) {
                if (!Peek(' '))
                    return std::nullopt;
                while (Peek(' '))
                    ++m_position;
                int hour = 0;
                int hourDigits = 0;
                if (!Number(hour, hourDigits) || !Time(hour, time))
                    return std::nullopt;
            }
        }
        if (m_position != m_text.size())
            return std::nullopt;
        DATE date = 0;
        if (!SystemTimeToVariantTime(&time, &date))
            return std::nullopt;
        return date;
    }

private:
    bool Peek(char c) const { return m_position < m_text.size() && m_text[m_position] == static_cast<Char>(c); }

    // One to four decimal digits.
    bool Number(int& value, int& digits)
    {
        value = 0;
        digits = 0;
        // Reading up to five digits lets a run like "12345" fail whole instead of splitting into
        // 1234 and 5.
        while (m_position < m_text.size() && digits < 5) {
            const Char c = m_text[m_position];
            if (c < static_cast<Char>('0') || c > static_cast<Char>('9'))
                break;
            value = value * 10 + static_cast<int>(c - static_cast<Char>('0'));
            ++digits;
            ++m_position;
        }
        return digits >= 1 && digits <= 4;
    }

    bool Date(int first, int firstDigits, SYSTEMTIME& time)
    {
        if (!Peek('/') && !Peek('-'))
            return false;
        // The second separator must repeat the first, so "2024/1-5" fails.
        const Char separator = m_text[m_position++];
        int second = 0;
        int secondDigits = 0;
        if (!Number(second, secondDigits) || secondDigits > 2 || m_position >= m_text.size() ||
            m_text[m_position] != separator)
            return false;
        ++m_position;
        int third = 0;
        int thirdDigits = 0;
        if (!Number(third, thirdDigits))
            return false;
        int year = 0;
        int month = 0;
        int day = 0;
        // Digit counts choose the field order: "2024/3/7" is year-month-day, "3/7/2024" is March
        // 7, and "24/3/7" fails.
        if (firstDigits == 4 && thirdDigits <= 2) {
            year = first, month = second, day = third;
        } else if (firstDigits <= 2 && thirdDigits == 4) {
            month = first, day = second, year = third;
        } else {
            return false;
        }
        // "0099/1/1" fails on the year; "2023/2/29" fails because February has 28 days that year.
        if (year < 100 || month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month))
            return false;
        time.wYear = static_cast<WORD>(year);
        time.wMonth = static_cast<WORD>(month);
        time.wDay = static_cast<WORD>(day);
        return true;
    }

    // The hour was read by the caller; seconds are optional and stay 0 when absent.
    bool Time(int hour, SYSTEMTIME& time)
    {
        int minute = 0;
        int second = 0;
        int digits = 0;
        if (!Peek(':'))
            return false;
        ++m_position;
        if (!Number(minute, digits) || digits > 2)
            return false;
        if (Peek(':')) {
            ++m_position;
            if (!Number(second, digits) || digits > 2)
                return false;
        }
        // "24:00" and "12:60" are refused.
        if (hour > 23 || minute > 59 || second > 59)
            return false;
        time.wHour = static_cast<WORD>(hour);
        time.wMinute = static_cast<WORD>(minute);
        time.wSecond = static_cast<WORD>(second);
        return true;
    }

    std::basic_string_view<Char> m_text;
    std::size_t m_position = 0;
};

} // namespace

std::optional<std::string> FormatStoredDate(DATE date)
{
    SYSTEMTIME time{};
    // Dates that do not convert, or that fall outside years 100 to 9999, give nothing, so the
    // four-digit year field always fits.
    if (!VariantTimeToSystemTime(date, &time) || time.wYear < 100 || time.wYear > 9999)
        return std::nullopt;
    char text[64];
    // The fixed widths make text order match time order: 7 March 2024 at 9:05 becomes "2024/03/07
    // 09:05:00".
    std::snprintf(text, sizeof text, "%04u/%02u/%02u %02u:%02u:%02u", unsigned{time.wYear},
                  unsigned{time.wMonth}, unsigned{time.wDay}, unsigned{time.wHour}, unsigned{time.wMinute},
                  unsigned{time.wSecond});
    return std::string(text);
}

std::optional<DATE> ParseDateText(std::string_view text) { return DateScanner<char>(text).Scan(); }

std::optional<DATE> ParseDateText(std::u16string_view text) { return DateScanner<char16_t>(text).Scan(); }

} // namespace platform::ado
