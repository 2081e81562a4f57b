#pragma once
// Inside the kernel layer: kernel objects, the handle table, threads' state
// and the wait machinery that every waitable object shares.
//
// One process-wide lock guards the state of every object of this process
// (event flags, mutex owners, thread queues, waiter lists). A wait registers a
// Waiter on each object it waits for; whoever changes an object then tries to
// complete each registered wait on the waiter's behalf (taking the objects for
// it), so an auto-reset event or a released mutex goes to exactly one waiter
// and PulseEvent releases exactly the waiters that can be released at that
// moment. Changes made by other processes (named objects) cannot reach the
// waiters here, so a wait that includes a named object also looks again now
// and then by itself.

#include "platform/kernel/messages.h"
#include "platform/kernel/threads.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_map>
#include <utility>
#include <vector>

namespace platform::kernel {

// A process-wide object that is never destroyed, so threads that outlive
// main, and the exit of the process, may still use it.
template <typename T>
class NoDestructor {
public:
    template <typename... Args>
    explicit NoDestructor(Args&&... args)
    {
        ::new (static_cast<void*>(m_storage)) T(std::forward<Args>(args)...);
    }
    NoDestructor(const NoDestructor&) = delete;
    NoDestructor& operator=(const NoDestructor&) = delete;
    T& get() { return *std::launder(reinterpret_cast<T*>(m_storage)); }

private:
    alignas(T) unsigned char m_storage[sizeof(T)];
};

class ThreadState;
struct Waiter;

enum class TakeResult { NotReady, Taken, TakenAbandoned };

class KernelObject : public std::enable_shared_from_this<KernelObject> {
public:
    virtual ~KernelObject() = default;

    // The calls below are made with the kernel lock held.

    // Takes the object for `thread` when it can: resets an auto-reset event,
    // makes the thread (again) the owner of a mutex.
    virtual TakeResult TryTake(ThreadState& thread) = 0;
    // Undoes a successful TryTake (a wait-all that could not take everything).
    virtual void Untake(ThreadState& thread, TakeResult taken) = 0;
    // True when other processes change the object too.
    virtual bool ChangesElsewhere() const { return false; }

    std::vector<Waiter*> waiters;
};

// An object that a thread owns (mutexes): the thread's end abandons it.
class OwnedObject : public KernelObject {
public:
    virtual void Abandon(ThreadState& owner) = 0;
};

struct Waiter {
    ThreadState* thread = nullptr;
    std::vector<std::shared_ptr<KernelObject>> objects;
    bool waitAll = false;
    DWORD queueMask = 0;        // MsgWaitForMultipleObjects: new input that ends the wait
    bool completed = false;
    DWORD result = WAIT_FAILED;
    std::condition_variable wake;
};

struct QueueEntry {
    MSG msg;
    std::unique_ptr<QueuedTask> task;
};

class ThreadState final : public KernelObject {
public:
    explicit ThreadState(DWORD threadId) : id(threadId) {}

    TakeResult TryTake(ThreadState&) override { return signalled ? TakeResult::Taken : TakeResult::NotReady; }
    void Untake(ThreadState&, TakeResult) override {}

    const DWORD id;
    bool ended = false;       // its queue takes no more posts
    bool signalled = false;   // ended and cleaned up: its handle is signalled
    DWORD exitCode = STILL_ACTIVE;
    int priority = THREAD_PRIORITY_NORMAL;

    std::deque<QueueEntry> queue;
    std::size_t postedMessages = 0;      // messages in `queue`, tasks not counted
    bool newInput = false;               // something arrived since the thread last looked
    bool quitPending = false;
    int quitCode = 0;
    Waiter* queueWaiter = nullptr;       // the thread's own wait, while it waits
    std::vector<std::weak_ptr<OwnedObject>> ownedObjects;
};

struct Kernel {
    std::mutex lock;
    std::unordered_map<std::uintptr_t, std::shared_ptr<KernelObject>> handles;
    std::uintptr_t nextHandle = 4;
    std::unordered_map<DWORD, std::shared_ptr<ThreadState>> livingThreads;
    DWORD nextThreadId = 4;
    std::shared_ptr<ThreadState> mainThread;
};

Kernel& TheKernel();

// Handles. Insert answers null (ERROR_NOT_ENOUGH_MEMORY) when the ids run out;
// Lookup answers null (ERROR_INVALID_HANDLE) for a value that names nothing,
// and resolves the GetCurrentThread pseudo handle. Both take the kernel lock.
HANDLE InsertHandle(std::shared_ptr<KernelObject> object);
std::shared_ptr<KernelObject> LookupHandle(HANDLE handle);
template <typename T>
std::shared_ptr<T> LookupHandleAs(HANDLE handle)
{
    auto object = std::dynamic_pointer_cast<T>(LookupHandle(handle));
    if (!object)
        SetLastError(ERROR_INVALID_HANDLE);
    return object;
}

// The calling thread's state, made (with its id and queue) on first use.
ThreadState& CurrentThread();
std::shared_ptr<ThreadState> MakeThreadState();  // registered as living; takes the lock
void AdoptAsCurrentThread(std::shared_ptr<ThreadState> state);
// Marks the thread ended: its queue is emptied, its mutexes abandoned, its
// handle signalled. Idempotent. Takes the lock.
void EndThread(ThreadState& thread, DWORD exitCode);

// With the lock held: complete every wait on `object` that can now complete.
void WakeWaiters(KernelObject& object);
// With the lock held: complete `waiter` if its objects (and queue) allow.
bool TryComplete(Waiter& waiter);
// With the lock held: whether the thread's queue has new input for `mask`.
bool HasNewInput(const ThreadState& thread, DWORD mask);

// The one wait loop. `lock` holds the kernel lock. `waiter` lists the objects
// and the mode; `queueReady` (optional) is asked on this thread with the lock
// held and ends the wait with WAIT_OBJECT_0 + objects.size() when it answers
// true. Answers a WAIT_* code.
DWORD WaitLoop(std::unique_lock<std::mutex>& lock, Waiter& waiter, DWORD milliseconds,
               const std::function<bool()>& queueReady);

// Resolves the handles of a wait into objects; false (with the last error)
// when one names nothing or wait-all names one object twice.
bool ResolveWaitHandles(DWORD count, const HANDLE* handles, bool waitAll,
                        std::vector<std::shared_ptr<KernelObject>>& objects);

} // namespace platform::kernel
