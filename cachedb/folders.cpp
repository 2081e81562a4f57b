/*
 * Path helpers of the cache that join, create, count, remove and move paths below the cache
 * folder. IsAcceptablePath guards every helper that creates or removes. WalkFolder serves both
 * counting and removal: it reads each entry's own status, so a link counts as a plain entry and is
 * never followed. filesystem errors are mapped to the Win32 codes that callers compare against,
 * and failures are reported through LogError.
 */
#include "cachedb/folders.h"

#include "cachedb/debuglog.h"

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <unistd.h>

namespace cachedb {

namespace fs = std::filesystem;

namespace {

constexpr const char* kSource = "misc";
// The longest path the helpers accept, as the file system does.
constexpr std::size_t kMaxPathLength = 4095;

// Compares whole components, so "a..b" is not a match.
bool HasDotDotComponent(const fs::path& path)
{
    for (const fs::path& part : path)
        if (part == "..")
            return true;
    return false;
}

// An absolute path of a sensible length without "..": what the helpers that
// create or remove accept.
bool IsAcceptablePath(const fs::path& path)
{
    // The 3-character minimum rejects roots such as "/" before anything is removed below them.
    const std::string& text = path.native();
    return path.is_absolute() && text.size() >= 3 && text.size() <= kMaxPathLength &&
           text.find('\0') == std::string::npos && !HasDotDotComponent(path);
}

DWORD Win32CodeFrom(const std::error_code& error)
{
    // Unlisted errno values become ERROR_INVALID_FUNCTION.
    switch (error.value()) {
    case ENOENT:
        return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
        return ERROR_ACCESS_DENIED;
    case ENOTDIR:
        return ERROR_DIRECTORY;
    case ENOTEMPTY:
        return ERROR_DIR_NOT_EMPTY;
    default:
        return ERROR_INVALID_FUNCTION;
    }
}

// Walks a folder without following links. With remove set every entry is
// deleted after it was counted.
DWORD WalkFolder(const fs::path& folder, SizeCounter* counter, bool remove)
{
    std::error_code error;
    // symlink_status makes a link to a folder give ERROR_DIRECTORY instead of being walked.
    fs::file_status folderStatus = fs::symlink_status(folder, error);
    if (error)
        return Win32CodeFrom(error);
    if (!fs::is_directory(folderStatus))
        return ERROR_DIRECTORY;
    fs::directory_iterator entries(folder, error);
    if (error)
        return Win32CodeFrom(error);
    for (const fs::directory_entry& entry : entries) {
        std::error_code statusError;
        fs::file_status status = entry.symlink_status(statusError);
        // An entry whose status cannot be read is neither counted nor removed.
        if (statusError)
            continue;
        if (fs::is_directory(status)) {
            DWORD result = WalkFolder(entry.path(), counter, remove);
            // A subfolder that fails is logged and skipped, and the walk still returns 0.
            if (result != 0) {
                if (remove)
                    LogError("サブディレクトリの削除に失敗しました。 dir=" + entry.path().string(), kSource,
                             __LINE__);
                else
                    LogError("サブディレクトリの操作に失敗", kSource, __LINE__);
                continue;
            }
            // The subfolder itself is removed once its contents are gone.
            if (remove && !fs::remove(entry.path(), statusError))
                LogError("サブディレクトリの削除に失敗しました。 dir=" + entry.path().string(), kSource,
                         __LINE__);
            continue;
        }
        // Only regular files are counted. A file whose size cannot be read is still removed when
        // remove is set.
        if (counter && fs::is_regular_file(status)) {
            std::uintmax_t size = fs::file_size(entry.path(), statusError);
            if (!statusError)
                counter->Add(size);
        }
        if (remove)
            fs::remove(entry.path(), statusError);  // a link goes, never what it points at
    }
    return 0;
}

} // namespace

void AppendPathSeparator(std::string& text)
{
    if (!text.empty() && text.back() != '/')
        text.push_back('/');
}

std::string WithPathSeparator(std::string_view path)
{
    std::string text(path);
    AppendPathSeparator(text);
    return text;
}

// Splits at every "/", keeping empty segments, and rejects a segment that is exactly "..". An
// empty name has a single empty segment and is accepted.
bool IsSafeRelativeName(std::string_view name)
{
    if (name.find('\0') != std::string_view::npos)
        return false;
    std::size_t start = 0;
    // The <= keeps the loop going for the last segment, including the empty one after a trailing
    // slash.
    while (start <= name.size()) {
        std::size_t end = name.find('/', start);
        if (end == std::string_view::npos)
            end = name.size();
        if (name.substr(start, end - start) == "..")
            return false;
        start = end + 1;
    }
    return true;
}

std::optional<fs::path> JoinInsideFolder(const fs::path& folder, std::string_view name)
{
    if (!folder.is_absolute() || HasDotDotComponent(folder) || !IsSafeRelativeName(name))
        return std::nullopt;
    // Leading slashes are stripped because joining an absolute path with / would replace the
    // folder: "/news/a.html" under "/c" gives "/c/news/a.html". A name that is empty or made only
    // of slashes gives the folder itself.
    std::size_t first = name.find_first_not_of('/');
    if (first == std::string_view::npos)
        return folder;
    return folder / fs::path(std::string(name.substr(first)));
}

bool CreateDirectoryChain(const fs::path& path, bool namesFile)
{
    if (!IsAcceptablePath(path))
        return false;
    fs::path folder = namesFile ? path.parent_path() : path;
    // Builds the path up from the root one component at a time. fs::status follows links, so a
    // link to a folder counts as an existing level.
    fs::path level = folder.root_path();
    for (const fs::path& part : folder.relative_path()) {
        if (part.empty() || part == ".")
            continue;
        level /= part;
        std::error_code error;
        fs::file_status status = fs::status(level, error);
        if (fs::exists(status)) {
            if (!fs::is_directory(status)) {
                LogError(level.string() + " はファイルとして存在していました", kSource, __LINE__);
                return false;
            }
            continue;
        }
        // A false result without an error means the folder already exists, for instance because
        // another process made it after the check, and that is accepted.
        if (!fs::create_directory(level, error) && error) {
            LogError("::CreateDirectory() に失敗しました\r\npath=" + level.string(), kSource, __LINE__);
            return false;
        }
    }
    return true;
}

DWORD RemoveDirectoryTree(const fs::path& folder, SizeCounter* counter)
{
    if (!IsAcceptablePath(folder)) {
        LogError("不正なディレクトリの削除要求がきました。 dir=" + folder.string(), kSource, __LINE__);
        return static_cast<DWORD>(-1);
    }
    return WalkFolder(folder, counter, true);
}

DWORD FolderSize(const fs::path& folder, SizeCounter& counter)
{
    return WalkFolder(folder, &counter, false);
}

// Example with stopAt "/c": "/c/a/b/" normalizes with an empty file name, becomes "/c/a/b",
// removes b, then a, and stops at "/c" because the relative path is ".". The test is purely
// lexical, so links are not resolved.
void RemoveEmptyParents(const fs::path& path, const fs::path& stopAt)
{
    fs::path current = path.lexically_normal();
    fs::path stop = stopAt.lexically_normal();
    if (!IsAcceptablePath(current) || !IsAcceptablePath(stop)) {
        LogError("不正なディレクトリの削除要求がきました。 dir=" + path.string(), kSource, __LINE__);
        return;
    }
    if (!current.has_filename())
        current = current.parent_path();
    if (!stop.has_filename())
        stop = stop.parent_path();
    auto liesBelowStop = [&stop](const fs::path& candidate) {
        fs::path relative = candidate.lexically_relative(stop);
        return !relative.empty() && relative != "." && *relative.begin() != "..";
    };
    while (liesBelowStop(current)) {
        // rmdir removes only an empty folder and never follows a link.
        if (::rmdir(current.c_str()) != 0)
            return;
        current = current.parent_path();
    }
}

bool MoveFileTo(const fs::path& from, const fs::path& to)
{
    // rename replaces a file at the target. Only a move across file systems (EXDEV) falls back to
    // copying; every other error returns false.
    if (::rename(from.c_str(), to.c_str()) == 0)
        return true;
    if (errno != EXDEV)
        return false;
    std::error_code error;
    if (fs::is_directory(fs::symlink_status(to, error)))
        return false;
    if (!fs::copy_file(from, to, fs::copy_options::overwrite_existing, error)) {
        fs::remove(to, error);  // never a part of the content under its name
        return false;
    }
    // The return value does not depend on whether the original could be removed.
    fs::remove(from, error);
    return true;
}

bool WriteAll(int fd, const void* data, std::size_t size)
{
    const char* bytes = static_cast<const char*>(data);
    std::size_t written = 0;
    while (written < size) {
        ssize_t n = ::write(fd, bytes + written, size - written);
        if (n < 0 && errno == EINTR)
            continue;
        // A zero-byte write also counts as a failure, so the loop never spins without progress.
        if (n <= 0)
            return false;
        written += static_cast<std::size_t>(n);
    }
    return true;
}

std::int64_t FileSize(const fs::path& path)
{
    std::error_code error;
    // file_size follows links, so a link reports the size of its target.
    std::uintmax_t size = fs::file_size(path, error);
    if (error)
        return -1;
    return static_cast<std::int64_t>(size);
}

} // namespace cachedb
