#pragma once
// Multimedia timers. Every callback of every timer runs on one timer thread
// of the process, one at a time; the thread exists while timers do.

#include "platform/base/wintypes.h"

using MMRESULT = UINT;
using LPTIMECALLBACK = void (*)(UINT uTimerID, UINT uMsg, DWORD_PTR dwUser, DWORD_PTR dw1, DWORD_PTR dw2);

constexpr UINT TIME_ONESHOT = 0x0000;
constexpr UINT TIME_PERIODIC = 0x0001;
constexpr UINT TIME_CALLBACK_FUNCTION = 0x0000;
constexpr UINT TIME_CALLBACK_EVENT_SET = 0x0010;
constexpr UINT TIME_CALLBACK_EVENT_PULSE = 0x0020;
constexpr UINT TIME_KILL_SYNCHRONOUS = 0x0100;

constexpr MMRESULT TIMERR_NOERROR = 0;
constexpr MMRESULT MMSYSERR_INVALPARAM = 11;
constexpr MMRESULT TIMERR_NOCANDO = 97;

// The first call in uDelay ms (1 to 1000000), then every uDelay ms for a
// periodic timer; a late periodic call is not made up for. uResolution is
// accepted and ignored. Only callback functions are supported (the event
// forms answer 0). Answers the timer id (never 0, never reused while the
// process lives) or 0.
MMRESULT timeSetEvent(UINT uDelay, UINT uResolution, LPTIMECALLBACK lpTimeProc, DWORD_PTR dwUser,
                      UINT fuEvent);
// Stops the timer. When its callback is running on the timer thread, waits
// until it has returned, unless called on the timer thread itself (from a
// callback, including the timer's own). MMSYSERR_INVALPARAM for an unknown id.
MMRESULT timeKillEvent(UINT uTimerID);

// Accepted; the timer thread keeps millisecond resolution anyway.
MMRESULT timeBeginPeriod(UINT uPeriod);
MMRESULT timeEndPeriod(UINT uPeriod);
// The same clock as GetTickCount.
DWORD timeGetTime();
