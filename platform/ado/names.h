#pragma once
// Names of tables, columns and fields match without regard to ASCII case, as Jet matches them.

#include <string_view>

namespace platform::ado {

inline bool NamesMatch(std::u16string_view a, std::u16string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto fold = [](char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c; };
        if (fold(a[i]) != fold(b[i]))
            return false;
    }
    return true;
}

} // namespace platform::ado
