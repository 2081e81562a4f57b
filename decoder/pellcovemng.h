#pragma once
// CPellcoveMng: the decoder's one cache manager. It owns the cache database
// (CPellcoveDB) and its open count, the packet decoders of the capture
// devices, and the list of connected manager clients, and it does the work of
// the main thread's messages (decoder/messages.h) but the packet message,
// whose ring belongs to the packet sink.
//
// CPellcoveMngClient is one connected manager object as the manager sees it:
// the box it selected and the database calls it makes. The COM object of the
// manager holds one and forwards its methods to it; it implements
// IPellcoveEventSink by firing its connection point.
//
// Everything runs on the decoder's main thread.

#include "decoder/packetdispatch.h"
#include "decoder/pellcovedb.h"
#include "decoder/pellcoveevents.h"
#include "decoder/ringbuff.h"
#include "decoder/triger.h"
#include "platform/ado/ado.h"

#include <atomic>
#include <memory>

namespace decoder {

// lNoticeKind values of IPellcoveAccessMng::Notice.
inline constexpr LONG kNoticeCacheChange = 1;   // lParam1 box, lParam2 1 before and 0 after the change
inline constexpr LONG kNoticeDeleteEvent = 2;   // lParam1 box, lParam2 group ID

class CPellcoveMng {
public:
    // The environment's temporary folder is the open cache's folder; its
    // other unset functions get the system's defaults.
    CPellcoveMng() : CPellcoveMng(DecoderEnvironment()) {}
    explicit CPellcoveMng(DecoderEnvironment environment);
    ~CPellcoveMng();
    CPellcoveMng(const CPellcoveMng&) = delete;
    CPellcoveMng& operator=(const CPellcoveMng&) = delete;

    // Notices are posted to this thread (by default the one that made the manager).
    void SetMainThread(DWORD idMainThread) { m_idMainThread = idMainThread; }
    // Decoded records go to the delivery thread; the ready buffer feeds
    // WM_QV_DELIVER; the files of records in either are kept when the cache
    // cleans up its temporary files.
    void ConnectDelivery(CTriger& triger, CRingBuff& ready);

    // WM_QV_PACKET: the packet (data descrambled in place) goes to its device's decoder.
    void DispatchPacket(tagQVPACKET& packet);
    // WM_QV_OPEN_CACHE to WM_QV_EXPIRE; false for any other message.
    bool OnThreadMessage(UINT message, WPARAM wParam, LPARAM lParam);

    // WM_QV_OPEN_CACHE: opens the receive box and counts one user more.
    bool OpenCache();
    // WM_QV_CLOSE_CACHE: counts one user less, closing the cache at zero.
    void CloseCache();
    // WM_QV_NOTICE_CACHE: closes the cache before a folder or limit change,
    // reopens it afterwards while it has users, and tells every client.
    void NoticeCacheChange(LONG lPellcove, LONG lPhase);
    // WM_QV_NOTICE_DELETE: tells every client that a client deleted an event.
    void NoticeDeleteEvent(LONG lPellcove, LONG lGroupID);
    // WM_QV_DELIVER: stores the first ready record; while the cache is
    // closed it waits in the ready buffer. False when nothing was stored.
    bool DeliverReady();
    // Stores one record when the cache is open.
    void FireContent(std::unique_ptr<CContent> content);
    // WM_QV_EXPIRE: deletes expired contents while the cache is open.
    void ExpireContents();

    // After the message loop and the delivery thread's stop: deletes the
    // packet decoders, stores the records already due, closes the cache
    // whatever its count, and drops the clients left.
    void Shutdown();

    bool PostToMainThread(UINT message, WPARAM wParam, LPARAM lParam) const;

    CPellcoveClients& clients() { return m_clients; }
    CPellcoveDB& database() { return m_db; }
    CPacketDispatch& dispatch() { return m_dispatch; }
    LONG openCount() const { return m_openCount.load(); }

private:
    CPellcoveClients m_clients;
    CPellcoveDB m_db{&m_clients};
    CPacketDispatch m_dispatch;
    std::atomic<LONG> m_openCount{0};
    DWORD m_idMainThread;
    CRingBuff* m_ready = nullptr;
};

class CPellcoveMngClient {
public:
    static constexpr LONG kNoBox = -1;

    // Registers the client with the manager; the destructor removes it.
    CPellcoveMngClient(CPellcoveMng& manager, IPellcoveEventSink& events);
    ~CPellcoveMngClient();
    CPellcoveMngClient(const CPellcoveMngClient&) = delete;
    CPellcoveMngClient& operator=(const CPellcoveMngClient&) = delete;

    // Selects a box (EPellcoveBox) for Select and Execute.
    HRESULT OpenDatabase(LONG lPellcove);
    // Releases the box. The cache stays as it is: it is opened and closed
    // by the packet sink's connection, never by a client.
    HRESULT CloseDatabase();
    // Kinds 1 and 2 are posted to the main thread; any other kind is told to
    // every client at once.
    HRESULT Notice(LONG lNoticeKind, LONG lParam1, LONG lParam2);
    // Runs a query on the decoder's connection. E_FAIL without a box or when
    // the query fails, E_INVALIDARG for a null output. *pRs receives the
    // recordset when it has a row (*plResult 1), else null (*plResult 0).
    HRESULT Select(BSTR bstrSQL, _Recordset** pRs, LONG* plResult);
    // Runs a statement; its failure is only logged. plResult is not written.
    HRESULT Execute(BSTR bstrSQL, LONG* plResult);

    LONG box() const { return m_lPellcove; }

private:
    CPellcoveMng& m_manager;
    IPellcoveEventSink& m_events;
    LONG m_lPellcove = kNoBox;
};

} // namespace decoder
