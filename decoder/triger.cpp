/*
 * Hands decoded records from a worker thread to the main thread at their due time. Add files each
 * record in the private pending buffer by due time. On the thread Start creates, Loop waits on the
 * wake-up event, the stop event or a timeout. Each pass lets CDeliverySchedule::Run move at most
 * one due record into the shared ready buffer and posts WM_QV_DELIVER or WM_QV_EXPIRE to the
 * thread given to Start. Stop must end that thread before HandOverDue touches pending without it.
 */
#include "decoder/triger.h"

#include "cachedb/cacheutil.h"
#include "cachedb/debuglog.h"
#include "decoder/messages.h"
#include "platform/kernel/messages.h"
#include "platform/kernel/sync.h"
#include "platform/kernel/threads.h"

#include <algorithm>

namespace decoder {

namespace {

constexpr const char* kSource = "Triger";

// Milliseconds until a due time; a time already passed is 0.
long long MillisecondsUntil(DATE now, DATE due)
{
    return std::max(0LL, cachedb::MillisecondsBetween(now, due));
}

// Keeps a computed sleep within 100 to 5000 ms: an overdue 0 becomes 100 and a record due in 60 s
// gives 5000, so the thread looks again at least every 5 s.
DWORD ClampWait(long long milliseconds)
{
    return static_cast<DWORD>(std::clamp<long long>(milliseconds, CDeliverySchedule::kMinimumWaitMs,
                                                    CDeliverySchedule::kMaximumWaitMs));
}

} // namespace

CDeliverySchedule::Pass CDeliverySchedule::Run(DATE now, DWORD elapsedMs)
{
    Pass pass;
    // The expiry countdown shrinks by the real time since the last pass, not by the wait asked
    // for, because the wake-up event can end a sleep early.
    m_expiryCountdownMs -= elapsedMs;

    // Records still in ready have not been stored by the main thread, for example while the cache
    // is closed, so the post is repeated every 500 ms and no further record is moved.
    if (m_ready.Count() > 0) {
        pass.postDeliver = true;
        pass.waitMs = kReadyRepostMs;
    } else {
        CRingBuff::DueTake take = m_pending.TakeFirstIfDue(now);
        if (take.content) {
            m_ready.PushBack(std::move(take.content));
            pass.postDeliver = true;
            // An overdue record waits the minimum, never the maximum.
            pass.waitMs = ClampWait(take.nextDue ? MillisecondsUntil(now, *take.nextDue) : kReadyRepostMs);
        } else if (take.firstDue) {
            pass.waitMs = ClampWait(MillisecondsUntil(now, *take.firstDue));
        }
    }

    // The hourly expiry runs whether or not records are waiting.
    if (m_expiryCountdownMs <= 0) {
        pass.postExpire = true;
        m_expiryCountdownMs = kHourMs;
    }
    // Only an empty pending buffer leaves waitMs at 0, since ClampWait never gives less than 100;
    // the thread then sleeps until the expiry unless Add wakes it. Otherwise the expiry caps the
    // wait: 5000 asked with 40 ms left gives 40.
    if (!pass.postDeliver && pass.waitMs == 0)
        pass.waitMs = static_cast<DWORD>(m_expiryCountdownMs);  // idle until the next hour
    else
        pass.waitMs = static_cast<DWORD>(std::min<long long>(pass.waitMs, m_expiryCountdownMs));
    return pass;
}

CTriger::CTriger(CRingBuff& ready, Clock now) : m_ready(ready), m_now(std::move(now))
{
    if (!m_now)
        m_now = [] { return cachedb::OleNow(); };
    // Auto-reset wake-up event, then manual-reset stop event; a failure is only logged, and Start
    // then refuses to run.
    m_hEvent.reset(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    if (!m_hEvent)
        cachedb::LogError("m_hEvent の作成に失敗しました。\n", kSource, __LINE__);
    m_hEventTerminate.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!m_hEventTerminate)
        cachedb::LogError("m_hEventTerminate の作成に失敗しました。\n", kSource, __LINE__);
}

CTriger::~CTriger() { Stop(false); }

void CTriger::Add(std::unique_ptr<CContent> content)
{
    if (!content)
        return;
    if (content->tmCur == 0)
        content->tmCur = m_now();
    // A true result from InsertByDueTime sets the wake-up event so the sleeping thread runs a pass
    // and recomputes its wait; a failed SetEvent is only logged.
    if (m_pending.InsertByDueTime(std::move(content)) && m_hEvent && !SetEvent(m_hEvent.get()))
        cachedb::LogError("SetEventに失敗しました。\n", kSource, __LINE__);
}

bool CTriger::Start(DWORD idMainThread)
{
    if (m_hThread || m_running.load() == 1 || !m_hEvent || !m_hEventTerminate)
        return false;
    m_idMainThread = idMainThread;
    // The stop event stays set after an earlier Stop; without this reset a restarted thread would
    // leave its loop at once.
    ResetEvent(m_hEventTerminate.get());
    m_running.store(1);
    DWORD threadId = 0;
    m_hThread.reset(CreateThread(nullptr, 0, &CTriger::ThreadProc, this, 0, &threadId));
    if (!m_hThread) {
        m_running.store(0);
        return false;
    }
    return true;
}

void CTriger::Stop(bool wait)
{
    if (!m_hThread)
        return;
    m_running.store(0);
    // Set, not pulsed: a thread between two waits still sees it.
    SetEvent(m_hEventTerminate.get());
    SetThreadPriority(m_hThread.get(), THREAD_PRIORITY_ABOVE_NORMAL);
    if (wait) {
        // Waits in one-second steps while dispatching this thread's messages, so posts to the
        // calling thread are still served; a WM_QUIT is posted again for the caller's own loop,
        // and the wait goes on.
        while (WaitForSingleObject(m_hThread.get(), 1000) == WAIT_TIMEOUT) {
            MSG msg{};
            while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
                if (msg.message == WM_QUIT) {
                    PostQuitMessage(static_cast<int>(msg.wParam));
                    break;
                }
                TranslateMessage(&msg);
                DispatchMessageW(&msg);
            }
        }
    } else {
        // The thread refers to this object: it is never left running.
        WaitForSingleObject(m_hThread.get(), INFINITE);
    }
    m_hThread.reset();
    // Only the waiting form hands over due records; the destructor's Stop(false) leaves them in
    // pending, destroyed with the object.
    if (wait)
        HandOverDue();
}

std::vector<std::string> CTriger::FilesInDelivery() const
{
    // Pending first: a record the delivery thread moves meanwhile is then
    // found in the ready buffer, which only the main thread empties.
    std::vector<std::string> names = m_pending.FileNames();
    std::vector<std::string> ready = m_ready.FileNames();
    names.insert(names.end(), ready.begin(), ready.end());
    return names;
}

void CTriger::HandOverDue()
{
    // One instant serves the whole loop: records move in due order until the first one not yet due
    // at that instant.
    DATE now = m_now();
    for (;;) {
        CRingBuff::DueTake take = m_pending.TakeFirstIfDue(now);
        if (!take.content)
            break;
        m_ready.PushBack(std::move(take.content));
    }
}

DWORD CTriger::ThreadProc(LPVOID parameter)
{
    static_cast<CTriger*>(parameter)->Loop();
    return 0;
}

void CTriger::Loop()
{
    CDeliverySchedule schedule(m_pending, m_ready);
    DWORD waitMs = CDeliverySchedule::kHourMs;
    ULONGLONG lastPass = GetTickCount64();
    HANDLE events[2] = {m_hEvent.get(), m_hEventTerminate.get()};
    while (m_running.load() == 1) {
        DWORD result = WaitForMultipleObjects(2, events, FALSE, waitMs);
        if (result == WAIT_OBJECT_0 + 1 || result == WAIT_FAILED || m_running.load() != 1)
            break;
        ULONGLONG tick = GetTickCount64();
        DWORD elapsed = static_cast<DWORD>(std::min<ULONGLONG>(tick - lastPass, CDeliverySchedule::kHourMs));
        lastPass = tick;
        CDeliverySchedule::Pass pass = schedule.Run(m_now(), elapsed);
        if (pass.postDeliver)
            PostThreadMessageW(m_idMainThread, WM_QV_DELIVER, 0, 0);
        if (pass.postExpire)
            PostThreadMessageW(m_idMainThread, WM_QV_EXPIRE, 0, 0);
        waitMs = pass.waitMs;
    }
    m_running.store(-1);
}

bool DeliverReadyRecord(CRingBuff& ready, bool cacheOpen,
                        const std::function<void(std::unique_ptr<CContent>)>& store)
{
    std::unique_ptr<CContent> content = ready.TakeFirst();
    if (!content)
        return false;
    if (!cacheOpen) {
        // Put back at the front so delivery order holds; Run reposts WM_QV_DELIVER every 500 ms
        // while ready is not empty, so it is tried again.
        ready.PushFront(std::move(content));
        return false;
    }
    store(std::move(content));
    return true;
}

} // namespace decoder
