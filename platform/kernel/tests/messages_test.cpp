/*
 * Google Test cases for the thread message queue: posting order across threads, thread ids, the
 * quit request, PeekMessage filters, queued tasks, selective waits with WaitForQueueEntry,
 * MsgWaitForMultipleObjects and the dispatch hook. Most tests post to the test thread itself and
 * read back with GetMessageA or PeekMessageA. The fixture drains the calling thread's queue after
 * each test, so messages a test leaves behind do not reach the next one.
 */
#include "platform/kernel/tests/kernel_testing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using platform::kernel::testing::DrainQueue;
using platform::kernel::testing::JoinThread;
using platform::kernel::testing::StartThread;

class MessageQueue : public ::testing::Test {
protected:
    void TearDown() override { DrainQueue(); }
};

// Any integer is made an HWND, so window filtering can be tested without real windows.
HWND FakeWindow(std::intptr_t value) { return reinterpret_cast<HWND>(value); }

TEST_F(MessageQueue, MessagesFromSeveralPostersArriveInPostingOrderUntilQuit)
{
    constexpr int kPosters = 4;
    constexpr int kPerPoster = 300;

    std::vector<std::pair<WPARAM, LPARAM>> received;
    DWORD consumerId = 0;
    HANDLE consumer = StartThread(
        [&received] {
            MSG msg;
            BOOL result;
            while ((result = GetMessageA(&msg, nullptr, 0, 0)) > 0)
                received.emplace_back(msg.wParam, msg.lParam);
            // 0xBAD marks a GetMessageA error (-1), which tells it apart from a normal end on
            // WM_QUIT.
            return result == 0 ? static_cast<DWORD>(received.size()) : DWORD{0xBAD};
        },
        &consumerId);
    ASSERT_NE(consumer, nullptr);

    // The posters post under one lock and note the order in which they did,
    // which the consumer must see exactly.
    std::mutex postLock;
    std::vector<std::pair<WPARAM, LPARAM>> posted;
    std::vector<std::thread> posters;
    for (int poster = 0; poster < kPosters; ++poster) {
        posters.emplace_back([&, poster] {
            for (int sequence = 0; sequence < kPerPoster; ++sequence) {
                // Posting and recording under one lock makes the order of posted equal the queue's
                // arrival order.
                std::lock_guard guard(postLock);
                ASSERT_TRUE(PostThreadMessageA(consumerId, WM_APP, poster, sequence));
                posted.emplace_back(poster, sequence);
            }
        });
    }
    for (auto& poster : posters)
        poster.join();
    // The quit request is posted after all 4 × 300 = 1200 messages, so the consumer's count must
    // be exactly 1200.
    ASSERT_TRUE(PostThreadMessageA(consumerId, WM_QUIT, 0, 0));

    HANDLE waitable = consumer;
    ASSERT_EQ(WaitForSingleObject(waitable, 30000), WAIT_OBJECT_0);
    DWORD exitCode = 0;
    ASSERT_TRUE(GetExitCodeThread(consumer, &exitCode));
    EXPECT_EQ(exitCode, static_cast<DWORD>(kPosters * kPerPoster));
    EXPECT_EQ(received, posted);

    SetLastError(0);
    // Once the consumer has ended, its id is no longer valid, and neither is an id that was never
    // handed out.
    EXPECT_FALSE(PostThreadMessageA(consumerId, WM_APP, 0, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_THREAD_ID));
    EXPECT_FALSE(PostThreadMessageA(0xFFFFFFF0u, WM_APP, 0, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_THREAD_ID));
    CloseHandle(consumer);
}

TEST_F(MessageQueue, ThreadIdsAreNeverReused)
{
    std::set<DWORD> ids{GetCurrentThreadId()};
    for (int i = 0; i < 20; ++i) {
        DWORD id = 0;
        HANDLE thread = StartThread([] { return DWORD{0}; }, &id);
        ASSERT_TRUE(JoinThread(thread));
        EXPECT_TRUE(ids.insert(id).second) << id;
    }
    DWORD stdThreadId = 0;
    // A thread not made by CreateThread also gets a new id.
    std::thread([&] { stdThreadId = GetCurrentThreadId(); }).join();
    EXPECT_TRUE(ids.insert(stdThreadId).second);
    // The smallest id in the set must be the main thread's.
    EXPECT_EQ(GetCurrentThreadId(), *ids.begin());
}

TEST_F(MessageQueue, QuitRequestComesAfterPostedMessagesWhateverTheFilter)
{
    const DWORD self = GetCurrentThreadId();
    // The quit request is posted first, yet the WM_APP message posted after it comes out first.
    PostQuitMessage(7);
    ASSERT_TRUE(PostThreadMessageA(self, WM_APP, 1, 0));

    MSG msg;
    ASSERT_EQ(GetMessageA(&msg, nullptr, 0, 0), TRUE);
    EXPECT_EQ(msg.message, WM_APP);
    // Even with a filter that matches nothing, WM_QUIT is delivered and GetMessageA answers FALSE.
    ASSERT_EQ(GetMessageA(&msg, nullptr, WM_USER, WM_USER), FALSE);
    EXPECT_EQ(msg.message, WM_QUIT);
    EXPECT_EQ(msg.wParam, 7u);
    EXPECT_FALSE(PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE));

    // A null MSG pointer gives -1.
    EXPECT_EQ(GetMessageA(nullptr, nullptr, 0, 0), -1);
}

TEST_F(MessageQueue, PeekMessageFiltersByRangeAndWindow)
{
    const DWORD self = GetCurrentThreadId();
    ASSERT_TRUE(PostThreadMessageA(self, WM_USER + 1, 1, 0));
    ASSERT_TRUE(platform::kernel::PostQueueMessage(self, FakeWindow(0x1230), WM_USER + 2, 2, 0));
    ASSERT_TRUE(PostThreadMessageA(self, WM_APP, 3, 0));
    ASSERT_TRUE(platform::kernel::PostQueueMessage(self, FakeWindow(0x4560), WM_APP, 4, 0));

    struct Case {
        HWND hwnd;
        UINT first, last, remove;
        WPARAM expected;  // 0: nothing
    };
    // Queue: wParam 1 (thread, WM_USER+1), 2 (window 0x1230, WM_USER+2), 3 (thread, WM_APP), 4
    // (window 0x4560, WM_APP). A null window matches all, and the first match in queue order wins,
    // so the first two peeks see 3. Window -1 selects thread messages only, skipping 2. After 3
    // and 4 are gone, the WM_APP range is empty, and what is left comes out as 1, then 2, then
    // nothing.
    const Case cases[] = {
        {nullptr, WM_APP, WM_APP, PM_NOREMOVE, 3},
        {nullptr, WM_APP, WM_APP, PM_NOREMOVE, 3},  // still there
        {FakeWindow(0x4560), 0, 0, PM_REMOVE, 4},
        {FakeWindow(-1), WM_USER + 2, WM_APP, PM_REMOVE, 3},  // thread messages only
        {nullptr, WM_APP, WM_APP + 10, PM_REMOVE, 0},
        {nullptr, 0, 0, PM_REMOVE, 1},
        {nullptr, 0, 0, PM_REMOVE, 2},
        {nullptr, 0, 0, PM_REMOVE, 0},
    };
    for (const Case& c : cases) {
        MSG msg = {};
        const BOOL found = PeekMessageA(&msg, c.hwnd, c.first, c.last, c.remove);
        EXPECT_EQ(found, c.expected != 0 ? TRUE : FALSE) << "expected " << c.expected;
        if (found) {
            EXPECT_EQ(msg.wParam, c.expected);
        }
    }
}

TEST_F(MessageQueue, TasksRunInTheirTurnAmongPostedMessages)
{
    const DWORD self = GetCurrentThreadId();
    std::vector<std::string> seen;
    std::thread([&] {
        PostThreadMessageA(self, WM_APP, 1, 0);
        platform::kernel::PostTask(self, [&seen] { seen.push_back("task"); });
        PostThreadMessageA(self, WM_APP, 2, 0);
    }).join();

    MSG msg;
    for (int i = 0; i < 2; ++i) {
        // A task runs whatever the message filter.
        ASSERT_TRUE(GetMessageA(&msg, nullptr, WM_APP, WM_APP));
        seen.push_back("message " + std::to_string(msg.wParam));
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"message 1", "task", "message 2"}));
}

// Counts runs and destructions through references, so both counters must outlive every task made
// with them.
class CountingTask final : public platform::kernel::QueuedTask {
public:
    CountingTask(std::atomic<int>& runs, std::atomic<int>& destroyed) : m_runs(runs), m_destroyed(destroyed) {}
    ~CountingTask() override { ++m_destroyed; }
    void Run() override { ++m_runs; }

private:
    std::atomic<int>& m_runs;
    std::atomic<int>& m_destroyed;
};

TEST_F(MessageQueue, TasksThatCannotRunAreDestroyed)
{
    std::atomic<int> runs = 0;
    std::atomic<int> destroyed = 0;
    HANDLE stop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    DWORD id = 0;
    HANDLE thread = StartThread(
        [stop] {
            WaitForSingleObject(stop, INFINITE);
            return DWORD{0};
        },
        &id);
    ASSERT_TRUE(platform::kernel::PostTask(id, std::make_unique<CountingTask>(runs, destroyed)));
    SetEvent(stop);
    ASSERT_TRUE(JoinThread(thread));
    EXPECT_EQ(destroyed, 1);  // the thread ended without looking at its queue

    // A post to an ended thread fails, and the task is destroyed without running.
    EXPECT_FALSE(platform::kernel::PostTask(id, std::make_unique<CountingTask>(runs, destroyed)));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_THREAD_ID));
    EXPECT_EQ(destroyed, 2);
    EXPECT_EQ(runs, 0);
    CloseHandle(stop);
}

TEST_F(MessageQueue, SelectiveWaitTakesOnlyWhatItAcceptsAndLeavesTheRestInOrder)
{
    using platform::kernel::QueuedTask;
    using platform::kernel::QueueWaitResult;
    using platform::kernel::WaitForQueueEntry;
    constexpr UINT kReply = WM_APP + 2;
    const DWORD self = GetCurrentThreadId();
    std::atomic<int> runs = 0;
    std::atomic<int> destroyed = 0;

    // Queued before the waits: quit, WM_APP+1 and a task that no wait below accepts.
    PostQuitMessage(3);
    PostThreadMessageA(self, WM_APP + 1, 0, 0);
    bool earlyTaskRan = false;
    platform::kernel::PostTask(self, [&earlyTaskRan] { earlyTaskRan = true; });
    // The reply and a call made back into this thread arrive from elsewhere
    // while the thread waits.
    std::thread other([&] {
        Sleep(20);
        PostThreadMessageA(self, WM_APP + 3, 0, 0);
        platform::kernel::PostTask(self, std::make_unique<CountingTask>(runs, destroyed));
        PostThreadMessageA(self, kReply, 42, 0);
    });

    auto acceptCountingTasks = [](const MSG&, const QueuedTask* task) {
        return dynamic_cast<const CountingTask*>(task) != nullptr;
    };
    // Only the CountingTask is accepted, so it runs and is destroyed while the entries before it
    // stay. No MSG is needed for a task.
    EXPECT_EQ(WaitForQueueEntry(acceptCountingTasks, nullptr, 30000, nullptr), QueueWaitResult::TaskRun);
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(destroyed, 1);

    MSG reply = {};
    auto acceptReply = [](const MSG& msg, const QueuedTask*) { return msg.message == kReply; };
    EXPECT_EQ(WaitForQueueEntry(acceptReply, nullptr, 30000, &reply), QueueWaitResult::MessageTaken);
    EXPECT_EQ(reply.wParam, 42u);
    other.join();

    // With a zero timeout and no reply left, the wait times out at once.
    EXPECT_EQ(WaitForQueueEntry(acceptReply, nullptr, 0, &reply), QueueWaitResult::Timeout);
    // Accepts only entries that carry no task.
    auto acceptAllMessages = [](const MSG&, const QueuedTask* task) { return task == nullptr; };
    HANDLE event = CreateEventA(nullptr, TRUE, TRUE, nullptr);
    // A waiting entry is preferred to a signalled event.
    EXPECT_EQ(WaitForQueueEntry(acceptAllMessages, event, 0, &reply), QueueWaitResult::MessageTaken);
    EXPECT_EQ(reply.message, WM_APP + 1u);
    // Nothing accepted is queued, so the signalled manual-reset event ends the infinite wait.
    EXPECT_EQ(WaitForQueueEntry(acceptReply, event, INFINITE, &reply), QueueWaitResult::EventSignalled);
    CloseHandle(event);

    // What is left comes out in order: the task nobody accepted, WM_APP+3,
    // then the quit request.
    EXPECT_FALSE(earlyTaskRan);
    MSG msg;
    std::vector<UINT> rest;
    // Peeking runs the early task when it is reached. The remaining messages then come out with
    // the quit request last, although it was posted first.
    while (true) {
        MSG peeked;
        if (!PeekMessageA(&peeked, nullptr, 0, 0, PM_NOREMOVE))
            break;
        ASSERT_TRUE(PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE));
        rest.push_back(msg.message);
    }
    EXPECT_TRUE(earlyTaskRan);
    EXPECT_EQ(rest, (std::vector<UINT>{WM_APP + 3, WM_QUIT}));
}

TEST_F(MessageQueue, MsgWaitWakesForNewInputOnly)
{
    const DWORD self = GetCurrentThreadId();
    ASSERT_TRUE(PostThreadMessageA(self, WM_APP, 0, 0));
    // QS_ALLINPUT reports input not yet seen.
    EXPECT_EQ(MsgWaitForMultipleObjects(0, nullptr, FALSE, 0, QS_ALLINPUT), WAIT_OBJECT_0);
    MSG msg;
    ASSERT_TRUE(PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE));
    // Seen and left in the queue: no longer new.
    EXPECT_EQ(MsgWaitForMultipleObjects(0, nullptr, FALSE, 0, QS_ALLINPUT), WAIT_TIMEOUT);

    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    // Auto-reset and not set, so it times out.
    EXPECT_EQ(MsgWaitForMultipleObjects(1, &event, FALSE, 0, QS_ALLINPUT), WAIT_TIMEOUT);
    SetEvent(event);
    EXPECT_EQ(MsgWaitForMultipleObjects(1, &event, FALSE, 0, QS_ALLINPUT), WAIT_OBJECT_0);

    std::thread poster([&] {
        Sleep(20);
        PostThreadMessageA(self, WM_APP + 1, 0, 0);
    });
    // The wait at the previous step consumed the auto-reset signal, so the new message ends this
    // wait with WAIT_OBJECT_0 + 1, one past the single handle.
    EXPECT_EQ(MsgWaitForMultipleObjects(1, &event, FALSE, INFINITE, QS_ALLINPUT), WAIT_OBJECT_0 + 1);
    poster.join();

    std::thread secondPoster([&] {
        Sleep(20);
        PostThreadMessageA(self, WM_APP + 2, 0, 0);
    });
    // The peek marks what is queued as seen, so WaitMessage returns only when WM_APP+2 arrives.
    // The messages stay queued for TearDown.
    ASSERT_TRUE(PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE));
    EXPECT_TRUE(WaitMessage());
    secondPoster.join();
    CloseHandle(event);
}

// Adds 1000 to wParam so the hook's answer can be told from the default 0.
LRESULT RecordDispatch(const MSG& msg) { return static_cast<LRESULT>(msg.wParam) + 1000; }

TEST_F(MessageQueue, DispatchGoesToTheWindowLayerHookForWindowMessagesOnly)
{
    const MSG windowMessage{FakeWindow(0x10), WM_APP, 5, 0, 0, {}};
    const MSG threadMessage{nullptr, WM_APP, 6, 0, 0, {}};
    // Without a hook, dispatch answers 0 and nothing is translated.
    EXPECT_EQ(DispatchMessageA(&windowMessage), 0);
    EXPECT_FALSE(TranslateMessage(&windowMessage));

    auto previous = platform::kernel::SetDispatchMessageHook(&RecordDispatch);
    EXPECT_EQ(DispatchMessageA(&windowMessage), 1005);
    // A message without a window does not go to the hook.
    EXPECT_EQ(DispatchMessageW(&threadMessage), 0);
    // Setting a hook returns the one it replaces, which restores the previous state.
    EXPECT_EQ(platform::kernel::SetDispatchMessageHook(previous), &RecordDispatch);
}

} // namespace
