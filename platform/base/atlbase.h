#pragma once
// Owning wrappers for BSTR and VARIANT in the shape the system's code uses
// them: CComBSTR frees its string, CComVariant clears its value.

#include "platform/base/oleauto.h"

#include <cassert>
#include <string_view>
#include <utility>

class CComBSTR {
public:
    BSTR m_str = nullptr;

    CComBSTR() = default;
    CComBSTR(const OLECHAR* psz) : m_str(SysAllocString(psz)) {}
    explicit CComBSTR(std::u16string_view text) : m_str(platform::base::BstrFromU16(text)) {}
    static CComBSTR FromUtf8(std::string_view utf8);
    CComBSTR(const CComBSTR& other) : m_str(other.Copy()) {}
    CComBSTR(CComBSTR&& other) noexcept : m_str(std::exchange(other.m_str, nullptr)) {}
    ~CComBSTR() { SysFreeString(m_str); }

    CComBSTR& operator=(const CComBSTR& other);
    CComBSTR& operator=(CComBSTR&& other) noexcept;
    CComBSTR& operator=(const OLECHAR* psz);

    UINT Length() const { return SysStringLen(m_str); }
    UINT ByteLength() const { return SysStringByteLen(m_str); }
    operator BSTR() const { return m_str; }
    bool operator!() const { return m_str == nullptr; }

    // For [out] parameters: the string must be empty, as the callee
    // overwrites the pointer without freeing it.
    BSTR* operator&()
    {
        assert(m_str == nullptr);
        Empty();
        return &m_str;
    }

    // A new BSTR with the same text (embedded zeros kept); null stays null.
    BSTR Copy() const;
    HRESULT CopyTo(BSTR* pbstr) const;
    BSTR Detach() { return std::exchange(m_str, nullptr); }
    void Attach(BSTR src);
    void Empty();

    HRESULT Append(const OLECHAR* psz);
    HRESULT Append(const OLECHAR* pch, UINT cch);
    HRESULT Append(const CComBSTR& other) { return Append(other.m_str, other.Length()); }
    HRESULT AppendBSTR(BSTR bstr) { return Append(bstr, SysStringLen(bstr)); }
    CComBSTR& operator+=(const OLECHAR* psz);
    CComBSTR& operator+=(const CComBSTR& other);

    // Exact comparison of the text; null equals empty.
    bool operator==(const CComBSTR& other) const;
    bool operator==(const OLECHAR* psz) const;
};

class CComVariant : public tagVARIANT {
public:
    CComVariant() { VariantInit(this); }
    CComVariant(const CComVariant& src) : CComVariant() { CopyOrMarkError(&src); }
    CComVariant(const VARIANT& src) : CComVariant() { CopyOrMarkError(&src); }
    CComVariant(CComVariant&& src) noexcept : tagVARIANT(src) { VariantInit(&src); }
    CComVariant(bool value) : CComVariant() { Set(VT_BOOL, boolVal, value ? VARIANT_TRUE : VARIANT_FALSE); }
    CComVariant(BYTE value) : CComVariant() { Set(VT_UI1, bVal, value); }
    CComVariant(SHORT value) : CComVariant() { Set(VT_I2, iVal, value); }
    // VT_I4, or VT_ERROR when asked for.
    CComVariant(LONG value, VARTYPE vtSrc = VT_I4) : CComVariant()
    {
        Set(vtSrc == VT_ERROR ? VT_ERROR : VT_I4, lVal, value);
    }
    CComVariant(ULONG value) : CComVariant() { Set(VT_UI4, ulVal, value); }
    CComVariant(LONGLONG value) : CComVariant() { Set(VT_I8, llVal, value); }
    CComVariant(ULONGLONG value) : CComVariant() { Set(VT_UI8, ullVal, value); }
    CComVariant(float value) : CComVariant() { Set(VT_R4, fltVal, value); }
    // VT_R8, or VT_DATE when asked for.
    CComVariant(double value, VARTYPE vtSrc = VT_R8) : CComVariant()
    {
        Set(vtSrc == VT_DATE ? VT_DATE : VT_R8, dblVal, value);
    }
    CComVariant(const OLECHAR* psz) : CComVariant() { Set(VT_BSTR, bstrVal, SysAllocString(psz)); }
    CComVariant(const CComBSTR& text) : CComVariant() { Set(VT_BSTR, bstrVal, text.Copy()); }
    CComVariant(IDispatch* pdisp);
    CComVariant(IUnknown* punk);
    ~CComVariant() { VariantClear(this); }

    CComVariant& operator=(const CComVariant& src);
    CComVariant& operator=(CComVariant&& src) noexcept;
    CComVariant& operator=(const VARIANT& src);

    HRESULT Clear() { return VariantClear(this); }
    HRESULT Copy(const VARIANT* src) { return VariantCopy(this, src); }
    // Converts in place, or from pSrc when given.
    HRESULT ChangeType(VARTYPE vtNew, const VARIANT* pSrc = nullptr)
    {
        return VariantChangeType(this, pSrc ? pSrc : this, 0, vtNew);
    }
    // Hands the value to pDest (whose old value is cleared); this becomes empty.
    HRESULT Detach(VARIANT* pDest);
    // Takes over pSrc's value; pSrc becomes empty.
    HRESULT Attach(VARIANT* pSrc);

    // Same type and same value; BSTRs compare by text, interfaces and arrays
    // by identity.
    bool operator==(const VARIANT& other) const;

private:
    template <typename Field, typename Value>
    void Set(VARTYPE type, Field& field, Value value)
    {
        vt = type;
        field = static_cast<Field>(value);
    }
    void CopyOrMarkError(const VARIANT* src);
};
