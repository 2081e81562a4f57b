#pragma once
// Support for the tests and the benchmark: a fresh cache database with the
// system's four tables, made through ADOX the way the cache's own creation
// code makes it, and a connection to it.

#include "platform/ado/ado.h"

#include <filesystem>
#include <string>
#include <vector>

namespace platform::ado::testing {

// Creates "varnick3.mdb" with the tables Group, Main, CacheSize and Keyword in
// the folder and returns the file's path.
std::filesystem::path CreateCacheDatabase(const std::filesystem::path& folder);

// Opens a connection the way the cache class does: Jet provider, the path as
// connection string, user "admin" and an empty password.
_ConnectionPtr OpenConnection(const std::filesystem::path& file);

std::u16string U16(const std::filesystem::path& path);

// A recordset's rows as text, for comparing with what a test expects: values
// of a row joined by ",", rows by " | "; null, integers and doubles as
// numbers, dates as #YYYY/MM/DD hh:mm:ss#, booleans as true/false, text as
// 'text'. With no names given, every field in order.
std::string RowsText(_Recordset* recordset, const std::vector<const char16_t*>& names = {});

} // namespace platform::ado::testing
