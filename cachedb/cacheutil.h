#pragma once
// Small routines shared by the decoder and the cache access library: the text
// forms of a channel pair, date texts and Jet date literals, the local time as
// an OLE date and byte-order conversion.
//
// Texts are UTF-8. Broadcast texts arrive in CP932 and are converted where
// they are decoded; paths are POSIX paths.

#include "platform/base/oleauto.h"
#include "platform/base/wintypes.h"

#include <string>

namespace cachedb {

enum class ChannelTextMode {
    Hexadecimal = 0,  // "0x%08x%08x"
    Folder = 1,       // the channel's folder name under the cache folder
    Display = 2,      // what the user sees
};

// The text form of a channel pair (IP, Channel).
std::string FormatChannelText(DWORD dwIP, DWORD dwChannel, ChannelTextMode mode);

enum class DateTextMode {
    Display = 0,     // "2003/04/05 06:07:08", also the form stored in the cache
    Short = 1,       // "030405"
    JetLiteral = 2,  // "#04/05/2003 06:07:08#"
};

// The text of an OLE date; empty when the date cannot be converted.
std::string FormatDate(DATE date, DateTextMode mode);

// The local time as an OLE date in whole seconds.
DATE OleNow();

// Whole milliseconds from one OLE date to a later one (negative when earlier),
// rounded to the nearest: a day fraction rarely holds a whole millisecond count
// exactly, and truncating would make one second 999 ms.
long long MillisecondsBetween(DATE from, DATE to);

// One day in milliseconds, the scale between OLE dates and delays.
inline constexpr double kMillisecondsPerDay = 86'400'000.0;

// The broadcast formats carry big-endian numbers.
constexpr WORD Swap16(WORD value) { return static_cast<WORD>((value >> 8) | (value << 8)); }
constexpr DWORD Swap32(DWORD value)
{
    return (value >> 24) | ((value >> 8) & 0x0000FF00u) | ((value << 8) & 0x00FF0000u) | (value << 24);
}
inline WORD ReadBigEndian16(const BYTE* p) { return static_cast<WORD>((p[0] << 8) | p[1]); }
inline DWORD ReadBigEndian32(const BYTE* p)
{
    return (DWORD{p[0]} << 24) | (DWORD{p[1]} << 16) | (DWORD{p[2]} << 8) | DWORD{p[3]};
}

} // namespace cachedb
