/*
 * Does the work of the main thread's cache messages and keeps the cache's open count. OpenCache
 * counts a user only when the open succeeds, and CloseCache closes the database when the count
 * falls to zero. NoticeCacheChange closes and reopens the cache without touching the count, and
 * Shutdown closes it whatever the count. Ready records pass from DeliverReady through FireContent
 * to CPellcoveDB::Put. Each CPellcoveMngClient registers its sink for its lifetime, and its Select
 * and Execute need a box chosen by OpenDatabase first.
 */
#include "decoder/pellcovemng.h"

#include "cachedb/debuglog.h"
#include "cachedb/recordvalues.h"
#include "decoder/messages.h"
#include "platform/kernel/messages.h"
#include "platform/kernel/threads.h"

namespace decoder {

namespace {

constexpr const char* kSource = "PellcoveMng";

// The lambda keeps a reference to db. This works because m_db is declared before m_dispatch, so it
// is built before the dispatcher and destroyed after it.
DecoderEnvironment WithCacheFolder(DecoderEnvironment environment, const CPellcoveDB& db)
{
    // Read for every file made: empty while the cache is closed, the new
    // folder once it reopens elsewhere.
    environment.temporaryFolder = [&db] { return db.folder(); };
    return environment;
}

// The value goes through DWORD to keep only the low 32 bits of a 64-bit WPARAM. For example,
// Notice's -1 posted as 0xFFFFFFFF reads back as -1.
LONG LongFromWParam(WPARAM value) { return static_cast<LONG>(static_cast<DWORD>(value)); }
// LPARAM is signed and was widened from a LONG, so narrowing it returns the posted value.
LONG LongFromLParam(LPARAM value) { return static_cast<LONG>(value); }

} // namespace

CPellcoveMng::CPellcoveMng(DecoderEnvironment environment)
    : m_dispatch(WithCacheFolder(std::move(environment), m_db)), m_idMainThread(GetCurrentThreadId())
{
}

CPellcoveMng::~CPellcoveMng()
{
    // The destructor only logs here; the database is not closed on this path.
    if (m_db.IsOpen())
        cachedb::LogError("~CPellcoveMng()時に DBが開いたままでした 残り参照数=" + std::to_string(m_openCount.load()),
                          kSource, __LINE__);
}

void CPellcoveMng::ConnectDelivery(CTriger& triger, CRingBuff& ready)
{
    // Both lambdas keep references, so triger and ready must outlive every later dispatch,
    // delivery and cleanup.
    m_dispatch.environment().deliver = [&triger](std::unique_ptr<CContent> content) {
        triger.Add(std::move(content));
    };
    m_db.SetFilesInDelivery([&triger] { return triger.FilesInDelivery(); });
    m_ready = &ready;
}

void CPellcoveMng::DispatchPacket(tagQVPACKET& packet) { m_dispatch.DispatchPacket(packet); }

bool CPellcoveMng::OnThreadMessage(UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case WM_QV_OPEN_CACHE:
        OpenCache();
        return true;
    case WM_QV_CLOSE_CACHE:
        CloseCache();
        return true;
    case WM_QV_NOTICE_CACHE:
        NoticeCacheChange(LongFromWParam(wParam), LongFromLParam(lParam));
        return true;
    case WM_QV_NOTICE_DELETE:
        NoticeDeleteEvent(LongFromWParam(wParam), LongFromLParam(lParam));
        return true;
    case WM_QV_DELIVER:
        DeliverReady();
        return true;
    case WM_QV_EXPIRE:
        ExpireContents();
        return true;
    default:
        return false;
    }
}

bool CPellcoveMng::OpenCache()
{
    // A failed open is not counted, so it needs no matching close.
    if (!m_db.OpenCache())
        return false;
    ++m_openCount;
    return true;
}

void CPellcoveMng::CloseCache()
{
    const LONG count = --m_openCount;
    // More closes than opens clamp the count back to 0 and close nothing. For example, at count 0
    // a close gives -1, which is reset to 0.
    if (count < 0) {
        m_openCount = 0;
        return;
    }
    // A cache already closed for a folder change has nothing left to close.
    if (count == 0 && m_db.IsOpen() && !m_db.CloseCache())
        cachedb::LogError("CloseDatabase　失敗しました。", kSource, __LINE__);
}

void CPellcoveMng::NoticeCacheChange(LONG lPellcove, LONG lPhase)
{
    // Phase 1 closes even while users hold the cache. Phase 0 reopens it only if someone still
    // counts, and the count itself is never changed. Clients are told in both phases, after the
    // cache has acted.
    if (lPhase == 1)
        m_db.CloseCache();
    else if (lPhase == 0 && m_openCount.load() > 0)
        m_db.OpenCache();
    m_clients.OnNotice(kNoticeCacheChange, lPellcove, lPhase);
}

void CPellcoveMng::NoticeDeleteEvent(LONG lPellcove, LONG lGroupID)
{
    m_clients.OnDeleteEvent(lPellcove, static_cast<ULONG>(lGroupID));
}

bool CPellcoveMng::DeliverReady()
{
    // Before ConnectDelivery there is no ready buffer, so nothing is delivered.
    if (!m_ready)
        return false;
    return DeliverReadyRecord(*m_ready, m_db.IsOpen(),
                              [this](std::unique_ptr<CContent> content) { FireContent(std::move(content)); });
}

void CPellcoveMng::FireContent(std::unique_ptr<CContent> content)
{
    // A null record, or one arriving while the cache is closed, is dropped: the unique_ptr
    // destroys it on return.
    if (!content || !m_db.IsOpen())
        return;
    if (!m_db.Put(*content))
        cachedb::LogError("FireContentに失敗しました。", kSource, __LINE__);
}

void CPellcoveMng::ExpireContents()
{
    if (m_db.IsOpen())
        m_db.CopyrightExpire();
}

void CPellcoveMng::Shutdown()
{
    try {
        // Clearing the decoders must not stop the shutdown, so an exception is only logged.
        m_dispatch.Clear();
    } catch (...) {
        cachedb::LogError("データ削除時にエラーが発生しました。", kSource, __LINE__);
    }
    // Records the delivery thread handed over when it stopped are due: they
    // are stored before the cache closes.
    while (DeliverReady()) {
    }
    try {
        // Closed whatever the count: every connection of a packet sink
        // counted one user, and nothing else ever counts them down.
        m_openCount = 0;
        if (m_db.IsOpen() && !m_db.CloseCache())
            cachedb::LogError("CloseDatabase　失敗しました。", kSource, __LINE__);
    } catch (...) {
        cachedb::LogError("メインキャッシュクローズ時にエラーが発生しました。", kSource, __LINE__);
    }
    // Clients still registered at this point are logged and forgotten, and are not called again.
    if (const std::size_t left = m_clients.Count(); left > 0) {
        cachedb::LogError("pellcove終了時にコールバックが　" + std::to_string(left) + " 残っていました。", kSource,
                          __LINE__);
        m_clients.Clear();
    }
}

bool CPellcoveMng::PostToMainThread(UINT message, WPARAM wParam, LPARAM lParam) const
{
    return PostThreadMessageW(m_idMainThread, message, wParam, lParam) != FALSE;
}

// ---- One client ----

CPellcoveMngClient::CPellcoveMngClient(CPellcoveMng& manager, IPellcoveEventSink& events)
    : m_manager(manager), m_events(events)
{
    // The sink pointer is the key. A second client sharing one sink is refused by AddClient, and
    // either destructor removes the sink for both.
    m_manager.clients().AddClient(&m_events);
}

CPellcoveMngClient::~CPellcoveMngClient() { m_manager.clients().RemoveClient(&m_events); }

HRESULT CPellcoveMngClient::OpenDatabase(LONG lPellcove)
{
    // Any value is accepted as a box; only kNoBox disables Select and Execute.
    m_lPellcove = lPellcove;
    return S_OK;
}

HRESULT CPellcoveMngClient::CloseDatabase()
{
    m_lPellcove = kNoBox;
    return S_OK;
}

HRESULT CPellcoveMngClient::Notice(LONG lNoticeKind, LONG lParam1, LONG lParam2)
{
    UINT message = 0;
    if (lNoticeKind == kNoticeCacheChange)
        message = WM_QV_NOTICE_CACHE;
    else if (lNoticeKind == kNoticeDeleteEvent)
        message = WM_QV_NOTICE_DELETE;
    // Kinds other than 1 and 2 are fired at once on the caller's thread, without posting.
    if (message == 0) {
        m_manager.clients().OnNotice(lNoticeKind, lParam1, lParam2);
        return S_OK;
    }
    // lParam1 goes through DWORD so that LongFromWParam gets the same LONG back.
    const WPARAM wParam = static_cast<WPARAM>(static_cast<DWORD>(lParam1));
    return m_manager.PostToMainThread(message, wParam, static_cast<LPARAM>(lParam2)) ? S_OK : E_FAIL;
}

HRESULT CPellcoveMngClient::Select(BSTR bstrSQL, _Recordset** pRs, LONG* plResult)
{
    if (m_lPellcove == kNoBox)
        return E_FAIL;
    if (!pRs || !plResult)
        return E_INVALIDARG;
    *pRs = nullptr;
    *plResult = 0;
    // SysStringLen of a null BSTR is 0, so a null query becomes an empty view.
    _RecordsetPtr recordset = m_manager.database().Select(std::u16string_view(bstrSQL ? bstrSQL : u"", SysStringLen(bstrSQL)));
    if (!recordset)
        return E_FAIL;
    // A recordset without a current row is released here, and the call still returns S_OK with
    // *plResult 0.
    if (cachedb::HasCurrentRow(recordset)) {
        *pRs = recordset.Detach();
        *plResult = 1;
    }
    return S_OK;
}

HRESULT CPellcoveMngClient::Execute(BSTR bstrSQL, LONG* plResult)
{
    if (m_lPellcove == kNoBox)
        return E_FAIL;
    if (!plResult)
        return E_INVALIDARG;
    m_manager.database().Execute(std::u16string_view(bstrSQL ? bstrSQL : u"", SysStringLen(bstrSQL)));
    return S_OK;
}

} // namespace decoder
