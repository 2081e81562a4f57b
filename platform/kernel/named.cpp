/*
 * Backs named mutexes and events with one file per name under the run folder, maps its first 4096
 * bytes as SharedObjectState, and uses open file description locks on bytes 0 to 2 to tell whether
 * the object exists in any process. OpenNamedObject first consults this process's registry, so a
 * live name opened again answers the same object. Otherwise it opens the file, takes the guard,
 * tests presence, initialises the state when nobody holds it, then takes presence shared and
 * releases the guard. After that the SharedObjectFile built around the descriptor owns the
 * mapping, and closing it drops this process's presence and owner locks together.
 */
#include "platform/kernel/named.h"

#include "platform/base/root.h"
#include "platform/kernel/sync.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <system_error>

namespace platform::kernel {

namespace {

// When an existing (present) file is opened, its magic and kind are checked; a mismatch refuses
// the open with ERROR_INVALID_HANDLE.
constexpr std::uint32_t kStateMagic = 0x4F4B5656;  // "VVKO"
constexpr off_t kGuardByte = 0;
constexpr off_t kPresenceByte = 1;
constexpr off_t kOwnerByte = 2;
// The file is truncated to this length and mapped at it; SharedObjectState fits well within it.
constexpr std::size_t kMappedSize = 4096;
// A file name over 200 characters is cut to at most 180 and then gets "~" plus 16 hex digits, so
// it ends up at no more than 197 characters.
constexpr std::size_t kLongestFileName = 200;
constexpr std::size_t kCutFileNameAt = 180;

// An open file description lock on one byte; false when another description
// holds a conflicting lock (or on any other failure).
bool LockByte(int fd, off_t byte, short type, bool wait)
{
    struct flock lock = {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = byte;
    lock.l_len = 1;
    int result;
    // F_OFD_SETLKW blocks until the lock is free, while F_OFD_SETLK fails at once. EINTR is
    // retried so that a signal is not mistaken for a conflict.
    do {
        result = fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &lock);
    } while (result == -1 && errno == EINTR);
    return result == 0;
}

void UnlockByte(int fd, off_t byte) { LockByte(fd, byte, F_UNLCK, false); }

// A descriptor that closes itself unless released.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : m_fd(fd) {}
    ~FileDescriptor()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return m_fd; }
    // Hands the descriptor to a new owner; the destructor then closes nothing.
    int release() { return std::exchange(m_fd, -1); }

private:
    int m_fd;
};

// Holds the guard byte for the scope.
class GuardLock {
public:
    // Waits for the guard byte as long as another description holds it; locked() is false only
    // when fcntl fails.
    explicit GuardLock(int fd) : m_fd(fd), m_locked(LockByte(fd, kGuardByte, F_WRLCK, true)) {}
    ~GuardLock() { unlock(); }
    void unlock()
    {
        // The exchange makes unlock idempotent, so an early unlock() followed by the destructor
        // unlocks only once.
        if (std::exchange(m_locked, false))
            UnlockByte(m_fd, kGuardByte);
    }
    GuardLock(const GuardLock&) = delete;
    GuardLock& operator=(const GuardLock&) = delete;
    bool locked() const { return m_locked; }

private:
    int m_fd;
    bool m_locked;
};

// Whether some description holds the presence byte; with the guard held.
bool SomeoneHoldsPresence(int fd)
{
    // Every present process holds byte 1 shared, so this exclusive attempt fails exactly while
    // someone is present. OFD locks conflict between different open descriptions even within one
    // process, so this process's own open object counts too. A successful attempt is undone at
    // once.
    if (!LockByte(fd, kPresenceByte, F_WRLCK, false))
        return true;
    UnlockByte(fd, kPresenceByte);
    return false;
}

std::uint64_t HashName(std::string_view name)
{
    std::uint64_t hash = 0xcbf29ce484222325ull;  // FNV-1a
    for (unsigned char byte : name) {
        hash ^= byte;
        hash *= 0x100000001b3ull;
    }
    return hash;
}

struct RegisteredName {
    NamedKind kind;
    // Weak: the registry never keeps an object alive. Once every handle is gone, lock() fails and
    // the entry gets replaced.
    std::weak_ptr<KernelObject> object;
};

// This process's named objects: a name opened twice is one object.
struct NameRegistry {
    std::mutex lock;
    // std::less<> lets find() take a string_view without building a std::string.
    std::map<std::string, RegisteredName, std::less<>> objects;
};

NameRegistry& TheNameRegistry()
{
    static NoDestructor<NameRegistry> registry;
    return registry.get();
}

std::filesystem::path NamedObjectPath(std::string_view utf8Name)
{
    std::filesystem::path folder = platform::base::RunFolder() / "kernel";
    // May throw; both callers catch the exception and fail.
    std::filesystem::create_directories(folder);
    return folder / NamedObjectFileName(utf8Name);
}

LONG ErrorFromErrno(int error)
{
    switch (error) {
    case ENOENT:
    case ENOTDIR:
        return ERROR_FILE_NOT_FOUND;
    case EACCES:
    case EPERM:
    case ELOOP:
        return ERROR_ACCESS_DENIED;
    case ENOMEM:
        return ERROR_NOT_ENOUGH_MEMORY;
    default:
        return ERROR_INVALID_HANDLE;
    }
}

SharedObjectState* MapState(int fd)
{
    // MAP_SHARED makes writes reach the file and every other process that maps it.
    void* address = mmap(nullptr, kMappedSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    return address == MAP_FAILED ? nullptr : static_cast<SharedObjectState*>(address);
}

} // namespace

SharedObjectFile::~SharedObjectFile()
{
    munmap(m_state, kMappedSize);
    close(m_fd);  // drops the presence and owner locks
}

bool SharedObjectFile::TryLockOwner() { return LockByte(m_fd, kOwnerByte, F_WRLCK, false); }

void SharedObjectFile::UnlockOwner() { UnlockByte(m_fd, kOwnerByte); }

// Example: "Global\Ready" becomes "Global%5CReady". A leading "." is escaped as "%2E", so no name
// can map to ".", ".." or a hidden file.
std::string NamedObjectFileName(std::string_view utf8Name)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string fileName;
    for (std::size_t i = 0; i < utf8Name.size(); ++i) {
        const auto byte = static_cast<unsigned char>(utf8Name[i]);
        const bool plain = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                           (byte >= '0' && byte <= '9') || byte == '_' || byte == '-' ||
                           (byte == '.' && i > 0);
        if (plain) {
            fileName += static_cast<char>(byte);
        } else {
            fileName += '%';
            fileName += kHex[byte >> 4];
            fileName += kHex[byte & 0xF];
        }
    }
    if (fileName.size() > kLongestFileName) {
        std::size_t cut = kCutFileNameAt;
        // Never cut inside a "%XX".
        if (fileName[cut - 1] == '%')
            cut -= 1;
        else if (fileName[cut - 2] == '%')
            cut -= 2;
        // Example: with "%" at index 178, indexes 179 and 180 hold its digits, so the cut moves to
        // 178 and the whole "%XX" goes.
        fileName.resize(cut);
        // The hash covers the whole original name, so two long names that share the kept prefix
        // still get different files unless their hashes collide.
        const std::uint64_t hash = HashName(utf8Name);
        fileName += '~';
        // 16 hex digits, most significant first.
        for (int shift = 60; shift >= 0; shift -= 4)
            fileName += kHex[(hash >> shift) & 0xF];
    }
    return fileName;
}

std::shared_ptr<KernelObject> OpenNamedObject(const NamedObjectRequest& request, bool& existed)
{
    NameRegistry& registry = TheNameRegistry();
    std::lock_guard registryGuard(registry.lock);

    // The registry lock is held through the whole open, so two threads of this process cannot both
    // open the file for one name.
    auto registered = registry.objects.find(request.utf8Name);
    if (registered != registry.objects.end()) {
        if (auto object = registered->second.object.lock()) {
            // A live object of a different kind under this name is refused rather than returned.
            if (registered->second.kind != request.kind) {
                SetLastError(ERROR_INVALID_HANDLE);
                return nullptr;
            }
            existed = true;
            return object;
        }
        // The object has expired; drop the stale entry and open the file afresh.
        registry.objects.erase(registered);
    }

    std::filesystem::path path;
    try {
        path = NamedObjectPath(request.utf8Name);
    } catch (const std::exception&) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return nullptr;
    }
    // O_NOFOLLOW makes a symbolic link at the final component fail with ELOOP, which becomes
    // ERROR_ACCESS_DENIED.
    const int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | (request.create ? O_CREAT : 0);
    FileDescriptor fd(open(path.c_str(), flags, 0600));
    if (fd.get() < 0) {
        SetLastError(ErrorFromErrno(errno));
        return nullptr;
    }
    GuardLock guard(fd.get());
    if (!guard.locked()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }

    // Existence depends on presence, not on the file being there: a file left by a dead process
    // counts as absent. Such a file is reinitialised, or gets ERROR_FILE_NOT_FOUND when the
    // request does not create.
    existed = SomeoneHoldsPresence(fd.get());
    if (!existed && !request.create) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    struct stat status = {};
    // Only an absent object is sized here; a leftover file keeps its old bytes, which the zeroing
    // below erases.
    if (!existed && ftruncate(fd.get(), kMappedSize) != 0) {
        SetLastError(ErrorFromErrno(errno));
        return nullptr;
    }
    // A file shorter than the mapping is refused, so the state never lies past its end.
    if (fstat(fd.get(), &status) != 0 || static_cast<std::size_t>(status.st_size) < kMappedSize) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    SharedObjectState* state = MapState(fd.get());
    if (!state) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    if (existed &&
        (state->magic != kStateMagic || state->kind != static_cast<std::uint32_t>(request.kind))) {
        // Returning also lets GuardLock release the guard and then FileDescriptor close the file,
        // since they are destroyed in reverse order.
        munmap(state, kMappedSize);
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    // Present from now on. Other descriptions hold the byte shared at most and
    // the guard keeps testers out, so this does not fail.
    if (!LockByte(fd.get(), kPresenceByte, F_RDLCK, false)) {
        munmap(state, kMappedSize);
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    if (!existed) {
        *state = SharedObjectState{};
        state->kind = static_cast<std::uint32_t>(request.kind);
        if (request.initialize)
            request.initialize(*state);
        state->magic = kStateMagic;
    }

    // Presence is already held, so the next process to take the guard sees this object as
    // existing.
    guard.unlock();
    std::shared_ptr<KernelObject> object =
        request.make(std::make_shared<SharedObjectFile>(fd.release(), state));
    registry.objects[std::string(request.utf8Name)] = RegisteredName{request.kind, object};
    return object;
}

bool NamedObjectExists(std::string_view utf8Name)
{
    // An empty name never exists; no file is touched.
    if (utf8Name.empty())
        return false;
    NameRegistry& registry = TheNameRegistry();
    std::lock_guard registryGuard(registry.lock);
    auto registered = registry.objects.find(utf8Name);
    // A live object in this process answers at once, without touching its file.
    if (registered != registry.objects.end() && !registered->second.object.expired())
        return true;
    std::filesystem::path path;
    try {
        path = NamedObjectPath(utf8Name);
    } catch (const std::exception&) {
        return false;
    }
    // No O_CREAT: a missing file means the object does not exist. The descriptor is opened only to
    // test locks and closes on return.
    FileDescriptor fd(open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
    if (fd.get() < 0)
        return false;
    GuardLock guard(fd.get());
    return guard.locked() && SomeoneHoldsPresence(fd.get());
}

} // namespace platform::kernel
