#pragma once
// Jet's rules for the values of a column, kept by SQL functions that the
// table triggers call (table_sql.h):
//   jet_row_keeps(kinds, v1, v2, ...)  true when every value has its stored form
//   jet_value(kind, value, name)        the value in its stored form, or the
//                                       error SQLITE_MISMATCH naming the column
// A kind is "i" (32-bit integer), "a" (an integer that counts up by itself;
// null is not its stored form), "d" (double), "b" (boolean, -1 or 0), "D"
// (date, "YYYY/MM/DD hh:mm:ss") or "t<n>" (text of at most n characters);
// kinds is a comma-separated list of them. Null stays null.

#include "platform/ado/ado.h"

#include <sqlite3.h>

#include <string>

namespace platform::ado {

// Throws _com_error for a type the layer does not store.
std::string ColumnKindOf(DataTypeEnum type, LONG definedSize, bool autoIncrement);

// Registers jet_row_keeps and jet_value on a connection; an SQLite result code.
int RegisterColumnRuleFunctions(sqlite3* database);

} // namespace platform::ado
