/*
 * Tests the two-buffer delivery path. The pending CRingBuff is kept in due order.
 * CDeliverySchedule moves due records into the ready buffer and decides what to post and how long
 * to wait, and DeliverReadyRecord hands ready records to a store callback. The CTriger thread runs
 * this against an injected clock and posts thread messages to the test's thread. Times are kNow
 * plus milliseconds, and Drain empties a buffer front to back so the tests can observe order.
 */
#include "decoder/messages.h"
#include "decoder/triger.h"

#include "platform/kernel/messages.h"
#include "platform/kernel/threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

namespace decoder {
namespace {

constexpr DATE kNow = 40000.5;
// One millisecond in DATE days, so kNow + 5000 * kMs is five seconds later.
constexpr double kMs = 1.0 / 86'400'000;

std::unique_ptr<CContent> Record(const char* name, DATE due)
{
    auto content = std::make_unique<CContent>();
    content->Name = name;
    content->tmCur = due;
    return content;
}

std::vector<std::string> Drain(CRingBuff& buffer)
{
    std::vector<std::string> names;
    // TakeFirst returns null once the buffer is empty, which ends the loop.
    while (std::unique_ptr<CContent> content = buffer.TakeFirst())
        names.push_back(content->Name);
    return names;
}

TEST(PendingBuffer, OrderedByDueTimeEqualTimesInArrivalOrder)
{
    CRingBuff buffer;
    EXPECT_TRUE(buffer.InsertByDueTime(Record("10:00:05", kNow + 5000 * kMs)));
    EXPECT_TRUE(buffer.InsertByDueTime(Record("10:00:01", kNow + 1000 * kMs)));
    // This ties with the current first record, so it goes behind it and InsertByDueTime returns
    // false.
    EXPECT_FALSE(buffer.InsertByDueTime(Record("10:00:01 again", kNow + 1000 * kMs)));
    EXPECT_FALSE(buffer.InsertByDueTime(Record("10:00:09", kNow + 9000 * kMs)));
    // This is earlier than everything held, so it becomes first and returns true.
    EXPECT_TRUE(buffer.InsertByDueTime(Record("10:00:00", kNow)));
    EXPECT_EQ(Drain(buffer),
              (std::vector<std::string>{"10:00:00", "10:00:01", "10:00:01 again", "10:00:05", "10:00:09"}));
}

TEST(DeliverySchedule, PassesAndWaits)
{
    struct Case {
        const char* name;
        std::vector<double> pendingDueMs;   // relative to now
        int ready;                          // records already in the ready buffer
        DWORD elapsedMs;
        bool postDeliver;
        bool postExpire;
        DWORD waitMs;
        std::size_t pendingAfter;
    };
    // In these rows a non-empty ready buffer keeps even a due pending record where it is, and
    // waits 500 ms. Otherwise the wait is the distance to the first pending due time, held between
    // 100 and 5000 ms. With nothing pending or ready, the wait is what remains of the hour after
    // elapsedMs, and reaching a full hour posts the expiry.
    const Case cases[] = {
        {"a due record moves and is posted", {0}, 0, 0, true, false, 500, 0},
        {"records in the ready buffer are posted again", {0}, 1, 0, true, false, 500, 1},
        {"a record due in an hour wakes the thread every 5 s", {3'600'000}, 0, 0, false, false, 5000, 1},
        {"a record due in 50 ms waits the minimum", {50}, 0, 0, false, false, 100, 1},
        {"a record due in 2 s is waited for", {2000}, 0, 0, false, false, 2000, 1},
        {"after moving one, an overdue next one waits the minimum", {-9000, -5000}, 0, 0, true, false, 100, 1},
        {"after moving one, the next one due in 3 s is waited for", {0, 3000}, 0, 0, true, false, 3000, 1},
        {"idle: the wait is what is left of the hour", {}, 0, 1000, false, false, 3'599'000, 0},
        {"idle for an hour: the expiry is posted", {}, 0, 3'600'000, false, true, 3'600'000, 0},
        {"the expiry runs while records wait", {60'000}, 0, 3'600'000, false, true, 5000, 1},
        {"the expiry runs while records are ready", {}, 2, 3'600'000, true, true, 500, 0},
    };
    for (const Case& c : cases) {
        CRingBuff pending, ready;
        for (double due : c.pendingDueMs)
            pending.InsertByDueTime(Record("r", kNow + due * kMs));
        for (int i = 0; i < c.ready; ++i)
            ready.PushBack(Record("ready", kNow));
        // Each case gets a fresh schedule, so elapsed time starts from zero every time.
        CDeliverySchedule schedule(pending, ready);
        CDeliverySchedule::Pass pass = schedule.Run(kNow, c.elapsedMs);
        EXPECT_EQ(pass.postDeliver, c.postDeliver) << c.name;
        EXPECT_EQ(pass.postExpire, c.postExpire) << c.name;
        EXPECT_EQ(pass.waitMs, c.waitMs) << c.name;
        EXPECT_EQ(pending.Count(), c.pendingAfter) << c.name;
    }
}

TEST(DeliverySchedule, ExpiryIsPostedOncePerHour)
{
    CRingBuff pending, ready;
    CDeliverySchedule schedule(pending, ready);
    int expiries = 0;
    for (int minute = 1; minute <= 180; ++minute)
        expiries += schedule.Run(kNow, 60'000).postExpire ? 1 : 0;
    EXPECT_EQ(expiries, 3);
}

TEST(DeliveryHandler, ReadyRecordsWaitWhileTheCacheIsClosed)
{
    CRingBuff ready;
    ready.PushBack(Record("first", kNow));
    ready.PushBack(Record("second", kNow));
    std::vector<std::string> stored;
    auto store = [&](std::unique_ptr<CContent> content) { stored.push_back(content->Name); };
    // While the cache is flagged closed nothing is taken, so both records stay. Once it is open,
    // each call stores one record in first-in order, and a call on an empty buffer returns false.
    EXPECT_FALSE(DeliverReadyRecord(ready, false, store));
    EXPECT_EQ(ready.Count(), 2u);
    EXPECT_TRUE(DeliverReadyRecord(ready, true, store));
    EXPECT_TRUE(DeliverReadyRecord(ready, true, store));
    EXPECT_FALSE(DeliverReadyRecord(ready, true, store));
    EXPECT_EQ(stored, (std::vector<std::string>{"first", "second"}));
}

// The delivery thread against a clock the test sets.
class DeliveryThreadTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        MSG msg;
        // Messages left from an earlier test could satisfy WaitForMessage falsely, so the queue is
        // emptied first.
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        }
    }

    // Waits (generously) for a thread message; false when none came.
    bool WaitForMessage(UINT message)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            MSG msg;
            // Other messages are removed and dropped while looking for the wanted one.
            while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE))
                if (msg.message == message)
                    return true;
            // This sleeps up to 100 ms or until input arrives, so the 20 s deadline is checked
            // again regularly.
            MsgWaitForMultipleObjects(0, nullptr, FALSE, 100, QS_ALLINPUT);
        }
        return false;
    }

    std::atomic<double> clock{kNow};
    CRingBuff ready;
    // The triger reads the atomic clock, so a test can move time forward while the thread runs.
    CTriger triger{ready, [this] { return clock.load(); }};
};

TEST_F(DeliveryThreadTest, ARecordWithoutDelayIsPostedAtOnce)
{
    ASSERT_TRUE(triger.Start(GetCurrentThreadId()));
    // A second Start while the thread is running is refused.
    EXPECT_FALSE(triger.Start(GetCurrentThreadId()));
    // A due time of 0 lies before the clock, so the record is due at once.
    auto content = Record("now", 0);
    triger.Add(std::move(content));
    ASSERT_TRUE(WaitForMessage(WM_QV_DELIVER));
    EXPECT_EQ(Drain(ready), std::vector<std::string>{"now"});
    EXPECT_EQ(triger.pendingCount(), 0u);
    triger.Stop(true);
    EXPECT_FALSE(triger.running());
}

TEST_F(DeliveryThreadTest, RecordsComeOutInDueOrder)
{
    triger.Add(Record("second", kNow + 0.5 * kMs));
    triger.Add(Record("first", kNow));
    // kNow + 1 is one day later, so both records are due at Start. They must still come out in due
    // order, not in the order they were added.
    clock = kNow + 1;
    ASSERT_TRUE(triger.Start(GetCurrentThreadId()));
    std::vector<std::string> names;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Delivery may arrive over several messages, so draining repeats until both names are seen or
    // the deadline passes.
    while (names.size() < 2 && std::chrono::steady_clock::now() < deadline) {
        WaitForMessage(WM_QV_DELIVER);
        for (const std::string& name : Drain(ready))
            names.push_back(name);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"first", "second"}));
}

TEST_F(DeliveryThreadTest, AnOrderlyStopHandsOverWhatIsAlreadyDue)
{
    ASSERT_TRUE(triger.Start(GetCurrentThreadId()));
    triger.Add(Record("due at stop", kNow + 10'000 * kMs));
    triger.Add(Record("later", kNow + 100'000 * kMs));
    clock = kNow + 20'000 * kMs;
    // After the clock moves, the orderly stop moves the record due before the new time into the
    // ready buffer. The later record stays pending.
    triger.Stop(true);
    EXPECT_FALSE(triger.running());
    EXPECT_EQ(Drain(ready), std::vector<std::string>{"due at stop"});
    EXPECT_EQ(triger.pendingCount(), 1u);
}

TEST_F(DeliveryThreadTest, StoppingRightAfterStartingNeverHangs)
{
    for (int i = 0; i < 50; ++i) {
        ASSERT_TRUE(triger.Start(GetCurrentThreadId()));
        triger.Add(Record("r", kNow + 1));
        // This alternates between both stop modes, and each must leave the thread stopped even
        // with a record still pending.
        triger.Stop(i % 2 == 0);
        EXPECT_FALSE(triger.running());
    }
}

TEST_F(DeliveryThreadTest, DestroyingARunningTrigerEndsItsThread)
{
    auto running = std::make_unique<CTriger>(ready, [] { return kNow; });
    ASSERT_TRUE(running->Start(GetCurrentThreadId()));
    running->Add(Record("left", kNow + 1));
    // Destroying a triger with a running thread and a pending record must return.
    running.reset();
}

} // namespace
} // namespace decoder
