#pragma once
// Thread message queues.
//
// Each thread has one FIFO queue (see threads.h for when it appears). It holds
// posted messages, which GetMessage/PeekMessage hand back, and tasks: owned
// pieces of work that the layers above post (calls into a single-threaded
// apartment arrive this way). A task runs on the queue's thread, in its turn
// among the posted messages, and is never handed back as a message:
// GetMessage and PeekMessage (with or without PM_REMOVE) run every task that
// lies before the message they hand back, whatever their message filter;
// WaitForQueueEntry runs a task only when it accepts it. Tasks still queued
// when their thread ends are destroyed unrun on that thread.
//
// Windows are the window layer's business: messages carry an HWND for it, and
// it installs the hooks that DispatchMessage and TranslateMessage call.

#include "platform/base/wintypes.h"
#include "platform/kernel/handles.h"

#include <functional>
#include <memory>

struct HWND__;
using HWND = HWND__*;

struct POINT {
    LONG x;
    LONG y;
};

struct MSG {
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    DWORD time;  // GetTickCount when it was posted
    POINT pt;
};
using LPMSG = MSG*;

constexpr UINT WM_NULL = 0x0000;
constexpr UINT WM_QUIT = 0x0012;
constexpr UINT WM_USER = 0x0400;
constexpr UINT WM_APP = 0x8000;

constexpr UINT PM_NOREMOVE = 0x0000;
constexpr UINT PM_REMOVE = 0x0001;
constexpr UINT PM_NOYIELD = 0x0002;

constexpr DWORD QS_KEY = 0x0001;
constexpr DWORD QS_MOUSEMOVE = 0x0002;
constexpr DWORD QS_MOUSEBUTTON = 0x0004;
constexpr DWORD QS_POSTMESSAGE = 0x0008;
constexpr DWORD QS_TIMER = 0x0010;
constexpr DWORD QS_PAINT = 0x0020;
constexpr DWORD QS_SENDMESSAGE = 0x0040;
constexpr DWORD QS_HOTKEY = 0x0080;
constexpr DWORD QS_ALLPOSTMESSAGE = 0x0100;
constexpr DWORD QS_RAWINPUT = 0x0400;
constexpr DWORD QS_MOUSE = QS_MOUSEMOVE | QS_MOUSEBUTTON;
constexpr DWORD QS_INPUT = QS_MOUSE | QS_KEY | QS_RAWINPUT;
constexpr DWORD QS_ALLEVENTS = QS_INPUT | QS_POSTMESSAGE | QS_TIMER | QS_PAINT | QS_HOTKEY;
constexpr DWORD QS_ALLINPUT = QS_ALLEVENTS | QS_SENDMESSAGE;

// A queue holds at most this many posted messages (tasks do not count); a
// post beyond it fails with ERROR_NOT_ENOUGH_QUOTA rather than letting a
// stalled thread's queue grow without end.
constexpr LONG ERROR_NOT_ENOUGH_QUOTA = 1816;
constexpr std::size_t MESSAGE_QUEUE_LIMIT = 10000;

// FALSE with ERROR_INVALID_THREAD_ID when no living thread has that id.
BOOL PostThreadMessageA(DWORD idThread, UINT Msg, WPARAM wParam, LPARAM lParam);
BOOL PostThreadMessageW(DWORD idThread, UINT Msg, WPARAM wParam, LPARAM lParam);

// The filters: hWnd null takes every message, (HWND)-1 only thread messages
// (hwnd null), any other value only messages for that window; a range of 0, 0
// takes every message number. WM_QUIT is taken whatever the range.
// GetMessage blocks; it answers 0 for WM_QUIT, -1 on a bad argument.
BOOL GetMessageA(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax);
BOOL GetMessageW(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax);
BOOL PeekMessageA(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax, UINT wRemoveMsg);
BOOL PeekMessageW(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax, UINT wRemoveMsg);

// As in Win32, the quit request is not queued: WM_QUIT (wParam = nExitCode)
// comes out once no posted message passes the caller's filter.
void PostQuitMessage(int nExitCode);

// Both wake for input that is new since the thread last looked at its queue
// (GetMessage, PeekMessage, WaitForQueueEntry): messages already seen and left
// in the queue do not count. Any posted message or task is input for
// QS_POSTMESSAGE, QS_ALLPOSTMESSAGE and QS_SENDMESSAGE. MsgWaitForMultipleObjects
// answers WAIT_OBJECT_0 + nCount for input.
BOOL WaitMessage();
DWORD MsgWaitForMultipleObjects(DWORD nCount, const HANDLE* pHandles, BOOL fWaitAll,
                                DWORD dwMilliseconds, DWORD dwWakeMask);

// Without the window layer's hooks: DispatchMessage does nothing and answers
// 0, TranslateMessage answers FALSE. A thread message (hwnd null) is never
// passed to the dispatch hook.
LRESULT DispatchMessageA(const MSG* lpMsg);
LRESULT DispatchMessageW(const MSG* lpMsg);
BOOL TranslateMessage(const MSG* lpMsg);

namespace platform::kernel {

// Work posted to a thread's queue. The queue owns it: Run is called at most
// once, on the queue's thread; the destructor runs in any case (after Run, or
// unrun when the thread ends or the post fails), so a task can report a call
// that never ran.
class QueuedTask {
public:
    virtual ~QueuedTask() = default;
    virtual void Run() = 0;
};

// Post a task behind the messages already queued for thread idThread. FALSE
// with ERROR_INVALID_THREAD_ID when that thread does not live (the task is
// destroyed before the call returns).
BOOL PostTask(DWORD idThread, std::unique_ptr<QueuedTask> task);
BOOL PostTask(DWORD idThread, std::function<void()> task);

// Post a message for a window (or a thread message when hwnd is null).
BOOL PostQueueMessage(DWORD idThread, HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

// A selective wait on the calling thread's queue, for a thread that must stay
// responsive to some work while it waits for something else (an outgoing call
// that waits for its reply and for calls made back into it).
//
// `accept` is shown each queue entry in order, front first: a message (task
// null) or a task (msg is WM_NULL). The first entry it accepts is taken out;
// every other entry stays queued in its order. A task taken is run before the
// wait returns, a message is copied to *pMsg (which may be null). The pending
// quit request is never taken here. `accept` runs on the calling thread with
// the queue locked: it must be quick and must not call into this layer.
//
// The wait also ends when hEvent (optional; any waitable handle) can be
// taken, or after dwMilliseconds. When an accepted entry and the event are
// both there, the entry is taken and the event left alone, unless the event
// was already taken for this wait while it slept.
enum class QueueWaitResult { TaskRun, MessageTaken, EventSignalled, Timeout, Failed };
using QueueEntryFilter = std::function<bool(const MSG& msg, const QueuedTask* task)>;
QueueWaitResult WaitForQueueEntry(const QueueEntryFilter& accept, HANDLE hEvent, DWORD dwMilliseconds,
                                  MSG* pMsg);

// The window layer's hooks. Each setter answers the hook it replaces; null
// removes the hook.
using DispatchMessageHook = LRESULT (*)(const MSG& msg);
using TranslateMessageHook = BOOL (*)(const MSG& msg);
DispatchMessageHook SetDispatchMessageHook(DispatchMessageHook hook);
TranslateMessageHook SetTranslateMessageHook(TranslateMessageHook hook);

} // namespace platform::kernel
