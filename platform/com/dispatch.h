#pragma once
// IDispatch driven by the tables the interface compiler generates:
// GetIDsOfNames matches names without regard to case; Invoke finds the
// member by DISPID and kind, coerces each argument to the parameter's type,
// passes by-reference arguments through (or through a temporary that is
// written back) and returns the [retval] in the result VARIANT.
//
// InvokeDispatch and the connection point helpers call Invoke the way event
// firers do: arguments in natural order, reversed into DISPPARAMS.

#include "platform/com/interface.h"

#include <deque>
#include <string>
#include <type_traits>
#include <vector>

namespace platform::com {

HRESULT DispatchGetIDsOfNames(const DispatchTable& table, REFIID riid, LPOLESTR* rgszNames, UINT cNames,
                              DISPID* rgDispId);
HRESULT DispatchInvoke(const DispatchTable& table, void* methods, DISPID dispIdMember, REFIID riid, WORD wFlags,
                       DISPPARAMS* pDispParams, VARIANT* pVarResult, EXCEPINFO* pExcepInfo, UINT* puArgErr);

// The arguments of one Invoke, as a generated thunk reads them. Positions
// count the member's parameters from the first, without the [retval].
class DispatchArgs {
public:
    DispatchArgs(DISPPARAMS* params, const DispatchMember& member, VARIANT* result, UINT* puArgErr);
    ~DispatchArgs();
    DispatchArgs(const DispatchArgs&) = delete;
    DispatchArgs& operator=(const DispatchArgs&) = delete;

    // Maps positional and named arguments to parameters; an error result
    // (too many arguments, an unknown name) ends the call.
    HRESULT Prepare();

    // Not given, or given as VT_ERROR/DISP_E_PARAMNOTFOUND.
    bool Missing(UINT position) const;

    // Coerces the argument to vt and stores the value (a BSTR or SAFEARRAY
    // stays owned by the call).
    HRESULT In(UINT position, VARTYPE vt, void* value);
    HRESULT InVariant(UINT position, VARIANT* value);          // shallow copy
    HRESULT InOptionalVariant(UINT position, VARIANT* value);  // missing: DISP_E_PARAMNOTFOUND
    HRESULT InVariantPointer(UINT position, VARIANT** value);
    HRESULT InInterface(UINT position, REFIID iid, void** value);  // null allowed; reference owned by the call
    BSTR DefaultBstr(const char16_t* text);

    // Storage for an [out] or [in, out] parameter of type vt: the caller's own
    // (VT_BYREF|vt) or a temporary written back into its VARIANT by Finish.
    HRESULT Out(UINT position, VARTYPE vt, bool inToo, void** storage);
    HRESULT CheckOutInterface(UINT position);
    template <class I>
    void SetOutInterface(UINT position, I* value)
    {
        SetOutUnknown(position, value ? static_cast<IUnknown*>(value) : nullptr);
    }

    // The [retval]: taken over (a BSTR, interface or VARIANT is owned from here).
    void SetResult(VARTYPE vt, void* value);
    template <class I>
    void SetResultInterface(I* value)
    {
        SetResultUnknown(value ? static_cast<IUnknown*>(value) : nullptr);
    }

    // After the call: writes outputs back when hr succeeded, frees them
    // otherwise; returns hr.
    HRESULT Finish(HRESULT hr);

private:
    struct WriteBack {
        VARIANT* target;   // the caller's VARIANT (VT_BYREF|VT_VARIANT)
        VARIANT* temporary;
    };
    struct OutInterface {
        UINT position;
        IUnknown* value;
    };

    VARIANTARG* Argument(UINT position) const;
    HRESULT Mismatch(UINT position, HRESULT hr);
    VARIANT* NewTemporary();
    void SetOutUnknown(UINT position, IUnknown* value);
    void SetResultUnknown(IUnknown* value);

    DISPPARAMS* m_params;
    const DispatchMember& m_member;
    VARIANT* m_result;
    UINT* m_argErr;
    std::vector<VARIANTARG*> m_byPosition;
    std::vector<UINT> m_rgvargIndex;  // where each position came from, for puArgErr
    std::deque<VARIANT> m_temporaries;
    std::vector<WriteBack> m_writeBacks;
    std::vector<OutInterface> m_outInterfaces;
    std::vector<IUnknown*> m_heldInterfaces;
    VARIANT m_pendingResult;
    bool m_hasResult = false;
};

// ---- calling Invoke with C++ values ----------------------------------------------------
// A DATE travels as VT_DATE only when wrapped: DATE and double are one C++ type.
struct DateArg {
    DATE value;
};

namespace detail {

class InvokeArguments {
public:
    InvokeArguments() = default;
    ~InvokeArguments();
    InvokeArguments(const InvokeArguments&) = delete;
    InvokeArguments& operator=(const InvokeArguments&) = delete;

    VARIANT& Add();
    void Own(BSTR text) { m_owned.push_back(text); }
    std::vector<VARIANT>& Reversed();

private:
    std::vector<VARIANT> m_values;  // natural order
    std::vector<VARIANT> m_reversed;
    std::vector<BSTR> m_owned;
};

void Put(InvokeArguments& arguments, std::int8_t value);
void Put(InvokeArguments& arguments, std::uint8_t value);
void Put(InvokeArguments& arguments, std::int16_t value);
void Put(InvokeArguments& arguments, std::uint16_t value);
void Put(InvokeArguments& arguments, std::int32_t value);
void Put(InvokeArguments& arguments, std::uint32_t value);
void Put(InvokeArguments& arguments, std::int64_t value);
void Put(InvokeArguments& arguments, std::uint64_t value);
void Put(InvokeArguments& arguments, float value);
void Put(InvokeArguments& arguments, double value);
void Put(InvokeArguments& arguments, bool value);
void Put(InvokeArguments& arguments, DateArg value);
void Put(InvokeArguments& arguments, BSTR value);           // passed as it is
void Put(InvokeArguments& arguments, const char16_t* value);  // copied into a BSTR for the call
void Put(InvokeArguments& arguments, const VARIANT& value);
void Put(InvokeArguments& arguments, IDispatch* value);
void Put(InvokeArguments& arguments, IUnknown* value);
void Put(InvokeArguments& arguments, std::int16_t* value);   // VT_BYREF|VT_I2
void Put(InvokeArguments& arguments, std::int32_t* value);
void Put(InvokeArguments& arguments, std::uint32_t* value);
void Put(InvokeArguments& arguments, double* value);
void Put(InvokeArguments& arguments, BSTR* value);
void Put(InvokeArguments& arguments, VARIANT* value);

HRESULT InvokeWith(IDispatch* target, DISPID dispid, WORD flags, InvokeArguments& arguments, VARIANT* result);

} // namespace detail

// Calls target->Invoke(dispid, IID_NULL, 0x400, DISPATCH_METHOD, args...) as
// an event firer does. Integers of 32 bits go as VT_I4/VT_UI4, text as
// VT_BSTR, pointers as VT_BYREF.
template <class... Args>
HRESULT InvokeDispatch(IDispatch* target, DISPID dispid, Args&&... args)
{
    if (!target)
        return E_POINTER;
    detail::InvokeArguments arguments;
    (detail::Put(arguments, std::forward<Args>(args)), ...);
    return detail::InvokeWith(target, dispid, DISPATCH_METHOD, arguments, nullptr);
}

} // namespace platform::com
