/*
 * A process-wide multimedia timer service, with all of its state in one TimerService guarded by a
 * single mutex. timeSetEvent files a Timer under a fresh id and starts a timer thread if none is
 * running. RunTimers, on that thread, repeatedly picks the earliest due timer, sleeps on
 * timersChanged until it is due, and calls its callback with the lock released. timeKillEvent
 * erases the timer and, unless it is called on the timer thread, waits on callbackReturned while
 * that timer's callback is still running. The thread ends once the map is empty, and the next
 * timeSetEvent that starts a replacement joins it.
 */
#include "platform/kernel/timers.h"

#include "platform/kernel/objects.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

namespace platform::kernel {

namespace {

using Clock = std::chrono::steady_clock;

// The largest uDelay accepted, in milliseconds.
constexpr UINT kLongestDelay = 1000000;

// due is the time of the next call; a one-shot timer that is running gets due set to the maximum
// so it is never picked again.
struct Timer {
    UINT period;  // 0 for a one-shot timer
    LPTIMECALLBACK callback;
    DWORD_PTR user;
    Clock::time_point due;
};

// Every field is read and written only under lock. thread may still hold a thread that has already
// ended until a later timeSetEvent joins it.
struct TimerService {
    std::mutex lock;
    std::condition_variable timersChanged;
    std::condition_variable callbackReturned;
    std::map<UINT, Timer> timers;
    UINT nextId = 1;
    // Set around each callback so that timeKillEvent can wait for that callback to return.
    UINT runningId = 0;  // the timer whose callback runs now, or 0
    bool threadRunning = false;
    // Identifies the latest timer thread, so that a kill made from inside a callback does not wait
    // for itself.
    std::thread::id threadId;
    std::thread thread;
};

// Created on first use and shared by every caller in the process.
TimerService& TheTimerService()
{
    static NoDestructor<TimerService> service;
    return service.get();
}

// The timer thread: runs while timers exist, then ends; the next timer
// starts a new one.
void RunTimers(TimerService& service)
{
    // The lock is held for the whole loop except during a callback. threadId is set before any
    // callback, so a kill from the first callback is already recognised.
    std::unique_lock lock(service.lock);
    service.threadId = std::this_thread::get_id();
    for (;;) {
        // threadRunning is cleared in the same locked step that finds the map empty. A
        // timeSetEvent that comes later sees false and starts a new thread; one that came earlier
        // sees true, and its timer is found by this scan.
        if (service.timers.empty()) {
            service.threadRunning = false;
            return;
        }
        // A linear scan for the earliest due time. Because the comparison is strict, ties go to
        // the lowest id, which is the map's order.
        auto next = service.timers.begin();
        for (auto timer = service.timers.begin(); timer != service.timers.end(); ++timer)
            if (timer->second.due < next->second.due)
                next = timer;
        const Clock::time_point now = Clock::now();
        if (next->second.due > now) {
            const Clock::time_point due = next->second.due;  // the timer may go while we wait
            // Wakes on a notify (a timer was added or killed) or at the due time. The loop then
            // scans again, because the map may have changed meanwhile.
            service.timersChanged.wait_until(lock, due);
            continue;
        }
        const UINT id = next->first;
        // Copied so the callback and period survive if a kill erases the entry while the lock is
        // released.
        const Timer timer = next->second;
        if (timer.period == 0) {
            // Stays listed while its callback runs, so that a kill waits for it.
            next->second.due = Clock::time_point::max();
        } else {
            // Keep the timer's phase, but drop the calls it is late for.
            const auto period = std::chrono::milliseconds(timer.period);
            // Example: period 10, due 100, now 125. The loop steps to 110, 120, then 130, so the
            // next call is at 130 and the calls for 110 and 120 are dropped.
            Clock::time_point due = timer.due + period;
            while (due <= now)
                due += period;
            next->second.due = due;
        }
        // Set before unlocking so a kill that arrives during the callback sees it.
        service.runningId = id;
        lock.unlock();
        timer.callback(id, 0, timer.user, 0, 0);
        lock.lock();
        // A one-shot entry is erased after its callback; if a kill already removed it, the erase
        // does nothing.
        if (timer.period == 0)
            service.timers.erase(id);
        service.runningId = 0;
        service.callbackReturned.notify_all();
    }
}

} // namespace

} // namespace platform::kernel

using namespace platform::kernel;

// Rejects a null callback, a delay outside 1..kLongestDelay, and the event forms. uResolution is
// never read.
MMRESULT timeSetEvent(UINT uDelay, UINT, LPTIMECALLBACK lpTimeProc, DWORD_PTR dwUser, UINT fuEvent)
{
    if (!lpTimeProc || uDelay < 1 || uDelay > kLongestDelay ||
        (fuEvent & (TIME_CALLBACK_EVENT_SET | TIME_CALLBACK_EVENT_PULSE)) != 0)
        return 0;
    TimerService& service = TheTimerService();
    // The previous, already ended, thread is moved out under the lock and joined only after the
    // lock is released.
    std::thread finished;
    MMRESULT id = 0;
    {
        std::lock_guard guard(service.lock);
        if (service.nextId == 0)  // every id has been given out once
            return 0;
        id = service.nextId++;
        const UINT period = (fuEvent & TIME_PERIODIC) ? uDelay : 0;
        service.timers.emplace(id, Timer{period, lpTimeProc, dwUser,
                                         Clock::now() + std::chrono::milliseconds(uDelay)});
        if (!service.threadRunning) {
            finished = std::move(service.thread);
            try {
                // If the thread cannot be created, the new timer is removed again and the call
                // answers 0.
                service.thread = std::thread(RunTimers, std::ref(service));
            } catch (const std::system_error&) {
                service.timers.erase(id);
                id = 0;
            }
            service.threadRunning = id != 0;
        }
        // Wakes a running timer thread so it scans again; the new timer may be due before the one
        // it is waiting for.
        service.timersChanged.notify_one();
    }
    if (finished.joinable())
        finished.join();
    return id;
}

// The erase decides the answer. The wait's predicate is true at once when this timer's callback is
// not running.
MMRESULT timeKillEvent(UINT uTimerID)
{
    TimerService& service = TheTimerService();
    std::unique_lock lock(service.lock);
    if (service.timers.erase(uTimerID) == 0)
        return MMSYSERR_INVALPARAM;
    service.timersChanged.notify_one();
    if (std::this_thread::get_id() != service.threadId)
        service.callbackReturned.wait(lock, [&] { return service.runningId != uTimerID; });
    return TIMERR_NOERROR;
}

// Any nonzero period is accepted and changes nothing.
MMRESULT timeBeginPeriod(UINT uPeriod) { return uPeriod == 0 ? TIMERR_NOCANDO : TIMERR_NOERROR; }

MMRESULT timeEndPeriod(UINT uPeriod) { return uPeriod == 0 ? TIMERR_NOCANDO : TIMERR_NOERROR; }

DWORD timeGetTime() { return GetTickCount(); }
