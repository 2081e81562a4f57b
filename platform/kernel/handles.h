#pragma once
// Kernel handles and the waits on them.
//
// A HANDLE is an opaque pointer-sized value. Behind it is a process-wide table
// of ids that are never reused while the process lives (ids are multiples of 4
// below 2^31, so a handle also survives being stored in a DWORD). The table
// holds one reference to its object; a wait holds its own, so closing a handle
// while another thread waits on it is safe: the wait goes on with the object.
//
// Waitable objects: events, mutexes (unnamed and named), thread handles.

#include "platform/base/wintypes.h"

using HANDLE = void*;
using LPHANDLE = HANDLE*;

inline HANDLE const INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1));

// Accepted wherever Win32 takes one; security descriptors and inheritance have
// no effect here.
struct SECURITY_ATTRIBUTES {
    DWORD nLength;
    LPVOID lpSecurityDescriptor;
    BOOL bInheritHandle;
};
using LPSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;

constexpr DWORD MAXIMUM_WAIT_OBJECTS = 64;
constexpr DWORD WAIT_OBJECT_0 = 0x00000000;
constexpr DWORD WAIT_ABANDONED = 0x00000080;
constexpr DWORD WAIT_ABANDONED_0 = 0x00000080;
constexpr DWORD WAIT_TIMEOUT = 0x00000102;
constexpr DWORD WAIT_FAILED = 0xFFFFFFFF;

// Access rights of OpenEvent/OpenMutex: accepted, not enforced.
constexpr DWORD SYNCHRONIZE = 0x00100000;
constexpr DWORD MUTEX_MODIFY_STATE = 0x0001;
constexpr DWORD MUTEX_ALL_ACCESS = 0x001F0001;
constexpr DWORD EVENT_MODIFY_STATE = 0x0002;
constexpr DWORD EVENT_ALL_ACCESS = 0x001F0003;

BOOL CloseHandle(HANDLE hObject);

// WAIT_OBJECT_0 (+n), WAIT_ABANDONED_0 (+n) when a mutex was taken over from
// an owner that ended without releasing it, WAIT_TIMEOUT, or WAIT_FAILED with
// the last error set (ERROR_INVALID_HANDLE, ERROR_INVALID_PARAMETER). Wait-any
// reports the lowest index that could be taken. Wait-all takes every object at
// once or none; the same object twice in one wait-all is ERROR_INVALID_PARAMETER.
DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds);
DWORD WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll, DWORD dwMilliseconds);
