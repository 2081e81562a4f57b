/*
 * Builds the text forms of channel pairs and OLE dates through a bounded snprintf helper, and
 * turns the span between two OLE dates into whole milliseconds, clamped to the 64-bit limits.
 */
#include "cachedb/cacheutil.h"

#include <cmath>
#include <cstdio>

namespace cachedb {

namespace {

template <typename... Args>
std::string Format(const char* format, Args... args)
{
    // Every text here fits in 64 bytes; a longer result is cut to 63 characters, and an encoding
    // error gives an empty string.
    char buffer[64];
    int length = std::snprintf(buffer, sizeof buffer, format, args...);
    if (length < 0)
        return {};
    return std::string(buffer, static_cast<std::size_t>(length) < sizeof buffer ? length : sizeof buffer - 1);
}

const char* const kKindNames[] = {"TV", "BS", "CS", "CATV", "V", "S"};

} // namespace

std::string FormatChannelText(DWORD dwIP, DWORD dwChannel, ChannelTextMode mode)
{
    switch (mode) {
    case ChannelTextMode::Hexadecimal:
        // Example: IP 1 and channel 2 give "0x0000000100000002".
        return Format("0x%08x%08x", dwIP, dwChannel);
    case ChannelTextMode::Folder:
        // A zero IP is left out: channel 0x1a alone gives "1a", while IP 0xab with channel 2 gives
        // "ab00000002".
        return dwIP != 0 ? Format("%x%08x", dwIP, dwChannel) : Format("%x", dwChannel);
    case ChannelTextMode::Display:
        break;
    }
    if (dwIP != 0) {
        // The shifts overlap; stored display texts and clients rely on this exact form.
        return Format("%02d.%02d.%02d.%02d::%u", static_cast<int>((dwIP >> 6) & 0xFF),
                      static_cast<int>((dwIP >> 4) & 0xFF), static_cast<int>((dwIP >> 2) & 0xFF),
                      static_cast<int>(dwIP & 0xFF), dwChannel & 0xFFFF);
    }
    // Bits 16 to 22 pick the name, and a kind past the six names falls back to a hex text.
    // Example: 0x00010005 has kind 1 and nonzero high bits, so it gives "REC_BS5"; 5 gives "TV5".
    DWORD kind = (dwChannel >> 16) & 0x7F;
    if (kind >= 6)
        return Format("0x%x%x", 0u, dwChannel);
    bool recorded = (dwChannel & 0xFFFF0000u) != 0;
    return Format(recorded ? "REC_%s%u" : "%s%u", kKindNames[kind], dwChannel & 0xFFFF);
}

std::string FormatDate(DATE date, DateTextMode mode)
{
    SYSTEMTIME st{};
    if (!std::isfinite(date) || !VariantTimeToSystemTime(date, &st))
        return {};
    switch (mode) {
    case DateTextMode::Display:
        return Format("%04d/%02d/%02d %02d:%02d:%02d", st.wYear, st.wMonth, st.wDay, st.wHour,
                      st.wMinute, st.wSecond);
    case DateTextMode::Short:
        // Only the last two digits of the year are kept: 2003-04-05 gives "030405".
        return Format("%02d%02d%02d", st.wYear % 100, st.wMonth, st.wDay);
    case DateTextMode::JetLiteral:
        return Format("#%02d/%02d/%04d %02d:%02d:%02d#", st.wMonth, st.wDay, st.wYear, st.wHour,
                      st.wMinute, st.wSecond);
    }
    return {};
}

DATE OleNow() { return platform::base::NowAsOleDate(); }

long long MillisecondsBetween(DATE from, DATE to)
{
    double milliseconds = (to - from) * kMillisecondsPerDay;
    // An infinity keeps its sign, and NaN fails the comparison and gives INT64_MIN. The ±9.2e18
    // bounds sit just inside the 64-bit range so that llround never overflows.
    if (!std::isfinite(milliseconds))
        return milliseconds > 0 ? INT64_MAX : INT64_MIN;
    if (milliseconds >= 9.2e18)
        return INT64_MAX;
    if (milliseconds <= -9.2e18)
        return INT64_MIN;
    return std::llround(milliseconds);
}

} // namespace cachedb
