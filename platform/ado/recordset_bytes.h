#pragma once
// A recordset by value, for carrying it between processes: the bytes hold its
// state, its schema (name, type and defined size of every field) and then
// every row. The copy made from the bytes is positioned on its first row.

#include "platform/ado/ado.h"

#include <span>
#include <vector>

namespace platform::ado {

// E_INVALIDARG for a recordset this layer did not make.
HRESULT RecordsetToBytes(_Recordset* recordset, std::vector<BYTE>& bytes);

// RPC_E_INVALID_DATA for bytes that do not hold a recordset; nothing is read
// beyond the span.
HRESULT RecordsetFromBytes(std::span<const BYTE> bytes, _Recordset** recordset);

} // namespace platform::ado
