#pragma once
// Threads, thread ids, priorities, sleeping and the tick count.
//
// Every thread the kernel layer sees gets a thread id (a DWORD, never reused
// while the process lives) and a message queue at the same moment: a thread
// made by CreateThread before CreateThread returns, any other thread (the main
// thread, std::thread) the first time it calls into this layer. So a thread
// id in hand always names a thread that can be posted to until it ends, and
// there is no window in which a new thread cannot receive messages yet.

#include "platform/base/wintypes.h"
#include "platform/kernel/handles.h"

using LPTHREAD_START_ROUTINE = DWORD (*)(LPVOID lpThreadParameter);

constexpr DWORD STILL_ACTIVE = 259;
constexpr DWORD CREATE_SUSPENDED = 0x00000004;
constexpr DWORD STACK_SIZE_PARAM_IS_A_RESERVATION = 0x00010000;

constexpr int THREAD_PRIORITY_IDLE = -15;
constexpr int THREAD_PRIORITY_LOWEST = -2;
constexpr int THREAD_PRIORITY_BELOW_NORMAL = -1;
constexpr int THREAD_PRIORITY_NORMAL = 0;
constexpr int THREAD_PRIORITY_ABOVE_NORMAL = 1;
constexpr int THREAD_PRIORITY_HIGHEST = 2;
constexpr int THREAD_PRIORITY_TIME_CRITICAL = 15;
constexpr int THREAD_PRIORITY_ERROR_RETURN = 0x7FFFFFFF;

// The handle is signalled when the thread function has returned; the thread's
// queue is gone by then and posting to its id fails. CREATE_SUSPENDED is not
// supported (ERROR_NOT_SUPPORTED); the stack size is left to the system.
HANDLE CreateThread(LPSECURITY_ATTRIBUTES lpThreadAttributes, SIZE_T dwStackSize,
                    LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter, DWORD dwCreationFlags,
                    LPDWORD lpThreadId);
// A pseudo handle that names the calling thread wherever a thread handle is
// taken; closing it does nothing.
HANDLE GetCurrentThread();
DWORD GetCurrentThreadId();
// STILL_ACTIVE while the thread runs, then the value its function returned.
BOOL GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode);
// Remembered and reported back; scheduling is left to the system.
BOOL SetThreadPriority(HANDLE hThread, int nPriority);
int GetThreadPriority(HANDLE hThread);

DWORD GetCurrentProcessId();

// Sleep(0) yields the processor.
void Sleep(DWORD dwMilliseconds);
// Milliseconds of the system's monotonic clock (the same count in every
// process); the 32-bit form wraps after 49.7 days.
DWORD GetTickCount();
ULONGLONG GetTickCount64();
