/*
 * Checks the kernel layer's timer calls: periodic and one-shot timers, the results of killing
 * them, and that a kill waits for a running callback. Each test passes a TimerRecord's address as
 * the user value. The callbacks cast it back to count calls, remember the id and signal called, so
 * the test thread waits for a callback instead of guessing with sleeps.
 */
#include "platform/kernel/tests/kernel_testing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

// called is auto-reset, so each wait takes one signal. release is manual-reset, so once set it
// lets any blocked callback go.
struct TimerRecord {
    std::atomic<int> calls = 0;
    std::atomic<UINT> lastId = 0;
    HANDLE called = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    HANDLE release = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    std::atomic<bool> returned = false;
    std::atomic<MMRESULT> killResult = 0xFFFF;

    ~TimerRecord()
    {
        CloseHandle(called);
        CloseHandle(release);
    }
};

void CountCall(UINT id, UINT, DWORD_PTR user, DWORD_PTR, DWORD_PTR)
{
    // user is the address that UserOf gave, so the record must outlive its timer.
    auto& record = *reinterpret_cast<TimerRecord*>(user);
    record.lastId = id;
    ++record.calls;
    SetEvent(record.called);
}

void BlockUntilReleased(UINT id, UINT message, DWORD_PTR user, DWORD_PTR dw1, DWORD_PTR dw2)
{
    auto& record = *reinterpret_cast<TimerRecord*>(user);
    CountCall(id, message, user, dw1, dw2);
    // Holds the callback until release is set, for at most 30 s, so that a kill issued meanwhile
    // can be seen blocking.
    WaitForSingleObject(record.release, 30000);
    record.returned = true;
}

void KillItself(UINT id, UINT message, DWORD_PTR user, DWORD_PTR dw1, DWORD_PTR dw2)
{
    auto& record = *reinterpret_cast<TimerRecord*>(user);
    // Kills its own timer from inside the callback, before counting the call.
    record.killResult = timeKillEvent(id);
    CountCall(id, message, user, dw1, dw2);
}

DWORD_PTR UserOf(TimerRecord& record) { return reinterpret_cast<DWORD_PTR>(&record); }

TEST(Timers, PeriodicTimerTicksUntilKilledOneShotTimerOnce)
{
    TimerRecord periodic;
    const UINT periodicId = timeSetEvent(5, 1, CountCall, UserOf(periodic), TIME_PERIODIC | TIME_CALLBACK_FUNCTION);
    ASSERT_NE(periodicId, 0u);
    // Several ticks can land between two waits while each wait takes one signal, so the loop
    // checks the count, not the number of waits.
    while (periodic.calls < 5)
        ASSERT_EQ(WaitForSingleObject(periodic.called, 30000), WAIT_OBJECT_0);
    EXPECT_EQ(timeKillEvent(periodicId), TIMERR_NOERROR);
    const int afterKill = periodic.calls;
    EXPECT_EQ(periodic.lastId, periodicId);

    TimerRecord oneShot;
    const UINT oneShotId = timeSetEvent(10, 10, CountCall, UserOf(oneShot), TIME_ONESHOT);
    ASSERT_NE(oneShotId, 0u);
    EXPECT_GT(oneShotId, periodicId);  // ids are never reused
    ASSERT_EQ(WaitForSingleObject(oneShot.called, 30000), WAIT_OBJECT_0);
    // 50 ms spans ten of the old 5 ms periods. Seeing no new calls shows that the killed timer
    // stays dead and the one-shot fired only once.
    Sleep(50);
    EXPECT_EQ(oneShot.calls, 1);
    EXPECT_EQ(periodic.calls, afterKill);
    // Both ids are gone, so killing a fired one-shot or an already killed timer returns
    // MMSYSERR_INVALPARAM.
    EXPECT_EQ(timeKillEvent(oneShotId), MMSYSERR_INVALPARAM);
    EXPECT_EQ(timeKillEvent(periodicId), MMSYSERR_INVALPARAM);

    // A zero delay or a null callback is refused with id 0.
    EXPECT_EQ(timeSetEvent(0, 0, CountCall, 0, TIME_ONESHOT), 0u);
    EXPECT_EQ(timeSetEvent(10, 0, nullptr, 0, TIME_ONESHOT), 0u);
    EXPECT_EQ(timeBeginPeriod(1), TIMERR_NOERROR);
    EXPECT_EQ(timeEndPeriod(1), TIMERR_NOERROR);
}

TEST(Timers, KillWaitsForARunningCallback)
{
    for (UINT kind : {TIME_PERIODIC, TIME_ONESHOT}) {
        TimerRecord record;
        const UINT id = timeSetEvent(1, 1, BlockUntilReleased, UserOf(record), kind);
        ASSERT_NE(id, 0u);
        ASSERT_EQ(WaitForSingleObject(record.called, 30000), WAIT_OBJECT_0);

        std::atomic<bool> killed = false;
        // The kill runs on another thread. After 50 ms it must still be blocked behind the
        // callback, which is released only then.
        std::thread killer([&] {
            EXPECT_EQ(timeKillEvent(id), TIMERR_NOERROR);
            killed = true;
        });
        Sleep(50);
        EXPECT_FALSE(killed) << "timeKillEvent returned while the callback was running";
        SetEvent(record.release);
        killer.join();
        EXPECT_TRUE(record.returned);
        // One call even for the periodic kind: the first tick's callback stays blocked until the
        // kill is under way.
        EXPECT_EQ(record.calls, 1);
    }
}

TEST(Timers, CallbackMayKillItsOwnTimer)
{
    TimerRecord record;
    const UINT id = timeSetEvent(2, 1, KillItself, UserOf(record), TIME_PERIODIC);
    ASSERT_NE(id, 0u);
    ASSERT_EQ(WaitForSingleObject(record.called, 30000), WAIT_OBJECT_0);
    EXPECT_EQ(record.killResult, TIMERR_NOERROR);
    // 30 ms spans fifteen 2 ms periods, and a timer killed from its own callback gets no further
    // call.
    Sleep(30);
    EXPECT_EQ(record.calls, 1);
    EXPECT_EQ(timeKillEvent(id), MMSYSERR_INVALPARAM);
}

} // namespace
