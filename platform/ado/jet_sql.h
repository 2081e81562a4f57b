#pragma once
// Turns one Jet SQL statement, as the system and its clients write it, into
// the SQLite statement that means the same, in one pass over its tokens:
//   [Name]                 -> "Name"        (brackets quote names such as Group)
//   "text"                 -> 'text'        (Jet reads double quotes as a string)
//   #mm/dd/yyyy hh:mm:ss#  -> 'yyyy/mm/dd hh:mm:ss'  (the stored date form)
//   true / false           -> -1 / 0        (Jet's true is -1)
//   a trailing ";" and blanks are dropped.
// Text inside string literals is never touched. "--" and "/*" are split so
// SQLite never reads them as comments, which Jet does not have. Only one
// statement is accepted, and only the kinds Jet runs (SELECT, INSERT, UPDATE,
// DELETE, CREATE, DROP, ALTER).

#include <string>
#include <string_view>

namespace platform::ado {

// Throws _com_error(DB_E_ERRORSINCOMMAND) with a description for text that is
// malformed or not Jet SQL.
std::u16string RewriteJetSql(std::u16string_view jetSql);

bool IsSqlBlank(char16_t c);

} // namespace platform::ado
