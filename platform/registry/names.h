#pragma once
// Comparing names without regard to case, as the registry and the profile
// files do.

#include <string_view>

namespace platform::registry {

// UTF-16 names (registry keys and values): folds ASCII, Latin-1, Greek,
// Cyrillic and full-width Latin letters. Orders as the folded code units.
int CompareNames(std::u16string_view a, std::u16string_view b);
inline bool NamesEqual(std::u16string_view a, std::u16string_view b) { return CompareNames(a, b) == 0; }

// CP932 names (profile sections and keys): folds ASCII and full-width Latin
// letters, and never a trail byte of a double-byte character.
bool Cp932NamesEqual(std::string_view a, std::string_view b);

bool IsCp932LeadByte(unsigned char byte);

} // namespace platform::registry
