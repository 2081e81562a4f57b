/*
 * Keeps the manager's client list under a mutex and fans each event out to it. FireAll copies the
 * list under the lock, then calls the clients outside it, newest first. Before each call it checks
 * that the client is still registered, so one that left during the firing is skipped. A failed
 * result or an exception removes the client and logs the message. Every event method returns S_OK,
 * whatever the clients answered.
 */
#include "decoder/pellcoveevents.h"

#include "cachedb/debuglog.h"
#include "platform/kernel/threads.h"

#include <algorithm>

namespace decoder {

namespace {
constexpr const char* kSource = "PellcoveMng";
} // namespace

void CPellcoveClients::AddClient(IPellcoveEventSink* client)
{
    // A null client is ignored rather than stored, so firing never dereferences one.
    if (!client)
        return;
    std::lock_guard guard(m_lock);
    // A pointer already in the list is only logged, so AddClient alone never holds one client
    // twice.
    if (std::find(m_clients.rbegin(), m_clients.rend(), client) != m_clients.rend()) {
        cachedb::LogError("コールバック2重登録", kSource, __LINE__);
        return;
    }
    m_clients.push_back(client);
}

void CPellcoveClients::RemoveClient(IPellcoveEventSink* client)
{
    std::lock_guard guard(m_lock);
    // std::erase removes every copy of the pointer, and a pointer that is absent is no error.
    std::erase(m_clients, client);
}

std::size_t CPellcoveClients::Count() const
{
    std::lock_guard guard(m_lock);
    return m_clients.size();
}

void CPellcoveClients::Clear()
{
    std::lock_guard guard(m_lock);
    m_clients.clear();
}

bool CPellcoveClients::IsRegistered(IPellcoveEventSink* client) const
{
    std::lock_guard guard(m_lock);
    return std::find(m_clients.begin(), m_clients.end(), client) != m_clients.end();
}

template <class Fire>
void CPellcoveClients::FireAll(const char* failureMessage, Fire fire)
{
    // The copy lets client code run without m_lock held. A client that calls AddClient or
    // RemoveClient from inside its event would otherwise lock the same non-recursive mutex again.
    std::vector<IPellcoveEventSink*> clients;
    {
        std::lock_guard guard(m_lock);
        clients = m_clients;
    }
    // Reverse order reaches the latest registered client first, matching AddClient's push_back.
    for (auto client = clients.rbegin(); client != clients.rend(); ++client) {
        // Each check takes the lock again, so a RemoveClient made by an earlier client in this
        // loop is seen here.
        if (!IsRegistered(*client))
            continue;
        HRESULT hr = E_FAIL;
        // An exception counts as a failure, so it never leaves FireAll and the remaining clients
        // are still called.
        try {
            hr = fire(**client);
        } catch (...) {
            hr = E_FAIL;
        }
        // A failed client is removed from the live list for good. The copy still holds it, but
        // only for the rest of this loop.
        if (FAILED(hr)) {
            RemoveClient(*client);
            cachedb::LogError(failureMessage, kSource, __LINE__);
        }
    }
}

HRESULT CPellcoveClients::OnReceiveEvent(LONG lPellcove, LONG lIP, LONG lChannel, ULONG ulEvent)
{
    // Sleep(0) gives up the rest of the time slice before the clients are called; the delete and
    // notice events do not do this.
    Sleep(0);
    FireAll("Fire_OnReceiveEvent 呼び出し失敗", [&](IPellcoveEventSink& client) {
        return client.OnReceiveEvent(lPellcove, lIP, lChannel, ulEvent);
    });
    return S_OK;
}

HRESULT CPellcoveClients::OnReceiveGlimmet(LONG lPellcove, LONG lIP, LONG lChannel, ULONG ulEvent, ULONG ulGlimmet)
{
    Sleep(0);
    FireAll("Fire_OnReceiveGlimmet 呼び出し失敗", [&](IPellcoveEventSink& client) {
        return client.OnReceiveGlimmet(lPellcove, lIP, lChannel, ulEvent, ulGlimmet);
    });
    return S_OK;
}

HRESULT CPellcoveClients::OnDeleteEvent(LONG lPellcove, ULONG ulEvent)
{
    FireAll("Fire_OnDeleteEvent 呼び出し失敗",
            [&](IPellcoveEventSink& client) { return client.OnDeleteEvent(lPellcove, ulEvent); });
    return S_OK;
}

HRESULT CPellcoveClients::OnDeleteGlimmet(LONG lPellcove, ULONG ulGlimmet)
{
    FireAll("Fire_OnDeleteGlimmet 呼び出し失敗",
            [&](IPellcoveEventSink& client) { return client.OnDeleteGlimmet(lPellcove, ulGlimmet); });
    return S_OK;
}

HRESULT CPellcoveClients::OnLive(LONG lIP, LONG lChannel, BSTR bstrUrl, BSTR bstrPath)
{
    Sleep(0);
    FireAll("Fire_OnLive 呼び出し失敗",
            [&](IPellcoveEventSink& client) { return client.OnLive(lIP, lChannel, bstrUrl, bstrPath); });
    return S_OK;
}

HRESULT CPellcoveClients::OnNotice(LONG lEventKind, LONG lParam1, LONG lParam2)
{
    FireAll("Fire_OnNotice 呼び出し失敗",
            [&](IPellcoveEventSink& client) { return client.OnNotice(lEventKind, lParam1, lParam2); });
    return S_OK;
}

} // namespace decoder
