/*
 * Wraps raw interface pointers so that each holder owns exactly one reference. Construction or
 * assignment from a raw pointer adds a reference, and destruction, reassignment or Release drops
 * it. Attach and Detach move a reference in or out without counting it. CComQIPtr keeps the same
 * storage but, when given an IUnknown or a CComPtr of another type, asks the object for T's IID
 * and stays empty if the object refuses.
 */
#pragma once
// Smart pointers for interface pointers: CComPtr holds one reference;
// CComQIPtr also asks an object for its interface when assigned from another
// type.

#include "platform/com/interface.h"
#include "platform/com/objbase.h"

#include <memory>
#include <type_traits>
#include <utility>

template <class T>
class CComPtr {
public:
    CComPtr() noexcept = default;
    CComPtr(std::nullptr_t) noexcept {}
    // Takes a reference of its own; the caller keeps the one it passed in.
    CComPtr(T* lp) noexcept : p(lp)
    {
        if (p)
            p->AddRef();
    }
    CComPtr(const CComPtr& other) noexcept : CComPtr(other.p) {}
    CComPtr(CComPtr&& other) noexcept : p(std::exchange(other.p, nullptr)) {}
    ~CComPtr() { Release(); }

    CComPtr& operator=(T* lp) noexcept
    {
        // AddRef comes before releasing the old object, so lp stays alive even if the old object
        // held its last reference; assigning the same pointer does nothing.
        if (lp != p) {
            if (lp)
                lp->AddRef();
            T* old = std::exchange(p, lp);
            if (old)
                old->Release();
        }
        return *this;
    }
    CComPtr& operator=(const CComPtr& other) noexcept { return *this = other.p; }
    CComPtr& operator=(CComPtr&& other) noexcept
    {
        // Self-move is skipped because Release would empty p and the exchange would then leave it
        // null.
        if (this != std::addressof(other)) {
            Release();
            p = std::exchange(other.p, nullptr);
        }
        return *this;
    }
    CComPtr& operator=(std::nullptr_t) noexcept
    {
        Release();
        return *this;
    }

    operator T*() const noexcept { return p; }
    T* operator->() const noexcept { return p; }
    T& operator*() const noexcept { return *p; }
    // For out-parameters: the pointer must be empty, as the callee overwrites it.
    T** operator&() noexcept { return &p; }
    bool operator!() const noexcept { return p == nullptr; }
    explicit operator bool() const noexcept { return p != nullptr; }

    void Release() noexcept
    {
        if (T* old = std::exchange(p, nullptr))
            old->Release();
    }
    // Adopts lp's reference without adding one and drops the previously held one.
    void Attach(T* lp) noexcept
    {
        if (T* old = std::exchange(p, lp))
            old->Release();
    }
    // The caller now owns the reference and must release it.
    T* Detach() noexcept { return std::exchange(p, nullptr); }
    HRESULT CopyTo(T** ppT) const noexcept
    {
        if (!ppT)
            return E_POINTER;
        *ppT = p;
        if (p)
            p->AddRef();
        return S_OK;
    }

    template <class Q>
    HRESULT QueryInterface(Q** pp) const noexcept
    {
        // An empty pointer clears *pp and gives E_POINTER; otherwise the query's HRESULT and
        // output are passed through.
        if (!pp)
            return E_POINTER;
        *pp = nullptr;
        if (!p)
            return E_POINTER;
        void* raw = nullptr;
        HRESULT hr = p->QueryInterface(platform::com::IidOf<Q>(), &raw);
        *pp = static_cast<Q*>(raw);
        return hr;
    }

    HRESULT CoCreateInstance(REFCLSID rclsid, IUnknown* pUnkOuter = nullptr, DWORD dwClsContext = CLSCTX_ALL) noexcept
    {
        // Any held reference is dropped first, so after a failed creation the old object is no
        // longer held.
        Release();
        void* raw = nullptr;
        HRESULT hr = ::CoCreateInstance(rclsid, pUnkOuter, dwClsContext, platform::com::IidOf<T>(), &raw);
        p = static_cast<T*>(raw);
        return hr;
    }

    // Do both point to one object (compared by their IUnknown)?
    bool IsEqualObject(IUnknown* pOther) const noexcept
    {
        // Two empty pointers count as equal; one empty and one set count as unequal.
        if (!p || !pOther)
            return p == nullptr && pOther == nullptr;
        void* mine = nullptr;
        void* theirs = nullptr;
        // Identity is compared through IUnknown because one object may return different pointers
        // for different interfaces; both extra references are released below.
        p->QueryInterface(IID_IUnknown, &mine);
        pOther->QueryInterface(IID_IUnknown, &theirs);
        bool equal = mine == theirs;
        if (mine)
            static_cast<IUnknown*>(mine)->Release();
        if (theirs)
            static_cast<IUnknown*>(theirs)->Release();
        return equal;
    }

    T* p = nullptr;
};

template <class T>
class CComQIPtr : public CComPtr<T> {
public:
    CComQIPtr() noexcept = default;
    CComQIPtr(std::nullptr_t) noexcept {}
    CComQIPtr(T* lp) noexcept : CComPtr<T>(lp) {}
    CComQIPtr(const CComQIPtr& other) noexcept : CComPtr<T>(other.p) {}
    CComQIPtr(CComQIPtr&& other) noexcept : CComPtr<T>(std::move(other)) {}
    // Excluded when T is IUnknown, where it would clash with the T* constructor.
    CComQIPtr(IUnknown* lp) noexcept
        requires(!std::is_same_v<T, IUnknown>)
    {
        Query(lp);
    }
    template <class U>
    CComQIPtr(const CComPtr<U>& other) noexcept
        requires(!std::is_same_v<T, U>)
    {
        Query(other.p);
    }

    CComQIPtr& operator=(T* lp) noexcept
    {
        CComPtr<T>::operator=(lp);
        return *this;
    }
    CComQIPtr& operator=(const CComQIPtr& other) noexcept
    {
        CComPtr<T>::operator=(other.p);
        return *this;
    }
    CComQIPtr& operator=(CComQIPtr&& other) noexcept
    {
        CComPtr<T>::operator=(std::move(other));
        return *this;
    }
    CComQIPtr& operator=(IUnknown* lp) noexcept
        requires(!std::is_same_v<T, IUnknown>)
    {
        // Dropping the old reference first leaves the pointer empty if lp is null or lacks T.
        this->Release();
        Query(lp);
        return *this;
    }

private:
    void Query(IUnknown* lp) noexcept
    {
        // Relies on p being empty on entry, which holds in the constructors and after Release in
        // operator=.
        if (!lp)
            return;
        void* raw = nullptr;
        if (SUCCEEDED(lp->QueryInterface(platform::com::IidOf<T>(), &raw)))
            this->p = static_cast<T*>(raw);
    }
};
