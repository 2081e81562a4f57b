/*
 * Keeps the process's handle table and the one wait loop that every wait uses, all under the lock
 * in TheKernel. Handles are table keys handed out in steps of 4, and LookupHandle resolves them,
 * plus the current-thread pseudo handle, to shared objects. A wait fills a Waiter, registers it on
 * each object and loops. In that loop TryComplete takes objects on the waiter's behalf, and
 * WakeWaiters lets whoever changes an object complete the waits on it. CloseHandle removes the
 * table's reference under the lock and destroys the object after releasing it.
 */
#include "platform/kernel/objects.h"

#include <algorithm>
#include <chrono>

namespace platform::kernel {

namespace {

// Handle values are multiples of 4 below 2^31 so that they survive a DWORD.
constexpr std::uintptr_t kLastHandleValue = 0x7FFFFFFC;

// The value GetCurrentThread answers: LookupHandle turns it into the calling thread, and
// CloseHandle accepts it without doing anything.
HANDLE CurrentThreadPseudoHandle() { return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-2)); }

} // namespace

Kernel& TheKernel()
{
    static NoDestructor<Kernel> kernel;
    return kernel.get();
}

HANDLE InsertHandle(std::shared_ptr<KernelObject> object)
{
    Kernel& kernel = TheKernel();
    std::lock_guard guard(kernel.lock);
    // From 4 in steps of 4, the last value handed out is 0x7FFFFFFC, about 536 million handles.
    // Values are never reused, so every insert after that fails.
    if (kernel.nextHandle > kLastHandleValue) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    const std::uintptr_t value = kernel.nextHandle;
    kernel.nextHandle += 4;
    kernel.handles.emplace(value, std::move(object));
    return reinterpret_cast<HANDLE>(value);
}

std::shared_ptr<KernelObject> LookupHandle(HANDLE handle)
{
    if (handle == CurrentThreadPseudoHandle())
        return CurrentThread().shared_from_this();
    Kernel& kernel = TheKernel();
    std::lock_guard guard(kernel.lock);
    auto found = kernel.handles.find(reinterpret_cast<std::uintptr_t>(handle));
    if (found == kernel.handles.end()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    // Answers a shared_ptr copy, so the object outlives a CloseHandle that races with the caller.
    return found->second;
}

bool HasNewInput(const ThreadState& thread, DWORD mask)
{
    // New input ends a wait only when the mask asks for posted or sent messages.
    return thread.newInput && (mask & (QS_POSTMESSAGE | QS_ALLPOSTMESSAGE | QS_SENDMESSAGE)) != 0;
}

bool TryComplete(Waiter& waiter)
{
    if (waiter.completed)
        return true;
    ThreadState& thread = *waiter.thread;
    const DWORD count = static_cast<DWORD>(waiter.objects.size());
    const bool input = waiter.queueMask != 0 && HasNewInput(thread, waiter.queueMask);

    auto complete = [&](DWORD result) {
        waiter.completed = true;
        waiter.result = result;
        waiter.wake.notify_one();
        return true;
    };

    // Wait-any: objects are tried in order and the first one taken wins. Example: object 0 not
    // ready and object 1 taken gives WAIT_OBJECT_0 + 1. Queue input wins only when no object can
    // be taken, giving WAIT_OBJECT_0 + count.
    if (!waiter.waitAll) {
        for (DWORD i = 0; i < count; ++i) {
            const TakeResult taken = waiter.objects[i]->TryTake(thread);
            if (taken == TakeResult::Taken)
                return complete(WAIT_OBJECT_0 + i);
            if (taken == TakeResult::TakenAbandoned)
                return complete(WAIT_ABANDONED_0 + i);
        }
        return input ? complete(WAIT_OBJECT_0 + count) : false;
    }

    // Wait-all with a queue mask needs the new input as well as every object.
    if (waiter.queueMask != 0 && !input)
        return false;
    std::vector<TakeResult> taken;
    taken.reserve(count);
    for (DWORD i = 0; i < count; ++i) {
        const TakeResult result = waiter.objects[i]->TryTake(thread);
        if (result == TakeResult::NotReady) {
            // Undoes the earlier takes in reverse order. Example: with three objects and the third
            // not ready, j goes 1 then 0.
            for (DWORD j = i; j-- > 0;)
                waiter.objects[j]->Untake(thread, taken[j]);
            return false;
        }
        taken.push_back(result);
    }
    // Everything is already taken; the index reported is that of the first abandoned mutex, if
    // there is one.
    auto abandoned = std::find(taken.begin(), taken.end(), TakeResult::TakenAbandoned);
    if (abandoned != taken.end())
        return complete(WAIT_ABANDONED_0 + static_cast<DWORD>(abandoned - taken.begin()));
    return complete(WAIT_OBJECT_0);
}

void WakeWaiters(KernelObject& object)
{
    // Waiters are tried in registration order, so the earliest one that can complete gets an
    // auto-reset event or a released mutex. Waits that have already completed return at once.
    for (Waiter* waiter : object.waiters)
        TryComplete(*waiter);
}

DWORD WaitLoop(std::unique_lock<std::mutex>& lock, Waiter& waiter, DWORD milliseconds,
               const std::function<bool()>& queueReady)
{
    using Clock = std::chrono::steady_clock;
    const bool forever = milliseconds == INFINITE;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(forever ? 0 : milliseconds);
    // Decided once: a wait needs its own polling when any object can be changed by another
    // process.
    const bool looksAgain = std::any_of(waiter.objects.begin(), waiter.objects.end(),
                                        [](const auto& object) { return object->ChangesElsewhere(); });
    // Named objects changed by other processes are looked at again after
    // 1 ms, 2 ms, 4 ms ... at most every 10 ms.
    auto lookAgainAfter = std::chrono::milliseconds(1);
    constexpr auto kLongestLookAgain = std::chrono::milliseconds(10);

    ThreadState& thread = *waiter.thread;
    for (auto& object : waiter.objects)
        object->waiters.push_back(&waiter);
    Waiter* const outerQueueWaiter = thread.queueWaiter;
    // A nested wait replaces the thread's queue waiter for its duration; the outer one comes back
    // once this wait ends.
    thread.queueWaiter = &waiter;

    DWORD result = WAIT_FAILED;
    for (;;) {
        if (waiter.completed) {
            result = waiter.result;
            break;
        }
        // Asked before the objects: a ready queue ends the wait even when an object could be
        // taken, and no object is taken then.
        if (queueReady && queueReady()) {
            waiter.completed = true;
            result = WAIT_OBJECT_0 + static_cast<DWORD>(waiter.objects.size());
            break;
        }
        // A completed waiter goes back to the top, where its result is read.
        if (TryComplete(waiter))
            continue;
        const Clock::time_point now = Clock::now();
        if (!forever && now >= deadline) {
            waiter.completed = true;
            result = WAIT_TIMEOUT;
            break;
        }
        if (looksAgain) {
            Clock::time_point until = now + lookAgainAfter;
            if (!forever)
                until = std::min(until, deadline);
            // wait_until releases the lock while waiting. The polling interval grows 1, 2, 4, 8,
            // 10, 10 ms, and is capped by the deadline.
            waiter.wake.wait_until(lock, until);
            lookAgainAfter = std::min(lookAgainAfter * 2, kLongestLookAgain);
        } else if (forever) {
            waiter.wake.wait(lock);
        } else {
            waiter.wake.wait_until(lock, deadline);
        }
    }

    thread.queueWaiter = outerQueueWaiter;
    for (auto& object : waiter.objects) {
        auto& list = object->waiters;
        // Unregisters the waiter from every object before the Waiter on the caller's stack goes
        // away.
        list.erase(std::find(list.begin(), list.end(), &waiter));
    }
    return result;
}

bool ResolveWaitHandles(DWORD count, const HANDLE* handles, bool waitAll,
                        std::vector<std::shared_ptr<KernelObject>>& objects)
{
    // Rejects more than MAXIMUM_WAIT_OBJECTS handles, or a null array with a nonzero count.
    if (count > MAXIMUM_WAIT_OBJECTS || (count > 0 && !handles)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    objects.reserve(count);
    for (DWORD i = 0; i < count; ++i) {
        auto object = LookupHandle(handles[i]);
        if (!object)
            return false;
        // Only wait-all refuses a repeated object, since it would take that object twice; wait-any
        // accepts repeats.
        if (waitAll && std::find(objects.begin(), objects.end(), object) != objects.end()) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return false;
        }
        objects.push_back(std::move(object));
    }
    return true;
}

namespace {

DWORD WaitForObjects(DWORD count, const HANDLE* handles, bool waitAll, DWORD milliseconds)
{
    // ResolveWaitHandles accepts zero handles, but a plain wait refuses them here.
    if (count == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    Waiter waiter;
    waiter.thread = &CurrentThread();
    waiter.waitAll = waitAll;
    if (!ResolveWaitHandles(count, handles, waitAll, waiter.objects))
        return WAIT_FAILED;
    // The lock is taken only after the handles are resolved, because LookupHandle takes the same
    // non-recursive mutex.
    std::unique_lock lock(TheKernel().lock);
    // An empty queueReady means the queue is never consulted.
    return WaitLoop(lock, waiter, milliseconds, {});
}

} // namespace

} // namespace platform::kernel

using namespace platform::kernel;

BOOL CloseHandle(HANDLE hObject)
{
    if (hObject == CurrentThreadPseudoHandle())
        return TRUE;
    std::shared_ptr<KernelObject> closed;
    {
        Kernel& kernel = TheKernel();
        std::lock_guard guard(kernel.lock);
        auto found = kernel.handles.find(reinterpret_cast<std::uintptr_t>(hObject));
        if (found == kernel.handles.end()) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        // Moving the reference out lets the object be destroyed after the lock is released.
        closed = std::move(found->second);
        kernel.handles.erase(found);
    }
    // The object (a named object closes its file) goes outside the lock.
    closed.reset();
    return TRUE;
}

DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds)
{
    return WaitForObjects(1, &hHandle, false, dwMilliseconds);
}

DWORD WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll, DWORD dwMilliseconds)
{
    // Any nonzero BOOL means wait-all.
    return WaitForObjects(nCount, lpHandles, bWaitAll != FALSE, dwMilliseconds);
}
