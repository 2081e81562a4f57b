#pragma once
// The SQLite statements that make a table with Jet's column rules: the
// table, and an AFTER INSERT and an AFTER UPDATE trigger that bring each
// stored value to its column's form or refuse the row (SQLite cannot change
// NEW in a BEFORE trigger, so the triggers correct the row just written, and
// do so only when a value needs it).

#include "platform/ado/ado.h"

#include <string>
#include <vector>

namespace platform::ado {

struct ColumnDefinition {
    std::u16string name;
    DataTypeEnum type;
    LONG definedSize;
    bool nullable;
    bool autoIncrement;
};

struct IndexDefinition {
    std::u16string name;
    std::vector<std::u16string> columns;
    bool unique;
};

// Throws _com_error for a definition SQLite or Jet would refuse.
std::vector<std::string> TableCreationSql(const std::u16string& table, const std::vector<ColumnDefinition>& columns);
std::string IndexCreationSql(const std::u16string& table, const IndexDefinition& index);

} // namespace platform::ado
