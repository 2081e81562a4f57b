#pragma once
// Small aids shared by the kernel layer's tests.

#include "platform/kernel/kernel.h"

#include <functional>
#include <memory>
#include <string>

namespace platform::kernel::testing {

// Runs `body` on a thread made by CreateThread; answers its handle (and id).
inline HANDLE StartThread(std::function<DWORD()> body, DWORD* threadId = nullptr)
{
    auto owned = std::make_unique<std::function<DWORD()>>(std::move(body));
    HANDLE thread = CreateThread(
        nullptr, 0,
        [](LPVOID parameter) -> DWORD {
            std::unique_ptr<std::function<DWORD()>> function(static_cast<std::function<DWORD()>*>(parameter));
            return (*function)();
        },
        owned.get(), 0, threadId);
    if (thread)
        owned.release();
    return thread;
}

// Waits for a thread made by StartThread and closes its handle; false when it
// did not end within a generous bound.
inline bool JoinThread(HANDLE thread)
{
    const bool ended = WaitForSingleObject(thread, 30000) == WAIT_OBJECT_0;
    CloseHandle(thread);
    return ended;
}

// Empties the calling thread's queue, quit request included.
inline void DrainQueue()
{
    MSG msg;
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
    }
}

} // namespace platform::kernel::testing
