#pragma once
// The reference counting behind this layer's objects: IUnknown for one
// interface, with IDispatch answered minimally where the interface is a
// dispatch interface (no type information; callers use the vtable).

#include "platform/ado/ado.h"

#include <atomic>
#include <memory>
#include <type_traits>
#include <utility>

namespace platform::ado {

template <class Interface>
class RefCounted : public Interface {
public:
    RefCounted() = default;
    RefCounted(const RefCounted&) = delete;
    RefCounted& operator=(const RefCounted&) = delete;
    virtual ~RefCounted() = default;

    HRESULT QueryInterface(REFIID riid, void** ppvObject) override
    {
        if (!ppvObject)
            return E_POINTER;
        if (riid == IID_IUnknown || AnswersInterface(riid)) {
            *ppvObject = static_cast<Interface*>(this);
            this->AddRef();
            return S_OK;
        }
        *ppvObject = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return m_references.fetch_add(1, std::memory_order_relaxed) + 1; }
    ULONG Release() override
    {
        const ULONG left = m_references.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (left == 0)
            delete this;  // the COM idiom: the last reference owns the object
        return left;
    }

protected:
    // Interfaces answered beside IUnknown.
    virtual bool AnswersInterface(REFIID) const { return false; }

private:
    std::atomic<ULONG> m_references{0};
};

template <class Interface>
class DispatchObject : public RefCounted<Interface> {
public:
    HRESULT GetTypeInfoCount(UINT* pctinfo) override
    {
        if (!pctinfo)
            return E_POINTER;
        *pctinfo = 0;
        return S_OK;
    }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return DISP_E_UNKNOWNNAME; }
    HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override
    {
        return DISP_E_MEMBERNOTFOUND;
    }

protected:
    bool AnswersInterface(REFIID riid) const override { return riid == IID_IDispatch; }
};

// Creates an object and hands back the first reference to it.
template <class Object, class... Args>
InterfacePtr<Object> MakeObject(Args&&... args)
{
    return InterfacePtr<Object>(std::make_unique<Object>(std::forward<Args>(args)...).release());
}

} // namespace platform::ado
