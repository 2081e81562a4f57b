#pragma once
// Inside the kernel layer: named events and mutexes shared between processes.
//
// Each name has one small file under RunFolder()/kernel. Its first bytes hold
// the object's shared state (kind, event flags, the mutex's owner marker),
// mapped into every process that has the object open. Open file description
// locks (fcntl F_OFD_SETLK) on three bytes of the file carry what must vanish
// with a process, because the system drops them when the holder closes the
// file or dies, even by SIGKILL:
//   byte 0, guard:    held exclusively while a process creates, opens or tests
//                     the name, so those steps never interleave;
//   byte 1, presence: held shared by every process that has the object open;
//                     the object exists exactly while someone holds it, which
//                     a guarded non-blocking exclusive attempt tells;
//   byte 2, owner:    held exclusively by the process whose thread owns the
//                     mutex.
// The first process to open a name that nobody holds (re)initialises the
// state, so whatever a dead process left in the file is forgotten. Files stay
// behind (one small file per name ever used). A mutex's owner marker is set
// while owned and cleared on release; a new owner that finds it set knows the
// previous owner ended without releasing (WAIT_ABANDONED).
//
// Other processes' changes reach waiters here only by looking again (see
// WaitLoop), within at most 10 ms. Descriptors are close-on-exec; a process
// that forks without exec shares them with its child and must not let the
// child use them.

#include "platform/kernel/objects.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace platform::kernel {

enum class NamedKind : std::uint32_t { Mutex = 1, Event = 2 };

// The state shared through the file.
struct SharedObjectState {
    std::uint32_t magic;
    std::uint32_t kind;
    std::uint32_t manualReset;
    std::uint32_t signalled;
    std::uint32_t ownerMarker;
};

class SharedObjectFile {
public:
    SharedObjectFile(int fd, SharedObjectState* state) : m_fd(fd), m_state(state) {}
    ~SharedObjectFile();
    SharedObjectFile(const SharedObjectFile&) = delete;
    SharedObjectFile& operator=(const SharedObjectFile&) = delete;

    std::atomic_ref<std::uint32_t> Signalled() { return std::atomic_ref<std::uint32_t>(m_state->signalled); }
    std::atomic_ref<std::uint32_t> OwnerMarker() { return std::atomic_ref<std::uint32_t>(m_state->ownerMarker); }
    bool ManualReset() const { return m_state->manualReset != 0; }

    bool TryLockOwner();
    void UnlockOwner();

private:
    int m_fd;
    SharedObjectState* m_state;
};

// The file name for an object name: bytes other than ASCII letters, digits,
// "_", "-" and a "." that is not first become "%XX"; a long result is cut and
// ends with "~" and a 64-bit hash of the whole name.
std::string NamedObjectFileName(std::string_view utf8Name);

struct NamedObjectRequest {
    std::string_view utf8Name;
    NamedKind kind;
    bool create;  // false: open only
    // Sets the kind's own state in a new (or reinitialised) file.
    std::function<void(SharedObjectState&)> initialize;
    // Makes this process's object around the file.
    std::function<std::shared_ptr<KernelObject>(std::shared_ptr<SharedObjectFile>)> make;
};

// The process's object for the name, made or found; `existed` tells whether
// the named object existed before. Null with the last error set on failure.
std::shared_ptr<KernelObject> OpenNamedObject(const NamedObjectRequest& request, bool& existed);

} // namespace platform::kernel
