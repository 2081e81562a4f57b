#pragma once
// Reading the values of a recordset's current row. A null, a missing field
// or a value of another kind gives the default, so a row written by another
// program never stops the cache code.

#include "platform/ado/ado.h"

#include <string>

namespace cachedb {

LONG LongField(_Recordset* recordset, LPCOLESTR name, LONG defaultValue = 0);
// IP and Channel are unsigned 32-bit values kept in double columns.
DWORD UnsignedField(_Recordset* recordset, LPCOLESTR name);
double DoubleField(_Recordset* recordset, LPCOLESTR name);
DATE DateField(_Recordset* recordset, LPCOLESTR name);
bool BoolField(_Recordset* recordset, LPCOLESTR name);
std::string TextField(_Recordset* recordset, LPCOLESTR name);  // UTF-8

// True when the recordset is open and stands on a row.
bool HasCurrentRow(_Recordset* recordset);

} // namespace cachedb
