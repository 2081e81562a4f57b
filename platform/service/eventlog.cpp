// The event log: one text file, log/Application.log under the root, that
// every process appends whole lines to.

#include "platform/service/service.h"

#include "platform/base/oleauto.h"
#include "platform/base/root.h"
#include "platform/base/text.h"

#include <cstdio>
#include <map>
#include <mutex>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

// Guards g_sources and g_nextSource, since registration, lookup and deregistration may come from
// any thread.
std::mutex g_sourcesMutex;
std::map<std::uintptr_t, std::string> g_sources;  // handle id -> source name (UTF-8)
// Ids start at 1 and are not reused, so a handle kept after DeregisterEventSource fails lookup
// instead of naming a newer source.
std::uintptr_t g_nextSource = 1;

// Event source handles are told apart from kernel handles by their high bit.
constexpr std::uintptr_t kSourceHandleBit = std::uintptr_t{1} << 62;

HANDLE NewSource(std::string name)
{
    std::lock_guard lock(g_sourcesMutex);
    std::uintptr_t id = g_nextSource++;
    g_sources[id] = std::move(name);
    // For example, the first source gets id 1, so its handle is 1 | 2^62.
    return reinterpret_cast<HANDLE>(id | kSourceHandleBit);
}

bool FindSource(HANDLE handle, std::string& name)
{
    auto value = reinterpret_cast<std::uintptr_t>(handle);
    // A handle without the bit cannot be a source, so it is refused before the map is searched.
    if (!(value & kSourceHandleBit))
        return false;
    std::lock_guard lock(g_sourcesMutex);
    auto found = g_sources.find(value & ~kSourceHandleBit);
    if (found == g_sources.end())
        return false;
    name = found->second;
    return true;
}

const char* TypeName(WORD type)
{
    switch (type) {
    case EVENTLOG_ERROR_TYPE: return "Error";
    case EVENTLOG_WARNING_TYPE: return "Warning";
    case EVENTLOG_INFORMATION_TYPE: return "Information";
    // Any other type value is labelled Success.
    default: return "Success";
    }
}

BOOL Append(HANDLE handle, WORD type, DWORD eventId, const std::string& text)
{
    std::string source;
    if (!FindSource(handle, source)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    SYSTEMTIME now{};
    GetLocalTime(&now);
    char stamp[64];
    // Local time as year/month/day hour:minute:second, zero-padded.
    std::snprintf(stamp, sizeof stamp, "%04u/%02u/%02u %02u:%02u:%02u", now.wYear, now.wMonth, now.wDay, now.wHour,
                  now.wMinute, now.wSecond);
    std::string flat;
    for (char c : text)
        flat += (c == '\n' || c == '\r' || c == '\t') ? ' ' : c;  // one event, one line
    // Fields are separated by tabs: time, type, source, event id, text. Tabs and newlines in the
    // text were replaced above, so it cannot shift columns.
    std::string line = std::string(stamp) + "\t" + TypeName(type) + "\t" + source + "\t" + std::to_string(eventId) +
                       "\t" + flat + "\n";
    std::string path = (platform::base::LogFolder() / "Application.log").string();
    // The file is opened for each event with O_APPEND, so each write lands at the current end even
    // while other processes append.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) {
        SetLastError(ERROR_CANTWRITE);
        return FALSE;
    }
    ::flock(fd, LOCK_EX);
    // The exclusive flock around the single write keeps lines from different processes whole; a
    // short write counts as a failure.
    bool written = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    ::flock(fd, LOCK_UN);
    ::close(fd);
    if (!written)
        SetLastError(ERROR_CANTWRITE);
    return written ? TRUE : FALSE;
}

} // namespace

HANDLE RegisterEventSourceA(LPCSTR, LPCSTR lpSourceName)
{
    // A null source name registers an empty name rather than failing.
    return NewSource(lpSourceName ? platform::base::Cp932ToUtf8(lpSourceName) : std::string());
}

HANDLE RegisterEventSourceW(LPCWSTR, LPCWSTR lpSourceName)
{
    return NewSource(lpSourceName ? platform::base::Utf16ToUtf8(lpSourceName) : std::string());
}

BOOL DeregisterEventSource(HANDLE hEventLog)
{
    auto value = reinterpret_cast<std::uintptr_t>(hEventLog);
    std::lock_guard lock(g_sourcesMutex);
    // Erasing the id frees it, so a second DeregisterEventSource on the same handle fails.
    if (!(value & kSourceHandleBit) || g_sources.erase(value & ~kSourceHandleBit) == 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}

BOOL ReportEventA(HANDLE hEventLog, WORD wType, WORD, DWORD dwEventID, void*, WORD wNumStrings, DWORD, LPCSTR* lpStrings,
                  LPVOID)
{
    std::string text;
    // The strings are joined with single spaces. A null entry adds nothing but keeps its
    // separator, and a null array logs empty text. The category, SID, data size and data are
    // ignored.
    for (WORD i = 0; lpStrings && i < wNumStrings; ++i) {
        if (i)
            text += ' ';
        text += lpStrings[i] ? platform::base::Cp932ToUtf8(lpStrings[i]) : std::string();
    }
    return Append(hEventLog, wType, dwEventID, text);
}

BOOL ReportEventW(HANDLE hEventLog, WORD wType, WORD, DWORD dwEventID, void*, WORD wNumStrings, DWORD,
                  LPCWSTR* lpStrings, LPVOID)
{
    std::string text;
    // Joins the strings the same way as ReportEventA, after converting each from UTF-16 to UTF-8.
    for (WORD i = 0; lpStrings && i < wNumStrings; ++i) {
        if (i)
            text += ' ';
        text += lpStrings[i] ? platform::base::Utf16ToUtf8(lpStrings[i]) : std::string();
    }
    return Append(hEventLog, wType, dwEventID, text);
}
