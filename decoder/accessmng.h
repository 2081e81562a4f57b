#pragma once
// PellcoveAccessMng: the object through which the cache access library
// reaches the decoder. Its methods are those of the manager client it holds
// (CPellcoveMngClient); the events the manager tells that client are fired,
// synchronously, to every sink advised on its connection point. A sink that
// fails makes the whole client fail, and the manager drops it.

#include "decoder/pellcovemng.h"
#include "pellcove.h"
#include "platform/com/atlcom.h"
#include "platform/com/connpoint.h"

#include <optional>

namespace decoder {

class CPellcoveAccessMng : public CComObjectRootEx<CComSingleThreadModel>,
                           public CComCoClass<CPellcoveAccessMng, &CLSID_PellcoveAccessMng>,
                           public IDispatchImpl<IPellcoveAccessMng, &IID_IPellcoveAccessMng, &LIBID_PELLCOVELib>,
                           public IConnectionPointContainerImpl<CPellcoveAccessMng>,
                           public IConnectionPointImpl<CPellcoveAccessMng, &DIID_IPellcoveAccessMngEvents>,
                           public IPellcoveEventSink {
public:
    using InterfaceMap = platform::com::InterfaceMap<IPellcoveAccessMng,
                                                     platform::com::InterfaceEntry<IDispatch, IPellcoveAccessMng>,
                                                     IConnectionPointContainer>;
    using ConnectionPointMap = platform::com::ConnectionPoints<&DIID_IPellcoveAccessMngEvents>;

    // Registers with the decoder's manager; E_UNEXPECTED outside the decoder's module.
    HRESULT FinalConstruct();
    // Leaves the manager and lets every sink go.
    void FinalRelease();

    // IPellcoveAccessMng
    HRESULT OpenDatabase(LONG lPellcove) override;
    HRESULT CloseDatabase() override;
    HRESULT Notice(LONG lNoticeKind, LONG lParam1, LONG lParam2) override;
    HRESULT Select(BSTR bstrSQL, _Recordset** pRs, LONG* plResult) override;
    HRESULT Execute(BSTR bstrSQL, LONG* plResult) override;

    // IPellcoveEventSink: what the manager tells this client.
    HRESULT OnReceiveEvent(LONG lPellcove, LONG lIP, LONG lChannel, ULONG ulEvent) override;
    HRESULT OnReceiveGlimmet(LONG lPellcove, LONG lIP, LONG lChannel, ULONG ulEvent, ULONG ulGlimmet) override;
    HRESULT OnDeleteEvent(LONG lPellcove, ULONG ulEvent) override;
    HRESULT OnDeleteGlimmet(LONG lPellcove, ULONG ulGlimmet) override;
    HRESULT OnLive(LONG lIP, LONG lChannel, BSTR bstrUrl, BSTR bstrPath) override;
    HRESULT OnNotice(LONG lEventKind, LONG lParam1, LONG lParam2) override;

private:
    template <class... Args>
    HRESULT Fire(DISPID dispid, Args... args);

    std::optional<CPellcoveMngClient> m_client;
};

} // namespace decoder
