#include "platform/kernel/threads.h"

#include "platform/kernel/objects.h"

#include <time.h>
#include <unistd.h>

#include <chrono>
#include <system_error>
#include <thread>

namespace platform::kernel {

namespace {

// The calling thread's state. Trivially destructible, so it can still be read
// while the thread's other thread-locals are being destroyed.
thread_local ThreadState* t_state = nullptr;

// What a thread's kernel state becomes after the thread has ended it: an
// ended thread with no queue, shared by all such threads.
ThreadState& EndedThread()
{
    static NoDestructor<std::shared_ptr<ThreadState>> ended([] {
        auto state = std::make_shared<ThreadState>(0);
        state->ended = true;
        state->signalled = true;
        state->exitCode = 0;
        return state;
    }());
    return *ended.get();
}

// Ends the state of a thread that was not made by CreateThread (or whose
// function did not get to end it) when the thread goes.
struct ThreadEndWatcher {
    std::shared_ptr<ThreadState> state;
    ~ThreadEndWatcher()
    {
        if (!state)
            return;
        EndThread(*state, 0);
        t_state = &EndedThread();
    }
};
thread_local ThreadEndWatcher t_watcher;

bool IsMainThread() { return gettid() == getpid(); }

} // namespace

std::shared_ptr<ThreadState> MakeThreadState()
{
    Kernel& kernel = TheKernel();
    std::lock_guard guard(kernel.lock);
    const DWORD id = kernel.nextThreadId;
    kernel.nextThreadId += 4;
    auto state = std::make_shared<ThreadState>(id);
    kernel.livingThreads.emplace(id, state);
    return state;
}

void AdoptAsCurrentThread(std::shared_ptr<ThreadState> state)
{
    t_state = state.get();
    t_watcher.state = std::move(state);
}

ThreadState& CurrentThread()
{
    if (t_state)
        return *t_state;
    if (IsMainThread()) {
        // The main thread's state is never ended: it serves until the process
        // is gone, static destructors included.
        auto state = MakeThreadState();
        Kernel& kernel = TheKernel();
        std::lock_guard guard(kernel.lock);
        kernel.mainThread = std::move(state);
        t_state = kernel.mainThread.get();
        return *t_state;
    }
    AdoptAsCurrentThread(MakeThreadState());
    return *t_state;
}

void EndThread(ThreadState& thread, DWORD exitCode)
{
    Kernel& kernel = TheKernel();
    {
        // No more posts from here on.
        std::deque<QueueEntry> dropped;
        {
            std::lock_guard guard(kernel.lock);
            if (thread.ended)
                return;
            thread.ended = true;
            thread.exitCode = exitCode;
            kernel.livingThreads.erase(thread.id);
            dropped.swap(thread.queue);
            thread.postedMessages = 0;
            thread.quitPending = false;
        }
        // Unrun tasks are destroyed outside the lock (their destructors may
        // call into this layer), and before the thread counts as ended.
    }
    std::vector<std::shared_ptr<OwnedObject>> abandoned;
    std::lock_guard guard(kernel.lock);
    for (auto& owned : std::exchange(thread.ownedObjects, {}))
        if (auto object = owned.lock())
            abandoned.push_back(std::move(object));
    for (auto& object : abandoned)
        object->Abandon(thread);
    thread.signalled = true;
    WakeWaiters(thread);
}

} // namespace platform::kernel

using namespace platform::kernel;

HANDLE CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter,
                    DWORD dwCreationFlags, LPDWORD lpThreadId)
{
    if (!lpStartAddress) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (dwCreationFlags & CREATE_SUSPENDED) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    std::shared_ptr<ThreadState> state = MakeThreadState();
    HANDLE handle = InsertHandle(state);
    if (!handle) {
        EndThread(*state, 0);
        return nullptr;
    }
    try {
        std::thread([state, lpStartAddress, lpParameter] {
            AdoptAsCurrentThread(state);
            const DWORD exitCode = lpStartAddress(lpParameter);
            EndThread(*state, exitCode);
        }).detach();
    } catch (const std::system_error&) {
        CloseHandle(handle);
        EndThread(*state, 0);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    if (lpThreadId)
        *lpThreadId = state->id;
    return handle;
}

HANDLE GetCurrentThread() { return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-2)); }

DWORD GetCurrentThreadId() { return CurrentThread().id; }

BOOL GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode)
{
    auto thread = LookupHandleAs<ThreadState>(hThread);
    if (!thread)
        return FALSE;
    if (!lpExitCode) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::lock_guard guard(TheKernel().lock);
    *lpExitCode = thread->exitCode;
    return TRUE;
}

BOOL SetThreadPriority(HANDLE hThread, int nPriority)
{
    switch (nPriority) {
    case THREAD_PRIORITY_IDLE:
    case THREAD_PRIORITY_LOWEST:
    case THREAD_PRIORITY_BELOW_NORMAL:
    case THREAD_PRIORITY_NORMAL:
    case THREAD_PRIORITY_ABOVE_NORMAL:
    case THREAD_PRIORITY_HIGHEST:
    case THREAD_PRIORITY_TIME_CRITICAL:
        break;
    default:
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    auto thread = LookupHandleAs<ThreadState>(hThread);
    if (!thread)
        return FALSE;
    std::lock_guard guard(TheKernel().lock);
    thread->priority = nPriority;
    return TRUE;
}

int GetThreadPriority(HANDLE hThread)
{
    auto thread = LookupHandleAs<ThreadState>(hThread);
    if (!thread)
        return THREAD_PRIORITY_ERROR_RETURN;
    std::lock_guard guard(TheKernel().lock);
    return thread->priority;
}

DWORD GetCurrentProcessId() { return static_cast<DWORD>(getpid()); }

void Sleep(DWORD dwMilliseconds)
{
    if (dwMilliseconds == 0) {
        std::this_thread::yield();
        return;
    }
    do {
        std::this_thread::sleep_for(std::chrono::milliseconds(dwMilliseconds == INFINITE ? 86400000u : dwMilliseconds));
    } while (dwMilliseconds == INFINITE);
}

ULONGLONG GetTickCount64()
{
    timespec now = {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<ULONGLONG>(now.tv_sec) * 1000u + static_cast<ULONGLONG>(now.tv_nsec) / 1000000u;
}

DWORD GetTickCount() { return static_cast<DWORD>(GetTickCount64()); }
