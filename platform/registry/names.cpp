/*
 * Compares names without regard to case. For UTF-16 names, each code unit is folded to an
 * upper-case form and the folded units are compared; when one name is a prefix of the other, the
 * shorter orders first. CP932 names are walked one character at a time, so a trail byte is never
 * folded or matched as ASCII.
 */
#include "platform/registry/names.h"

#include <cstdint>

namespace platform::registry {

namespace {

char16_t FoldUtf16(char16_t c)
{
    if (c < 0x80)
        return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 0x20) : c;
    // Latin-1 small letters move down 0x20, except 0xF7, the division sign. 0xFF folds to 0x178,
    // outside Latin-1.
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7)
        return static_cast<char16_t>(c - 0x20);
    if (c == 0xFF)
        return 0x178;
    // Greek small letters fold, except final sigma 0x3C2, which stays as it is.
    if (c >= 0x3B1 && c <= 0x3C9 && c != 0x3C2)
        return static_cast<char16_t>(c - 0x20);
    if (c >= 0x430 && c <= 0x44F)
        return static_cast<char16_t>(c - 0x20);
    if (c >= 0x450 && c <= 0x45F)
        return static_cast<char16_t>(c - 0x50);
    if (c >= 0xFF41 && c <= 0xFF5A)
        return static_cast<char16_t>(c - 0x20);
    return c;
}

// One CP932 character as a folded code: a single byte, or lead << 8 | trail.
std::uint16_t NextFoldedCp932(std::string_view text, std::size_t& at)
{
    auto lead = static_cast<unsigned char>(text[at++]);
    // A lead byte at the very end of the text is compared as a single byte.
    if (IsCp932LeadByte(lead) && at < text.size()) {
        auto trail = static_cast<unsigned char>(text[at++]);
        // Full-width a-z (0x8281-0x829A) fold to A-Z (0x8260-0x8279).
        if (lead == 0x82 && trail >= 0x81 && trail <= 0x9A)
            trail = static_cast<unsigned char>(trail - 0x21);
        return static_cast<std::uint16_t>(lead << 8 | trail);
    }
    if (lead >= 'a' && lead <= 'z')
        lead = static_cast<unsigned char>(lead - 0x20);
    return lead;
}

} // namespace

bool IsCp932LeadByte(unsigned char byte) { return (byte >= 0x81 && byte <= 0x9F) || (byte >= 0xE0 && byte <= 0xFC); }

int CompareNames(std::u16string_view a, std::u16string_view b)
{
    std::size_t common = a.size() < b.size() ? a.size() : b.size();
    for (std::size_t i = 0; i < common; ++i) {
        char16_t x = FoldUtf16(a[i]);
        char16_t y = FoldUtf16(b[i]);
        if (x != y)
            return x < y ? -1 : 1;
    }
    if (a.size() == b.size())
        return 0;
    return a.size() < b.size() ? -1 : 1;
}

bool Cp932NamesEqual(std::string_view a, std::string_view b)
{
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < a.size() && j < b.size()) {
        if (NextFoldedCp932(a, i) != NextFoldedCp932(b, j))
            return false;
    }
    // Both names must end together, so a name that is a prefix of the other is unequal.
    return i == a.size() && j == b.size();
}

} // namespace platform::registry
