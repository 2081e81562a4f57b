#pragma once
// Connection points, in the manner of ATL: a class derives from
// IConnectionPointContainerImpl<T> and from IConnectionPointImpl<T, &DIID_X>
// for each event interface, and lists them:
//
//     using ConnectionPointMap = platform::com::ConnectionPoints<&DIID_IPellcoveAccessMngEvents>;
//
// Each connection point is an object of its own (its own IUnknown), kept
// alive by its container. Firing is synchronous, to every sink, in the order
// the caller asks; it reports which sinks failed, and it survives a sink that
// advises or unadvises while the event is being fired: sinks advised during
// the fire are not called this time, sinks unadvised before their turn are
// not called any more.

#include "platform/com/atlcom.h"
#include "platform/com/comptr.h"
#include "platform/com/dispatch.h"
#include "platform/com/ocidl.h"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

template <class T, const IID* piid>
class IConnectionPointImpl;

namespace platform::com {

enum class FireOrder {
    OldestFirst,  // the order in which the sinks were advised
    NewestFirst,  // the most recently advised sink first
};

struct FireReport {
    std::size_t called = 0;
    std::vector<DWORD> failedCookies;
    std::vector<HRESULT> failures;  // one for each failed cookie

    bool AllSucceeded() const { return failedCookies.empty(); }
};

class ConnectionPoint final : public IConnectionPoint {
public:
    explicit ConnectionPoint(REFIID iid) : m_iid(iid) {}
    ~ConnectionPoint();
    ConnectionPoint(const ConnectionPoint&) = delete;
    ConnectionPoint& operator=(const ConnectionPoint&) = delete;

    // The container whose lifetime the connection point shares (not held).
    void SetContainer(IConnectionPointContainer* container) { m_container = container; }

    HRESULT QueryInterface(REFIID riid, void** ppvObject) override;
    ULONG AddRef() override;
    ULONG Release() override;
    HRESULT GetConnectionInterface(IID* pIID) override;
    HRESULT GetConnectionPointContainer(IConnectionPointContainer** ppCPC) override;
    HRESULT Advise(IUnknown* pUnkSink, DWORD* pdwCookie) override;
    HRESULT Unadvise(DWORD dwCookie) override;
    HRESULT EnumConnections(IEnumConnections** ppEnum) override;

    // Calls call(sink) for every sink, sink being the interface the sink gave
    // for the connection's IID. A C++ exception thrown by a sink counts as
    // its failure (DISP_E_EXCEPTION).
    template <class Call>
    FireReport ForEachSink(FireOrder order, Call&& call);

    // Invoke(dispid) on every sink of a dispinterface, arguments in natural order.
    template <class... Args>
    FireReport FireDispatch(FireOrder order, DISPID dispid, Args&&... args);

    std::size_t SinkCount() const;
    std::vector<std::pair<DWORD, CComPtr<IUnknown>>> Sinks() const;
    // Releases every sink (an object that ends drops its clients).
    void UnadviseAll();

private:
    bool StillAdvised(DWORD cookie) const;

    IID m_iid;
    IConnectionPointContainer* m_container = nullptr;
    mutable std::mutex m_mutex;
    std::vector<std::pair<DWORD, CComPtr<IUnknown>>> m_sinks;
    DWORD m_nextCookie = 1;
};

template <class Call>
FireReport ConnectionPoint::ForEachSink(FireOrder order, Call&& call)
{
    FireReport report;
    std::vector<std::pair<DWORD, CComPtr<IUnknown>>> snapshot = Sinks();
    if (order == FireOrder::NewestFirst)
        std::reverse(snapshot.begin(), snapshot.end());
    for (auto& [cookie, sink] : snapshot) {
        if (!StillAdvised(cookie))
            continue;
        HRESULT hr = S_OK;
        try {
            hr = call(sink.p);
        } catch (...) {
            hr = DISP_E_EXCEPTION;
        }
        ++report.called;
        if (FAILED(hr)) {
            report.failedCookies.push_back(cookie);
            report.failures.push_back(hr);
        }
    }
    return report;
}

template <class... Args>
FireReport ConnectionPoint::FireDispatch(FireOrder order, DISPID dispid, Args&&... args)
{
    return ForEachSink(order, [&](IUnknown* sink) {
        return InvokeDispatch(static_cast<IDispatch*>(sink), dispid, args...);
    });
}

// The connection points of a class, in the order EnumConnectionPoints lists them.
template <const IID*... piids>
struct ConnectionPoints {
    template <class T>
    static ConnectionPoint* Find(T* object, REFIID riid)
    {
        ConnectionPoint* found = nullptr;
        ((found == nullptr && riid == *piids
              ? (found = &static_cast<::IConnectionPointImpl<T, piids>*>(object)->ConnectionPointObject())
              : found),
         ...);
        return found;
    }
    template <class T>
    static std::vector<ConnectionPoint*> All(T* object)
    {
        return {&static_cast<::IConnectionPointImpl<T, piids>*>(object)->ConnectionPointObject()...};
    }
};

HRESULT CreateConnectionPointEnumerator(std::vector<CComPtr<IConnectionPoint>> points, IEnumConnectionPoints** ppEnum);

} // namespace platform::com

template <class T, const IID* piid>
class IConnectionPointImpl {
public:
    IConnectionPointImpl() : m_connectionPoint(*piid) {}

    platform::com::ConnectionPoint& ConnectionPointObject() { return m_connectionPoint; }

    template <class Call>
    platform::com::FireReport ForEachSink(platform::com::FireOrder order, Call&& call)
    {
        return m_connectionPoint.ForEachSink(order, std::forward<Call>(call));
    }
    template <class... Args>
    platform::com::FireReport FireDispatch(platform::com::FireOrder order, DISPID dispid, Args&&... args)
    {
        return m_connectionPoint.FireDispatch(order, dispid, std::forward<Args>(args)...);
    }

private:
    platform::com::ConnectionPoint m_connectionPoint;
};

template <class T>
class IConnectionPointContainerImpl : public IConnectionPointContainer {
public:
    HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) override
    {
        if (!ppCP)
            return E_POINTER;
        *ppCP = nullptr;
        platform::com::ConnectionPoint* found = T::ConnectionPointMap::Find(static_cast<T*>(this), riid);
        if (!found)
            return CONNECT_E_NOCONNECTION;
        found->SetContainer(this);
        found->AddRef();
        *ppCP = found;
        return S_OK;
    }
    HRESULT EnumConnectionPoints(IEnumConnectionPoints** ppEnum) override
    {
        if (!ppEnum)
            return E_POINTER;
        *ppEnum = nullptr;
        std::vector<CComPtr<IConnectionPoint>> points;
        for (platform::com::ConnectionPoint* point : T::ConnectionPointMap::All(static_cast<T*>(this))) {
            point->SetContainer(this);
            points.emplace_back(point);
        }
        return platform::com::CreateConnectionPointEnumerator(std::move(points), ppEnum);
    }

protected:
    ~IConnectionPointContainerImpl() = default;
};
