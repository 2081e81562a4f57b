// VARIANT: creation, copying, clearing and the conversions between its
// types. Conversions and copies build their result aside and replace the
// destination only on success, so the destination may be the source.

#include "platform/base/oleauto.h"

#include <algorithm>
#include <array>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <string>

namespace platform::base {

// Byte size of a value of base type vt, as held in a VARIANT or pointed at by a BYREF. It returns
// 0 for EMPTY, NULL and any type not listed, and IsValidVartype relies on that 0 to reject those
// types.
ULONG VartypeSize(VARTYPE vt)
{
    switch (vt) {
    case VT_I1:
    case VT_UI1:
        return 1;
    case VT_I2:
    case VT_UI2:
    case VT_BOOL:
        return 2;
    case VT_I4:
    case VT_UI4:
    case VT_INT:
    case VT_UINT:
    case VT_R4:
    case VT_ERROR:
        return 4;
    case VT_R8:
    case VT_DATE:
    case VT_CY:
    case VT_I8:
    case VT_UI8:
        return 8;
    case VT_BSTR:
        return sizeof(BSTR);
    case VT_UNKNOWN:
    case VT_DISPATCH:
        return sizeof(IUnknown*);
    case VT_VARIANT:
        return sizeof(VARIANT);
    default:
        return 0;
    }
}

} // namespace platform::base

namespace {

using platform::base::VartypeSize;

// The only two modifier bits accepted on top of a base type.
constexpr VARTYPE kFlagMask = VT_ARRAY | VT_BYREF;

VARTYPE BaseOf(VARTYPE vt) { return vt & VT_TYPEMASK; }

// VT_BYREF|VT_I4 passes. VT_BYREF|VT_EMPTY fails because EMPTY and NULL may not carry flags. A
// bare VT_VARIANT fails because it is only meaningful behind BYREF or ARRAY. Any other base type
// passes only if it has a nonzero size.
bool IsValidVartype(VARTYPE vt)
{
    if (vt & ~(VT_TYPEMASK | kFlagMask))
        return false;
    const VARTYPE base = BaseOf(vt);
    if (base == VT_EMPTY || base == VT_NULL)
        return (vt & kFlagMask) == 0;
    if (base == VT_VARIANT)
        return (vt & kFlagMask) != 0;
    return VartypeSize(base) != 0;
}

VARIANT EmptyVariant()
{
    VARIANT v;
    // All bytes are zeroed, so vt is VT_EMPTY and no pointer is left behind for VariantClear to
    // free.
    std::memset(&v, 0, sizeof v);
    return v;
}

BSTR CopyBstr(BSTR source)
{
    // The string is copied by byte length, so embedded zeros and odd byte counts survive. A null
    // source stays null and is not counted as an allocation failure.
    return source ? SysAllocStringByteLen(reinterpret_cast<const char*>(source), SysStringByteLen(source))
                  : nullptr;
}

// Makes `out` own a copy of `source`'s value (a BYREF is copied as the
// reference it is).
HRESULT DeepCopy(const VARIANT& source, VARIANT& out)
{
    // A bitwise copy comes first; for scalars and BYREFs it is the whole copy. Owned pointers are
    // then replaced below, and on any failure out is reset so it never shares the source's
    // pointer.
    out = source;
    if (source.vt & VT_BYREF)
        return S_OK;
    // Array types never match the switch cases below, so they are handled here.
    if (source.vt & VT_ARRAY) {
        const HRESULT hr = SafeArrayCopy(source.parray, &out.parray);
        if (FAILED(hr))
            out = EmptyVariant();
        return hr;
    }
    switch (source.vt) {
    case VT_BSTR:
        out.bstrVal = CopyBstr(source.bstrVal);
        // A null source copies as null, so only a non-null source paired with a null result means
        // allocation failed.
        if (source.bstrVal && !out.bstrVal) {
            out = EmptyVariant();
            return E_OUTOFMEMORY;
        }
        break;
    case VT_UNKNOWN:
    case VT_DISPATCH:
        // Interface pointers are shared rather than duplicated; one AddRef gives out its own
        // reference.
        if (source.punkVal)
            source.punkVal->AddRef();
        break;
    default:
        break;
    }
    return S_OK;
}

// Makes `out` own a copy of the value a BYREF variant points at.
HRESULT Dereference(const VARIANT& source, VARIANT& out)
{
    if (!source.byref)
        return E_INVALIDARG;
    const VARTYPE target = source.vt & ~VT_BYREF;
    if (target == VT_VARIANT) {
        // VT_BYREF|VT_VARIANT points at another VARIANT, and that VARIANT's vt is validated before
        // it is used.
        const VARIANT& inner = *source.pvarVal;
        if (!IsValidVartype(inner.vt))
            return DISP_E_BADVARTYPE;
        // A reference to a reference to a variant is not followed further.
        if (inner.vt == (VT_BYREF | VT_VARIANT))
            return E_INVALIDARG;
        // The inner variant may itself be a BYREF to a non-variant, which takes the branch below.
        // Because BYREF to VARIANT was refused above, the recursion is at most two levels deep.
        return (inner.vt & VT_BYREF) ? Dereference(inner, out) : DeepCopy(inner, out);
    }
    // The pointed-at bytes are copied to the start of the union, and DeepCopy then takes
    // ownership. For example, VT_BYREF|VT_I2 copies 2 bytes. VT_BYREF|VT_BSTR copies the BSTR
    // pointer, which CopyBstr then duplicates. VT_BYREF|VT_ARRAY|VT_I4 copies the SAFEARRAY
    // pointer, which SafeArrayCopy then duplicates.
    VARIANT value = EmptyVariant();
    value.vt = target;
    const std::size_t size = (target & VT_ARRAY) ? sizeof(SAFEARRAY*) : VartypeSize(target);
    std::memcpy(&value.llVal, source.byref, size);
    return DeepCopy(value, out);
}

// Puts `value` into `destination`, freeing what it held; on failure the
// value is freed instead and the destination stays as it was.
HRESULT Replace(VARIANTARG* destination, VARIANT& value)
{
    // The destination is cleared before the value is written, so its old contents are freed.
    // Because the value was built separately, the destination may be the very variant the value
    // came from.
    const HRESULT hr = VariantClear(destination);
    if (FAILED(hr)) {
        VariantClear(&value);
        return hr;
    }
    *destination = value;
    return S_OK;
}

// ---- numbers ----------------------------------------------------------------

struct Number {
    // A tagged number in which only the field that matches kind is meaningful. Signed and unsigned
    // values are kept apart, so the full uint64 range and the int64 minimum never pass through a
    // double.
    enum class Kind { Signed, Unsigned, Real } kind = Kind::Signed;
    std::int64_t s = 0;
    std::uint64_t u = 0;
    double d = 0;

    static Number Signed(std::int64_t v) { return {Kind::Signed, v, 0, 0}; }
    static Number Unsigned(std::uint64_t v) { return {Kind::Unsigned, 0, v, 0}; }
    static Number Real(double v) { return {Kind::Real, 0, 0, v}; }

    double AsDouble() const
    {
        switch (kind) {
        case Kind::Signed:
            return static_cast<double>(s);
        case Kind::Unsigned:
            return static_cast<double>(u);
        case Kind::Real:
            break;
        }
        return d;
    }
    // Both integer fields are tested because the field that kind does not use is always 0.
    bool IsZero() const { return kind == Kind::Real ? d == 0 : (s == 0 && u == 0); }
};

// VT_EMPTY reads as 0. Any nonzero boolVal is treated as VARIANT_TRUE (-1). The VT_I1 cast makes
// the value signed whatever CHAR's signedness is. Types with no numeric reading, such as BSTR,
// interfaces, NULL, CY and ERROR, give nullopt.
std::optional<Number> NumberOf(const VARIANT& v)
{
    switch (v.vt) {
    case VT_EMPTY:
        return Number::Signed(0);
    case VT_I1:
        return Number::Signed(static_cast<signed char>(v.cVal));
    case VT_I2:
        return Number::Signed(v.iVal);
    case VT_BOOL:
        return Number::Signed(v.boolVal ? VARIANT_TRUE : VARIANT_FALSE);
    case VT_I4:
        return Number::Signed(v.lVal);
    case VT_INT:
        return Number::Signed(v.intVal);
    case VT_I8:
        return Number::Signed(v.llVal);
    case VT_UI1:
        return Number::Unsigned(v.bVal);
    case VT_UI2:
        return Number::Unsigned(v.uiVal);
    case VT_UI4:
        return Number::Unsigned(v.ulVal);
    case VT_UINT:
        return Number::Unsigned(v.uintVal);
    case VT_UI8:
        return Number::Unsigned(v.ullVal);
    case VT_R4:
        return Number::Real(v.fltVal);
    case VT_R8:
        return Number::Real(v.dblVal);
    case VT_DATE:
        return Number::Real(v.date);
    default:
        return std::nullopt;
    }
}

// OLE rounds halves to the even neighbour when it narrows a real to an integer.
double RoundHalfToEven(double d)
{
    // For example, 2.5 gives 2*round(1.25)=2, 3.5 gives 2*round(1.75)=4, and -2.5 gives -2. A
    // value such as 2.4 is not a half and uses plain round, giving 2.
    if (std::fabs(d - std::trunc(d)) == 0.5)
        return 2.0 * std::round(d / 2.0);
    return std::round(d);
}

// Both powers of two are exact as doubles, so they serve as exclusive upper bounds. Casting a
// double at or above them to the integer type would be undefined.
constexpr double kTwoPow63 = 9223372036854775808.0;
constexpr double kTwoPow64 = 18446744073709551616.0;

std::optional<std::int64_t> ToInt64(const Number& n)
{
    switch (n.kind) {
    case Number::Kind::Signed:
        return n.s;
    case Number::Kind::Unsigned:
        // Values above INT64_MAX have no int64 form.
        if (n.u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::nullopt;
        return static_cast<std::int64_t>(n.u);
    case Number::Kind::Real:
        break;
    }
    const double r = RoundHalfToEven(n.d);
    // -2^63 is allowed because it is exactly the int64 minimum; 9.3e18 is refused.
    if (!(r >= -kTwoPow63 && r < kTwoPow63))  // also refuses NaN
        return std::nullopt;
    return static_cast<std::int64_t>(r);
}

std::optional<std::uint64_t> ToUInt64(const Number& n)
{
    switch (n.kind) {
    case Number::Kind::Signed:
        if (n.s < 0)
            return std::nullopt;
        return static_cast<std::uint64_t>(n.s);
    case Number::Kind::Unsigned:
        return n.u;
    case Number::Kind::Real:
        break;
    }
    const double r = RoundHalfToEven(n.d);
    // NaN fails both comparisons. -0.4 rounds to -0, which passes r >= 0 and yields 0.
    if (!(r >= 0 && r < kTwoPow64))
        return std::nullopt;
    return static_cast<std::uint64_t>(r);
}

template <typename Int>
std::optional<Int> ToInteger(const Number& n)
{
    // The value is narrowed through the 64-bit conversion and then range-checked against Int. For
    // a short, Real 32767.5 rounds to 32768 (even) and overflows, while 32766.5 rounds to 32766.
    if constexpr (std::is_signed_v<Int>) {
        const auto value = ToInt64(n);
        if (!value || *value < std::numeric_limits<Int>::min() || *value > std::numeric_limits<Int>::max())
            return std::nullopt;
        return static_cast<Int>(*value);
    } else {
        const auto value = ToUInt64(n);
        if (!value || *value > std::numeric_limits<Int>::max())
            return std::nullopt;
        return static_cast<Int>(*value);
    }
}

template <typename Int>
HRESULT StoreInteger(const Number& n, Int& slot)
{
    const auto value = ToInteger<Int>(n);
    // On overflow the slot is left untouched.
    if (!value)
        return DISP_E_OVERFLOW;
    slot = *value;
    return S_OK;
}

// The DATE range: 0100-01-01 to the end of 9999-12-31.
constexpr double kMinDate = -657434.0;
// This bound is exclusive: 2958465.99 is accepted and 2958466 is refused.
constexpr double kEndDate = 2958466.0;

HRESULT FromNumber(const Number& n, VARTYPE vt, VARIANT& out)
{
    // vt is set only on success, so a failure leaves out as VT_EMPTY, and VariantClear has nothing
    // to free.
    out = EmptyVariant();
    HRESULT hr = S_OK;
    switch (vt) {
    case VT_I1: {
        // A signed char local is used because cVal is a CHAR, whose signedness may differ.
        signed char value = 0;
        hr = StoreInteger(n, value);
        out.cVal = static_cast<CHAR>(value);
        break;
    }
    case VT_I2:
        hr = StoreInteger(n, out.iVal);
        break;
    case VT_I4:
        hr = StoreInteger(n, out.lVal);
        break;
    case VT_INT:
        hr = StoreInteger(n, out.intVal);
        break;
    case VT_I8:
        hr = StoreInteger(n, out.llVal);
        break;
    case VT_UI1:
        hr = StoreInteger(n, out.bVal);
        break;
    case VT_UI2:
        hr = StoreInteger(n, out.uiVal);
        break;
    case VT_UI4:
        hr = StoreInteger(n, out.ulVal);
        break;
    case VT_UINT:
        hr = StoreInteger(n, out.uintVal);
        break;
    case VT_UI8:
        hr = StoreInteger(n, out.ullVal);
        break;
    case VT_BOOL:
        // Any nonzero value becomes VARIANT_TRUE, including NaN, since NaN == 0 is false.
        out.boolVal = n.IsZero() ? VARIANT_FALSE : VARIANT_TRUE;
        break;
    case VT_R4: {
        const double d = n.AsDouble();
        // Finite values beyond the float range overflow; for example, 1e39 is refused. Infinities
        // and NaN pass through as the matching float values.
        if (std::isfinite(d) && std::fabs(d) > FLT_MAX)
            return DISP_E_OVERFLOW;
        out.fltVal = static_cast<float>(d);
        break;
    }
    case VT_R8:
        out.dblVal = n.AsDouble();
        break;
    case VT_DATE: {
        const double d = n.AsDouble();
        // The negated test also refuses NaN.
        if (!(d >= kMinDate && d < kEndDate))
            return DISP_E_OVERFLOW;
        out.date = d;
        break;
    }
    default:
        // A target with no numeric form is a type mismatch here.
        return DISP_E_TYPEMISMATCH;
    }
    if (SUCCEEDED(hr))
        out.vt = vt;
    return hr;
}

// ---- text -------------------------------------------------------------------

// The text of a BSTR when it is plain ASCII (every form parsed here is),
// without surrounding blanks.
std::optional<std::string> AsciiTextOf(BSTR bstr)
{
    // Any NUL or non-ASCII unit rejects the whole text, so fullwidth digits never parse. Only
    // spaces and tabs are trimmed. All-blank text becomes empty, which both ParseNumber and
    // ParseDateText then reject.
    const std::u16string_view wide(bstr ? bstr : u"", SysStringLen(bstr));
    std::string text;
    text.reserve(wide.size());
    for (const char16_t c : wide) {
        if (c == 0 || c > 0x7F)
            return std::nullopt;
        text.push_back(static_cast<char>(c));
    }
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos)
        return std::string();
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Invariant decimal numbers: [+-]digits[.digits][(e|E)[+-]digits].
std::optional<Number> ParseNumber(const std::string& text)
{
    std::size_t i = 0;
    // The sign is read once and remembered. Parsing of the magnitude starts after it.
    const bool negative = i < text.size() && text[i] == '-';
    if (i < text.size() && (text[i] == '-' || text[i] == '+'))
        ++i;
    const std::size_t mantissaStart = i;
    std::size_t digits = 0;
    while (i < text.size() && IsDigit(text[i]))
        ++i, ++digits;
    bool integral = true;
    if (i < text.size() && text[i] == '.') {
        integral = false;
        ++i;
        while (i < text.size() && IsDigit(text[i]))
            ++i, ++digits;
    }
    // At least one digit is needed in the integer or fraction part: ".5" and "5." are accepted,
    // while "." and "+" alone are refused.
    if (digits == 0)
        return std::nullopt;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        integral = false;
        ++i;
        if (i < text.size() && (text[i] == '-' || text[i] == '+'))
            ++i;
        std::size_t exponentDigits = 0;
        while (i < text.size() && IsDigit(text[i]))
            ++i, ++exponentDigits;
        if (exponentDigits == 0)
            return std::nullopt;
    }
    // Trailing characters reject the whole text, as in "12abc" or "0x10".
    if (i != text.size())
        return std::nullopt;

    const char* begin = text.data() + mantissaStart;
    const char* end = text.data() + text.size();
    // Text with no point or exponent is parsed exactly as an integer. For "-9223372036854775808"
    // the magnitude is INT64_MAX+1, and 0 - magnitude wraps in unsigned arithmetic to the bit
    // pattern of INT64_MIN. "18446744073709551616" overflows uint64, so from_chars fails and the
    // text falls through to the double path.
    if (integral) {
        std::uint64_t magnitude = 0;
        const auto [ptr, ec] = std::from_chars(begin, end, magnitude);
        if (ec == std::errc() && ptr == end) {
            if (!negative)
                return Number::Unsigned(magnitude);
            if (magnitude <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1)
                return Number::Signed(static_cast<std::int64_t>(0 - magnitude));
        }
    }
    // Integer text that did not fit in 64 bits also ends up here, as a real.
    double value = 0;
    const auto [ptr, ec] = std::from_chars(begin, end, value);
    if (ptr != end || (ec != std::errc() && ec != std::errc::result_out_of_range))
        return std::nullopt;
    // On result_out_of_range, from_chars leaves value unchanged, so strtod supplies the value
    // instead; for example, "1e400" becomes HUGE_VAL.
    if (ec == std::errc::result_out_of_range)
        value = std::strtod(std::string(begin, end).c_str(), nullptr);  // +-HUGE_VAL or 0
    return Number::Real(negative ? -value : value);
}

// Formats value in general notation with at most significantDigits digits, using 7 for float and
// 15 for double, and upper-cases the exponent: 1e20 becomes "1E+20". If to_chars fails, the result
// is an empty string.
std::string FormatReal(double value, int significantDigits)
{
    // Without this check, -0 would print as "-0".
    if (value == 0)
        return "0";  // also for -0
    std::array<char, 64> buffer{};
    const auto [ptr, ec] =
        std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::general,
                      significantDigits);
    std::string text(buffer.data(), ec == std::errc() ? ptr : buffer.data());
    std::replace(text.begin(), text.end(), 'e', 'E');
    return text;
}

// The defaults are the day DATE 0 stands for, so text with only a time converts to a value between
// 0 and 1.
struct DateFields {
    int year = 1899;
    int month = 12;
    int day = 30;
    int hour = 0;
    int minute = 0;
    int second = 0;
};

// Reads 1 to maxDigits decimal digits.
bool ReadField(const std::string& text, std::size_t& i, int maxDigits, int& value)
{
    int count = 0;
    value = 0;
    // Digits beyond maxDigits are left unread, and the separator check that follows then fails on
    // them.
    while (i < text.size() && IsDigit(text[i]) && count < maxDigits) {
        value = value * 10 + (text[i] - '0');
        ++i;
        ++count;
    }
    return count > 0;
}

bool ReadTime(const std::string& text, std::size_t& i, DateFields& fields)
{
    // The hours must be followed by ':'. The seconds, with their colon, are optional.
    if (!ReadField(text, i, 2, fields.hour) || i >= text.size() || text[i] != ':')
        return false;
    ++i;
    if (!ReadField(text, i, 2, fields.minute))
        return false;
    if (i < text.size() && text[i] == ':') {
        ++i;
        if (!ReadField(text, i, 2, fields.second))
            return false;
    }
    return true;
}

// "YYYY/MM/DD", optionally followed by " hh:mm" or " hh:mm:ss" ('-' may
// separate the date too), or a time alone on 1899/12/30.
std::optional<DATE> ParseDateText(const std::string& text)
{
    DateFields fields;
    std::size_t i = 0;
    // The text is read as time-only when it has a colon but no '/' or '-'. Field ranges are not
    // checked here: SystemTimeToVariantTime decides whether a field is out of range, and its
    // failure gives nullopt.
    if (text.find(':') != std::string::npos && text.find_first_of("/-") == std::string::npos) {
        if (!ReadTime(text, i, fields) || i != text.size())
            return std::nullopt;
    } else {
        if (!ReadField(text, i, 4, fields.year) || i >= text.size())
            return std::nullopt;
        // The same separator must be used twice, so "Y/M-D" is refused.
        const char separator = text[i];
        if (separator != '/' && separator != '-')
            return std::nullopt;
        ++i;
        if (!ReadField(text, i, 2, fields.month) || i >= text.size() || text[i] != separator)
            return std::nullopt;
        ++i;
        if (!ReadField(text, i, 2, fields.day))
            return std::nullopt;
        if (i < text.size()) {
            // The date and time may be separated by one or more spaces, but by nothing else.
            if (text[i] != ' ')
                return std::nullopt;
            while (i < text.size() && text[i] == ' ')
                ++i;
            if (!ReadTime(text, i, fields) || i != text.size())
                return std::nullopt;
        }
    }
    SYSTEMTIME st{};
    st.wYear = static_cast<WORD>(fields.year);
    st.wMonth = static_cast<WORD>(fields.month);
    st.wDay = static_cast<WORD>(fields.day);
    st.wHour = static_cast<WORD>(fields.hour);
    st.wMinute = static_cast<WORD>(fields.minute);
    st.wSecond = static_cast<WORD>(fields.second);
    DATE date = 0;
    if (!SystemTimeToVariantTime(&st, &date))
        return std::nullopt;
    return date;
}

std::optional<std::string> FormatDateText(DATE date)
{
    SYSTEMTIME st{};
    if (!VariantTimeToSystemTime(date, &st))
        return std::nullopt;
    char buffer[64];
    // At midnight only the date is printed, which ParseDateText accepts back as the same shape.
    if (st.wHour == 0 && st.wMinute == 0 && st.wSecond == 0)
        std::snprintf(buffer, sizeof buffer, "%04u/%02u/%02u", st.wYear, st.wMonth, st.wDay);
    else
        std::snprintf(buffer, sizeof buffer, "%04u/%02u/%02u %02u:%02u:%02u", st.wYear, st.wMonth, st.wDay,
                      st.wHour, st.wMinute, st.wSecond);
    return std::string(buffer);
}

bool EqualsIgnoringAsciiCase(const std::string& a, const char* b)
{
    const std::size_t length = std::strlen(b);
    if (a.size() != length)
        return false;
    for (std::size_t i = 0; i < length; ++i) {
        const auto fold = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
        if (fold(a[i]) != fold(b[i]))
            return false;
    }
    return true;
}

HRESULT StoreText(const std::string& ascii, VARIANT& out)
{
    out = EmptyVariant();
    // The string is allocated with the right length and then filled. Each ASCII byte becomes the
    // UTF-16 unit of the same value.
    out.bstrVal = SysAllocStringLen(nullptr, static_cast<UINT>(ascii.size()));
    if (!out.bstrVal)
        return E_OUTOFMEMORY;
    std::copy(ascii.begin(), ascii.end(), out.bstrVal);
    out.vt = VT_BSTR;
    return S_OK;
}

// EMPTY becomes "". BOOL becomes "-1" or "0", or "True" or "False" when VARIANT_ALPHABOOL is set.
// Reals and dates use the fixed formats above. The remaining integer types print exactly from
// their signed or unsigned field, so the VT_UI8 maximum becomes "18446744073709551615".
HRESULT ToBstr(const VARIANT& source, USHORT wFlags, VARIANT& out)
{
    switch (source.vt) {
    case VT_EMPTY:
        return StoreText("", out);
    case VT_BOOL:
        if (wFlags & VARIANT_ALPHABOOL)
            return StoreText(source.boolVal ? "True" : "False", out);
        return StoreText(source.boolVal ? "-1" : "0", out);
    case VT_R4:
        return StoreText(FormatReal(source.fltVal, 7), out);
    case VT_R8:
        return StoreText(FormatReal(source.dblVal, 15), out);
    case VT_DATE: {
        const auto text = FormatDateText(source.date);
        return text ? StoreText(*text, out) : DISP_E_OVERFLOW;
    }
    default:
        break;
    }
    const auto number = NumberOf(source);
    if (!number)
        return DISP_E_TYPEMISMATCH;
    return StoreText(number->kind == Number::Kind::Signed ? std::to_string(number->s)
                                                           : std::to_string(number->u),
                     out);
}

// A DATE target accepts only date text. A BOOL target accepts "true" or "false" in any case, and
// otherwise a number, where any nonzero value is true. Every other target parses a number and
// narrows it: "  42 " to VT_UI1 gives 42, "300" overflows, and "2.5" to VT_I4 gives 2.
HRESULT FromBstr(BSTR bstr, VARTYPE vt, VARIANT& out)
{
    const auto text = AsciiTextOf(bstr);
    if (!text)
        return DISP_E_TYPEMISMATCH;
    if (vt == VT_DATE) {
        const auto date = ParseDateText(*text);
        if (!date)
            return DISP_E_TYPEMISMATCH;
        out = EmptyVariant();
        out.vt = VT_DATE;
        out.date = *date;
        return S_OK;
    }
    if (vt == VT_BOOL && (EqualsIgnoringAsciiCase(*text, "true") || EqualsIgnoringAsciiCase(*text, "false"))) {
        out = EmptyVariant();
        out.vt = VT_BOOL;
        out.boolVal = EqualsIgnoringAsciiCase(*text, "true") ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
    }
    const auto number = ParseNumber(*text);
    if (!number)
        return DISP_E_TYPEMISMATCH;
    return FromNumber(*number, vt, out);
}

// DISPATCH to UNKNOWN reuses the same pointer with an AddRef. UNKNOWN to DISPATCH asks
// QueryInterface, whose returned reference then belongs to out. A null pointer converts to null of
// the target type. Any other pair is a mismatch, so numbers and text never become interfaces.
HRESULT ToInterface(const VARIANT& source, VARTYPE vt, VARIANT& out)
{
    out = EmptyVariant();
    if (vt == VT_UNKNOWN && source.vt == VT_DISPATCH) {
        out.punkVal = source.pdispVal;
        if (out.punkVal)
            out.punkVal->AddRef();
        out.vt = VT_UNKNOWN;
        return S_OK;
    }
    if (vt == VT_DISPATCH && source.vt == VT_UNKNOWN) {
        if (source.punkVal) {
            void* dispatch = nullptr;
            if (FAILED(source.punkVal->QueryInterface(IID_IDispatch, &dispatch)) || !dispatch)
                return DISP_E_TYPEMISMATCH;
            out.pdispVal = static_cast<IDispatch*>(dispatch);
        }
        out.vt = VT_DISPATCH;
        return S_OK;
    }
    return DISP_E_TYPEMISMATCH;
}

// Converts a value that is not a reference.
HRESULT Convert(const VARIANT& source, USHORT wFlags, VARTYPE vt, VARIANT& out)
{
    // The order matters. A same-type copy comes first, which is the only path arrays can take. An
    // EMPTY target always succeeds and drops the value. NULL can come only from EMPTY. NULL, ERROR
    // and CY are refused as sources, and ERROR and CY as targets. Interfaces, text and numbers
    // follow. For example, VT_I4 7 to VT_R8 gives Signed(7), then 7.0.
    out = EmptyVariant();
    if (source.vt == vt)
        return DeepCopy(source, out);
    if (vt == VT_EMPTY)
        return S_OK;
    if ((vt & VT_ARRAY) || (source.vt & VT_ARRAY))
        return DISP_E_TYPEMISMATCH;
    if (vt == VT_NULL) {
        if (source.vt != VT_EMPTY)
            return DISP_E_TYPEMISMATCH;
        out.vt = VT_NULL;
        return S_OK;
    }
    switch (source.vt) {
    case VT_NULL:
    case VT_ERROR:
    case VT_CY:
        return DISP_E_TYPEMISMATCH;
    default:
        break;
    }
    if (vt == VT_ERROR || vt == VT_CY)
        return DISP_E_TYPEMISMATCH;
    if (vt == VT_UNKNOWN || vt == VT_DISPATCH || source.vt == VT_UNKNOWN || source.vt == VT_DISPATCH)
        return ToInterface(source, vt, out);
    if (vt == VT_BSTR)
        return ToBstr(source, wFlags, out);
    if (source.vt == VT_BSTR)
        return FromBstr(source.bstrVal, vt, out);
    const auto number = NumberOf(source);
    if (!number)
        return DISP_E_TYPEMISMATCH;
    return FromNumber(*number, vt, out);
}

} // namespace

// Existing contents are overwritten without being freed. A null pointer is ignored.
void VariantInit(VARIANTARG* pvarg)
{
    if (pvarg)
        *pvarg = EmptyVariant();
}

HRESULT VariantClear(VARIANTARG* pvarg)
{
    if (!pvarg)
        return E_INVALIDARG;
    // The type is validated before anything is freed, so a variant with an unknown vt is left
    // untouched.
    if (!IsValidVartype(pvarg->vt))
        return DISP_E_BADVARTYPE;
    // A BYREF owns nothing, so it is only reset.
    if (!(pvarg->vt & VT_BYREF)) {
        if (pvarg->vt & VT_ARRAY) {
            const HRESULT hr = SafeArrayDestroy(pvarg->parray);
            // If destroying the array fails, the function returns before the reset and the variant
            // keeps its array.
            if (FAILED(hr))
                return hr;
        } else if (pvarg->vt == VT_BSTR) {
            SysFreeString(pvarg->bstrVal);
        } else if ((pvarg->vt == VT_UNKNOWN || pvarg->vt == VT_DISPATCH) && pvarg->punkVal) {
            pvarg->punkVal->Release();
        }
    }
    *pvarg = EmptyVariant();
    return S_OK;
}

HRESULT VariantCopy(VARIANTARG* pvargDest, const VARIANTARG* pvargSrc)
{
    if (!pvargDest || !pvargSrc)
        return E_INVALIDARG;
    if (!IsValidVartype(pvargSrc->vt))
        return DISP_E_BADVARTYPE;
    // Copying onto itself must return here, because Replace would otherwise clear the source
    // before writing it back.
    if (pvargDest == pvargSrc)
        return S_OK;
    VARIANT copy = EmptyVariant();
    const HRESULT hr = DeepCopy(*pvargSrc, copy);
    if (FAILED(hr))
        return hr;
    return Replace(pvargDest, copy);
}

HRESULT VariantCopyInd(VARIANT* pvarDest, const VARIANTARG* pvargSrc)
{
    if (!pvarDest || !pvargSrc)
        return E_INVALIDARG;
    if (!IsValidVartype(pvargSrc->vt))
        return DISP_E_BADVARTYPE;
    // A non-reference copies exactly as VariantCopy does. A reference is followed one level, or
    // two through a BYREF VARIANT, into a value that is owned.
    if (!(pvargSrc->vt & VT_BYREF))
        return VariantCopy(pvarDest, pvargSrc);
    VARIANT value = EmptyVariant();
    const HRESULT hr = Dereference(*pvargSrc, value);
    if (FAILED(hr))
        return hr;
    return Replace(pvarDest, value);
}

// lcid is ignored: every text form here is ASCII with a fixed format.
HRESULT VariantChangeType(VARIANTARG* pvargDest, const VARIANTARG* pvarSrc, USHORT wFlags, VARTYPE vt)
{
    return VariantChangeTypeEx(pvargDest, pvarSrc, LOCALE_USER_DEFAULT, wFlags, vt);
}

HRESULT VariantChangeTypeEx(VARIANTARG* pvargDest, const VARIANTARG* pvarSrc, LCID /*lcid*/, USHORT wFlags,
                            VARTYPE vt)
{
    if (!pvargDest || !pvarSrc)
        return E_INVALIDARG;
    // BYREF targets are refused because the result always owns its value.
    if ((vt & VT_BYREF) || !IsValidVartype(vt))
        return DISP_E_BADVARTYPE;
    VARIANT source = EmptyVariant();
    // The source is first dereferenced into a temporary, so Convert only ever sees values, and the
    // destination may be the source.
    HRESULT hr = VariantCopyInd(&source, pvarSrc);
    if (FAILED(hr))
        return hr;
    VARIANT result = EmptyVariant();
    hr = Convert(source, wFlags, vt, result);
    // The temporary is freed whether or not the conversion succeeded.
    VariantClear(&source);
    if (FAILED(hr))
        return hr;
    return Replace(pvargDest, result);
}
