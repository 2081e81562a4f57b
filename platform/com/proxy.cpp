// Proxies of remote objects, the proxy and stub halves of a call, the table
// of interfaces that can cross, and the hand-written proxies and stubs of
// the interfaces COM itself defines (IDispatch, IClassFactory, connection
// points).

#include "platform/com/marshal.h"
#include "platform/com/ocidl.h"
#include "platform/com/runtime.h"

#include "platform/base/text.h"

#include <mutex>
#include <shared_mutex>
#include <unordered_map>

namespace platform::com {

using detail::Apartment;
using detail::BeginFrame;
using detail::CurrentApartment;
using detail::FrameKind;
using detail::Runtime;

// ---- the interface table -------------------------------------------------------------------------

namespace {

// Maps an IID to the registration that can build its proxy and serve its stub. The mutex is shared
// for lookups and exclusive for registration changes.
struct InterfaceTable {
    std::shared_mutex mutex;
    std::unordered_map<IID, const InterfaceRegistration*> entries;
};

// A function-local static, so the table exists before any registrar that is built during static
// initialization uses it.
InterfaceTable& Interfaces()
{
    static InterfaceTable table;
    return table;
}

} // namespace

// A later registration for an IID overwrites the map entry of an earlier one. The entries array is
// not copied, so it must outlive the registrar.
InterfaceRegistrar::InterfaceRegistrar(const InterfaceRegistration* entries, std::size_t count)
    : m_entries(entries), m_count(count)
{
    InterfaceTable& table = Interfaces();
    std::unique_lock lock(table.mutex);
    for (std::size_t i = 0; i < count; ++i)
        table.entries[*entries[i].iid] = &entries[i];
}

// Erases only the entries that still point into this registrar's own array, so a registration that
// replaced one of them stays in place.
InterfaceRegistrar::~InterfaceRegistrar()
{
    InterfaceTable& table = Interfaces();
    std::unique_lock lock(table.mutex);
    for (std::size_t i = 0; i < m_count; ++i) {
        auto found = table.entries.find(*m_entries[i].iid);
        if (found != table.entries.end() && found->second == &m_entries[i])
            table.entries.erase(found);
    }
}

// The returned pointer stays valid only while the registrar that added it lives.
const InterfaceRegistration* FindInterfaceRegistration(REFIID iid)
{
    InterfaceTable& table = Interfaces();
    std::shared_lock lock(table.mutex);
    auto found = table.entries.find(iid);
    return found == table.entries.end() ? nullptr : found->second;
}

// ---- the proxy manager ----------------------------------------------------------------------------

ProxyManager::ProxyManager(std::weak_ptr<detail::Runtime> runtime, std::shared_ptr<detail::Connection> connection,
                           detail::ProxyKey key)
    : m_runtime(std::move(runtime)), m_connection(std::move(connection)), m_key(std::move(key))
{
}

ProxyManager::~ProxyManager() = default;

// IUnknown and the identity IID return the manager itself. Any other IID goes through InterfaceFor
// as not yet known, which asks the remote object before it builds a proxy.
HRESULT ProxyManager::QueryInterface(REFIID riid, void** ppvObject)
{
    if (!ppvObject)
        return E_POINTER;
    *ppvObject = nullptr;
    if (riid == IID_IUnknown || riid == detail::IID_IProxyManagerIdentity) {
        AddRef();
        *ppvObject = static_cast<IUnknown*>(this);
        return S_OK;
    }
    return InterfaceFor(riid, false, ppvObject);
}

ULONG ProxyManager::AddRef() { return ++m_references; }

// The compare-exchange loop raises the count only while it is above zero. A caller holding a bare
// pointer therefore cannot revive a manager whose Release has already begun tearing it down.
bool ProxyManager::TryAddRef()
{
    ULONG count = m_references.load();
    while (count > 0)
        if (m_references.compare_exchange_weak(count, count + 1))
            return true;
    return false;
}

// When the last reference goes, the manager is removed from the runtime's table. One Release frame
// then carries every remote reference gathered so far; for example, three references held means
// one frame with the count 3. The exchange to zero ensures that the count is sent at most once,
// and nothing is sent on a closed connection.
ULONG ProxyManager::Release()
{
    ULONG count = --m_references;
    if (count != 0)
        return count;
    if (std::shared_ptr<Runtime> runtime = m_runtime.lock())
        runtime->ForgetProxy(this);
    std::uint32_t references = m_remoteReferences.exchange(0);
    if (references > 0 && !m_connection->Closed()) {
        WireWriter release;
        BeginFrame(release, FrameKind::Release, 0, 0);
        release.Write(m_key.objectId);
        release.Write(references);
        detail::EndFrame(release.Buffer());
        m_connection->Send(release.Buffer().data(), release.Buffer().size());
    }
    std::unique_ptr<ProxyManager> self(this);  // the last reference owned it
    return 0;
}

// Looks in the proxy cache first and in the interface table second. When known is false, it
// confirms the interface with a remote QueryInterface. Each pointer handed out adds one reference
// to the manager, because every interface proxy shares its count. Interfaces that have no
// registered proxy factory fail with E_NOINTERFACE without any remote call.
HRESULT ProxyManager::InterfaceFor(REFIID iid, bool known, void** ppv)
{
    *ppv = nullptr;
    if (iid == IID_IUnknown) {
        AddRef();
        *ppv = static_cast<IUnknown*>(this);
        return S_OK;
    }
    {
        std::lock_guard lock(m_mutex);
        for (auto& [proxyIid, proxy] : m_proxies) {
            if (proxyIid == iid) {
                AddRef();
                *ppv = proxy->InterfacePointer();
                return S_OK;
            }
        }
    }
    const InterfaceRegistration* registration = FindInterfaceRegistration(iid);
    if (!registration || !registration->createProxy)
        return E_NOINTERFACE;
    if (!known) {
        // Outside the lock: the call may serve calls that come back into this thread.
        ProxyCall call(*this, IID_IUnknown, detail::kRemoteQueryInterface);
        call.Request().Guid(iid);
        HRESULT hr = call.Send();
        if (FAILED(hr))
            return hr;
        // The remote QueryInterface reply must hold nothing beyond its result, so any trailing
        // bytes mark it as malformed.
        if (!call.Reply().AtEnd())
            return RPC_E_INVALID_DATA;
        if (FAILED(call.Result()))
            return call.Result();
    }
    // The lock was dropped during the remote call, so another thread may have built the same proxy
    // meanwhile. The cache is checked again to keep a single proxy per IID.
    std::lock_guard lock(m_mutex);
    for (auto& [proxyIid, proxy] : m_proxies) {
        if (proxyIid == iid) {
            AddRef();
            *ppv = proxy->InterfacePointer();
            return S_OK;
        }
    }
    // A factory that returns null is reported as out of memory, and nothing is cached.
    std::unique_ptr<InterfaceProxy> proxy = registration->createProxy(*this, iid);
    if (!proxy)
        return E_OUTOFMEMORY;
    *ppv = proxy->InterfacePointer();
    m_proxies.emplace_back(iid, std::move(proxy));
    AddRef();
    return S_OK;
}

// Each interface proxy forwards its IUnknown methods to the manager. Every interface of one remote
// object therefore shares a single identity and reference count.
HRESULT InterfaceProxy::ManagerQueryInterface(REFIID riid, void** ppvObject)
{
    return m_manager.QueryInterface(riid, ppvObject);
}
ULONG InterfaceProxy::ManagerAddRef() { return m_manager.AddRef(); }
ULONG InterfaceProxy::ManagerRelease() { return m_manager.Release(); }

// ---- a call ----------------------------------------------------------------------------------------

ProxyCall::ProxyCall(InterfaceProxy& proxy, REFIID iid, std::uint16_t method)
    : ProxyCall(proxy.Manager(), iid, method)
{
}

// The frame header carries a new call id and a causality. The causality is inherited from the
// innermost call this apartment is serving, so a call made back while serving one keeps its chain;
// otherwise a new one is started. The body then holds the object id, the IID and the method slot,
// and callers append the arguments after it.
ProxyCall::ProxyCall(ProxyManager& manager, REFIID iid, std::uint16_t method)
    : m_manager(manager), m_context(std::make_unique<MarshalContext>(manager.Connection()))
{
    std::shared_ptr<Runtime> runtime = Runtime::Current();
    Apartment* apartment = CurrentApartment();
    // Without a runtime, both the id and the causality stay 0, and Send then fails with
    // CO_E_NOTINITIALIZED before anything is sent.
    std::uint64_t callId = runtime ? runtime->NewCallId() : 0;
    std::uint64_t causality = 0;
    if (apartment && !apartment->servingCausalities.empty())
        causality = apartment->servingCausalities.back();
    else if (runtime)
        causality = runtime->NewCausality();
    m_request.Buffer().reserve(128);
    BeginFrame(m_request, FrameKind::Call, callId, causality);
    m_request.Write(manager.Key().objectId);
    m_request.Guid(iid);
    m_request.Write(method);
}

ProxyCall::~ProxyCall() = default;

MarshalContext& ProxyCall::Context() { return *m_context; }

// A failed result here means the call itself did not complete. The remote method's own HRESULT
// lands in m_result and is read through Result(). The reply reader points into m_replyBytes, which
// the call owns, so Reply() stays valid for the call's lifetime.
HRESULT ProxyCall::Send()
{
    std::shared_ptr<Runtime> runtime = Runtime::Current();
    if (!runtime)
        return CO_E_NOTINITIALIZED;
    std::vector<std::uint8_t>& frame = m_request.Buffer();
    // The size limit is checked before EndFrame, so an oversized request is never sent at all.
    if (frame.size() > kMaximumFrameBytes)
        return E_OUTOFMEMORY;
    detail::EndFrame(frame);
    HRESULT hr = runtime->Call(m_manager.Connection(), frame, m_replyBytes, m_result);
    if (FAILED(hr))
        return hr;
    m_reply = WireReader(m_replyBytes.data(), m_replyBytes.size());
    return S_OK;
}

// ---- IDispatch across processes ------------------------------------------------------------------------
// GetTypeInfoCount (slot 3) and GetIDsOfNames (5) travel as they are;
// GetTypeInfo (4) is not remoted (there is no type information to send).
// Invoke (6) sends every argument; a VT_BYREF argument travels as its value
// and comes back, as Invoke's by-reference arguments are [in, out].

namespace {

// Slots 0 to 2 belong to IUnknown, so the IDispatch methods start at 3.
constexpr std::uint16_t kSlotGetTypeInfoCount = 3;
constexpr std::uint16_t kSlotGetTypeInfo = 4;
constexpr std::uint16_t kSlotGetIDsOfNames = 5;
constexpr std::uint16_t kSlotInvoke = 6;
// Both the proxy and the stub enforce these limits: the proxy before sending and the stub when
// reading.
constexpr std::uint32_t kMaximumDispatchArguments = 64;
constexpr std::uint32_t kMaximumNames = 64;

// The length is a byte count with no terminator, so "Name" goes out as 8 followed by 8 bytes. A
// null pointer is written as the marker 0xFFFFFFFF, which keeps it distinct from an empty string
// of length 0.
void WriteOleString(WireWriter& writer, const OLECHAR* text)
{
    if (!text) {
        writer.Write(std::uint32_t{0xFFFFFFFFu});
        return;
    }
    std::size_t length = platform::base::WideLength(text);
    writer.Write(static_cast<std::uint32_t>(length * 2));
    writer.Bytes(text, length * 2);
}

// A by-reference argument's value is written as a VARIANT of the base type.
HRESULT WriteByRefValue(MarshalContext& context, WireWriter& writer, const VARIANT& argument)
{
    // VariantCopyInd follows the reference, so the value is written under its base type in a copy
    // that is cleared afterwards. The caller's storage is left untouched.
    VARIANT value;
    VariantInit(&value);
    HRESULT hr = VariantCopyInd(&value, &argument);
    if (FAILED(hr))
        return hr;
    hr = wire::WriteVariant(context, writer, value);
    VariantClear(&value);
    return hr;
}

// Puts a value returned for a by-reference argument into the caller's storage.
bool StoreByRefValue(const VARIANT& argument, VARIANT& returned)
{
    // VT_VARIANT targets take any returned variant. Every other target requires the returned type
    // to equal the base type exactly. The old content of the target is freed before the new value
    // is stored.
    VARTYPE base = static_cast<VARTYPE>(argument.vt & ~VT_BYREF);
    if (base == VT_VARIANT) {
        VariantClear(argument.pvarVal);
        *argument.pvarVal = returned;
        VariantInit(&returned);
        return true;
    }
    if (returned.vt != base)
        return false;
    switch (base) {
    case VT_BSTR:
        SysFreeString(*argument.pbstrVal);
        *argument.pbstrVal = returned.bstrVal;
        break;
    case VT_UNKNOWN:
    case VT_DISPATCH:
        if (*argument.ppunkVal)
            (*argument.ppunkVal)->Release();
        *argument.ppunkVal = returned.punkVal;
        break;
    default:
        if (base & VT_ARRAY) {
            if (*argument.pparray)
                SafeArrayDestroy(*argument.pparray);
            *argument.pparray = returned.parray;
            break;
        }
        {
            // Plain values are copied from the start of the union by size, so VT_I4 copies 4
            // bytes. A size of 0, or one larger than the 8-byte llVal, is refused.
            ULONG size = platform::base::VartypeSize(base);
            if (size == 0 || size > sizeof returned.llVal)
                return false;
            std::memcpy(argument.byref, &returned.llVal, size);
        }
        break;
    }
    VariantInit(&returned);  // ownership passed on
    return true;
}

// Keeps the IID it was created for and sends each call under that IID rather than under
// IID_IDispatch.
class DispatchProxy final : public InterfaceProxyOf<IDispatch> {
public:
    DispatchProxy(ProxyManager& manager, REFIID iid) : InterfaceProxyOf(manager), m_iid(iid) {}

    HRESULT GetTypeInfoCount(UINT* pctinfo) override { return RemoteGetTypeInfoCount(*this, m_iid, pctinfo); }
    HRESULT GetTypeInfo(UINT iTInfo, LCID lcid, ITypeInfo** ppTInfo) override
    {
        return RemoteGetTypeInfo(*this, m_iid, iTInfo, lcid, ppTInfo);
    }
    HRESULT GetIDsOfNames(REFIID riid, LPOLESTR* rgszNames, UINT cNames, LCID lcid, DISPID* rgDispId) override
    {
        return RemoteGetIDsOfNames(*this, m_iid, riid, rgszNames, cNames, lcid, rgDispId);
    }
    HRESULT Invoke(DISPID dispIdMember, REFIID riid, LCID lcid, WORD wFlags, DISPPARAMS* pDispParams,
                   VARIANT* pVarResult, EXCEPINFO* pExcepInfo, UINT* puArgErr) override
    {
        return RemoteInvoke(*this, m_iid, dispIdMember, riid, lcid, wFlags, pDispParams, pVarResult, pExcepInfo,
                            puArgErr);
    }

private:
    IID m_iid;
};

} // namespace

std::unique_ptr<InterfaceProxy> CreateDispatchProxy(ProxyManager& manager, REFIID iid)
{
    return std::make_unique<DispatchProxy>(manager, iid);
}

HRESULT RemoteGetTypeInfoCount(InterfaceProxy& proxy, REFIID iid, UINT* pctinfo)
{
    if (!pctinfo)
        return E_POINTER;
    ProxyCall call(proxy, iid, kSlotGetTypeInfoCount);
    HRESULT hr = call.Send();
    if (FAILED(hr))
        return hr;
    UINT count = 0;
    // The count is stored even when the remote method failed, and the remote result is then
    // returned.
    if (!call.Reply().Read(count) || !call.Reply().AtEnd())
        return RPC_E_INVALID_DATA;
    *pctinfo = count;
    return call.Result();
}

// Answers locally with E_NOTIMPL and never contacts the remote object.
HRESULT RemoteGetTypeInfo(InterfaceProxy&, REFIID, UINT, LCID, ITypeInfo** ppTInfo)
{
    if (ppTInfo)
        *ppTInfo = nullptr;
    return E_NOTIMPL;
}

HRESULT RemoteGetIDsOfNames(InterfaceProxy& proxy, REFIID iid, REFIID riid, LPOLESTR* rgszNames, UINT cNames,
                            LCID lcid, DISPID* rgDispId)
{
    // A null array is accepted only when there are no names. More than kMaximumNames names are
    // refused before any call is made.
    if (cNames > 0 && (!rgszNames || !rgDispId))
        return E_POINTER;
    if (cNames > kMaximumNames)
        return E_INVALIDARG;
    ProxyCall call(proxy, iid, kSlotGetIDsOfNames);
    WireWriter& request = call.Request();
    // The order of fields must match what StubDispatchMethod reads: riid, the count, each name and
    // then lcid.
    request.Guid(riid);
    request.Write(static_cast<std::uint32_t>(cNames));
    for (UINT i = 0; i < cNames; ++i)
        WriteOleString(request, rgszNames[i]);
    request.Write(static_cast<std::uint32_t>(lcid));
    HRESULT hr = call.Send();
    if (FAILED(hr))
        return hr;
    WireReader& reply = call.Reply();
    // The reply must hold exactly cNames ids. They are copied to the caller only after the whole
    // reply has parsed, so a malformed reply leaves rgDispId unchanged.
    std::vector<DISPID> ids(cNames);
    for (UINT i = 0; i < cNames; ++i)
        if (!reply.Read(ids[i]))
            return RPC_E_INVALID_DATA;
    if (!reply.AtEnd())
        return RPC_E_INVALID_DATA;
    for (UINT i = 0; i < cNames; ++i)
        rgDispId[i] = ids[i];
    return call.Result();
}

HRESULT RemoteInvoke(InterfaceProxy& proxy, REFIID iid, DISPID dispIdMember, REFIID riid, LCID lcid, WORD wFlags,
                     DISPPARAMS* pDispParams, VARIANT* pVarResult, EXCEPINFO* pExcepInfo, UINT* puArgErr)
{
    // A null DISPPARAMS is treated as a call with no arguments.
    DISPPARAMS empty{nullptr, nullptr, 0, 0};
    DISPPARAMS& params = pDispParams ? *pDispParams : empty;
    // Named arguments are a subset of all arguments, so cNamedArgs greater than cArgs is invalid.
    if ((params.cArgs && !params.rgvarg) || (params.cNamedArgs && !params.rgdispidNamedArgs) ||
        params.cNamedArgs > params.cArgs)
        return E_INVALIDARG;
    if (params.cArgs > kMaximumDispatchArguments)
        return DISP_E_BADPARAMCOUNT;
    ProxyCall call(proxy, iid, kSlotInvoke);
    WireWriter& request = call.Request();
    MarshalContext& context = call.Context();
    request.Write(dispIdMember);
    request.Guid(riid);
    request.Write(static_cast<std::uint32_t>(lcid));
    request.Write(wFlags);
    request.Write(static_cast<std::uint32_t>(params.cArgs));
    request.Write(static_cast<std::uint32_t>(params.cNamedArgs));
    for (UINT i = 0; i < params.cNamedArgs; ++i)
        request.Write(params.rgdispidNamedArgs[i]);
    for (UINT i = 0; i < params.cArgs; ++i) {
        const VARIANT& argument = params.rgvarg[i];
        // The original vt travels ahead of each value, so the stub knows which arguments were by
        // reference even though their values are sent under their base types.
        request.Write(static_cast<std::uint16_t>(argument.vt));
        HRESULT hr = (argument.vt & VT_BYREF) ? WriteByRefValue(context, request, argument)
                                               : wire::WriteVariant(context, request, argument);
        if (FAILED(hr))
            return hr;
    }
    // Three presence flags tell the stub which out parameters to fill, and the reply carries only
    // those.
    request.Presence(pVarResult);
    request.Presence(pExcepInfo);
    request.Presence(puArgErr);
    // The result is emptied before sending, so it holds nothing if the call fails.
    if (pVarResult)
        VariantInit(pVarResult);
    HRESULT hr = call.Send();
    if (FAILED(hr))
        return hr;
    WireReader& reply = call.Reply();
    // By-reference values come back first, in argument order.
    std::vector<VARIANT> returned;
    bool ok = true;
    // Reading stops at the first failure. The remaining out values are still parsed in the fixed
    // order: by-reference values, the result, the exception and the argument error.
    for (UINT i = 0; i < params.cArgs && ok; ++i) {
        if (!(params.rgvarg[i].vt & VT_BYREF))
            continue;
        VARIANT& value = returned.emplace_back();
        ok = wire::ReadVariant(context, reply, &value);
    }
    VARIANT result;
    VariantInit(&result);
    if (ok && pVarResult)
        ok = wire::ReadVariant(context, reply, &result);
    EXCEPINFO exception{};
    if (ok && pExcepInfo) {
        ok = reply.Read(exception.wCode) && wire::ReadBstr(reply, &exception.bstrSource) &&
             wire::ReadBstr(reply, &exception.bstrDescription) && wire::ReadBstr(reply, &exception.bstrHelpFile) &&
             reply.Read(exception.dwHelpContext) && reply.Read(exception.scode);
    }
    UINT argErr = 0;
    if (ok && puArgErr)
        ok = reply.Read(argErr);
    ok = ok && reply.AtEnd();
    // Caller storage is written only after the whole reply has parsed and ended exactly. A type
    // mismatch part way through can still leave the earlier by-reference arguments updated.
    if (ok) {
        std::size_t next = 0;
        for (UINT i = 0; i < params.cArgs && ok; ++i)
            if (params.rgvarg[i].vt & VT_BYREF)
                ok = StoreByRefValue(params.rgvarg[i], returned[next++]);
    }
    // Values moved into caller storage were reset to empty, so this frees only the ones that were
    // not stored.
    for (VARIANT& value : returned)
        VariantClear(&value);
    if (!ok) {
        VariantClear(&result);
        SysFreeString(exception.bstrSource);
        SysFreeString(exception.bstrDescription);
        SysFreeString(exception.bstrHelpFile);
        return RPC_E_INVALID_DATA;
    }
    if (pVarResult)
        *pVarResult = result;
    if (pExcepInfo)
        *pExcepInfo = exception;
    if (puArgErr)
        *puArgErr = argErr;
    // A well-formed reply passes on the remote method's own HRESULT. The out values above are
    // filled even when that HRESULT is a failure.
    return call.Result();
}

// Decodes a request in the same field order the proxy functions write it. It calls the real object
// and then builds the reply. A returned failure means the request was malformed or the reply could
// not be written, while the object's own result travels inside the reply.
HRESULT StubDispatchMethod(IDispatch* object, std::uint16_t method, StubCall& call)
{
    WireReader& request = call.Request();
    MarshalContext& context = call.Context();
    switch (method) {
    case kSlotGetTypeInfoCount: {
        if (!request.AtEnd())
            return RPC_E_INVALID_DATA;
        UINT count = 0;
        HRESULT result = object->GetTypeInfoCount(&count);
        // The count is written even when GetTypeInfoCount failed, because the proxy always expects
        // it.
        call.Reply(result).Write(count);
        return S_OK;
    }
    case kSlotGetTypeInfo: call.Reply(E_NOTIMPL); return S_OK;
    case kSlotGetIDsOfNames: {
        IID riid{};
        std::uint32_t count = 0;
        if (!request.Guid(riid) || !request.Count(count, 4) || count > kMaximumNames)
            return RPC_E_INVALID_DATA;
        std::vector<BSTR> names(count, nullptr);
        auto freeNames = [&] {
            for (BSTR name : names)
                SysFreeString(name);
        };
        for (std::uint32_t i = 0; i < count; ++i) {
            if (!wire::ReadBstr(request, &names[i])) {
                freeNames();
                return RPC_E_INVALID_DATA;
            }
        }
        std::uint32_t lcid = 0;
        if (!request.Read(lcid) || !request.AtEnd()) {
            freeNames();
            return RPC_E_INVALID_DATA;
        }
        // Ids start as DISPID_UNKNOWN, and all count ids are sent. This matches the proxy, which
        // reads exactly as many ids as it sent names.
        std::vector<DISPID> ids(count, DISPID_UNKNOWN);
        std::vector<LPOLESTR> pointers(names.begin(), names.end());
        HRESULT result = object->GetIDsOfNames(riid, pointers.data(), count, lcid, ids.data());
        freeNames();
        WireWriter& reply = call.Reply(result);
        for (DISPID id : ids)
            reply.Write(id);
        return S_OK;
    }
    case kSlotInvoke: {
        DISPID dispid = 0;
        IID riid{};
        std::uint32_t lcid = 0;
        WORD flags = 0;
        std::uint32_t count = 0;
        std::uint32_t named = 0;
        if (!request.Read(dispid) || !request.Guid(riid) || !request.Read(lcid) || !request.Read(flags) ||
            !request.Read(count) || !request.Read(named) || count > kMaximumDispatchArguments || named > count)
            return RPC_E_INVALID_DATA;
        std::vector<DISPID> namedIds(named);
        for (auto& id : namedIds)
            if (!request.Read(id))
                return RPC_E_INVALID_DATA;
        // values[i] holds argument i (or what a by-reference argument refers to).
        std::vector<VARIANT> values(count);
        // These are views passed to Invoke, and values keeps ownership. A by-reference argument
        // points into values[i], so whatever Invoke writes through it is what is sent back.
        std::vector<VARIANT> arguments(count);
        for (auto& value : values)
            VariantInit(&value);
        auto clear = [&] {
            for (auto& value : values)
                VariantClear(&value);
        };
        bool ok = true;
        for (std::uint32_t i = 0; i < count && ok; ++i) {
            std::uint16_t vt = 0;
            ok = request.Read(vt) && wire::ReadVariant(context, request, &values[i]);
            if (!ok)
                break;
            VariantInit(&arguments[i]);
            if (vt & VT_BYREF) {
                VARTYPE base = static_cast<VARTYPE>(vt & ~VT_BYREF);
                arguments[i].vt = vt;
                if (base == VT_VARIANT) {
                    arguments[i].pvarVal = &values[i];
                } else if (values[i].vt == base) {
                    // For scalars, BSTRs and interface pointers, the address of llVal is the
                    // address of the union member, so the pointer reaches the right field. Arrays
                    // point at parray.
                    arguments[i].byref = (base & VT_ARRAY) ? static_cast<void*>(&values[i].parray)
                                                          : static_cast<void*>(&values[i].llVal);
                } else {
                    // A by-reference value that arrived under a different type cannot be
                    // referenced safely, so the request is rejected.
                    ok = false;
                }
            } else {
                arguments[i] = values[i];  // borrowed; values[i] keeps ownership
            }
        }
        bool wantResult = false;
        bool wantException = false;
        bool wantArgErr = false;
        ok = ok && request.Presence(wantResult) && request.Presence(wantException) && request.Presence(wantArgErr) &&
             request.AtEnd();
        if (!ok) {
            clear();
            return RPC_E_INVALID_DATA;
        }
        DISPPARAMS params{arguments.empty() ? nullptr : arguments.data(), namedIds.empty() ? nullptr : namedIds.data(),
                          count, named};
        VARIANT result;
        VariantInit(&result);
        EXCEPINFO exception{};
        UINT argErr = 0;
        HRESULT answer = object->Invoke(dispid, riid, lcid, flags, &params, wantResult ? &result : nullptr,
                                        wantException ? &exception : nullptr, wantArgErr ? &argErr : nullptr);
        // The deferred fill-in runs before the reply is built, so the exception strings are in
        // place when they are sent.
        if (exception.pfnDeferredFillIn) {
            exception.pfnDeferredFillIn(&exception);
            exception.pfnDeferredFillIn = nullptr;
        }
        WireWriter& reply = call.Reply(answer);
        HRESULT hr = S_OK;
        // By-reference values go back in argument order, which is the order in which RemoteInvoke
        // reads them.
        for (std::uint32_t i = 0; i < count && SUCCEEDED(hr); ++i)
            if (arguments[i].vt & VT_BYREF)
                hr = wire::WriteVariant(context, reply, values[i]);
        if (SUCCEEDED(hr) && wantResult)
            hr = wire::WriteVariant(context, reply, result);
        if (wantException) {
            reply.Write(exception.wCode);
            wire::WriteBstr(reply, exception.bstrSource);
            wire::WriteBstr(reply, exception.bstrDescription);
            wire::WriteBstr(reply, exception.bstrHelpFile);
            reply.Write(exception.dwHelpContext);
            reply.Write(exception.scode);
        }
        if (wantArgErr)
            reply.Write(argErr);
        SysFreeString(exception.bstrSource);
        SysFreeString(exception.bstrDescription);
        SysFreeString(exception.bstrHelpFile);
        VariantClear(&result);
        clear();
        return hr;
    }
    default: return RPC_E_INVALIDMETHOD;
    }
}

// Matches the untyped stub signature of the interface table.
HRESULT StubDispatch(void* object, std::uint16_t method, StubCall& call)
{
    return StubDispatchMethod(static_cast<IDispatch*>(object), method, call);
}

// ---- IClassFactory, IConnectionPointContainer, IConnectionPoint --------------------------------------

namespace {

// CreateInstance is slot 3 and LockServer is slot 4, after the three IUnknown slots.
class ClassFactoryProxy final : public InterfaceProxyOf<IClassFactory> {
public:
    explicit ClassFactoryProxy(ProxyManager& manager) : InterfaceProxyOf(manager) {}


    HRESULT CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppvObject) override
    {
        if (!ppvObject)
            return E_POINTER;
        *ppvObject = nullptr;
        if (pUnkOuter)
            return CLASS_E_NOAGGREGATION;  // an outer object cannot live in another process
        ProxyCall call(*this, IID_IClassFactory, 3);
        call.Request().Guid(riid);
        HRESULT hr = call.Send();
        if (FAILED(hr))
            return hr;
        void* object = nullptr;
        // If the reply is malformed after the interface has already been unmarshalled, that
        // reference is released so it does not leak.
        if (!wire::ReadInterfaceRaw(call.Context(), call.Reply(), riid, &object) || !call.Reply().AtEnd()) {
            if (object)
                static_cast<IUnknown*>(object)->Release();
            return RPC_E_INVALID_DATA;
        }
        *ppvObject = object;
        return call.Result();
    }
    HRESULT LockServer(BOOL fLock) override
    {
        ProxyCall call(*this, IID_IClassFactory, 4);
        call.Request().Write(fLock);
        HRESULT hr = call.Send();
        if (FAILED(hr))
            return hr;
        return call.Reply().AtEnd() ? call.Result() : RPC_E_INVALID_DATA;
    }
};

// The outer object is always passed as null, since the proxy refuses aggregation. When creation
// fails, a null interface is written next to the failure result.
HRESULT ClassFactoryStub(void* object, std::uint16_t method, StubCall& call)
{
    auto* factory = static_cast<IClassFactory*>(object);
    WireReader& request = call.Request();
    if (method == 3) {
        IID riid{};
        if (!request.Guid(riid) || !request.AtEnd())
            return RPC_E_INVALID_DATA;
        void* created = nullptr;
        HRESULT result = factory->CreateInstance(nullptr, riid, &created);
        HRESULT hr = wire::WriteInterface(call.Context(), call.Reply(result),
                                          SUCCEEDED(result) ? static_cast<IUnknown*>(created) : nullptr, riid);
        // The reference from CreateInstance is dropped once the pointer has been written to the
        // reply.
        if (created)
            static_cast<IUnknown*>(created)->Release();
        return hr;
    }
    if (method == 4) {
        BOOL lock = FALSE;
        if (!request.Read(lock) || !request.AtEnd())
            return RPC_E_INVALID_DATA;
        call.Reply(factory->LockServer(lock));
        return S_OK;
    }
    return RPC_E_INVALIDMETHOD;
}

class ConnectionPointContainerProxy final : public InterfaceProxyOf<IConnectionPointContainer> {
public:
    explicit ConnectionPointContainerProxy(ProxyManager& manager) : InterfaceProxyOf(manager) {}


    HRESULT EnumConnectionPoints(IEnumConnectionPoints** ppEnum) override
    {
        if (ppEnum)
            *ppEnum = nullptr;
        return E_NOTIMPL;  // no client of the system enumerates across processes
    }
    // FindConnectionPoint is slot 4, after EnumConnectionPoints at slot 3.
    HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) override
    {
        if (!ppCP)
            return E_POINTER;
        *ppCP = nullptr;
        ProxyCall call(*this, IID_IConnectionPointContainer, 4);
        call.Request().Guid(riid);
        HRESULT hr = call.Send();
        if (FAILED(hr))
            return hr;
        IConnectionPoint* point = nullptr;
        if (!wire::ReadInterface(call.Context(), call.Reply(), IID_IConnectionPoint, point) || !call.Reply().AtEnd()) {
            if (point)
                point->Release();
            return RPC_E_INVALID_DATA;
        }
        *ppCP = point;
        return call.Result();
    }
};

// Serves only slot 4. EnumConnectionPoints at slot 3 is answered with RPC_E_INVALIDMETHOD.
HRESULT ConnectionPointContainerStub(void* object, std::uint16_t method, StubCall& call)
{
    auto* container = static_cast<IConnectionPointContainer*>(object);
    if (method != 4)
        return RPC_E_INVALIDMETHOD;
    IID riid{};
    if (!call.Request().Guid(riid) || !call.Request().AtEnd())
        return RPC_E_INVALID_DATA;
    IConnectionPoint* point = nullptr;
    HRESULT result = container->FindConnectionPoint(riid, &point);
    HRESULT hr = wire::WriteInterface(call.Context(), call.Reply(result), SUCCEEDED(result) ? point : nullptr,
                                      IID_IConnectionPoint);
    if (point)
        point->Release();
    return hr;
}

// Slots 3 to 6 are remoted. EnumConnections, at slot 7, answers E_NOTIMPL locally.
class ConnectionPointProxy final : public InterfaceProxyOf<IConnectionPoint> {
public:
    explicit ConnectionPointProxy(ProxyManager& manager) : InterfaceProxyOf(manager) {}


    HRESULT GetConnectionInterface(IID* pIID) override
    {
        if (!pIID)
            return E_POINTER;
        ProxyCall call(*this, IID_IConnectionPoint, 3);
        HRESULT hr = call.Send();
        if (FAILED(hr))
            return hr;
        // The IID is stored even when the remote method failed, because the stub always writes
        // one.
        IID iid{};
        if (!call.Reply().Guid(iid) || !call.Reply().AtEnd())
            return RPC_E_INVALID_DATA;
        *pIID = iid;
        return call.Result();
    }
    HRESULT GetConnectionPointContainer(IConnectionPointContainer** ppCPC) override
    {
        if (!ppCPC)
            return E_POINTER;
        *ppCPC = nullptr;
        ProxyCall call(*this, IID_IConnectionPoint, 4);
        HRESULT hr = call.Send();
        if (FAILED(hr))
            return hr;
        IConnectionPointContainer* container = nullptr;
        if (!wire::ReadInterface(call.Context(), call.Reply(), IID_IConnectionPointContainer, container) ||
            !call.Reply().AtEnd()) {
            if (container)
                container->Release();
            return RPC_E_INVALID_DATA;
        }
        *ppCPC = container;
        return call.Result();
    }
    HRESULT Advise(IUnknown* pUnkSink, DWORD* pdwCookie) override
    {
        if (!pdwCookie)
            return E_POINTER;
        *pdwCookie = 0;
        ProxyCall call(*this, IID_IConnectionPoint, 5);
        // The sink is marshalled as IUnknown, so the server receives a proxy back into this
        // process, and its events arrive here as incoming calls.
        HRESULT hr = wire::WriteInterface(call.Context(), call.Request(), pUnkSink, IID_IUnknown);
        if (FAILED(hr))
            return hr;
        hr = call.Send();
        if (FAILED(hr))
            return hr;
        DWORD cookie = 0;
        if (!call.Reply().Read(cookie) || !call.Reply().AtEnd())
            return RPC_E_INVALID_DATA;
        *pdwCookie = cookie;
        return call.Result();
    }
    HRESULT Unadvise(DWORD dwCookie) override
    {
        ProxyCall call(*this, IID_IConnectionPoint, 6);
        call.Request().Write(dwCookie);
        HRESULT hr = call.Send();
        if (FAILED(hr))
            return hr;
        return call.Reply().AtEnd() ? call.Result() : RPC_E_INVALID_DATA;
    }
    HRESULT EnumConnections(IEnumConnections** ppEnum) override
    {
        if (ppEnum)
            *ppEnum = nullptr;
        return E_NOTIMPL;
    }
};

HRESULT ConnectionPointStub(void* object, std::uint16_t method, StubCall& call)
{
    auto* point = static_cast<IConnectionPoint*>(object);
    WireReader& request = call.Request();
    switch (method) {
    case 3: {
        if (!request.AtEnd())
            return RPC_E_INVALID_DATA;
        IID iid{};
        HRESULT result = point->GetConnectionInterface(&iid);
        call.Reply(result).Guid(iid);
        return S_OK;
    }
    case 4: {
        if (!request.AtEnd())
            return RPC_E_INVALID_DATA;
        IConnectionPointContainer* container = nullptr;
        HRESULT result = point->GetConnectionPointContainer(&container);
        HRESULT hr = wire::WriteInterface(call.Context(), call.Reply(result), SUCCEEDED(result) ? container : nullptr,
                                          IID_IConnectionPointContainer);
        if (container)
            container->Release();
        return hr;
    }
    case 5: {
        IUnknown* sink = nullptr;
        // Besides a malformed request, a failed unmarshal is answered with RPC_E_INVALID_DATA
        // after any sink already obtained is released.
        if (!wire::ReadInterface(call.Context(), request, IID_IUnknown, sink) || !request.AtEnd()) {
            if (sink)
                sink->Release();
            return RPC_E_INVALID_DATA;
        }
        DWORD cookie = 0;
        HRESULT result = point->Advise(sink, &cookie);
        // The stub drops the reference it got from unmarshalling once Advise has returned.
        if (sink)
            sink->Release();
        call.Reply(result).Write(cookie);
        return S_OK;
    }
    case 6: {
        DWORD cookie = 0;
        if (!request.Read(cookie) || !request.AtEnd())
            return RPC_E_INVALID_DATA;
        call.Reply(point->Unadvise(cookie));
        return S_OK;
    }
    default: return RPC_E_INVALIDMETHOD;
    }
}

// The IID is ignored because each of these proxies serves only its one fixed interface.
template <class Proxy>
std::unique_ptr<InterfaceProxy> MakeProxy(ProxyManager& manager, REFIID)
{
    return std::make_unique<Proxy>(manager);
}

// Each entry pairs an IID and a name with the factory for its proxy and the function for its stub.
const InterfaceRegistration kStandardInterfaces[] = {
    {&IID_IDispatch, "IDispatch", &CreateDispatchProxy, &StubDispatch},
    {&IID_IClassFactory, "IClassFactory", &MakeProxy<ClassFactoryProxy>, &ClassFactoryStub},
    {&IID_IConnectionPointContainer, "IConnectionPointContainer", &MakeProxy<ConnectionPointContainerProxy>,
     &ConnectionPointContainerStub},
    {&IID_IConnectionPoint, "IConnectionPoint", &MakeProxy<ConnectionPointProxy>, &ConnectionPointStub},
};

// A static object: it adds the four entries during static initialization and removes them when it
// is destroyed.
const InterfaceRegistrar kStandardRegistrar{kStandardInterfaces};

} // namespace

} // namespace platform::com
