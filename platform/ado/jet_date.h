#pragma once
// Dates in the database: stored as text in the one zero-padded form
// "YYYY/MM/DD hh:mm:ss", which sorts in time order, and handed out as OLE dates.

#include "platform/base/oleauto.h"

#include <optional>
#include <string>
#include <string_view>

namespace platform::ado {

// "YYYY/MM/DD hh:mm:ss"; nothing for a date outside the years 100 to 9999.
std::optional<std::string> FormatStoredDate(DATE date);

// Reads a date as Jet takes it in literals and values: "yyyy/m/d", "yyyy-m-d"
// or "m/d/yyyy", optionally followed by "h:mm" or "h:mm:ss", or a time alone
// (on the day of OLE date 0). Surrounding blanks are ignored. Nothing for
// anything else, including impossible days and times.
std::optional<DATE> ParseDateText(std::string_view text);
std::optional<DATE> ParseDateText(std::u16string_view text);

} // namespace platform::ado
