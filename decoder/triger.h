#pragma once
// Delivery timing. Decoded records wait in CTriger's pending buffer until
// their due time (tmCur); the delivery thread then moves each to the ready
// buffer and posts WM_QV_DELIVER to the main thread, which stores it. The same
// thread posts WM_QV_EXPIRE once an hour.

#include "decoder/content.h"
#include "decoder/ringbuff.h"
#include "platform/base/wintypes.h"
#include "platform/kernel/handles.h"

#include <atomic>
#include <functional>
#include <memory>

namespace decoder {

// One pass of the delivery thread, apart from the thread: what to post and
// how long to sleep. Times are OLE dates; elapsed time comes from the tick count.
class CDeliverySchedule {
public:
    static constexpr DWORD kHourMs = 3'600'000;
    static constexpr DWORD kReadyRepostMs = 500;
    static constexpr DWORD kMinimumWaitMs = 100;
    static constexpr DWORD kMaximumWaitMs = 5000;

    struct Pass {
        bool postDeliver = false;   // WM_QV_DELIVER
        bool postExpire = false;    // WM_QV_EXPIRE
        DWORD waitMs = 0;
    };

    CDeliverySchedule(CRingBuff& pending, CRingBuff& ready) : m_pending(pending), m_ready(ready) {}

    // Moves at most one due record from pending to ready.
    Pass Run(DATE now, DWORD elapsedMs);

private:
    CRingBuff& m_pending;
    CRingBuff& m_ready;
    long long m_expiryCountdownMs = kHourMs;
};

struct KernelHandleCloser {
    void operator()(HANDLE handle) const
    {
        if (handle)
            CloseHandle(handle);
    }
};
using ScopedKernelHandle = std::unique_ptr<void, KernelHandleCloser>;

class CTriger {
public:
    using Clock = std::function<DATE()>;
    // ready: the process's ready buffer, read by the main thread.
    explicit CTriger(CRingBuff& ready, Clock now = {});
    // Stops the thread and waits for it, so it never outlives the object.
    ~CTriger();
    CTriger(const CTriger&) = delete;
    CTriger& operator=(const CTriger&) = delete;

    // Main thread: takes a decoded record. A due time of exactly 0 becomes now.
    void Add(std::unique_ptr<CContent> content);

    // Starts the delivery thread, which posts to idMainThread. False when it
    // runs already or cannot be made.
    bool Start(DWORD idMainThread);

    // Ends the thread. With wait, returns once it has ended, serving the
    // calling thread's queue meanwhile, and then hands every pending record
    // that is already due to the ready buffer, so the caller can store them
    // before the cache closes.
    void Stop(bool wait);

    bool running() const { return m_running.load() == 1; }
    std::size_t pendingCount() const { return m_pending.Count(); }
    // The temporary files of the records still waiting and of those already
    // handed to the ready buffer, which the cache must keep when it cleans up.
    std::vector<std::string> FilesInDelivery() const;

private:
    static DWORD ThreadProc(LPVOID parameter);
    void Loop();
    void HandOverDue();

    CRingBuff m_pending;
    CRingBuff& m_ready;
    Clock m_now;
    ScopedKernelHandle m_hEvent;            // auto-reset: a new earliest record
    ScopedKernelHandle m_hEventTerminate;   // manual-reset: stop
    ScopedKernelHandle m_hThread;
    DWORD m_idMainThread = 0;
    std::atomic<int> m_running{0};             // 0 stopped, 1 running, -1 left its loop
};

// The main thread's handling of WM_QV_DELIVER: takes the first ready record
// and stores it. While the cache is closed (its folder is being changed) the
// record goes back to the front and waits for it to reopen. False when
// nothing was stored.
bool DeliverReadyRecord(CRingBuff& ready, bool cacheOpen,
                        const std::function<void(std::unique_ptr<CContent>)>& store);

} // namespace decoder
