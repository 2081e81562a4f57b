#pragma once
// Column types as SQLite keeps them: the declared type of a column carries its
// ADO type and defined size ("INTEGER", "DOUBLE", "DATETIME", "BOOLEAN",
// "TEXT(n)", "CHAR(n)"), so a recordset recovers both from the schema.

#include "platform/ado/ado.h"

#include <optional>
#include <string>

namespace platform::ado {

struct ColumnType {
    DataTypeEnum type;
    LONG definedSize;
};

// The largest text column Jet allows, and the size of one made without a size.
constexpr LONG MaximumTextSize = 255;

// Throws _com_error for a type the layer does not store.
std::string DeclaredTypeOf(ColumnType column);

// Nothing for a column without a declared type or with one of another kind.
std::optional<ColumnType> ColumnTypeOfDeclared(const char* declared);

} // namespace platform::ado
