#pragma once
// The events the decoder tells its manager clients (IPellcoveAccessMngEvents),
// and the client list that fans each event out to every client.

#include "platform/base/oleauto.h"
#include "platform/base/wintypes.h"

#include <mutex>
#include <vector>

namespace decoder {

// One connected manager client, as the decoder fires at it. The COM object
// of the manager implements it by firing the same event at the sinks of its
// connection point; a failed result or an exception means the client is gone.
class IPellcoveEventSink {
public:
    virtual HRESULT OnReceiveEvent(LONG lPellcove, LONG lIP, LONG lChannel, ULONG ulEvent) = 0;
    virtual HRESULT OnReceiveGlimmet(LONG lPellcove, LONG lIP, LONG lChannel, ULONG ulEvent, ULONG ulGlimmet) = 0;
    virtual HRESULT OnDeleteEvent(LONG lPellcove, ULONG ulEvent) = 0;
    virtual HRESULT OnDeleteGlimmet(LONG lPellcove, ULONG ulGlimmet) = 0;
    virtual HRESULT OnLive(LONG lIP, LONG lChannel, BSTR bstrUrl, BSTR bstrPath) = 0;
    virtual HRESULT OnNotice(LONG lEventKind, LONG lParam1, LONG lParam2) = 0;

protected:
    ~IPellcoveEventSink() = default;
};

// The live manager clients in registration order. Each event goes to every
// client, the latest registered first. It is fired over a copy of the list,
// so a client may register or leave while an event is being fired; a client
// that left meanwhile is skipped, and one whose firing fails is dropped for
// good. Firing always succeeds as a whole.
class CPellcoveClients final : public IPellcoveEventSink {
public:
    CPellcoveClients() = default;
    CPellcoveClients(const CPellcoveClients&) = delete;
    CPellcoveClients& operator=(const CPellcoveClients&) = delete;
    ~CPellcoveClients() = default;

    // A client already in the list is logged and not added again.
    void AddClient(IPellcoveEventSink* client);
    // Removes every occurrence.
    void RemoveClient(IPellcoveEventSink* client);
    std::size_t Count() const;
    void Clear();

    HRESULT OnReceiveEvent(LONG lPellcove, LONG lIP, LONG lChannel, ULONG ulEvent) override;
    HRESULT OnReceiveGlimmet(LONG lPellcove, LONG lIP, LONG lChannel, ULONG ulEvent, ULONG ulGlimmet) override;
    HRESULT OnDeleteEvent(LONG lPellcove, ULONG ulEvent) override;
    HRESULT OnDeleteGlimmet(LONG lPellcove, ULONG ulGlimmet) override;
    HRESULT OnLive(LONG lIP, LONG lChannel, BSTR bstrUrl, BSTR bstrPath) override;
    HRESULT OnNotice(LONG lEventKind, LONG lParam1, LONG lParam2) override;

private:
    bool IsRegistered(IPellcoveEventSink* client) const;
    template <class Fire>
    void FireAll(const char* failureMessage, Fire fire);

    mutable std::mutex m_lock;
    std::vector<IPellcoveEventSink*> m_clients;
};

} // namespace decoder
