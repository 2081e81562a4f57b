/*
 * Declares the two COM base interfaces, IUnknown and IDispatch, along with the argument and
 * exception records and the flag and ID constants that dispatch calls use. IDispatch derives from
 * IUnknown, so a dispatch pointer can also be used as an unknown pointer. The STDMETHOD macros
 * expand to plain virtual declarations with no calling-convention keyword. The interface IDs are
 * constexpr GUID values, so they can be compared at compile time.
 */
#pragma once
// IUnknown and IDispatch, the two interfaces that OLE Automation values
// (VARIANT) refer to. Everything else of COM lives in platform/com.

#include "platform/base/guid.h"
#include "platform/base/wintypes.h"

using DISPID = LONG;
using LCID = DWORD;
using VARTYPE = USHORT;

struct tagVARIANT;
using VARIANT = tagVARIANT;
using VARIANTARG = tagVARIANT;
struct ITypeInfo;

#define STDMETHODCALLTYPE
#define STDMETHOD(method) virtual HRESULT method
#define STDMETHOD_(type, method) virtual type method
#define STDMETHODIMP HRESULT
#define STDMETHODIMP_(type) type

// {00000000-0000-0000-C000-000000000046}
inline constexpr IID IID_IUnknown{0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
// {00020400-0000-0000-C000-000000000046}
inline constexpr IID IID_IDispatch{0x00020400, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

struct IUnknown {
    virtual HRESULT QueryInterface(REFIID riid, void** ppvObject) = 0;
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;

protected:
    // The destructor is protected and non-virtual, so deleting an object through an interface
    // pointer does not compile. The object's own Release must decide when it is destroyed.
    ~IUnknown() = default;
};

struct DISPPARAMS {
    VARIANTARG* rgvarg;        // arguments in reverse order
    DISPID* rgdispidNamedArgs;
    // cArgs counts every entry in rgvarg, named ones included. cNamedArgs counts how many of those
    // entries have a matching ID in rgdispidNamedArgs.
    UINT cArgs;
    UINT cNamedArgs;
};

struct EXCEPINFO {
    WORD wCode;
    WORD wReserved;
    OLECHAR* bstrSource;
    OLECHAR* bstrDescription;
    OLECHAR* bstrHelpFile;
    DWORD dwHelpContext;
    void* pvReserved;
    HRESULT (*pfnDeferredFillIn)(EXCEPINFO*);
    SCODE scode;
};

constexpr WORD DISPATCH_METHOD = 0x1;
constexpr WORD DISPATCH_PROPERTYGET = 0x2;
constexpr WORD DISPATCH_PROPERTYPUT = 0x4;
constexpr WORD DISPATCH_PROPERTYPUTREF = 0x8;
constexpr DISPID DISPID_UNKNOWN = -1;
constexpr DISPID DISPID_VALUE = 0;
constexpr DISPID DISPID_PROPERTYPUT = -3;
constexpr DISPID DISPID_NEWENUM = -4;
constexpr LCID LOCALE_USER_DEFAULT = 0x0400;
constexpr LCID LOCALE_SYSTEM_DEFAULT = 0x0800;

struct IDispatch : IUnknown {
    virtual HRESULT GetTypeInfoCount(UINT* pctinfo) = 0;
    virtual HRESULT GetTypeInfo(UINT iTInfo, LCID lcid, ITypeInfo** ppTInfo) = 0;
    virtual HRESULT GetIDsOfNames(REFIID riid, LPOLESTR* rgszNames, UINT cNames, LCID lcid,
                                  DISPID* rgDispId) = 0;
    virtual HRESULT Invoke(DISPID dispIdMember, REFIID riid, LCID lcid, WORD wFlags,
                           DISPPARAMS* pDispParams, VARIANT* pVarResult, EXCEPINFO* pExcepInfo,
                           UINT* puArgErr) = 0;

protected:
    // Protected for the same reason as in IUnknown: lifetime goes through Release only.
    ~IDispatch() = default;
};
