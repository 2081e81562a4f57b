#pragma once
// The object base the system's COM classes are built on, in the manner of
// ATL: reference counting (CComObjectRootEx), QueryInterface from an
// interface map, objects created plain (CComObject) or aggregated
// (CComAggObject), class objects (CComClassFactory via CComCoClass), the
// module with its lock count (CComModule), and IDispatch from the tables the
// interface compiler generates (IDispatchImpl, IDispEventImpl).
//
// A class lists the interfaces QueryInterface answers, in order:
//
//     class CPellcoveRec : public CComObjectRootEx<CComSingleThreadModel>,
//                          public CComCoClass<CPellcoveRec, &CLSID_PellcoveRec>,
//                          public IQVMediaData {
//     public:
//         using InterfaceMap = platform::com::InterfaceMap<IQVMediaData>;
//         ...
//     };
//
// An entry InterfaceEntry<IDispatch, IFoo> answers IDispatch through the IFoo
// base (when the class has several IDispatch bases).

#include "platform/com/comptr.h"
#include "platform/com/dispatch.h"
#include "platform/com/interface.h"
#include "platform/com/objbase.h"

#include <atomic>
#include <climits>
#include <memory>
#include <mutex>
#include <new>
#include <type_traits>
#include <vector>

// ---- thread models ---------------------------------------------------------------
class CComSingleThreadModel {
public:
    static ULONG Increment(LONG* p) noexcept { return static_cast<ULONG>(++*p); }
    static ULONG Decrement(LONG* p) noexcept { return static_cast<ULONG>(--*p); }
};

class CComMultiThreadModel {
public:
    static ULONG Increment(LONG* p) noexcept
    {
        return static_cast<ULONG>(std::atomic_ref<LONG>(*p).fetch_add(1) + 1);
    }
    static ULONG Decrement(LONG* p) noexcept
    {
        return static_cast<ULONG>(std::atomic_ref<LONG>(*p).fetch_sub(1) - 1);
    }
};

using CComObjectThreadModel = CComSingleThreadModel;
using CComGlobalsThreadModel = CComMultiThreadModel;

class CComModule;

namespace platform::com {

// ---- the module --------------------------------------------------------------------
namespace detail {
// Each binary (program or in-process server library) has its own module, as
// each Windows module has: hidden visibility keeps one copy per binary.
[[gnu::visibility("hidden")]] inline CComModule* g_currentModule = nullptr;
} // namespace detail

// The module lock of the binary the calling code is compiled into. Hidden, like
// the module pointer, so that a library's objects never lock the program's module.
[[gnu::visibility("hidden")]] inline CComModule* CurrentModule() noexcept { return detail::g_currentModule; }
[[gnu::visibility("hidden")]] inline LONG ModuleLock() noexcept;
[[gnu::visibility("hidden")]] inline LONG ModuleUnlock() noexcept;

// Posts WM_QUIT to a thread (what an executable server's last unlock does).
void PostQuitToThread(DWORD threadId) noexcept;

// ---- interface maps ------------------------------------------------------------------
template <class Interface, class Through = Interface>
struct InterfaceEntry {
    using InterfaceType = Interface;
    using ThroughType = Through;
};

namespace detail {
template <class Entry>
struct NormalizedEntry {
    using type = InterfaceEntry<Entry, Entry>;
};
template <class Interface, class Through>
struct NormalizedEntry<InterfaceEntry<Interface, Through>> {
    using type = InterfaceEntry<Interface, Through>;
};
} // namespace detail

template <class... Entries>
struct InterfaceMap {
    static_assert(sizeof...(Entries) > 0, "an interface map needs at least one interface");

    template <class Object>
    static IUnknown* Identity(Object* object) noexcept
    {
        using First = typename detail::NormalizedEntry<std::tuple_element_t<0, std::tuple<Entries...>>>::type;
        return static_cast<IUnknown*>(static_cast<typename First::ThroughType*>(object));
    }

    // Finds riid in the map; the caller AddRefs what it returns.
    template <class Object>
    static void* Find(Object* object, REFIID riid) noexcept
    {
        if (riid == IID_IUnknown)
            return Identity(object);
        void* found = nullptr;
        ((found == nullptr ? (found = FindOne<typename detail::NormalizedEntry<Entries>::type>(object, riid)) : found), ...);
        return found;
    }

private:
    template <class Entry, class Object>
    static void* FindOne(Object* object, REFIID riid) noexcept
    {
        if (riid != IidOf<typename Entry::InterfaceType>())
            return nullptr;
        return static_cast<typename Entry::InterfaceType*>(static_cast<typename Entry::ThroughType*>(object));
    }
};

// QueryInterface of an object of class T through T::InterfaceMap.
template <class T>
HRESULT QueryInterfaceFromMap(T* object, REFIID riid, void** ppvObject) noexcept
{
    if (!ppvObject)
        return E_POINTER;
    void* found = T::InterfaceMap::Find(object, riid);
    *ppvObject = found;
    if (!found)
        return E_NOINTERFACE;
    static_cast<IUnknown*>(found)->AddRef();
    return S_OK;
}

enum class Aggregation {
    Allowed,     // plain without an outer unknown, aggregated with one
    NotAllowed,  // an outer unknown gives CLASS_E_NOAGGREGATION
};

} // namespace platform::com

// ---- object roots ------------------------------------------------------------------------
class CComObjectRootBase {
public:
    virtual ~CComObjectRootBase() = default;

    HRESULT FinalConstruct() { return S_OK; }
    void FinalRelease() {}
    // The reference taken around FinalConstruct, so that a QueryInterface and
    // Release pair inside it cannot destroy the object.
    void InternalFinalConstructAddRef() { ++m_dwRef; }
    void InternalFinalConstructRelease() { --m_dwRef; }

    // The controlling unknown of an aggregated object, else null.
    IUnknown* m_pOuterUnknown = nullptr;
    LONG m_dwRef = 0;
};

template <class ThreadModel>
class CComObjectRootEx : public CComObjectRootBase {
public:
    using ThreadModelType = ThreadModel;

    ULONG InternalAddRef() { return ThreadModel::Increment(&m_dwRef); }
    ULONG InternalRelease() { return ThreadModel::Decrement(&m_dwRef); }
    ULONG OuterAddRef() { return m_pOuterUnknown->AddRef(); }
    ULONG OuterRelease() { return m_pOuterUnknown->Release(); }
    HRESULT OuterQueryInterface(REFIID iid, void** ppvObject) { return m_pOuterUnknown->QueryInterface(iid, ppvObject); }

    // The object's lock, for classes that are called from more than one thread.
    void Lock() { m_critsec.lock(); }
    void Unlock() { m_critsec.unlock(); }

private:
    std::recursive_mutex m_critsec;
};

// ---- objects --------------------------------------------------------------------------------
namespace platform::com::detail {

// An object that owns itself through its reference count; locksModule: it
// holds one lock on the module while it lives.
template <class Base, bool locksModule>
class CountedObject : public Base {
public:
    explicit CountedObject(void* = nullptr)
    {
        if constexpr (locksModule)
            ModuleLock();
    }
    ~CountedObject() override
    {
        this->m_dwRef = -(INT32_MAX / 2);  // a late AddRef/Release pair cannot re-enter destruction
        this->FinalRelease();
        if constexpr (locksModule)
            ModuleUnlock();
    }

    ULONG AddRef() override { return this->InternalAddRef(); }
    ULONG Release() override
    {
        ULONG count = this->InternalRelease();
        if (count == 0)
            std::unique_ptr<CountedObject>{this};
        return count;
    }
    HRESULT QueryInterface(REFIID iid, void** ppvObject) override
    {
        return QueryInterfaceFromMap<Base>(this, iid, ppvObject);
    }
    HRESULT InternalQueryInterface(REFIID iid, void** ppvObject) { return QueryInterfaceFromMap<Base>(this, iid, ppvObject); }
};

} // namespace platform::com::detail

// A plain object: its own reference count; one lock on the module while it lives.
template <class Base>
class CComObject final : public platform::com::detail::CountedObject<Base, true> {
public:
    explicit CComObject(void* pv = nullptr) : platform::com::detail::CountedObject<Base, true>(pv) {}

    // Creates an object with a reference count of 0, after FinalConstruct.
    static HRESULT CreateInstance(CComObject** pp);
};

// An object that does not lock the module (class objects).
template <class Base>
using CComObjectNoLock = platform::com::detail::CountedObject<Base, false>;

// A class object of an executable server: while anyone beyond the class table
// holds it, it locks the module, so a server does not end between a client's
// CoGetClassObject and its CreateInstance.
template <class Base>
class CComObjectCached final : public Base {
public:
    explicit CComObjectCached(void* = nullptr) {}
    ~CComObjectCached() override
    {
        this->m_dwRef = -(INT32_MAX / 2);
        this->FinalRelease();
    }

    ULONG AddRef() override
    {
        ULONG count = CComMultiThreadModel::Increment(&this->m_dwRef);
        if (count == 2)
            platform::com::ModuleLock();
        return count;
    }
    ULONG Release() override
    {
        ULONG count = CComMultiThreadModel::Decrement(&this->m_dwRef);
        if (count == 0)
            std::unique_ptr<CComObjectCached>{this};
        else if (count == 1)
            platform::com::ModuleUnlock();
        return count;
    }
    HRESULT QueryInterface(REFIID iid, void** ppvObject) override
    {
        return platform::com::QueryInterfaceFromMap<Base>(this, iid, ppvObject);
    }
};

// The inner object of an aggregate: every IUnknown call goes to the outer unknown.
template <class Base>
class CComContainedObject final : public Base {
public:
    explicit CComContainedObject(void* pv) { this->m_pOuterUnknown = static_cast<IUnknown*>(pv); }

    ULONG AddRef() override { return this->OuterAddRef(); }
    ULONG Release() override { return this->OuterRelease(); }
    HRESULT QueryInterface(REFIID iid, void** ppvObject) override { return this->OuterQueryInterface(iid, ppvObject); }
    HRESULT InternalQueryInterface(REFIID iid, void** ppvObject)
    {
        return platform::com::QueryInterfaceFromMap<Base>(this, iid, ppvObject);
    }
    IUnknown* GetControllingUnknown() { return this->m_pOuterUnknown; }
};

// An aggregated object: this IUnknown is the non-delegating inner unknown the
// outer object holds; the contained object answers every other interface.
template <class Contained>
class CComAggObject final : public IUnknown, public CComObjectRootEx<typename Contained::ThreadModelType> {
public:
    explicit CComAggObject(void* pv) : m_contained(pv) { platform::com::ModuleLock(); }
    ~CComAggObject() override
    {
        this->m_dwRef = -(INT32_MAX / 2);
        m_contained.FinalRelease();
        platform::com::ModuleUnlock();
    }

    HRESULT FinalConstruct() { return m_contained.FinalConstruct(); }

    ULONG AddRef() override { return this->InternalAddRef(); }
    ULONG Release() override
    {
        ULONG count = this->InternalRelease();
        if (count == 0)
            std::unique_ptr<CComAggObject>{this};
        return count;
    }
    HRESULT QueryInterface(REFIID iid, void** ppvObject) override
    {
        if (!ppvObject)
            return E_POINTER;
        if (iid == IID_IUnknown) {
            *ppvObject = static_cast<IUnknown*>(this);
            AddRef();
            return S_OK;
        }
        return m_contained.InternalQueryInterface(iid, ppvObject);
    }
    HRESULT InternalQueryInterface(REFIID iid, void** ppvObject) { return QueryInterface(iid, ppvObject); }

    CComContainedObject<Contained> m_contained;
};

// ---- creation ----------------------------------------------------------------------------------
namespace platform::com {

// Constructs T2 (CComObject<X> or CComAggObject<X>), runs FinalConstruct with
// one reference held around it, then asks for riid. A failure destroys the
// object and is returned; no memory gives E_OUTOFMEMORY.
template <class T2>
HRESULT CreateObject(void* pv, REFIID riid, void** ppv) noexcept
{
    if (!ppv)
        return E_POINTER;
    *ppv = nullptr;
    std::unique_ptr<T2> object;
    try {
        object = std::make_unique<T2>(pv);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    object->InternalFinalConstructAddRef();
    HRESULT hr = object->FinalConstruct();
    object->InternalFinalConstructRelease();
    if (SUCCEEDED(hr))
        hr = object->InternalQueryInterface(riid, ppv);
    if (SUCCEEDED(hr))
        object.release();  // owned by its reference count from here on
    return hr;
}

template <class T>
constexpr Aggregation AggregationOf()
{
    if constexpr (requires { T::aggregation; })
        return T::aggregation;
    else
        return Aggregation::Allowed;
}

// Creates an object of class T, plain or (when pUnkOuter is given and the
// class allows it) aggregated.
template <class T>
HRESULT CreateComObject(IUnknown* pUnkOuter, REFIID riid, void** ppv) noexcept
{
    if (!ppv)
        return E_POINTER;
    *ppv = nullptr;
    if (!pUnkOuter)
        return CreateObject<CComObject<T>>(nullptr, riid, ppv);
    if constexpr (AggregationOf<T>() == Aggregation::NotAllowed) {
        return CLASS_E_NOAGGREGATION;
    } else {
        if (riid != IID_IUnknown)
            return CLASS_E_NOAGGREGATION;
        return CreateObject<CComAggObject<T>>(pUnkOuter, riid, ppv);
    }
}

} // namespace platform::com

template <class Base>
HRESULT CComObject<Base>::CreateInstance(CComObject** pp)
{
    if (!pp)
        return E_POINTER;
    *pp = nullptr;
    std::unique_ptr<CComObject> object;
    try {
        object = std::make_unique<CComObject>();
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    object->InternalFinalConstructAddRef();
    HRESULT hr = object->FinalConstruct();
    object->InternalFinalConstructRelease();
    if (SUCCEEDED(hr))
        *pp = object.release();
    return hr;
}

// ---- class objects ---------------------------------------------------------------------------------
class CComClassFactory : public IClassFactory, public CComObjectRootEx<CComMultiThreadModel> {
public:
    using InterfaceMap = platform::com::InterfaceMap<IClassFactory>;
    using CreateFunction = HRESULT (*)(IUnknown* pUnkOuter, REFIID riid, void** ppv);

    void SetCreator(CreateFunction create) { m_create = create; }

    HRESULT CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppvObject) override
    {
        if (!ppvObject)
            return E_POINTER;
        *ppvObject = nullptr;
        if (pUnkOuter && riid != IID_IUnknown)
            return CLASS_E_NOAGGREGATION;
        if (!m_create)
            return E_UNEXPECTED;
        return m_create(pUnkOuter, riid, ppvObject);
    }
    HRESULT LockServer(BOOL fLock) override
    {
        if (fLock)
            platform::com::ModuleLock();
        else
            platform::com::ModuleUnlock();
        return S_OK;
    }

private:
    CreateFunction m_create = nullptr;
};

template <class T, const CLSID* pclsid = &GUID_NULL>
class CComCoClass {
public:
    static const CLSID& GetObjectCLSID() { return *pclsid; }

    static HRESULT CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppv)
    {
        return platform::com::CreateComObject<T>(pUnkOuter, riid, ppv);
    }
    template <class Q>
    static HRESULT CreateInstance(Q** pp)
    {
        return CreateInstance(static_cast<IUnknown*>(nullptr), pp);
    }
    template <class Q>
    static HRESULT CreateInstance(IUnknown* pUnkOuter, Q** pp)
    {
        if (!pp)
            return E_POINTER;
        void* raw = nullptr;
        HRESULT hr = platform::com::CreateComObject<T>(pUnkOuter, platform::com::IidOf<Q>(), &raw);
        *pp = static_cast<Q*>(raw);
        return hr;
    }
};

// ---- the module --------------------------------------------------------------------------------------
namespace platform::com {

// One creatable class of a module's object map.
struct ObjectEntry {
    const CLSID* clsid;
    CComClassFactory::CreateFunction create;
};

template <class T>
ObjectEntry ObjectEntryOf()
{
    return ObjectEntry{&T::GetObjectCLSID(), &T::CreateInstance};
}

} // namespace platform::com

// The module of a program or in-process server: its lock count, its object
// map and the class objects it has registered. Each binary has at most one;
// creating it makes it current, objects lock and unlock it while they live.
// A server overrides Unlock to end when the count falls to zero.
class CComModule {
public:
    CComModule() { platform::com::detail::g_currentModule = this; }
    virtual ~CComModule()
    {
        RevokeClassObjects();
        if (platform::com::detail::g_currentModule == this)
            platform::com::detail::g_currentModule = nullptr;
    }
    CComModule(const CComModule&) = delete;
    CComModule& operator=(const CComModule&) = delete;

    virtual LONG Lock() { return ++m_nLockCnt; }
    virtual LONG Unlock() { return --m_nLockCnt; }
    LONG GetLockCount() const { return m_nLockCnt.load(); }

    void SetObjectMap(std::vector<platform::com::ObjectEntry> objects) { m_objects = std::move(objects); }
    const std::vector<platform::com::ObjectEntry>& ObjectMap() const { return m_objects; }

    // DllGetClassObject of an in-process server.
    HRESULT GetClassObject(REFCLSID rclsid, REFIID riid, void** ppv)
    {
        if (!ppv)
            return E_POINTER;
        *ppv = nullptr;
        for (const platform::com::ObjectEntry& entry : m_objects) {
            if (*entry.clsid != rclsid)
                continue;
            CComObjectNoLock<CComClassFactory>* factory = nullptr;
            HRESULT hr = CreateFactory<CComObjectNoLock<CComClassFactory>>(entry, &factory);
            if (FAILED(hr))
                return hr;
            factory->AddRef();
            hr = factory->QueryInterface(riid, ppv);
            factory->Release();
            return hr;
        }
        return CLASS_E_CLASSNOTAVAILABLE;
    }

    // Registers a class object for every entry of the object map.
    HRESULT RegisterClassObjects(DWORD dwClsContext, DWORD dwFlags)
    {
        for (const platform::com::ObjectEntry& entry : m_objects) {
            CComObjectCached<CComClassFactory>* factory = nullptr;
            HRESULT hr = CreateFactory<CComObjectCached<CComClassFactory>>(entry, &factory);
            if (FAILED(hr))
                return hr;
            // The class table's reference is the factory's first: only
            // references beyond it lock the module.
            IUnknown* unknown = static_cast<IClassFactory*>(factory);
            DWORD cookie = 0;
            hr = CoRegisterClassObject(*entry.clsid, unknown, dwClsContext, dwFlags, &cookie);
            if (FAILED(hr)) {
                unknown->AddRef();
                unknown->Release();
                return hr;
            }
            m_registrations.push_back(cookie);
        }
        return S_OK;
    }
    HRESULT RevokeClassObjects()
    {
        HRESULT result = S_OK;
        for (DWORD cookie : m_registrations) {
            HRESULT hr = CoRevokeClassObject(cookie);
            if (FAILED(hr))
                result = hr;
        }
        m_registrations.clear();
        return result;
    }

protected:
    std::atomic<LONG> m_nLockCnt{0};

private:
    template <class Factory>
    static HRESULT CreateFactory(const platform::com::ObjectEntry& entry, Factory** factory)
    {
        try {
            auto created = std::make_unique<Factory>();
            created->SetCreator(entry.create);
            *factory = created.release();
            return S_OK;
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
    }

    std::vector<platform::com::ObjectEntry> m_objects;
    std::vector<DWORD> m_registrations;
};

// The module of an executable server: when the last lock goes, WM_QUIT is
// posted to the thread that runs the server (set by the program, usually the
// main thread), which then leaves its message loop.
class CAtlExeModule : public CComModule {
public:
    DWORD m_dwMainThreadID = 0;

    LONG Unlock() override
    {
        LONG count = CComModule::Unlock();
        if (count == 0 && m_dwMainThreadID != 0)
            platform::com::PostQuitToThread(m_dwMainThreadID);
        return count;
    }
};

namespace platform::com {
[[gnu::visibility("hidden")]] inline LONG ModuleLock() noexcept
{
    CComModule* module = CurrentModule();
    return module ? module->Lock() : 0;
}
[[gnu::visibility("hidden")]] inline LONG ModuleUnlock() noexcept
{
    CComModule* module = CurrentModule();
    return module ? module->Unlock() : 0;
}
} // namespace platform::com

// ---- IDispatch from the generated tables -----------------------------------------------------------
namespace platform::com::detail {

// IDispatch of Interface through its generated table; Derived says where the
// methods the table calls are (DispatchMethods()).
template <class Interface, class Derived>
class DispatchFromTable : public Interface {
public:
    HRESULT GetTypeInfoCount(UINT* pctinfo) override
    {
        if (!pctinfo)
            return E_POINTER;
        *pctinfo = 0;  // no type information; names resolve through GetIDsOfNames
        return S_OK;
    }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo** ppTInfo) override
    {
        if (ppTInfo)
            *ppTInfo = nullptr;
        return TYPE_E_ELEMENTNOTFOUND;
    }
    HRESULT GetIDsOfNames(REFIID riid, LPOLESTR* rgszNames, UINT cNames, LCID, DISPID* rgDispId) override
    {
        return DispatchGetIDsOfNames(InterfaceTraits<Interface>::Dispatch(), riid, rgszNames, cNames, rgDispId);
    }
    HRESULT Invoke(DISPID dispIdMember, REFIID riid, LCID, WORD wFlags, DISPPARAMS* pDispParams, VARIANT* pVarResult,
                   EXCEPINFO* pExcepInfo, UINT* puArgErr) override
    {
        return DispatchInvoke(InterfaceTraits<Interface>::Dispatch(), static_cast<Derived*>(this)->DispatchMethods(),
                              dispIdMember, riid, wFlags, pDispParams, pVarResult, pExcepInfo, puArgErr);
    }

protected:
    ~DispatchFromTable() = default;
};

} // namespace platform::com::detail

// IDispatch of the dual interface T, whose own methods Invoke calls.
template <class T, const IID* piid = nullptr, const GUID* plibid = nullptr, WORD wMajor = 1, WORD wMinor = 0>
class IDispatchImpl : public platform::com::detail::DispatchFromTable<T, IDispatchImpl<T, piid, plibid, wMajor, wMinor>> {
public:
    void* DispatchMethods()
    {
        using Methods = typename platform::com::InterfaceTraits<T>::Methods;
        return static_cast<Methods*>(static_cast<T*>(this));
    }

protected:
    ~IDispatchImpl() = default;
};

// A sink of the dispinterface D: Invoke calls the C++ methods of
// InterfaceTraits<D>::Methods, which the sink class overrides. The class's
// interface map lists D (and IDispatch through D).
template <class D>
class IDispEventImpl : public platform::com::detail::DispatchFromTable<D, IDispEventImpl<D>>,
                       public platform::com::InterfaceTraits<D>::Methods {
public:
    void* DispatchMethods() { return static_cast<typename platform::com::InterfaceTraits<D>::Methods*>(this); }

protected:
    ~IDispEventImpl() = default;
};
