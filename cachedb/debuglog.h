#pragma once
// The debug log of the cache code. Every entry goes to the debugger output;
// when a log file is set (the HKCU value Debug "QVCacheAccess" names it), it
// is also appended to that file. Entries are UTF-8.

#include "platform/base/comerror.h"
#include "platform/base/wintypes.h"

#include <filesystem>
#include <string_view>

namespace cachedb {

// Reads the log file setting from the registry; without the key or the value
// entries go to the debugger output only. Programs call this once at start.
void ReadDebugLogSetting();
// Sets or (with an empty path) clears the log file.
void SetDebugLogFile(const std::filesystem::path& path);
std::filesystem::path DebugLogFile();

// "\n【ERROR】: <now> <source>:<line>\n<message> - <text of the last error>"
void LogError(std::string_view message, const char* sourceFile, int line);

void LogDatabaseError(HRESULT code, std::string_view meaning, std::string_view source,
                      std::string_view description, std::string_view context,
                      const char* sourceFile, int line);
void LogDatabaseError(const _com_error& error, std::string_view context, const char* sourceFile,
                      int line);

// The system's text for a Win32 error code.
std::string SystemErrorText(DWORD code);

} // namespace cachedb
