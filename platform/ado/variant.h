#pragma once
// An owning VARIANT: what the database layer hands out as a field's value and
// takes as a statement's parameter. It frees what it holds, copies deeply and
// moves without copying.

#include "platform/base/oleauto.h"

#include <cstddef>
#include <string_view>

namespace platform::ado {

class Variant {
public:
    Variant() noexcept;                      // VT_EMPTY
    Variant(LONG value) noexcept;            // VT_I4
    Variant(double value) noexcept;          // VT_R8
    Variant(bool value) noexcept;            // VT_BOOL, -1 or 0
    Variant(std::u16string_view text);       // VT_BSTR
    Variant(const char16_t* text);           // VT_BSTR; null gives the empty text
    explicit Variant(const VARIANT& value);  // deep copy
    static Variant Null() noexcept;          // VT_NULL
    static Variant Date(DATE value) noexcept;// VT_DATE

    Variant(const Variant& other);
    Variant(Variant&& other) noexcept;
    Variant& operator=(const Variant& other);
    Variant& operator=(Variant&& other) noexcept;
    ~Variant();

    VARTYPE vt() const noexcept { return m_value.vt; }
    const VARIANT& get() const noexcept { return m_value; }
    // Hands the value over to the caller, who must VariantClear it; this one becomes empty.
    VARIANT Detach() noexcept;
    // Takes over a VARIANT the caller owned; the source is left empty.
    static Variant Adopt(VARIANT& value) noexcept;

private:
    VARIANT m_value;
};

} // namespace platform::ado
