/*
 * Implements IDispatch name lookup and calls over a DispatchTable, and calls another object's
 * Invoke with C++ values. DispatchGetIDsOfNames maps a member name and its parameter names to
 * DISPIDs. DispatchInvoke checks the DISPPARAMS, finds the member by DISPID and kind, and builds a
 * DispatchArgs. It runs Prepare to map arguments to parameter positions, then passes the args to
 * the member's invoke thunk, which reads inputs through the In family, gets output storage from
 * Out and records results with SetResult. Finish(hr) writes outputs back only when hr succeeded,
 * and the DispatchArgs destructor frees whatever is still held. On the calling side, Put overloads
 * collect VARIANTs in natural order and InvokeWith reverses them into DISPPARAMS.
 */
#include "platform/com/dispatch.h"

#include "platform/base/oleauto.h"

#include <cstring>

namespace platform::com {

namespace {

// Folds only ASCII A to Z; every other character must match exactly, so accented capitals do not
// equal their lower-case forms.
char16_t FoldAscii(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c; }

// A null on either side never matches, so a member with a null name can never be found by name.
bool EqualNoCase(const char16_t* a, const char16_t* b)
{
    if (!a || !b)
        return false;
    for (; *a && *b; ++a, ++b)
        if (FoldAscii(*a) != FoldAscii(*b))
            return false;
    // Equal only if both strings ended together: "Item" against "Items" leaves the loop with *a at
    // 0 and *b at 's', so the result is false.
    return *a == *b;
}

// Any shared bit is enough, so a method member and a property get both accept the
// METHOD|PROPERTYGET flags.
bool KindAccepts(WORD memberKind, WORD flags)
{
    // Callers from scripting languages ask for a method with METHOD|PROPERTYGET.
    return (memberKind & flags) != 0;
}

// Null means the argument was not supplied at all; the VT_ERROR form is the marker a caller passes
// for a left-out optional argument.
bool IsMissing(const VARIANTARG* argument)
{
    return !argument || (argument->vt == VT_ERROR && argument->scode == DISP_E_PARAMNOTFOUND);
}

} // namespace

HRESULT DispatchGetIDsOfNames(const DispatchTable& table, REFIID riid, LPOLESTR* rgszNames, UINT cNames,
                              DISPID* rgDispId)
{
    if (riid != IID_NULL)
        return DISP_E_UNKNOWNINTERFACE;
    if (cNames == 0)
        return S_OK;
    if (!rgszNames || !rgDispId)
        return E_POINTER;
    // Every slot starts as DISPID_UNKNOWN, so unmatched names stay marked even when the member
    // name itself is not found.
    for (UINT i = 0; i < cNames; ++i)
        rgDispId[i] = DISPID_UNKNOWN;
    const DispatchMember* found = nullptr;
    // The whole table is scanned because a get and a put share a name; the one with more
    // parameters wins, and on a tie the first stays.
    for (std::size_t i = 0; i < table.count; ++i) {
        const DispatchMember& member = table.members[i];
        if (!EqualNoCase(member.name, rgszNames[0]))
            continue;
        // Of a property's get and put, the one with more parameters names them.
        if (!found || member.parameterCount > found->parameterCount)
            found = &member;
    }
    if (!found)
        return DISP_E_UNKNOWNNAME;
    rgDispId[0] = found->dispid;
    HRESULT hr = S_OK;
    // Each later name gets the zero-based index of the matching parameter, which Prepare reads as
    // a position: with parameterNames {"Index","Value"} and names {"Item","value"}, rgDispId
    // becomes {dispid of Item, 1}.
    for (UINT i = 1; i < cNames; ++i) {
        for (UINT p = 0; p < found->parameterCount; ++p) {
            if (EqualNoCase(found->parameterNames[p], rgszNames[i])) {
                rgDispId[i] = static_cast<DISPID>(p);
                break;
            }
        }
        // An unknown parameter name keeps DISPID_UNKNOWN; the rest are still resolved, but the
        // call returns DISP_E_UNKNOWNNAME.
        if (rgDispId[i] == DISPID_UNKNOWN)
            hr = DISP_E_UNKNOWNNAME;
    }
    return hr;
}

HRESULT DispatchInvoke(const DispatchTable& table, void* methods, DISPID dispIdMember, REFIID riid, WORD wFlags,
                       DISPPARAMS* pDispParams, VARIANT* pVarResult, EXCEPINFO* pExcepInfo, UINT* puArgErr)
{
    (void)pExcepInfo;  // members report failure through their HRESULT
    if (riid != IID_NULL)
        return DISP_E_UNKNOWNINTERFACE;
    // A null pDispParams is treated as a call with no arguments.
    DISPPARAMS empty{nullptr, nullptr, 0, 0};
    if (!pDispParams)
        pDispParams = &empty;
    // Rejecting more named than total arguments also keeps cArgs - cNamedArgs in Prepare from
    // wrapping below zero.
    if ((pDispParams->cArgs && !pDispParams->rgvarg) || (pDispParams->cNamedArgs && !pDispParams->rgdispidNamedArgs) ||
        pDispParams->cNamedArgs > pDispParams->cArgs)
        return E_INVALIDARG;
    const DispatchMember* member = nullptr;
    // The first member whose DISPID matches and whose kind shares a bit with wFlags is chosen;
    // since a get and a put share a DISPID, the flags pick between them.
    for (std::size_t i = 0; i < table.count && !member; ++i)
        if (table.members[i].dispid == dispIdMember && KindAccepts(table.members[i].kind, wFlags))
            member = &table.members[i];
    if (!member)
        return DISP_E_MEMBERNOTFOUND;
    // The args live only for this call; its destructor, after invoke returns, frees temporaries
    // and references it still holds.
    DispatchArgs args(pDispParams, *member, pVarResult, puArgErr);
    HRESULT hr = args.Prepare();
    if (FAILED(hr))
        return hr;
    // The thunk's HRESULT is returned as it is; pExcepInfo is never filled.
    return member->invoke(methods, args);
}

// ---- DispatchArgs ---------------------------------------------------------------------

DispatchArgs::DispatchArgs(DISPPARAMS* params, const DispatchMember& member, VARIANT* result, UINT* puArgErr)
    : m_params(params), m_member(member), m_result(result), m_argErr(puArgErr)
{
    // Initialised so that clearing it in SetResult and in the destructor is valid even when no
    // result is ever set.
    VariantInit(&m_pendingResult);
}

// Runs whether or not outputs were written back: converted values and default BSTRs are cleared,
// interfaces Finish did not hand over are released, QueryInterface references from InInterface are
// released, and a result not moved to the caller is cleared.
DispatchArgs::~DispatchArgs()
{
    for (VARIANT& temporary : m_temporaries)
        VariantClear(&temporary);
    for (const OutInterface& out : m_outInterfaces)
        if (out.value)
            out.value->Release();
    for (IUnknown* held : m_heldInterfaces)
        held->Release();
    VariantClear(&m_pendingResult);
}

HRESULT DispatchArgs::Prepare()
{
    UINT parameters = m_member.parameterCount;
    // One slot per parameter, null meaning not supplied; m_rgvargIndex records which rgvarg entry
    // filled each slot.
    m_byPosition.assign(parameters, nullptr);
    m_rgvargIndex.assign(parameters, 0);
    UINT named = m_params->cNamedArgs;
    UINT positional = m_params->cArgs - named;
    if (m_params->cArgs > parameters)
        return DISP_E_BADPARAMCOUNT;
    // Named arguments come first in rgvarg, in the order of rgdispidNamedArgs.
    for (UINT i = 0; i < named; ++i) {
        DISPID id = m_params->rgdispidNamedArgs[i];
        UINT position = 0;
        // DISPID_PROPERTYPUT names the value being assigned, which is the member's last parameter;
        // it is allowed only on a put or putref member with at least one parameter.
        if (id == DISPID_PROPERTYPUT) {
            if (!(m_member.kind & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) || parameters == 0)
                return DISP_E_PARAMNOTFOUND;
            position = parameters - 1;
        } else if (id >= 0 && static_cast<UINT>(id) < parameters) {
            position = static_cast<UINT>(id);
        } else {
            // For a named argument its rgvarg index is i itself, so that is what puArgErr
            // receives.
            if (m_argErr)
                *m_argErr = i;
            return DISP_E_PARAMNOTFOUND;
        }
        // A parameter named twice is rejected.
        if (m_byPosition[position])
            return DISP_E_PARAMNOTFOUND;
        m_byPosition[position] = &m_params->rgvarg[i];
        m_rgvargIndex[position] = i;
    }
    // Positional arguments are the rest, the last parameter first.
    for (UINT p = 0; p < positional; ++p) {
        // rgvarg holds positional arguments last-first. With cArgs 3 and cNamedArgs 1, positional
        // is 2: parameter 0 comes from rgvarg[2], parameter 1 from rgvarg[1], and rgvarg[0] is the
        // named one.
        UINT index = m_params->cArgs - 1 - p;
        // A positional argument landing on a parameter already given by name is rejected.
        if (m_byPosition[p])
            return DISP_E_PARAMNOTFOUND;
        m_byPosition[p] = &m_params->rgvarg[index];
        m_rgvargIndex[p] = index;
    }
    return S_OK;
}

// Positions past the parameter count read as not supplied instead of indexing out of range.
VARIANTARG* DispatchArgs::Argument(UINT position) const
{
    return position < m_byPosition.size() ? m_byPosition[position] : nullptr;
}

bool DispatchArgs::Missing(UINT position) const { return IsMissing(Argument(position)); }

// Converts the position back to the caller's rgvarg index for puArgErr and returns hr unchanged,
// so callers can return its result directly.
HRESULT DispatchArgs::Mismatch(UINT position, HRESULT hr)
{
    if (m_argErr && position < m_rgvargIndex.size())
        *m_argErr = m_rgvargIndex[position];
    return hr;
}

// A deque keeps earlier temporaries at fixed addresses as more are added, which the pointers
// handed out by In and Out rely on.
VARIANT* DispatchArgs::NewTemporary()
{
    VARIANT& temporary = m_temporaries.emplace_back();
    VariantInit(&temporary);
    return &temporary;
}

HRESULT DispatchArgs::In(UINT position, VARTYPE vt, void* value)
{
    VARIANTARG* argument = Argument(position);
    // The missing marker counts as absent here, so an optional parameter has to be tested with
    // Missing before In is called.
    if (IsMissing(argument))
        return Mismatch(position, DISP_E_PARAMNOTOPTIONAL);
    const VARIANTARG* source = argument;
    // One level of VT_BYREF|VT_VARIANT is followed to reach the actual value.
    if (source->vt == (VT_BYREF | VT_VARIANT) && source->pvarVal)
        source = source->pvarVal;
    // Arrays are never converted: the type must match exactly, directly or by reference, and the
    // SAFEARRAY stays the caller's.
    if (vt & VT_ARRAY) {
        SAFEARRAY* array = nullptr;
        if (source->vt == vt)
            array = source->parray;
        else if (source->vt == (VT_BYREF | vt) && source->pparray)
            array = *source->pparray;
        else
            return Mismatch(position, DISP_E_TYPEMISMATCH);
        *static_cast<SAFEARRAY**>(value) = array;
        return S_OK;
    }
    // A BSTR given as a BSTR is lent without a copy or a temporary.
    if (vt == VT_BSTR && source->vt == VT_BSTR) {
        *static_cast<BSTR*>(value) = source->bstrVal;  // borrowed from the caller
        return S_OK;
    }
    // Every other value is converted into a temporary that lives until the destructor, so a
    // converted BSTR stays valid for the whole call.
    VARIANT* converted = NewTemporary();
    HRESULT hr = VariantChangeType(converted, source, 0, vt);
    if (FAILED(hr))
        return Mismatch(position, hr);
    ULONG size = platform::base::VartypeSize(vt);
    if (vt == VT_BSTR)
        size = sizeof(BSTR);
    if (size == 0 || size > sizeof(converted->llVal))
        return Mismatch(position, DISP_E_BADVARTYPE);
    // Every scalar member of the VARIANT union starts at llVal's address, so copying size bytes
    // from there yields the value: 2 bytes for VT_I2, 8 for VT_R8.
    std::memcpy(value, &converted->llVal, size);
    return S_OK;
}

// Unlike In, a missing marker passes through and only a truly absent argument fails; the copy is
// shallow, so its contents stay owned by the caller.
HRESULT DispatchArgs::InVariant(UINT position, VARIANT* value)
{
    VARIANTARG* argument = Argument(position);
    if (!argument)
        return Mismatch(position, DISP_E_PARAMNOTOPTIONAL);
    *value = *argument;
    return S_OK;
}

HRESULT DispatchArgs::InOptionalVariant(UINT position, VARIANT* value)
{
    VARIANTARG* argument = Argument(position);
    // An absent argument is given as the missing marker, so the member sees the same value whether
    // the caller left it out or passed the marker.
    if (!argument) {
        VariantInit(value);
        value->vt = VT_ERROR;
        value->scode = DISP_E_PARAMNOTFOUND;
        return S_OK;
    }
    *value = *argument;
    return S_OK;
}

HRESULT DispatchArgs::InVariantPointer(UINT position, VARIANT** value)
{
    VARIANTARG* argument = Argument(position);
    if (!argument)
        return Mismatch(position, DISP_E_PARAMNOTOPTIONAL);
    *value = argument->vt == (VT_BYREF | VT_VARIANT) ? argument->pvarVal : argument;
    return S_OK;
}

HRESULT DispatchArgs::InInterface(UINT position, REFIID iid, void** value)
{
    *value = nullptr;
    VARIANTARG* argument = Argument(position);
    if (!argument)
        return Mismatch(position, DISP_E_PARAMNOTOPTIONAL);
    // A missing, empty, null or null-pointer argument gives a null interface with S_OK.
    if (IsMissing(argument))
        return S_OK;  // an optional interface left out
    const VARIANTARG* source = argument;
    if (source->vt == (VT_BYREF | VT_VARIANT) && source->pvarVal)
        source = source->pvarVal;
    IUnknown* object = nullptr;
    switch (source->vt) {
    case VT_EMPTY:
    case VT_NULL: return S_OK;
    case VT_UNKNOWN: object = source->punkVal; break;
    case VT_DISPATCH: object = source->pdispVal; break;
    case VT_BYREF | VT_UNKNOWN: object = source->ppunkVal ? *source->ppunkVal : nullptr; break;
    case VT_BYREF | VT_DISPATCH: object = source->ppdispVal ? *source->ppdispVal : nullptr; break;
    default: return Mismatch(position, DISP_E_TYPEMISMATCH);
    }
    if (!object)
        return S_OK;
    void* found = nullptr;
    // The queried reference is kept in m_heldInterfaces and released by the destructor, so the
    // member only borrows it and must AddRef to keep it.
    if (FAILED(object->QueryInterface(iid, &found)) || !found)
        return Mismatch(position, DISP_E_TYPEMISMATCH);
    m_heldInterfaces.push_back(static_cast<IUnknown*>(found));
    *value = found;
    return S_OK;
}

// The BSTR belongs to a temporary and is freed with the args; the member must not free it.
BSTR DispatchArgs::DefaultBstr(const char16_t* text)
{
    VARIANT* holder = NewTemporary();
    holder->vt = VT_BSTR;
    holder->bstrVal = SysAllocString(text);
    return holder->bstrVal;
}

HRESULT DispatchArgs::Out(UINT position, VARTYPE vt, bool inToo, void** storage)
{
    *storage = nullptr;
    VARIANTARG* argument = Argument(position);
    if (IsMissing(argument))
        return Mismatch(position, DISP_E_PARAMNOTOPTIONAL);
    // The caller's storage has exactly this type, so it is used directly and nothing is written
    // back.
    if (argument->vt == (VT_BYREF | vt) && argument->byref) {
        *storage = argument->byref;
        return S_OK;
    }
    // A by-reference VARIANT gets a temporary of type vt, converted from the current value for a
    // non-empty [in, out], otherwise zeroed. Finish moves it into the caller's VARIANT. VT_VARIANT
    // is excluded because the first test already matched it.
    if (argument->vt == (VT_BYREF | VT_VARIANT) && argument->pvarVal && vt != VT_VARIANT) {
        VARIANT* target = argument->pvarVal;
        VARIANT* temporary = NewTemporary();
        if (inToo && target->vt != VT_EMPTY) {
            HRESULT hr = VariantChangeType(temporary, target, 0, vt);
            if (FAILED(hr))
                return Mismatch(position, hr);
        } else {
            temporary->vt = vt;
            temporary->llVal = 0;
        }
        m_writeBacks.push_back({target, temporary});
        *storage = &temporary->llVal;
        return S_OK;
    }
    return Mismatch(position, DISP_E_TYPEMISMATCH);
}

// Only checks that a by-reference interface or VARIANT slot exists; the value comes later through
// SetOutInterface and is placed by Finish.
HRESULT DispatchArgs::CheckOutInterface(UINT position)
{
    VARIANTARG* argument = Argument(position);
    if (IsMissing(argument))
        return Mismatch(position, DISP_E_PARAMNOTOPTIONAL);
    switch (argument->vt) {
    case VT_BYREF | VT_UNKNOWN:
    case VT_BYREF | VT_DISPATCH:
    case VT_BYREF | VT_VARIANT:
        if (argument->byref)
            return S_OK;
        break;
    default: break;
    }
    return Mismatch(position, DISP_E_TYPEMISMATCH);
}

// Finish hands the reference to the caller; if Finish is not reached with success, the destructor
// releases it.
void DispatchArgs::SetOutUnknown(UINT position, IUnknown* value) { m_outInterfaces.push_back({position, value}); }

// Takes ownership: a VARIANT is moved and its source reset, and a BSTR's source is nulled, so the
// member's own cleanup does not free the result. A second call clears the first result.
void DispatchArgs::SetResult(VARTYPE vt, void* value)
{
    VariantClear(&m_pendingResult);
    if (vt == VT_VARIANT) {
        m_pendingResult = *static_cast<VARIANT*>(value);
        VariantInit(static_cast<VARIANT*>(value));
    } else {
        // BSTR and SAFEARRAY values are copied as pointers; a type whose size is zero or too large
        // leaves llVal at zero.
        ULONG size = vt == VT_BSTR || (vt & VT_ARRAY) ? sizeof(void*) : platform::base::VartypeSize(vt);
        m_pendingResult.vt = vt;
        m_pendingResult.llVal = 0;
        if (size > 0 && size <= sizeof(m_pendingResult.llVal))
            std::memcpy(&m_pendingResult.llVal, value, size);
        if (vt == VT_BSTR)
            *static_cast<BSTR*>(value) = nullptr;
    }
    m_hasResult = true;
}

// Takes the caller's reference. If the object answers IDispatch, the queried reference is kept and
// the original released, so one reference remains either way; null gives a null VT_DISPATCH.
void DispatchArgs::SetResultUnknown(IUnknown* value)
{
    VariantClear(&m_pendingResult);
    m_hasResult = true;
    if (!value) {
        m_pendingResult.vt = VT_DISPATCH;
        m_pendingResult.pdispVal = nullptr;
        return;
    }
    void* dispatch = nullptr;
    if (SUCCEEDED(value->QueryInterface(IID_IDispatch, &dispatch)) && dispatch) {
        m_pendingResult.vt = VT_DISPATCH;
        m_pendingResult.pdispVal = static_cast<IDispatch*>(dispatch);
        value->Release();
    } else {
        m_pendingResult.vt = VT_UNKNOWN;
        m_pendingResult.punkVal = value;
    }
}

HRESULT DispatchArgs::Finish(HRESULT hr)
{
    if (FAILED(hr))
        return hr;  // the destructor frees what the member produced
    // Each caller VARIANT is cleared, the temporary moved in, and the temporary reset so the
    // destructor does not free what the caller now owns.
    for (const WriteBack& writeBack : m_writeBacks) {
        VariantClear(writeBack.target);
        *writeBack.target = *writeBack.temporary;
        VariantInit(writeBack.temporary);
    }
    m_writeBacks.clear();
    for (OutInterface& out : m_outInterfaces) {
        VARIANTARG* argument = Argument(out.position);
        IUnknown* value = out.value;
        // Clearing the entry first keeps the destructor from releasing a reference already handed
        // over.
        out.value = nullptr;
        switch (argument->vt) {
        case VT_BYREF | VT_UNKNOWN: *argument->ppunkVal = value; break;
        // If the object does not answer IDispatch, the caller gets null and the reference is
        // released.
        case VT_BYREF | VT_DISPATCH: {
            void* dispatch = nullptr;
            if (value && SUCCEEDED(value->QueryInterface(IID_IDispatch, &dispatch)))
                *argument->ppdispVal = static_cast<IDispatch*>(dispatch);
            else
                *argument->ppdispVal = nullptr;
            if (value)
                value->Release();
            break;
        }
        // The caller's VARIANT is cleared, then receives VT_DISPATCH when the object answers
        // IDispatch, else VT_UNKNOWN with the original reference.
        case VT_BYREF | VT_VARIANT: {
            VARIANT* target = argument->pvarVal;
            VariantClear(target);
            void* dispatch = nullptr;
            if (value && SUCCEEDED(value->QueryInterface(IID_IDispatch, &dispatch))) {
                target->vt = VT_DISPATCH;
                target->pdispVal = static_cast<IDispatch*>(dispatch);
                value->Release();
            } else {
                target->vt = VT_UNKNOWN;
                target->punkVal = value;
            }
            break;
        }
        // A slot of any other type cannot take the interface, so its reference is released.
        default:
            if (value)
                value->Release();
            break;
        }
    }
    m_outInterfaces.clear();
    // The result moves only if one was set and the caller asked for it; otherwise the destructor
    // frees it.
    if (m_hasResult && m_result) {
        VariantClear(m_result);
        *m_result = m_pendingResult;
        VariantInit(&m_pendingResult);
    }
    return hr;
}

// ---- calling Invoke --------------------------------------------------------------------------

namespace detail {

// Frees only BSTRs copied from char16_t text; BSTRs given directly and interface pointers stay the
// caller's.
InvokeArguments::~InvokeArguments()
{
    for (BSTR text : m_owned)
        SysFreeString(text);
}

VARIANT& InvokeArguments::Add()
{
    VARIANT& value = m_values.emplace_back();
    VariantInit(&value);
    return value;
}

// Invoke expects arguments last-first, so the natural-order list is copied reversed; the copies
// are shallow and share BSTRs and pointers.
std::vector<VARIANT>& InvokeArguments::Reversed()
{
    m_reversed.assign(m_values.rbegin(), m_values.rend());
    return m_reversed;
}

namespace {
// The value's bytes go in at llVal, where every union member starts; each type used here is at
// most 8 bytes.
template <class T>
void PutValue(InvokeArguments& arguments, VARTYPE vt, T value)
{
    VARIANT& variant = arguments.Add();
    variant.vt = vt;
    std::memcpy(&variant.llVal, &value, sizeof value);
}
} // namespace

void Put(InvokeArguments& arguments, std::int8_t value) { PutValue(arguments, VT_I1, value); }
void Put(InvokeArguments& arguments, std::uint8_t value) { PutValue(arguments, VT_UI1, value); }
void Put(InvokeArguments& arguments, std::int16_t value) { PutValue(arguments, VT_I2, value); }
void Put(InvokeArguments& arguments, std::uint16_t value) { PutValue(arguments, VT_UI2, value); }
void Put(InvokeArguments& arguments, std::int32_t value) { PutValue(arguments, VT_I4, value); }
void Put(InvokeArguments& arguments, std::uint32_t value) { PutValue(arguments, VT_UI4, value); }
void Put(InvokeArguments& arguments, std::int64_t value) { PutValue(arguments, VT_I8, value); }
void Put(InvokeArguments& arguments, std::uint64_t value) { PutValue(arguments, VT_UI8, value); }
void Put(InvokeArguments& arguments, float value) { PutValue(arguments, VT_R4, value); }
void Put(InvokeArguments& arguments, double value) { PutValue(arguments, VT_R8, value); }
void Put(InvokeArguments& arguments, bool value)
{
    // VARIANT_TRUE is -1, not 1, so the bool is mapped explicitly instead of copying its byte.
    PutValue(arguments, VT_BOOL, static_cast<VARIANT_BOOL>(value ? VARIANT_TRUE : VARIANT_FALSE));
}
void Put(InvokeArguments& arguments, DateArg value) { PutValue(arguments, VT_DATE, value.value); }
void Put(InvokeArguments& arguments, BSTR value) { PutValue(arguments, VT_BSTR, value); }
void Put(InvokeArguments& arguments, const char16_t* value)
{
    // The copy is recorded with Own so the destructor frees it after the call.
    BSTR copy = SysAllocString(value);
    arguments.Own(copy);
    PutValue(arguments, VT_BSTR, copy);
}
// A shallow copy: the caller's VARIANT keeps ownership of its contents.
void Put(InvokeArguments& arguments, const VARIANT& value) { arguments.Add() = value; }
void Put(InvokeArguments& arguments, IDispatch* value) { PutValue(arguments, VT_DISPATCH, value); }
void Put(InvokeArguments& arguments, IUnknown* value) { PutValue(arguments, VT_UNKNOWN, value); }
void Put(InvokeArguments& arguments, std::int16_t* value) { PutValue(arguments, VT_BYREF | VT_I2, value); }
void Put(InvokeArguments& arguments, std::int32_t* value) { PutValue(arguments, VT_BYREF | VT_I4, value); }
void Put(InvokeArguments& arguments, std::uint32_t* value) { PutValue(arguments, VT_BYREF | VT_UI4, value); }
void Put(InvokeArguments& arguments, double* value) { PutValue(arguments, VT_BYREF | VT_R8, value); }
void Put(InvokeArguments& arguments, BSTR* value) { PutValue(arguments, VT_BYREF | VT_BSTR, value); }
void Put(InvokeArguments& arguments, VARIANT* value) { PutValue(arguments, VT_BYREF | VT_VARIANT, value); }

HRESULT InvokeWith(IDispatch* target, DISPID dispid, WORD flags, InvokeArguments& arguments, VARIANT* result)
{
    std::vector<VARIANT>& reversed = arguments.Reversed();
    // Only positional arguments are passed; an empty list gives a null rgvarg with cArgs 0.
    DISPPARAMS params{reversed.empty() ? nullptr : reversed.data(), nullptr, static_cast<UINT>(reversed.size()), 0};
    VARIANT ignored;
    VariantInit(&ignored);
    // When no result is wanted, a local VARIANT receives it and is cleared, so a returned BSTR or
    // interface is not leaked.
    HRESULT hr = target->Invoke(dispid, IID_NULL, LOCALE_USER_DEFAULT, flags, &params, result ? result : &ignored,
                                nullptr, nullptr);
    VariantClear(&ignored);
    return hr;
}

} // namespace detail

} // namespace platform::com
