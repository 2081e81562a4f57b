#pragma once
// Folder and file helpers of the cache. Names that come from broadcasts or
// clients are joined to the cache folder only through JoinInsideFolder, and
// every helper that creates or removes refuses a path with a ".." component,
// so nothing outside the cache folder is ever written, moved or deleted.
// Symbolic links are never followed when removing or counting.

#include "platform/base/wintypes.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace cachedb {

// Appends "/" unless the text is empty or already ends with one.
void AppendPathSeparator(std::string& text);
// A copy of the path with a trailing "/" by the same rule.
std::string WithPathSeparator(std::string_view path);

// True for a name that stays inside the folder it is joined to: no ".."
// component and no NUL. Leading slashes are allowed; they name the folder
// itself ("/news/a.html" is the file news/a.html of the folder).
bool IsSafeRelativeName(std::string_view name);

// folder + name, for an absolute folder and a safe name; nothing otherwise.
std::optional<std::filesystem::path> JoinInsideFolder(const std::filesystem::path& folder,
                                                      std::string_view name);

// Creates every missing folder of an absolute path; when the path names a
// file, its last part is left out. False (and a log entry) when a level cannot
// be created or exists as a file, and for a relative path or one with "..".
bool CreateDirectoryChain(const std::filesystem::path& path, bool namesFile);

// Size counters: with a unit of 0 they count bytes; otherwise each file adds
// its size in units, rounded up.
struct SizeCounter {
    std::uint64_t total = 0;
    std::uint64_t unit = 0;
    void Add(std::uint64_t bytes) { total += unit ? (bytes + unit - 1) / unit : bytes; }
};

// Deletes everything inside the folder (the folder itself stays), adding the
// sizes of removed files to the counter when one is given. Returns 0, the
// system error code when the folder cannot be listed, or -1 (as a DWORD) for
// a path that is too short, relative, or has a ".." component.
DWORD RemoveDirectoryTree(const std::filesystem::path& folder, SizeCounter* counter);

// Adds the sizes of all files below the folder to the counter. Returns 0 or
// the system error code.
DWORD FolderSize(const std::filesystem::path& folder, SizeCounter& counter);

// Removes the folder and then each parent that is left empty, stopping at the
// first that still holds something. Never removes stopAt itself nor anything
// that does not lie below it.
void RemoveEmptyParents(const std::filesystem::path& path, const std::filesystem::path& stopAt);

// Moves a file, replacing a file at the target; across file systems it is
// copied and the original removed. False when it could not be moved (a
// folder at the target is never replaced).
bool MoveFileTo(const std::filesystem::path& from, const std::filesystem::path& to);

// Writes all bytes to an open file descriptor, going on after interrupted
// writes; false when the file takes fewer.
bool WriteAll(int fd, const void* data, std::size_t size);

// The size of a file in bytes, or -1 when it cannot be examined.
std::int64_t FileSize(const std::filesystem::path& path);

} // namespace cachedb
