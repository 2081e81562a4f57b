/*
 * Implements the BSTR and VARIANT wrappers on the Sys* allocation functions and the Variant*
 * helpers. String operations build or take the new text before freeing the old, and Detach and
 * Attach reset their source so each allocation keeps a single owner. Failures come back as
 * HRESULTs or, for CComVariant copies, as a VT_ERROR value rather than as exceptions.
 */
#include "platform/base/atlbase.h"

#include "platform/base/text.h"

#include <cstring>
#include <memory>

// ---- CComBSTR ---------------------------------------------------------------

CComBSTR CComBSTR::FromUtf8(std::string_view utf8)
{
    CComBSTR result;
    // A failed conversion or allocation leaves the result null.
    result.m_str = platform::base::BstrFromUtf8(utf8);
    return result;
}

CComBSTR& CComBSTR::operator=(const CComBSTR& other)
{
    if (this != std::addressof(other))
        Attach(other.Copy());
    return *this;
}

CComBSTR& CComBSTR::operator=(CComBSTR&& other) noexcept
{
    if (this != std::addressof(other))
        Attach(other.Detach());
    return *this;
}

CComBSTR& CComBSTR::operator=(const OLECHAR* psz)
{
    if (psz != m_str)
        SysReAllocString(&m_str, psz);
    return *this;
}

BSTR CComBSTR::Copy() const
{
    if (!m_str)
        return nullptr;
    // Copying by bytes rather than characters keeps an odd byte length and any embedded zeros
    // exactly.
    return SysAllocStringByteLen(reinterpret_cast<const char*>(m_str), SysStringByteLen(m_str));
}

HRESULT CComBSTR::CopyTo(BSTR* pbstr) const
{
    if (!pbstr)
        return E_POINTER;
    *pbstr = Copy();
    // A null source copies to null and still succeeds; only a non-null source that yields no copy
    // is out of memory.
    return (m_str && !*pbstr) ? E_OUTOFMEMORY : S_OK;
}

void CComBSTR::Attach(BSTR src)
{
    if (m_str != src) {
        SysFreeString(m_str);
        m_str = src;
    }
}

void CComBSTR::Empty()
{
    SysFreeString(m_str);
    m_str = nullptr;
}

HRESULT CComBSTR::Append(const OLECHAR* psz) { return Append(psz, static_cast<UINT>(platform::base::WideLength(psz))); }

HRESULT CComBSTR::Append(const OLECHAR* pch, UINT cch)
{
    // A zero count returns before the null check, so Append(nullptr, 0) succeeds and changes
    // nothing.
    if (cch == 0)
        return S_OK;
    if (!pch)
        return E_INVALIDARG;
    const UINT length = Length();
    // Keeps length + cch within half the UINT range, so the sum cannot wrap and its byte count
    // fits the 32-bit prefix; with length 10, any cch above 2147483637 is refused.
    if (cch > UINT(-1) / 2 - length)
        return E_OUTOFMEMORY;
    // pch may point into our own string: build the new one before freeing.
    BSTR joined = SysAllocStringLen(nullptr, length + cch);
    if (!joined)
        return E_OUTOFMEMORY;
    if (length)
        std::memcpy(joined, m_str, length * sizeof(OLECHAR));
    std::memcpy(joined + length, pch, cch * sizeof(OLECHAR));
    Attach(joined);
    return S_OK;
}

CComBSTR& CComBSTR::operator+=(const OLECHAR* psz)
{
    Append(psz);
    return *this;
}

CComBSTR& CComBSTR::operator+=(const CComBSTR& other)
{
    Append(other);
    return *this;
}

bool CComBSTR::operator==(const CComBSTR& other) const
{
    return VarBstrCmp(m_str, other.m_str, LOCALE_USER_DEFAULT, 0) == VARCMP_EQ;
}

bool CComBSTR::operator==(const OLECHAR* psz) const
{
    // The BSTR side uses its full stored length while psz stops at its first zero, so a BSTR with
    // an embedded zero never equals any psz.
    const std::u16string_view mine(m_str ? m_str : u"", Length());
    const std::u16string_view theirs(psz ? psz : u"");
    return mine == theirs;
}

// ---- CComVariant ------------------------------------------------------------

CComVariant::CComVariant(IDispatch* pdisp) : CComVariant()
{
    Set(VT_DISPATCH, pdispVal, pdisp);
    if (pdisp)
        pdisp->AddRef();
}

CComVariant::CComVariant(IUnknown* punk) : CComVariant()
{
    Set(VT_UNKNOWN, punkVal, punk);
    if (punk)
        punk->AddRef();
}

void CComVariant::CopyOrMarkError(const VARIANT* src)
{
    const HRESULT hr = VariantCopy(this, src);
    if (FAILED(hr)) {
        // A failed copy is recorded in the value itself as VT_ERROR holding the HRESULT, so
        // constructors and assignments report it without an exception.
        vt = VT_ERROR;
        scode = hr;
    }
}

CComVariant& CComVariant::operator=(const CComVariant& src)
{
    if (this != &src)
        CopyOrMarkError(&src);
    return *this;
}

CComVariant& CComVariant::operator=(CComVariant&& src) noexcept
{
    if (this != &src) {
        VariantClear(this);
        *static_cast<VARIANT*>(this) = src;
        VariantInit(&src);
    }
    return *this;
}

CComVariant& CComVariant::operator=(const VARIANT& src)
{
    if (static_cast<const VARIANT*>(this) != &src)
        CopyOrMarkError(&src);
    return *this;
}

HRESULT CComVariant::Detach(VARIANT* pDest)
{
    if (!pDest)
        return E_POINTER;
    // If clearing the destination fails, this object keeps its value and nothing is handed over.
    const HRESULT hr = VariantClear(pDest);
    if (FAILED(hr))
        return hr;
    *pDest = *this;
    VariantInit(this);
    return S_OK;
}

HRESULT CComVariant::Attach(VARIANT* pSrc)
{
    if (!pSrc)
        return E_INVALIDARG;
    // Attaching to itself returns early, since clearing first would free the very value being
    // taken.
    if (pSrc == this)
        return S_OK;
    const HRESULT hr = Clear();
    if (FAILED(hr))
        return hr;
    *static_cast<VARIANT*>(this) = *pSrc;
    VariantInit(pSrc);
    return S_OK;
}

bool CComVariant::operator==(const VARIANT& other) const
{
    if (vt != other.vt)
        return false;
    if (vt & (VT_ARRAY | VT_BYREF))
        return byref == other.byref;
    switch (vt) {
    case VT_EMPTY:
    case VT_NULL:
        return true;
    case VT_BSTR:
        return VarBstrCmp(bstrVal, other.bstrVal, LOCALE_USER_DEFAULT, 0) == VARCMP_EQ;
    case VT_R4:
        return fltVal == other.fltVal;
    case VT_R8:
    case VT_DATE:
        return dblVal == other.dblVal;
    default: {
        // A type for which VartypeSize reports zero bytes is never equal, even to an identical
        // copy.
        const ULONG size = platform::base::VartypeSize(vt);
        return size != 0 && std::memcmp(&llVal, &other.llVal, size) == 0;
    }
    }
}
