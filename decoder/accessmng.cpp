/*
 * Implements the object through which the cache access library reaches the decoder's manager.
 * Interface calls pass straight to the CPellcoveMngClient it holds. The manager's notifications
 * return through the sink methods and go out as dispatch events on this object's connection point.
 * The client lives from a successful FinalConstruct until FinalRelease.
 */
#include "decoder/accessmng.h"

#include "decoder/decodermodule.h"

namespace decoder {

HRESULT CPellcoveAccessMng::FinalConstruct()
{
    CDecoderModule* module = CDecoderModule::Current();
    if (!module)
        return E_UNEXPECTED;
    // The client gets the module's manager and this object as its event sink, so the manager's
    // calls come back to the On methods below.
    m_client.emplace(module->manager(), *this);
    return S_OK;
}

void CPellcoveAccessMng::FinalRelease()
{
    m_client.reset();
    ConnectionPointObject().UnadviseAll();
}

// Each forwarding method dereferences m_client, which is set only once FinalConstruct has
// succeeded.
HRESULT CPellcoveAccessMng::OpenDatabase(LONG lPellcove) { return m_client->OpenDatabase(lPellcove); }

HRESULT CPellcoveAccessMng::CloseDatabase() { return m_client->CloseDatabase(); }

HRESULT CPellcoveAccessMng::Notice(LONG lNoticeKind, LONG lParam1, LONG lParam2)
{
    return m_client->Notice(lNoticeKind, lParam1, lParam2);
}

HRESULT CPellcoveAccessMng::Select(BSTR bstrSQL, _Recordset** pRs, LONG* plResult)
{
    return m_client->Select(bstrSQL, pRs, plResult);
}

HRESULT CPellcoveAccessMng::Execute(BSTR bstrSQL, LONG* plResult) { return m_client->Execute(bstrSQL, plResult); }

template <class... Args>
HRESULT CPellcoveAccessMng::Fire(DISPID dispid, Args... args)
{
    // The object may lose its last reference inside a sink's call.
    CComPtr<IPellcoveAccessMng> self(this);
    // Sinks are called in the order they were advised, oldest first. The result is S_OK only when
    // all of them succeed; otherwise it is the first failure reported.
    platform::com::FireReport report = FireDispatch(platform::com::FireOrder::OldestFirst, dispid, args...);
    return report.AllSucceeded() ? S_OK : report.failures.front();
}

HRESULT CPellcoveAccessMng::OnReceiveEvent(LONG lPellcove, LONG lIP, LONG lChannel, ULONG ulEvent)
{
    // Each event passes its arguments unchanged, under the DISPID that names it.
    return Fire(DISPID_IPellcoveAccessMngEvents_OnReceiveEvent, lPellcove, lIP, lChannel, ulEvent);
}

HRESULT CPellcoveAccessMng::OnReceiveGlimmet(LONG lPellcove, LONG lIP, LONG lChannel, ULONG ulEvent, ULONG ulGlimmet)
{
    return Fire(DISPID_IPellcoveAccessMngEvents_OnReceiveGlimmet, lPellcove, lIP, lChannel, ulEvent, ulGlimmet);
}

HRESULT CPellcoveAccessMng::OnDeleteEvent(LONG lPellcove, ULONG ulEvent)
{
    return Fire(DISPID_IPellcoveAccessMngEvents_OnDeleteEvent, lPellcove, ulEvent);
}

HRESULT CPellcoveAccessMng::OnDeleteGlimmet(LONG lPellcove, ULONG ulGlimmet)
{
    return Fire(DISPID_IPellcoveAccessMngEvents_OnDeleteGlimmet, lPellcove, ulGlimmet);
}

HRESULT CPellcoveAccessMng::OnLive(LONG lIP, LONG lChannel, BSTR bstrUrl, BSTR bstrPath)
{
    return Fire(DISPID_IPellcoveAccessMngEvents_OnLive, lIP, lChannel, bstrUrl, bstrPath);
}

HRESULT CPellcoveAccessMng::OnNotice(LONG lEventKind, LONG lParam1, LONG lParam2)
{
    return Fire(DISPID_IPellcoveAccessMngEvents_OnNotice, lEventKind, lParam1, lParam2);
}

} // namespace decoder
