#include "cachedb/recordvalues.h"

#include "platform/base/text.h"

#include <cmath>
#include <optional>

namespace cachedb {

namespace {

// A failed read becomes an empty variant, so the getters below fall back to their defaults instead
// of throwing.
CComVariant FieldValue(_Recordset* recordset, LPCOLESTR name)
{
    try {
        return recordset->GetCollect(name);
    } catch (const _com_error&) {
        return CComVariant();
    }
}

std::optional<double> NumberOf(const VARIANT& value)
{
    switch (value.vt) {
    case VT_I4:
        return value.lVal;
    case VT_R8:
    case VT_DATE:
        return std::isfinite(value.dblVal) ? std::optional<double>(value.dblVal) : std::nullopt;
    case VT_BOOL:
        // VARIANT_TRUE is read as -1, so BoolField and LongField see true as -1.
        return value.boolVal ? -1 : 0;
    default: {
        CComVariant converted;
        // Any other type is converted to a double; a failed conversion, such as a Null field,
        // gives no number.
        if (FAILED(VariantChangeType(&converted, &value, 0, VT_R8)) || !std::isfinite(converted.dblVal))
            return std::nullopt;
        return converted.dblVal;
    }
    }
}

} // namespace

LONG LongField(_Recordset* recordset, LPCOLESTR name, LONG defaultValue)
{
    std::optional<double> number = NumberOf(FieldValue(recordset, name));
    // Values outside the LONG range give the default; the cast then truncates toward zero, so 2.9
    // gives 2 and -2.9 gives -2.
    if (!number || *number < -2147483648.0 || *number > 2147483647.0)
        return defaultValue;
    return static_cast<LONG>(*number);
}

DWORD UnsignedField(_Recordset* recordset, LPCOLESTR name)
{
    std::optional<double> number = NumberOf(FieldValue(recordset, name));
    // Negative or over-range values give 0.
    if (!number || *number < 0 || *number > 4294967295.0)
        return 0;
    return static_cast<DWORD>(*number);
}

double DoubleField(_Recordset* recordset, LPCOLESTR name)
{
    return NumberOf(FieldValue(recordset, name)).value_or(0);
}

DATE DateField(_Recordset* recordset, LPCOLESTR name)
{
    CComVariant value = FieldValue(recordset, name);
    // Only a true date variant is accepted; any other type gives 0.
    return value.vt == VT_DATE && std::isfinite(value.date) ? value.date : 0;
}

bool BoolField(_Recordset* recordset, LPCOLESTR name)
{
    return NumberOf(FieldValue(recordset, name)).value_or(0) != 0;
}

std::string TextField(_Recordset* recordset, LPCOLESTR name)
{
    CComVariant value = FieldValue(recordset, name);
    // Null and other non-string fields give an empty text.
    if (value.vt != VT_BSTR)
        return {};
    return platform::base::BstrToUtf8(value.bstrVal);
}

bool HasCurrentRow(_Recordset* recordset)
{
    if (!recordset)
        return false;
    try {
        // Any exception counts as no row, which ends the row loops of the callers.
        return recordset->GetState() == adStateOpen && !recordset->GetEndOfFile();
    } catch (const _com_error&) {
        return false;
    }
}

} // namespace cachedb
