/*
 * Backs the shared-file writers. Lock opens the file, creating it if missing, and takes an flock
 * on it, retrying until the locked descriptor is the version at the path. ReadAll reads that
 * version, and Replace writes a temporary file beside it, syncs it and renames it over the path.
 * Identities come from stat, and errno values become Win32 codes.
 */
#include "platform/registry/locked_file.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform::registry {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept
{
    if (this != &other) {
        // reset closes the descriptor held before. The self check keeps a self-move from closing
        // the one it would keep.
        reset(other.m_fd);
        other.m_fd = -1;
    }
    return *this;
}

void UniqueFd::reset(int fd)
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = fd;
}

namespace {

FileIdentity IdentityOfStat(const struct stat& info)
{
    FileIdentity identity;
    identity.exists = true;
    identity.device = info.st_dev;
    identity.inode = info.st_ino;
    identity.size = info.st_size;
    // For example, 5 s and 250 ns become 5000000250, so two changes within one second still give
    // different identities.
    identity.modifiedNs = std::int64_t(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
    identity.changedNs = std::int64_t(info.st_ctim.tv_sec) * 1000000000 + info.st_ctim.tv_nsec;
    return identity;
}

bool HasWritePermission(const std::filesystem::path& path, const struct stat& info)
{
    // No write bit for anyone refuses even root, for whom access() alone would succeed.
    if ((info.st_mode & 0222) == 0)
        return false;
    return ::geteuid() == 0 || ::access(path.c_str(), W_OK) == 0;
}

} // namespace

FileIdentity IdentityOfPath(const std::filesystem::path& file)
{
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0)
        return FileIdentity{};
    return IdentityOfStat(info);
}

FileIdentity IdentityOfDescriptor(int fd)
{
    struct stat info {};
    if (::fstat(fd, &info) != 0)
        return FileIdentity{};
    return IdentityOfStat(info);
}

LONG Win32ErrorFromErrno(int error)
{
    switch (error) {
    case EACCES:
    case EPERM:
    case EROFS:
        return ERROR_ACCESS_DENIED;
    case ENOENT:
    case ENOTDIR:
        return ERROR_PATH_NOT_FOUND;
    case ENOSPC:
    case EDQUOT:
        return ERROR_DISK_FULL;
    case ENOMEM:
        return ERROR_NOT_ENOUGH_MEMORY;
    default:
        return ERROR_CANTWRITE;
    }
}

LONG CheckMayWrite(const std::filesystem::path& file)
{
    std::filesystem::path folder = file.parent_path();
    // A bare file name has an empty parent, which means the working directory.
    if (folder.empty())
        folder = ".";
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
        return ERROR_PATH_NOT_FOUND;
    if (!HasWritePermission(folder, info))
        return ERROR_ACCESS_DENIED;
    if (::stat(file.c_str(), &info) == 0 && !HasWritePermission(file, info))
        return ERROR_ACCESS_DENIED;
    return ERROR_SUCCESS;
}

LONG ReadWholeFile(int fd, std::string& contents)
{
    contents.clear();
    char buffer[65536];
    // pread leaves the descriptor's position alone, so the locked descriptor can be read again
    // from the start.
    for (off_t offset = 0;;) {
        ssize_t got = ::pread(fd, buffer, sizeof buffer, offset);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return ERROR_CANTREAD;
        }
        if (got == 0)
            return ERROR_SUCCESS;
        contents.append(buffer, static_cast<std::size_t>(got));
        offset += got;
    }
}

LONG LockedFile::Lock(const std::filesystem::path& file)
{
    m_file = file;
    // Another writer may rename a new version into place between our open
    // and our lock; then the lock we got is on a version no longer in use,
    // and we start again on the new one.
    for (int attempt = 0; attempt < 10000; ++attempt) {
        // O_CREAT lets a file that does not exist yet be locked; it is created empty.
        UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0666));
        if (!fd)
            return Win32ErrorFromErrno(errno);
        while (::flock(fd.get(), LOCK_EX) != 0) {
            if (errno != EINTR)
                return ERROR_CANTWRITE;
        }
        FileIdentity locked = IdentityOfDescriptor(fd.get());
        FileIdentity inPlace = IdentityOfPath(file);
        // Otherwise fd closes at the end of the iteration, which releases the lock on the replaced
        // version, and the path is opened again.
        if (inPlace.exists && inPlace.device == locked.device && inPlace.inode == locked.inode) {
            m_fd = std::move(fd);
            m_identity = locked;
            return ERROR_SUCCESS;
        }
    }
    return ERROR_SHARING_VIOLATION;
}

LONG LockedFile::Replace(std::string_view contents, UniqueFd& written)
{
    static std::atomic<unsigned> s_counter{0};
    std::filesystem::path temporary = m_file;
    // The process id and a per-process counter give each writer its own name, e.g.
    // "a.ini.1234.7.tmp"; O_EXCL still refuses a name that already exists.
    temporary += "." + std::to_string(::getpid()) + "." + std::to_string(++s_counter) + ".tmp";

    UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (!fd)
        return Win32ErrorFromErrno(errno);
    auto fail = [&](int error) {
        ::unlink(temporary.c_str());
        return Win32ErrorFromErrno(error);
    };
    struct stat info {};
    if (::fstat(m_fd.get(), &info) == 0)
        ::fchmod(fd.get(), info.st_mode & 07777);
    for (std::size_t done = 0; done < contents.size();) {
        ssize_t put = ::write(fd.get(), contents.data() + done, contents.size() - done);
        if (put < 0) {
            if (errno == EINTR)
                continue;
            return fail(errno);
        }
        done += static_cast<std::size_t>(put);
    }
    // On disk before it takes the old version's place, so that a crash
    // leaves one whole version or the other, never an empty file.
    if (::fdatasync(fd.get()) != 0)
        return fail(errno);
    // rename swaps the path atomically. Writers waiting in Lock then see a new inode and open the
    // path again.
    if (::rename(temporary.c_str(), m_file.c_str()) != 0)
        return fail(errno);
    // The lock in m_fd stays on the old inode until this LockedFile is destroyed.
    written = std::move(fd);
    return ERROR_SUCCESS;
}

} // namespace platform::registry
