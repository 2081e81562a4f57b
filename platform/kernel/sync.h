#pragma once
// Events, mutexes, critical sections and interlocked operations.
//
// Named events and mutexes are shared between processes (see named.cpp for
// the scheme): CreateEvent/CreateMutex with a name that exists answer a handle
// to the existing object and set the last error to ERROR_ALREADY_EXISTS (0
// otherwise); OpenEvent/OpenMutex of a name that nobody holds fail with
// ERROR_FILE_NOT_FOUND; a name held by an object of the other kind gives
// ERROR_INVALID_HANDLE. A named object exists while any process holds a handle
// to it and vanishes when the last holder closes it or dies, even by SIGKILL.
// A mutex whose owner ends (thread end, process death) without releasing it is
// taken by the next waiter with WAIT_ABANDONED. Names are case-sensitive; an
// empty name makes an unnamed object. "A" names are CP932, "W" names UTF-16.

#include "platform/base/wintypes.h"
#include "platform/kernel/handles.h"

#include <pthread.h>

#include <string_view>

HANDLE CreateEventA(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset, BOOL bInitialState,
                    LPCSTR lpName);
HANDLE CreateEventW(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset, BOOL bInitialState,
                    LPCWSTR lpName);
HANDLE OpenEventA(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCSTR lpName);
HANDLE OpenEventW(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCWSTR lpName);
BOOL SetEvent(HANDLE hEvent);
BOOL ResetEvent(HANDLE hEvent);
// Releases the waiters that can be satisfied at this moment (all of them for a
// manual-reset event, one for an auto-reset event), then leaves the event
// reset. On a named event only waiters of this process are released: waiters
// in other processes look at the event now and then and may miss a pulse.
BOOL PulseEvent(HANDLE hEvent);

// bInitialOwner is honoured only when the object is new.
HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES lpMutexAttributes, BOOL bInitialOwner, LPCSTR lpName);
HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES lpMutexAttributes, BOOL bInitialOwner, LPCWSTR lpName);
HANDLE OpenMutexA(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCSTR lpName);
HANDLE OpenMutexW(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCWSTR lpName);
// FALSE with ERROR_NOT_OWNER when the calling thread does not own the mutex.
BOOL ReleaseMutex(HANDLE hMutex);

// A recursive lock for the threads of one process. Initialize before use,
// Delete after the last use; a critical section must not be copied or moved.
struct CRITICAL_SECTION {
    pthread_mutex_t mutex;
};
using LPCRITICAL_SECTION = CRITICAL_SECTION*;

void InitializeCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
void DeleteCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
void EnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
BOOL TryEnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
void LeaveCriticalSection(LPCRITICAL_SECTION lpCriticalSection);

// Sequentially consistent; each returns what Win32 returns (the new value for
// Increment/Decrement, the previous value for Exchange/CompareExchange).
inline LONG InterlockedIncrement(LONG volatile* lpAddend)
{
    return __atomic_add_fetch(lpAddend, 1, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedDecrement(LONG volatile* lpAddend)
{
    return __atomic_sub_fetch(lpAddend, 1, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedExchange(LONG volatile* Target, LONG Value)
{
    return __atomic_exchange_n(Target, Value, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedCompareExchange(LONG volatile* Destination, LONG Exchange, LONG Comparand)
{
    __atomic_compare_exchange_n(Destination, &Comparand, Exchange, false, __ATOMIC_SEQ_CST,
                                __ATOMIC_SEQ_CST);
    return Comparand;
}

namespace platform::kernel {

// Whether a named event or mutex of this name (UTF-8) exists now, in this
// process or another, without creating or opening it.
bool NamedObjectExists(std::string_view utf8Name);

} // namespace platform::kernel
