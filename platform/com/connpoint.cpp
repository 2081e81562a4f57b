#include "platform/com/connpoint.h"

#include <algorithm>

namespace platform::com {

namespace {

// Enumerates a copy of the connections taken when the enumerator was made.
class CEnumConnections : public CComObjectRootEx<CComMultiThreadModel>, public IEnumConnections {
public:
    using InterfaceMap = platform::com::InterfaceMap<IEnumConnections>;

    void Init(std::vector<std::pair<DWORD, CComPtr<IUnknown>>> items, std::size_t position = 0)
    {
        m_items = std::move(items);
        m_position = position;
    }

    HRESULT Next(ULONG cConnections, CONNECTDATA* rgcd, ULONG* pcFetched) override
    {
        if (!rgcd || (cConnections > 1 && !pcFetched))
            return E_POINTER;
        ULONG fetched = 0;
        while (fetched < cConnections && m_position < m_items.size()) {
            auto& [cookie, sink] = m_items[m_position++];
            rgcd[fetched].dwCookie = cookie;
            rgcd[fetched].pUnk = sink;
            if (sink)
                sink->AddRef();
            ++fetched;
        }
        if (pcFetched)
            *pcFetched = fetched;
        return fetched == cConnections ? S_OK : S_FALSE;
    }
    HRESULT Skip(ULONG cConnections) override
    {
        std::size_t left = m_items.size() - m_position;
        m_position += std::min<std::size_t>(left, cConnections);
        return cConnections <= left ? S_OK : S_FALSE;
    }
    HRESULT Reset() override
    {
        m_position = 0;
        return S_OK;
    }
    HRESULT Clone(IEnumConnections** ppEnum) override
    {
        if (!ppEnum)
            return E_POINTER;
        *ppEnum = nullptr;
        CComObject<CEnumConnections>* clone = nullptr;
        HRESULT hr = CComObject<CEnumConnections>::CreateInstance(&clone);
        if (FAILED(hr))
            return hr;
        clone->Init(m_items, m_position);
        void* raw = nullptr;
        hr = clone->QueryInterface(IID_IEnumConnections, &raw);
        *ppEnum = static_cast<IEnumConnections*>(raw);
        return hr;
    }

private:
    std::vector<std::pair<DWORD, CComPtr<IUnknown>>> m_items;
    std::size_t m_position = 0;
};

class CEnumConnectionPoints : public CComObjectRootEx<CComMultiThreadModel>, public IEnumConnectionPoints {
public:
    using InterfaceMap = platform::com::InterfaceMap<IEnumConnectionPoints>;

    void Init(std::vector<CComPtr<IConnectionPoint>> items, std::size_t position = 0)
    {
        m_items = std::move(items);
        m_position = position;
    }

    HRESULT Next(ULONG cConnections, IConnectionPoint** ppCP, ULONG* pcFetched) override
    {
        if (!ppCP || (cConnections > 1 && !pcFetched))
            return E_POINTER;
        ULONG fetched = 0;
        while (fetched < cConnections && m_position < m_items.size()) {
            m_items[m_position++].CopyTo(&ppCP[fetched]);
            ++fetched;
        }
        if (pcFetched)
            *pcFetched = fetched;
        return fetched == cConnections ? S_OK : S_FALSE;
    }
    HRESULT Skip(ULONG cConnections) override
    {
        std::size_t left = m_items.size() - m_position;
        m_position += std::min<std::size_t>(left, cConnections);
        return cConnections <= left ? S_OK : S_FALSE;
    }
    HRESULT Reset() override
    {
        m_position = 0;
        return S_OK;
    }
    HRESULT Clone(IEnumConnectionPoints** ppEnum) override
    {
        if (!ppEnum)
            return E_POINTER;
        *ppEnum = nullptr;
        CComObject<CEnumConnectionPoints>* clone = nullptr;
        HRESULT hr = CComObject<CEnumConnectionPoints>::CreateInstance(&clone);
        if (FAILED(hr))
            return hr;
        clone->Init(m_items, m_position);
        void* raw = nullptr;
        hr = clone->QueryInterface(IID_IEnumConnectionPoints, &raw);
        *ppEnum = static_cast<IEnumConnectionPoints*>(raw);
        return hr;
    }

private:
    std::vector<CComPtr<IConnectionPoint>> m_items;
    std::size_t m_position = 0;
};

} // namespace

ConnectionPoint::~ConnectionPoint() { UnadviseAll(); }

HRESULT ConnectionPoint::QueryInterface(REFIID riid, void** ppvObject)
{
    if (!ppvObject)
        return E_POINTER;
    *ppvObject = nullptr;
    if (riid != IID_IUnknown && riid != IID_IConnectionPoint)
        return E_NOINTERFACE;
    *ppvObject = static_cast<IConnectionPoint*>(this);
    AddRef();
    return S_OK;
}

ULONG ConnectionPoint::AddRef() { return m_container ? m_container->AddRef() : 1; }
ULONG ConnectionPoint::Release() { return m_container ? m_container->Release() : 1; }

HRESULT ConnectionPoint::GetConnectionInterface(IID* pIID)
{
    if (!pIID)
        return E_POINTER;
    *pIID = m_iid;
    return S_OK;
}

HRESULT ConnectionPoint::GetConnectionPointContainer(IConnectionPointContainer** ppCPC)
{
    if (!ppCPC)
        return E_POINTER;
    *ppCPC = nullptr;
    if (!m_container)
        return E_UNEXPECTED;
    void* raw = nullptr;
    HRESULT hr = m_container->QueryInterface(IID_IConnectionPointContainer, &raw);
    *ppCPC = static_cast<IConnectionPointContainer*>(raw);
    return hr;
}

HRESULT ConnectionPoint::Advise(IUnknown* pUnkSink, DWORD* pdwCookie)
{
    if (!pdwCookie)
        return E_POINTER;
    *pdwCookie = 0;
    if (!pUnkSink)
        return E_POINTER;
    void* raw = nullptr;
    if (FAILED(pUnkSink->QueryInterface(m_iid, &raw)) || !raw)
        return CONNECT_E_CANNOTCONNECT;
    CComPtr<IUnknown> sink;
    sink.Attach(static_cast<IUnknown*>(raw));
    std::lock_guard lock(m_mutex);
    DWORD cookie = m_nextCookie++;
    m_sinks.emplace_back(cookie, std::move(sink));
    *pdwCookie = cookie;
    return S_OK;
}

HRESULT ConnectionPoint::Unadvise(DWORD dwCookie)
{
    CComPtr<IUnknown> released;  // released outside the lock: a proxy's release may call out
    {
        std::lock_guard lock(m_mutex);
        auto found = std::find_if(m_sinks.begin(), m_sinks.end(),
                                  [&](const auto& entry) { return entry.first == dwCookie; });
        if (found == m_sinks.end())
            return CONNECT_E_NOCONNECTION;
        released = std::move(found->second);
        m_sinks.erase(found);
    }
    return S_OK;
}

HRESULT ConnectionPoint::EnumConnections(IEnumConnections** ppEnum)
{
    if (!ppEnum)
        return E_POINTER;
    *ppEnum = nullptr;
    CComObject<CEnumConnections>* enumerator = nullptr;
    HRESULT hr = CComObject<CEnumConnections>::CreateInstance(&enumerator);
    if (FAILED(hr))
        return hr;
    enumerator->Init(Sinks());
    void* raw = nullptr;
    hr = enumerator->QueryInterface(IID_IEnumConnections, &raw);
    *ppEnum = static_cast<IEnumConnections*>(raw);
    return hr;
}

std::size_t ConnectionPoint::SinkCount() const
{
    std::lock_guard lock(m_mutex);
    return m_sinks.size();
}

std::vector<std::pair<DWORD, CComPtr<IUnknown>>> ConnectionPoint::Sinks() const
{
    std::lock_guard lock(m_mutex);
    return m_sinks;
}

void ConnectionPoint::UnadviseAll()
{
    std::vector<std::pair<DWORD, CComPtr<IUnknown>>> released;
    {
        std::lock_guard lock(m_mutex);
        released.swap(m_sinks);
    }
}

bool ConnectionPoint::StillAdvised(DWORD cookie) const
{
    std::lock_guard lock(m_mutex);
    return std::any_of(m_sinks.begin(), m_sinks.end(), [&](const auto& entry) { return entry.first == cookie; });
}

HRESULT CreateConnectionPointEnumerator(std::vector<CComPtr<IConnectionPoint>> points, IEnumConnectionPoints** ppEnum)
{
    if (!ppEnum)
        return E_POINTER;
    *ppEnum = nullptr;
    CComObject<CEnumConnectionPoints>* enumerator = nullptr;
    HRESULT hr = CComObject<CEnumConnectionPoints>::CreateInstance(&enumerator);
    if (FAILED(hr))
        return hr;
    enumerator->Init(std::move(points));
    void* raw = nullptr;
    hr = enumerator->QueryInterface(IID_IEnumConnectionPoints, &raw);
    *ppEnum = static_cast<IEnumConnectionPoints*>(raw);
    return hr;
}

} // namespace platform::com
