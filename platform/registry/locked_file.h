#pragma once
// Files that several processes change: a change is made under an exclusive
// lock on the file, written to a temporary file beside it and renamed into
// place, so a reader always sees a whole file and a writer always starts
// from the newest one.

#include "platform/base/wintypes.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace platform::registry {

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : m_fd(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& other) noexcept : m_fd(other.m_fd) { other.m_fd = -1; }
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return m_fd; }
    explicit operator bool() const { return m_fd >= 0; }
    void reset(int fd = -1);

private:
    int m_fd = -1;
};

// What tells one version of a file from another. Replacing a file by
// renaming gives it a new inode; a reader that keeps the old version open
// keeps that inode number from being reused.
struct FileIdentity {
    bool exists = false;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t modifiedNs = 0;
    std::int64_t changedNs = 0;

    bool operator==(const FileIdentity&) const = default;
};

FileIdentity IdentityOfPath(const std::filesystem::path& file);
FileIdentity IdentityOfDescriptor(int fd);

// ERROR_SUCCESS when the file may be changed: its folder exists and has
// write permission, and so has the file when it exists. The permission bits
// decide also for root, so a file or folder made read-only stays read-only.
// ERROR_ACCESS_DENIED or ERROR_PATH_NOT_FOUND otherwise.
LONG CheckMayWrite(const std::filesystem::path& file);

// The Win32 code for a failed file operation's errno.
LONG Win32ErrorFromErrno(int error);

// Reads a whole file from an open descriptor.
LONG ReadWholeFile(int fd, std::string& contents);

// Holds the exclusive lock on one file (created empty when missing) while it
// lives; the lock is on the version that is in place when Lock returns.
class LockedFile {
public:
    LONG Lock(const std::filesystem::path& file);

    int descriptor() const { return m_fd.get(); }
    const FileIdentity& identity() const { return m_identity; }
    LONG ReadAll(std::string& contents) const { return ReadWholeFile(m_fd.get(), contents); }

    // Puts `contents` in place of the file. On success `written` is open on
    // the new version.
    LONG Replace(std::string_view contents, UniqueFd& written);

private:
    std::filesystem::path m_file;
    UniqueFd m_fd;
    FileIdentity m_identity;
};

} // namespace platform::registry
