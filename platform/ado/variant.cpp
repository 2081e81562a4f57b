/*
 * Each constructor first delegates to the default one, which gives an empty value, and only then
 * sets the tag and its union member. A constructor that throws after that point therefore leaves
 * an empty value for the destructor to clear. Ownership moves by copying the raw VARIANT bits and
 * re-initialising the source, so exactly one object is left to VariantClear them.
 */
#include "platform/ado/variant.h"

#include <new>

namespace platform::ado {

Variant::Variant() noexcept { VariantInit(&m_value); }

Variant::Variant(LONG value) noexcept : Variant()
{
    m_value.vt = VT_I4;
    m_value.lVal = value;
}

Variant::Variant(double value) noexcept : Variant()
{
    m_value.vt = VT_R8;
    m_value.dblVal = value;
}

Variant::Variant(bool value) noexcept : Variant()
{
    m_value.vt = VT_BOOL;
    m_value.boolVal = value ? VARIANT_TRUE : VARIANT_FALSE;
}

Variant::Variant(std::u16string_view text) : Variant()
{
    // An empty or null text still gets a zero-length BSTR rather than a null one, since the
    // allocation copies nothing when the length is zero.
    BSTR bstr = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    if (!bstr)
        throw std::bad_alloc();
    m_value.vt = VT_BSTR;
    m_value.bstrVal = bstr;
}

Variant::Variant(const char16_t* text) : Variant(text ? std::u16string_view(text) : std::u16string_view()) {}

Variant::Variant(const VARIANT& value) : Variant()
{
    // Any failure of VariantCopy, not only lack of memory, is reported as std::bad_alloc.
    if (FAILED(VariantCopy(&m_value, &value)))
        throw std::bad_alloc();
}

Variant Variant::Null() noexcept
{
    Variant v;
    v.m_value.vt = VT_NULL;
    return v;
}

Variant Variant::Date(DATE value) noexcept
{
    Variant v;
    v.m_value.vt = VT_DATE;
    v.m_value.date = value;
    return v;
}

Variant::Variant(const Variant& other) : Variant(other.m_value) {}

Variant::Variant(Variant&& other) noexcept : m_value(other.m_value) { VariantInit(&other.m_value); }

Variant& Variant::operator=(const Variant& other)
{
    if (this != &other) {
        // Copying into a local first means a throwing copy leaves this object unchanged; the move
        // that follows cannot throw.
        Variant copy(other);
        *this = std::move(copy);
    }
    return *this;
}

Variant& Variant::operator=(Variant&& other) noexcept
{
    if (this != &other) {
        VariantClear(&m_value);
        m_value = other.m_value;
        VariantInit(&other.m_value);
    }
    return *this;
}

Variant::~Variant() { VariantClear(&m_value); }

VARIANT Variant::Detach() noexcept
{
    VARIANT out = m_value;
    VariantInit(&m_value);
    return out;
}

Variant Variant::Adopt(VARIANT& value) noexcept
{
    Variant v;
    v.m_value = value;
    VariantInit(&value);
    return v;
}

} // namespace platform::ado
