/*
 * Checks the single-process behaviour of the kernel layer's events, waits, mutexes, threads,
 * critical sections, tick counts and interlocked operations. Handles closes every handle a test
 * registered when the test's scope ends, even after a failed assertion returns early. Waiters
 * starts a group of threads that each wait once, so a test can pulse an event and count how many
 * threads were released. StartThread and JoinThread are used where a kernel thread handle matters,
 * and std::thread where only a wait result does.
 */
#include "platform/kernel/tests/kernel_testing.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

using platform::kernel::testing::JoinThread;
using platform::kernel::testing::StartThread;

// Closes the handles of a test when it ends.
class Handles {
public:
    // Runs on every return from a test, including an ASSERT failure, so handles are closed in
    // creation order either way.
    ~Handles()
    {
        for (HANDLE handle : m_handles)
            CloseHandle(handle);
    }
    // Flags a null handle as a failure but still records it. Returns its argument so that creation
    // and registration fit on one line.
    HANDLE add(HANDLE handle)
    {
        EXPECT_NE(handle, nullptr);
        m_handles.push_back(handle);
        return handle;
    }

private:
    std::vector<HANDLE> m_handles;
};

// Starts `count` threads that each wait once on `handle` and count the waits
// that succeeded; answers when they are about to wait.
struct Waiters {
    // Raised just before each wait. start() spins until it reaches count.
    std::atomic<int> ready = 0;
    // Only WAIT_OBJECT_0 counts, not timeouts.
    std::atomic<int> released = 0;
    std::vector<HANDLE> threads;

    void start(HANDLE handle, int count, DWORD timeout)
    {
        for (int i = 0; i < count; ++i) {
            threads.push_back(StartThread([this, handle, timeout] {
                ++ready;
                if (WaitForSingleObject(handle, timeout) == WAIT_OBJECT_0)
                    ++released;
                return DWORD{0};
            }));
        }
        while (ready < count)
            Sleep(1);
        // Give the threads time to enter their waits: a pulse only reaches
        // threads that wait at that moment.
        Sleep(200);
    }
    // JoinThread is evaluated before &&, so every thread is joined even after one fails. The
    // result tells whether all the joins succeeded.
    bool join()
    {
        bool all = true;
        for (HANDLE thread : threads)
            all = JoinThread(thread) && all;
        return all;
    }
};

TEST(Events, AutoResetReleasesOneWaitManualResetStaysSet)
{
    Handles handles;
    // An auto-reset event created set: the first zero-timeout wait takes the signal and the second
    // finds it cleared.
    HANDLE autoEvent = handles.add(CreateEventA(nullptr, FALSE, TRUE, nullptr));
    EXPECT_EQ(WaitForSingleObject(autoEvent, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(autoEvent, 0), WAIT_TIMEOUT);
    ASSERT_TRUE(SetEvent(autoEvent));
    EXPECT_EQ(WaitForSingleObject(autoEvent, 0), WAIT_OBJECT_0);

    // Manual reset: waits leave the event set until ResetEvent.
    HANDLE manualEvent = handles.add(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    EXPECT_EQ(WaitForSingleObject(manualEvent, 0), WAIT_TIMEOUT);
    ASSERT_TRUE(SetEvent(manualEvent));
    EXPECT_EQ(WaitForSingleObject(manualEvent, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(manualEvent, 0), WAIT_OBJECT_0);
    ASSERT_TRUE(ResetEvent(manualEvent));
    EXPECT_EQ(WaitForSingleObject(manualEvent, 0), WAIT_TIMEOUT);

    // A pulse with nobody waiting leaves nothing behind.
    ASSERT_TRUE(PulseEvent(autoEvent));
    ASSERT_TRUE(PulseEvent(manualEvent));
    EXPECT_EQ(WaitForSingleObject(autoEvent, 0), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(manualEvent, 0), WAIT_TIMEOUT);

    // A null handle fails with ERROR_INVALID_HANDLE, and SetEvent refuses a mutex handle.
    SetLastError(0);
    EXPECT_FALSE(SetEvent(nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    HANDLE mutex = handles.add(CreateMutexA(nullptr, FALSE, nullptr));
    EXPECT_FALSE(SetEvent(mutex));
}

// One pulse wakes all three waiters on a manual event and leaves it unset. On an auto event it
// wakes one waiter, and the other two time out.
TEST(Events, PulseReleasesEveryWaiterOfAManualEventAndOneOfAnAutoEvent)
{
    Handles handles;
    HANDLE manualEvent = handles.add(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    Waiters manualWaiters;
    manualWaiters.start(manualEvent, 3, 30000);
    ASSERT_TRUE(PulseEvent(manualEvent));
    ASSERT_TRUE(manualWaiters.join());
    EXPECT_EQ(manualWaiters.released, 3);
    EXPECT_EQ(WaitForSingleObject(manualEvent, 0), WAIT_TIMEOUT);

    HANDLE autoEvent = handles.add(CreateEventA(nullptr, FALSE, FALSE, nullptr));
    Waiters autoWaiters;
    // The 1000 ms timeout lets the two waiters that stay unreleased end, so join() can return.
    autoWaiters.start(autoEvent, 3, 1000);
    ASSERT_TRUE(PulseEvent(autoEvent));
    ASSERT_TRUE(autoWaiters.join());
    EXPECT_EQ(autoWaiters.released, 1);
    EXPECT_EQ(WaitForSingleObject(autoEvent, 0), WAIT_TIMEOUT);
}

TEST(Waits, WaitAnyReportsTheLowestIndexAndWaitAllTakesAllOrNothing)
{
    Handles handles;
    HANDLE first = handles.add(CreateEventA(nullptr, FALSE, FALSE, nullptr));
    HANDLE second = handles.add(CreateEventA(nullptr, FALSE, FALSE, nullptr));
    HANDLE both[] = {first, second};

    SetEvent(second);
    // Wait-any returns WAIT_OBJECT_0 plus the index of a signalled handle. With both set, the
    // lower index wins and only that auto event is consumed, so the next call reports index 1 and
    // the third call finds neither.
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), WAIT_OBJECT_0 + 1);
    SetEvent(first);
    SetEvent(second);
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), WAIT_OBJECT_0 + 1);
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), WAIT_TIMEOUT);

    // Wait-all does not consume the first event while the second is unset.
    SetEvent(first);
    EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 0), WAIT_TIMEOUT);
    // A timed wait-all also gives up while second stays unset.
    EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 20), WAIT_TIMEOUT);
    // second is set after 20 ms while the infinite wait-all is blocked. That wait then succeeds
    // and consumes both auto events, as the final wait-any shows.
    std::thread setter([&] {
        Sleep(20);
        SetEvent(second);
    });
    EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, INFINITE), WAIT_OBJECT_0);
    setter.join();
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), WAIT_TIMEOUT);

    // A mutex owned elsewhere holds a wait-all back without it taking the event.
    HANDLE mutex = handles.add(CreateMutexA(nullptr, TRUE, nullptr));
    HANDLE mutexAndEvent[] = {mutex, first};
    SetEvent(first);
    // Runs on another thread, because the creating thread owns the mutex and would take it again
    // recursively.
    std::thread([&] { EXPECT_EQ(WaitForMultipleObjects(2, mutexAndEvent, TRUE, 0), WAIT_TIMEOUT); }).join();
    EXPECT_EQ(WaitForSingleObject(first, 0), WAIT_OBJECT_0);
    ReleaseMutex(mutex);
}

TEST(Waits, TimeoutsAndBadArguments)
{
    Handles handles;
    HANDLE event = handles.add(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(WaitForSingleObject(event, 50), WAIT_TIMEOUT);
    // A timed wait lasts at least its timeout, measured on the steady clock.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));

    struct Case {
        DWORD count;
        std::vector<HANDLE> handles;
        BOOL waitAll;
        DWORD error;
    };
    // Each bad call returns WAIT_FAILED with the listed error. The cases are a zero count, a null
    // handle, INVALID_HANDLE_VALUE, a made-up handle value, one handle twice in a wait-all, and
    // one handle more than MAXIMUM_WAIT_OBJECTS.
    const Case cases[] = {
        {0, {}, FALSE, ERROR_INVALID_PARAMETER},
        {1, {nullptr}, FALSE, ERROR_INVALID_HANDLE},
        {1, {INVALID_HANDLE_VALUE}, FALSE, ERROR_INVALID_HANDLE},
        {2, {event, reinterpret_cast<HANDLE>(0x7FFF0000)}, FALSE, ERROR_INVALID_HANDLE},
        {2, {event, event}, TRUE, ERROR_INVALID_PARAMETER},
        {MAXIMUM_WAIT_OBJECTS + 1, std::vector<HANDLE>(MAXIMUM_WAIT_OBJECTS + 1, event), FALSE,
         ERROR_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        // Cleared per case so that each error check sees only that call.
        SetLastError(0);
        EXPECT_EQ(WaitForMultipleObjects(c.count, c.handles.data(), c.waitAll, 0), WAIT_FAILED);
        EXPECT_EQ(GetLastError(), c.error);
    }
    EXPECT_FALSE(CloseHandle(reinterpret_cast<HANDLE>(0x7FFF0000)));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST(Mutexes, OwnershipIsRecursiveAndAnEndedOwnerAbandonsIt)
{
    Handles handles;
    HANDLE mutex = handles.add(CreateMutexA(nullptr, TRUE, nullptr));
    EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);  // owned twice now
    // Waits on a fresh thread and releases at once if it got the mutex, so a probe leaves
    // ownership as it was.
    auto otherThreadGets = [mutex] {
        DWORD result = 0;
        std::thread([&] {
            result = WaitForSingleObject(mutex, 0);
            if (result == WAIT_OBJECT_0 || result == WAIT_ABANDONED)
                ReleaseMutex(mutex);
        }).join();
        return result;
    };
    // Owned twice: the first release still leaves one level, and only the second frees the mutex.
    EXPECT_EQ(otherThreadGets(), WAIT_TIMEOUT);
    ASSERT_TRUE(ReleaseMutex(mutex));
    EXPECT_EQ(otherThreadGets(), WAIT_TIMEOUT);
    ASSERT_TRUE(ReleaseMutex(mutex));
    EXPECT_EQ(otherThreadGets(), WAIT_OBJECT_0);
    SetLastError(0);
    // With no owner left, a further release fails with ERROR_NOT_OWNER.
    EXPECT_FALSE(ReleaseMutex(mutex));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_OWNER));

    // The thread takes the mutex and ends without releasing it. The next wait here reports
    // WAIT_ABANDONED yet grants ownership, so the release that follows succeeds.
    HANDLE owner = StartThread([mutex] { return WaitForSingleObject(mutex, 0); });
    ASSERT_TRUE(JoinThread(owner));
    EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_ABANDONED);
    ASSERT_TRUE(ReleaseMutex(mutex));
    EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);
    ASSERT_TRUE(ReleaseMutex(mutex));

    // A released mutex goes to a thread that waits for it.
    ASSERT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);
    std::atomic<bool> got = false;
    // The waiter blocks while this thread owns the mutex. The 20 ms sleep lets it start waiting
    // before the release hands the mutex over.
    HANDLE waiter = StartThread([&] {
        got = WaitForSingleObject(mutex, 30000) == WAIT_OBJECT_0;
        ReleaseMutex(mutex);
        return DWORD{0};
    });
    Sleep(20);
    ASSERT_TRUE(ReleaseMutex(mutex));
    ASSERT_TRUE(JoinThread(waiter));
    EXPECT_TRUE(got);
}

TEST(Threads, HandleIsSignalledAtTheEndAndSurvivesBeingClosedWhileWaitedOn)
{
    Handles handles;
    HANDLE go = handles.add(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    // The worker blocks on go, so it is still active when its exit code is read.
    HANDLE worker = StartThread([go] {
        WaitForSingleObject(go, INFINITE);
        return DWORD{17};
    });
    ASSERT_NE(worker, nullptr);
    DWORD exitCode = 0;
    ASSERT_TRUE(GetExitCodeThread(worker, &exitCode));
    EXPECT_EQ(exitCode, STILL_ACTIVE);

    std::atomic<DWORD> watched = WAIT_FAILED;
    // The watcher starts waiting on the worker's handle before that handle is closed.
    std::thread watcher([&] { watched = WaitForSingleObject(worker, 30000); });
    Sleep(20);
    // The waiter keeps the thread object; the handle goes.
    ASSERT_TRUE(CloseHandle(worker));
    // The closed handle no longer resolves, so GetExitCodeThread fails.
    EXPECT_EQ(GetExitCodeThread(worker, &exitCode), FALSE);
    SetEvent(go);
    watcher.join();
    EXPECT_EQ(watched, WAIT_OBJECT_0);
}

TEST(Threads, PriorityIsRememberedAndTheTickCountAdvances)
{
    EXPECT_EQ(GetThreadPriority(GetCurrentThread()), THREAD_PRIORITY_NORMAL);
    EXPECT_TRUE(SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_ABOVE_NORMAL));
    EXPECT_EQ(GetThreadPriority(GetCurrentThread()), THREAD_PRIORITY_ABOVE_NORMAL);
    // 7 is not among the accepted priority levels, so the call fails and the priority is left as
    // it was.
    EXPECT_FALSE(SetThreadPriority(GetCurrentThread(), 7));
    EXPECT_TRUE(SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_NORMAL));
    // A null handle is not a thread handle.
    EXPECT_EQ(GetThreadPriority(nullptr), THREAD_PRIORITY_ERROR_RETURN);

    const ULONGLONG before = GetTickCount64();
    const DWORD before32 = GetTickCount();
    Sleep(30);
    EXPECT_GE(GetTickCount64() - before, 30u);
    // The difference is taken in 32 bits, so a wrap of the count between the two reads still gives
    // the elapsed time.
    EXPECT_GE(static_cast<DWORD>(GetTickCount() - before32), 30u);
    // One clock: the 32-bit count is the low half of the 64-bit one.
    const ULONGLONG wide = GetTickCount64();
    EXPECT_LT(static_cast<DWORD>(GetTickCount() - static_cast<DWORD>(wide)), 1000u);
    EXPECT_EQ(GetCurrentProcessId(), static_cast<DWORD>(getpid()));
}

TEST(CriticalSections, AreRecursiveAndExcludeOtherThreads)
{
    CRITICAL_SECTION section;
    InitializeCriticalSection(&section);
    EnterCriticalSection(&section);
    // The owning thread enters again without blocking, which adds a second level to leave.
    EXPECT_TRUE(TryEnterCriticalSection(&section));
    auto otherThreadEnters = [&] {
        BOOL entered = FALSE;
        std::thread([&] {
            entered = TryEnterCriticalSection(&section);
            if (entered)
                LeaveCriticalSection(&section);
        }).join();
        return entered;
    };
    EXPECT_FALSE(otherThreadEnters());
    LeaveCriticalSection(&section);
    EXPECT_FALSE(otherThreadEnters());
    LeaveCriticalSection(&section);
    EXPECT_TRUE(otherThreadEnters());
    DeleteCriticalSection(&section);
}

// Four threads each add 2 and subtract 1 ten thousand times. The count ends at 4 × 10000 = 40000
// only if no update is lost.
TEST(Interlocked, CountsExactlyUnderContention)
{
    volatile LONG counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; ++i) {
                InterlockedIncrement(&counter);
                InterlockedIncrement(&counter);
                InterlockedDecrement(&counter);
            }
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(counter, 40000);
    EXPECT_EQ(InterlockedExchange(&counter, 5), 40000);
    // Compare-exchange returns the old value and stores only on a match: comparing with 4 leaves 5
    // in place, and comparing with 5 stores 9.
    EXPECT_EQ(InterlockedCompareExchange(&counter, 9, 4), 5);
    EXPECT_EQ(InterlockedCompareExchange(&counter, 9, 5), 5);
    EXPECT_EQ(counter, 9);
}

} // namespace
