/*
 * Writes error entries, each stamped with the local time, the source, the line and the text of the
 * thread's last system error, to the debugger output as UTF-16 and, when a log file is set, also
 * to that file. The file path lives in a function-local static guarded by a mutex, so threads can
 * set and read it safely, and the file is opened again for each entry. Both LogDatabaseError
 * overloads build a multi-line message and pass it to LogError.
 */
#include "cachedb/debuglog.h"

#include "cachedb/cacheutil.h"
#include "cachedb/folders.h"
#include "platform/base/debug.h"
#include "platform/base/text.h"
#include "platform/registry/regkey.h"

#include <fcntl.h>
#include <mutex>
#include <string>
#include <unistd.h>

namespace cachedb {

namespace {

// An empty path means that entries go to the debugger output only.
struct DebugLogSetting {
    std::mutex lock;
    std::filesystem::path file;
};

// A function-local static, so it is built on first use, whichever function calls it first.
DebugLogSetting& Setting()
{
    static DebugLogSetting setting;
    return setting;
}

// Creates the file with mode 0644 when it is missing. When it cannot be opened, the entry is
// dropped from the file only; the debugger output already has it.
void AppendToFile(const std::filesystem::path& file, const std::string& entry)
{
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    // Appended in one piece, so entries of the decoder and the library never interleave.
    WriteAll(fd, entry.data(), entry.size());
    ::close(fd);
}

} // namespace

// When the key or the value is missing, the path stays empty and any earlier file setting is
// cleared.
void ReadDebugLogSetting()
{
    std::filesystem::path file;
    CRegKey key;
    if (key.Open(HKEY_CURRENT_USER, u"Software\\CORVANTA\\Varnick\\3.0\\Debug", KEY_READ) == ERROR_SUCCESS) {
        char16_t value[MAX_PATH + 1] = {};
        // The buffer size in characters, passed in and updated by the query.
        ULONG chars = MAX_PATH + 1;
        if (key.QueryStringValue(u"QVCacheAccess", value, &chars) == ERROR_SUCCESS)
            file = platform::base::Utf16ToUtf8(value);
    }
    SetDebugLogFile(file);
}

void SetDebugLogFile(const std::filesystem::path& path)
{
    std::lock_guard guard(Setting().lock);
    Setting().file = path;
}

std::filesystem::path DebugLogFile()
{
    std::lock_guard guard(Setting().lock);
    return Setting().file;
}

// Gives fixed texts for the listed codes; any other code gets a generic text carrying its decimal
// number.
std::string SystemErrorText(DWORD code)
{
    switch (code) {
    case ERROR_SUCCESS:
        return "この操作を正しく終了しました。";
    case ERROR_FILE_NOT_FOUND:
        return "指定されたファイルが見つかりません。";
    case ERROR_PATH_NOT_FOUND:
        return "指定されたパスが見つかりません。";
    case ERROR_ACCESS_DENIED:
        return "アクセスが拒否されました。";
    case ERROR_INVALID_HANDLE:
        return "ハンドルが無効です。";
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
        return "このコマンドを実行するのに十分な記憶域がありません。";
    case ERROR_SHARING_VIOLATION:
        return "プロセスはファイルにアクセスできません。別のプロセスが使用中です。";
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
        return "既に存在するファイルを作成することはできません。";
    case ERROR_INVALID_PARAMETER:
        return "パラメータが間違っています。";
    case ERROR_DISK_FULL:
        return "ディスクに十分な空き領域がありません。";
    case ERROR_DIR_NOT_EMPTY:
        return "ディレクトリが空ではありません。";
    case ERROR_DIRECTORY:
        return "ディレクトリ名が無効です。";
    default:
        return "エラー コード " + std::to_string(code);
    }
}

void LogError(std::string_view message, const char* sourceFile, int line)
{
    std::string entry = "\n【ERROR】: ";
    entry += FormatDate(OleNow(), DateTextMode::Display);
    entry += ' ';
    entry += sourceFile ? sourceFile : "";
    entry += ':';
    entry += std::to_string(line);
    entry += '\n';
    entry += message;
    entry += " - ";
    // Reads the thread's last error as the entry is built, so the caller should log right after
    // the failing system call for the text to match that call.
    entry += SystemErrorText(GetLastError());

    std::u16string wide = platform::base::Utf8ToUtf16(entry);
    OutputDebugStringW(wide.c_str());

    // A copy of the path is taken under the lock, and the file is written without holding the
    // lock.
    std::filesystem::path file = DebugLogFile();
    if (!file.empty())
        AppendToFile(file, entry);
}

void LogDatabaseError(HRESULT code, std::string_view meaning, std::string_view source,
                      std::string_view description, std::string_view context,
                      const char* sourceFile, int line)
{
    std::string message = "DB Error: \nCode = ";
    message += std::to_string(code);
    message += "\nMeaning = ";
    message += meaning;
    message += "\nSource = ";
    message += source;
    message += "\nDescription = ";
    message += description;
    message += '\n';
    message += context;
    message += "\n\n";
    LogError(message, sourceFile, line);
}

void LogDatabaseError(const _com_error& error, std::string_view context, const char* sourceFile,
                      int line)
{
    // A _com_error carries no separate source text here, so the Source line of the message is left
    // empty.
    LogDatabaseError(error.Error(), error.ErrorMessage(), {}, error.Description(), context,
                     sourceFile, line);
}

} // namespace cachedb
