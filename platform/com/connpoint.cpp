/*
 * Implements the connection point's sink list and the enumerators that hand items out. Advise asks
 * each sink for the connection's IID and stores that pointer under a new cookie. Unadvise and
 * UnadviseAll take entries out under the mutex but let their references drop only after it is
 * released. Sinks copies the list under the lock, so enumerators and firing work on a snapshot.
 * The connection point keeps no count of its own and forwards AddRef and Release to its container.
 */
#include "platform/com/connpoint.h"

#include <algorithm>

namespace platform::com {

namespace {

// Enumerates a copy of the items taken when the enumerator was made; Copy
// puts one item into the caller's element (with a reference of its own).
template <class Interface, const IID* piid, class Item, class Element, void (*Copy)(const Item&, Element&)>
class CEnumerator : public CComObjectRootEx<CComMultiThreadModel>, public Interface {
public:
    using InterfaceMap = platform::com::InterfaceMap<Interface>;

    // Create passes 0, or a clone's cursor, which Next and Skip keep within the item count.
    void Init(std::vector<Item> items, std::size_t position = 0)
    {
        m_items = std::move(items);
        m_position = position;
    }

    static HRESULT Create(std::vector<Item> items, std::size_t position, Interface** ppEnum)
    {
        if (!ppEnum)
            return E_POINTER;
        *ppEnum = nullptr;
        CComObject<CEnumerator>* enumerator = nullptr;
        HRESULT hr = CComObject<CEnumerator>::CreateInstance(&enumerator);
        if (FAILED(hr))
            return hr;
        enumerator->Init(std::move(items), position);
        void* raw = nullptr;
        hr = enumerator->QueryInterface(*piid, &raw);
        *ppEnum = static_cast<Interface*>(raw);
        return hr;
    }

    HRESULT Next(ULONG count, Element* elements, ULONG* pcFetched) override
    {
        // pcFetched may be omitted only when at most one element is asked for.
        if (!elements || (count > 1 && !pcFetched))
            return E_POINTER;
        ULONG fetched = 0;
        // With 3 items, position 1 and count 5, two are copied, *pcFetched becomes 2 and S_FALSE
        // is returned.
        while (fetched < count && m_position < m_items.size())
            Copy(m_items[m_position++], elements[fetched++]);
        if (pcFetched)
            *pcFetched = fetched;
        return fetched == count ? S_OK : S_FALSE;
    }
    HRESULT Skip(ULONG count) override
    {
        // Skipping past the end stops at the end: with 4 items at position 3, Skip(5) moves to 4
        // and returns S_FALSE.
        std::size_t left = m_items.size() - m_position;
        m_position += std::min<std::size_t>(left, count);
        return count <= left ? S_OK : S_FALSE;
    }
    HRESULT Reset() override
    {
        m_position = 0;
        return S_OK;
    }
    // The clone gets its own copy of the items and the current cursor, so the two advance
    // independently.
    HRESULT Clone(Interface** ppEnum) override { return Create(m_items, m_position, ppEnum); }

private:
    std::vector<Item> m_items;
    std::size_t m_position = 0;
};

// Each element handed out carries its own reference, which the receiver of Next must release.
void CopyConnection(const std::pair<DWORD, CComPtr<IUnknown>>& item, CONNECTDATA& element)
{
    element.dwCookie = item.first;
    element.pUnk = item.second;
    if (element.pUnk)
        element.pUnk->AddRef();
}

void CopyPoint(const CComPtr<IConnectionPoint>& item, IConnectionPoint*& element)
{
    element = item;
    if (element)
        element->AddRef();
}

using CEnumConnections = CEnumerator<IEnumConnections, &IID_IEnumConnections, std::pair<DWORD, CComPtr<IUnknown>>,
                                     CONNECTDATA, &CopyConnection>;
using CEnumConnectionPoints = CEnumerator<IEnumConnectionPoints, &IID_IEnumConnectionPoints, CComPtr<IConnectionPoint>,
                                          IConnectionPoint*, &CopyPoint>;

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

// With no container set, no counts are kept and 1 is returned; the object lives as long as its
// owner.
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
    // The container is set only once FindConnectionPoint or EnumConnectionPoints has run.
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
    // The stored pointer is the one queried for m_iid, not pUnkSink, which is what lets the
    // dispatch firing cast it directly.
    if (FAILED(pUnkSink->QueryInterface(m_iid, &raw)) || !raw)
        return CONNECT_E_CANNOTCONNECT;
    CComPtr<IUnknown> sink;
    // Adopts the reference QueryInterface added, so no extra AddRef is taken.
    sink.Attach(static_cast<IUnknown*>(raw));
    std::lock_guard lock(m_mutex);
    // Cookies count up from 1, and each failed Advise writes 0.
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
    return CEnumConnections::Create(Sinks(), 0, ppEnum);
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
        // The swap empties the list under the lock, and the old sinks are released when released
        // leaves scope after the lock ends.
        released.swap(m_sinks);
    }
}

// Lets a fire skip snapshot entries that were unadvised before their turn.
bool ConnectionPoint::StillAdvised(DWORD cookie) const
{
    std::lock_guard lock(m_mutex);
    return std::any_of(m_sinks.begin(), m_sinks.end(), [&](const auto& entry) { return entry.first == cookie; });
}

HRESULT CreateConnectionPointEnumerator(std::vector<CComPtr<IConnectionPoint>> points, IEnumConnectionPoints** ppEnum)
{
    return CEnumConnectionPoints::Create(std::move(points), 0, ppEnum);
}

} // namespace platform::com
