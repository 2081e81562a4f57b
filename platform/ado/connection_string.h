#pragma once
// What a connection string names: the provider and the database file.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace platform::ado {

struct ConnectionTarget {
    std::u16string provider;  // empty when the string names none
    std::filesystem::path dataSource;
};

// "Provider=...;Data Source=path;..." with keys in any case and blanks around
// keys and values (values may be quoted), or a bare path. Other keys are
// ignored. Nothing when no file is named.
std::optional<ConnectionTarget> ParseConnectionString(std::u16string_view text);

// Whether the provider stands for the Jet provider this layer replaces.
bool IsSupportedProvider(std::u16string_view provider);

} // namespace platform::ado
