/*
 * Implements each thread's message queue on the kernel's shared lock and its ThreadState. Post
 * appends a message or an owned task and wakes any waiter sleeping on that queue. TakeMessage,
 * which backs GetMessage and PeekMessage, and WaitForQueueEntry scan the queue under
 * TheKernel().lock and sleep through WaitLoop. They run any task they take only after the lock is
 * released. The quit request is a flag on the thread, not a queue entry, so it comes out only
 * after the scan finds nothing. Dispatch and translation are passed on through hooks that can be
 * swapped at any time.
 */
#include "platform/kernel/messages.h"

#include "platform/kernel/objects.h"

#include <atomic>

namespace platform::kernel {

namespace {

// Atomic so a setter on one thread and DispatchMessage or TranslateMessage on another need no
// kernel lock.
std::atomic<DispatchMessageHook> g_dispatchHook{nullptr};
std::atomic<TranslateMessageHook> g_translateHook{nullptr};

// The (HWND)-1 filter value, which restricts a filter to thread messages whose hwnd is null.
HWND ThreadMessagesOnly() { return reinterpret_cast<HWND>(static_cast<std::intptr_t>(-1)); }

struct MessageFilter {
    HWND hwnd;
    UINT first;
    UINT last;

    // WM_QUIT passes every filter, then the window test, then the range. Example: first 0x0400,
    // last 0x8000 takes 0x0500 and refuses WM_NULL (0).
    bool Accepts(const MSG& msg) const
    {
        if (msg.message == WM_QUIT)
            return true;
        if (hwnd == ThreadMessagesOnly()) {
            if (msg.hwnd)
                return false;
        } else if (hwnd && msg.hwnd != hwnd) {
            return false;
        }
        return (first == 0 && last == 0) || (first <= msg.message && msg.message <= last);
    }
};

// Adapts a std::function to QueuedTask so PostTask can queue plain callables.
class FunctionTask final : public QueuedTask {
public:
    explicit FunctionTask(std::function<void()> function) : m_function(std::move(function)) {}
    void Run() override { m_function(); }

private:
    std::function<void()> m_function;
};

enum class Found { Nothing, Task, Message, Quit };

// With the lock held, on the queue's own thread: finds the first task, or the
// first message the filter takes, or else the quit request.
Found ScanQueue(ThreadState& thread, const MessageFilter& filter, bool remove, MSG& msg,
                std::unique_ptr<QueuedTask>& task)
{
    // The queue counts as looked at from here, so later input waits wake only for posts made after
    // this scan.
    thread.newInput = false;
    for (auto entry = thread.queue.begin(); entry != thread.queue.end(); ++entry) {
        // A task is taken whatever the filter and even when remove is false, so a peek runs every
        // task queued before the message it reports.
        if (entry->task) {
            task = std::move(entry->task);
            thread.queue.erase(entry);
            return Found::Task;
        }
        if (filter.Accepts(entry->msg)) {
            msg = entry->msg;
            if (remove) {
                thread.queue.erase(entry);
                // postedMessages counts messages only, because tasks never incremented it in Post.
                --thread.postedMessages;
            }
            return Found::Message;
        }
    }
    if (thread.quitPending) {
        // The exit code is sign-extended, so -1 becomes a WPARAM with every bit set.
        msg = MSG{nullptr, WM_QUIT, static_cast<WPARAM>(static_cast<std::int64_t>(thread.quitCode)), 0,
                  GetTickCount(), {}};
        // Without remove the flag stays set, so a later GetMessage reports the same quit.
        if (remove)
            thread.quitPending = false;
        return Found::Quit;
    }
    return Found::Nothing;
}

// The wake test for a blocking GetMessage: same criteria as ScanQueue, but it changes nothing.
bool HasSomethingToTake(const ThreadState& thread, const MessageFilter& filter)
{
    if (thread.quitPending)
        return true;
    for (const QueueEntry& entry : thread.queue)
        if (entry.task || filter.Accepts(entry.msg))
            return true;
    return false;
}

BOOL Post(DWORD threadId, const MSG& msg, std::unique_ptr<QueuedTask> task)
{
    // A task that cannot be posted is destroyed after the lock is let go.
    std::unique_ptr<QueuedTask> refused;
    Kernel& kernel = TheKernel();
    std::lock_guard guard(kernel.lock);
    auto found = kernel.livingThreads.find(threadId);
    if (found == kernel.livingThreads.end() || found->second->ended) {
        refused = std::move(task);
        SetLastError(ERROR_INVALID_THREAD_ID);
        return FALSE;
    }
    ThreadState& thread = *found->second;
    if (!task) {
        // Only messages count against the limit; tasks are always accepted for a living thread.
        if (thread.postedMessages >= MESSAGE_QUEUE_LIMIT) {
            SetLastError(ERROR_NOT_ENOUGH_QUOTA);
            return FALSE;
        }
        ++thread.postedMessages;
    }
    thread.queue.push_back(QueueEntry{msg, std::move(task)});
    thread.newInput = true;
    // TryComplete runs while the lock is still held, and only then is the waiting thread woken.
    if (Waiter* waiter = thread.queueWaiter) {
        TryComplete(*waiter);
        waiter->wake.notify_one();
    }
    return TRUE;
}

MSG MakeMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    return MSG{hwnd, message, wParam, lParam, GetTickCount(), {}};
}

// GetMessage (wait) and PeekMessage (no wait): 1 for a message, 0 for
// WM_QUIT, -1 on error, and for Peek without a message FALSE.
BOOL TakeMessage(LPMSG lpMsg, HWND hWnd, UINT first, UINT last, bool remove, bool wait)
{
    // A null lpMsg gives -1 for Peek as well as Get.
    if (!lpMsg) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    ThreadState& thread = CurrentThread();
    const MessageFilter filter{hWnd, first, last};
    for (;;) {
        std::unique_ptr<QueuedTask> task;
        {
            std::unique_lock lock(TheKernel().lock);
            if (thread.ended) {
                SetLastError(ERROR_INVALID_THREAD_ID);
                return -1;
            }
            switch (ScanQueue(thread, filter, remove, *lpMsg, task)) {
            case Found::Message:
                // A WM_QUIT posted as an ordinary message also ends GetMessage with FALSE, while
                // PeekMessage reports it as TRUE.
                return wait && lpMsg->message == WM_QUIT ? FALSE : TRUE;
            case Found::Quit:
                return wait ? FALSE : TRUE;
            case Found::Nothing: {
                if (!wait)
                    return FALSE;
                Waiter waiter;
                waiter.thread = &thread;
                // After waking, the loop scans again instead of trusting the predicate, because
                // the entry could be gone by then.
                WaitLoop(lock, waiter, INFINITE, [&] { return HasSomethingToTake(thread, filter); });
                continue;
            }
            case Found::Task:
                break;
            }
        }
        // The task runs without the lock, so it may post or wait; the loop then keeps going until
        // a message or the quit comes out.
        task->Run();
    }
}

} // namespace

BOOL PostTask(DWORD idThread, std::unique_ptr<QueuedTask> task)
{
    if (!task) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // A task travels as a WM_NULL thread message, which is what an accept filter sees in msg.
    return Post(idThread, MakeMessage(nullptr, WM_NULL, 0, 0), std::move(task));
}

BOOL PostTask(DWORD idThread, std::function<void()> task)
{
    // An empty function is refused before it is wrapped, so no task is queued that would fail when
    // run.
    if (!task) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return PostTask(idThread, std::make_unique<FunctionTask>(std::move(task)));
}

BOOL PostQueueMessage(DWORD idThread, HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    return Post(idThread, MakeMessage(hwnd, message, wParam, lParam), nullptr);
}

QueueWaitResult WaitForQueueEntry(const QueueEntryFilter& accept, HANDLE hEvent, DWORD dwMilliseconds,
                                  MSG* pMsg)
{
    ThreadState& thread = CurrentThread();
    Waiter waiter;
    waiter.thread = &thread;
    // The event becomes objects[0], so the queue's result index is WAIT_OBJECT_0 + objects.size():
    // 1 with an event, 0 without.
    if (hEvent) {
        auto event = LookupHandle(hEvent);
        if (!event)
            return QueueWaitResult::Failed;
        waiter.objects.push_back(std::move(event));
    }
    std::unique_ptr<QueuedTask> task;
    MSG msg = {};
    {
        std::unique_lock lock(TheKernel().lock);
        if (thread.ended) {
            SetLastError(ERROR_INVALID_THREAD_ID);
            return QueueWaitResult::Failed;
        }
        auto accepted = thread.queue.end();
        // On true this leaves `accepted` on the entry, which stays valid because the lock is held
        // until it is erased.
        auto findAccepted = [&] {
            thread.newInput = false;
            for (accepted = thread.queue.begin(); accepted != thread.queue.end(); ++accepted)
                if (accept(accepted->msg, accepted->task.get()))
                    return true;
            return false;
        };
        const DWORD result = WaitLoop(lock, waiter, dwMilliseconds, findAccepted);
        if (result == WAIT_TIMEOUT)
            return QueueWaitResult::Timeout;
        // Any other result, including WAIT_ABANDONED_0 for a mutex passed as hEvent, is reported
        // as the event.
        if (result != WAIT_OBJECT_0 + waiter.objects.size())
            return result == WAIT_FAILED ? QueueWaitResult::Failed : QueueWaitResult::EventSignalled;
        if (accepted->task) {
            task = std::move(accepted->task);
        } else {
            msg = accepted->msg;
            --thread.postedMessages;
        }
        thread.queue.erase(accepted);
    }
    // As in TakeMessage, the task runs after the lock is released.
    if (task) {
        task->Run();
        return QueueWaitResult::TaskRun;
    }
    if (pMsg)
        *pMsg = msg;
    return QueueWaitResult::MessageTaken;
}

// exchange hands back the previous hook, so a caller can restore it.
DispatchMessageHook SetDispatchMessageHook(DispatchMessageHook hook) { return g_dispatchHook.exchange(hook); }

TranslateMessageHook SetTranslateMessageHook(TranslateMessageHook hook) { return g_translateHook.exchange(hook); }

} // namespace platform::kernel

using namespace platform::kernel;

BOOL PostThreadMessageA(DWORD idThread, UINT Msg, WPARAM wParam, LPARAM lParam)
{
    return PostQueueMessage(idThread, nullptr, Msg, wParam, lParam);
}

BOOL PostThreadMessageW(DWORD idThread, UINT Msg, WPARAM wParam, LPARAM lParam)
{
    return PostQueueMessage(idThread, nullptr, Msg, wParam, lParam);
}

BOOL GetMessageA(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax)
{
    return TakeMessage(lpMsg, hWnd, wMsgFilterMin, wMsgFilterMax, true, true);
}

BOOL GetMessageW(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax)
{
    return TakeMessage(lpMsg, hWnd, wMsgFilterMin, wMsgFilterMax, true, true);
}

BOOL PeekMessageA(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax, UINT wRemoveMsg)
{
    return TakeMessage(lpMsg, hWnd, wMsgFilterMin, wMsgFilterMax, (wRemoveMsg & PM_REMOVE) != 0, false);
}

BOOL PeekMessageW(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax, UINT wRemoveMsg)
{
    return TakeMessage(lpMsg, hWnd, wMsgFilterMin, wMsgFilterMax, (wRemoveMsg & PM_REMOVE) != 0, false);
}

// Acts only on the calling thread, and a second call replaces the pending exit code.
void PostQuitMessage(int nExitCode)
{
    ThreadState& thread = CurrentThread();
    std::lock_guard guard(TheKernel().lock);
    thread.quitPending = true;
    thread.quitCode = nExitCode;
    thread.newInput = true;
}

BOOL WaitMessage()
{
    ThreadState& thread = CurrentThread();
    Waiter waiter;
    waiter.thread = &thread;
    waiter.queueMask = QS_ALLINPUT;
    std::unique_lock lock(TheKernel().lock);
    if (thread.ended) {
        SetLastError(ERROR_INVALID_THREAD_ID);
        return FALSE;
    }
    WaitLoop(lock, waiter, INFINITE, {});
    // Clears newInput after waking, so the next WaitMessage waits for newer input.
    thread.newInput = false;
    return TRUE;
}

DWORD MsgWaitForMultipleObjects(DWORD nCount, const HANDLE* pHandles, BOOL fWaitAll, DWORD dwMilliseconds,
                                DWORD dwWakeMask)
{
    // At most 63 handles, so the input index WAIT_OBJECT_0 + nCount stays below 64.
    if (nCount >= MAXIMUM_WAIT_OBJECTS) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    Waiter waiter;
    waiter.thread = &CurrentThread();
    waiter.waitAll = fWaitAll != FALSE;
    waiter.queueMask = dwWakeMask;
    if (!ResolveWaitHandles(nCount, pHandles, waiter.waitAll, waiter.objects))
        return WAIT_FAILED;
    std::unique_lock lock(TheKernel().lock);
    return WaitLoop(lock, waiter, dwMilliseconds, {});
}

LRESULT DispatchMessageA(const MSG* lpMsg)
{
    if (!lpMsg || !lpMsg->hwnd)
        return 0;
    DispatchMessageHook hook = g_dispatchHook.load();
    return hook ? hook(*lpMsg) : 0;
}

// The W form shares the A path; the hook sees the same MSG either way.
LRESULT DispatchMessageW(const MSG* lpMsg) { return DispatchMessageA(lpMsg); }

BOOL TranslateMessage(const MSG* lpMsg)
{
    if (!lpMsg)
        return FALSE;
    TranslateMessageHook hook = g_translateHook.load();
    return hook ? hook(*lpMsg) : FALSE;
}
