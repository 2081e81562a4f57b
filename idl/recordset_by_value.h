#pragma once
// Recordsets cross between processes as copies: the rows travel, not a
// reference to a recordset left in the process that made it. Every program
// that includes a type library using _Recordset registers this once, before
// main, through the variable below.

namespace idl {

bool RegisterRecordsetByValue();

inline const bool recordsetsCrossByValue = RegisterRecordsetByValue();

} // namespace idl
