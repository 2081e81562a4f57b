/*
 * Converts GUIDs to and from the 36-character hyphenated hex form, with or without braces, and
 * builds the COM entry points on that. Parsing reads 32 hex digits into 16 bytes in text order and
 * assembles the first three fields big-endian from them. Formatting writes the fields back the
 * same way in upper case, so a formatted GUID parses to the same value. The COM functions accept
 * only the braced form, and a hash over the raw 16 bytes lets GUID key unordered containers.
 */
#include "platform/base/guid.h"

#include <array>
#include <cstring>

namespace platform::base {
namespace {

constexpr std::size_t kGuidTextLength = 36;  // without braces
constexpr char kHexDigits[] = "0123456789ABCDEF";

int HexValue(char32_t c)
{
    if (c >= '0' && c <= '9')
        return static_cast<int>(c - '0');
    if (c >= 'a' && c <= 'f')
        return static_cast<int>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F')
        return static_cast<int>(c - 'A' + 10);
    return -1;
}

// Shared by the narrow and wide parsers: the text is read one character at a
// time, so a wide character outside ASCII simply fails HexValue.
template <typename Char>
std::optional<GUID> ParseGuidText(std::basic_string_view<Char> text)
{
    // A 38-character text must be braced at both ends; the braces are then stripped and the 36
    // characters inside are parsed as usual.
    if (text.size() == kGuidTextLength + 2) {
        if (text.front() != Char('{') || text.back() != Char('}'))
            return std::nullopt;
        text = text.substr(1, kGuidTextLength);
    }
    if (text.size() != kGuidTextLength)
        return std::nullopt;

    std::array<BYTE, 16> bytes{};
    std::size_t byteIndex = 0;
    for (std::size_t i = 0; i < kGuidTextLength;) {
        // Hyphens sit at 8, 13, 18 and 23; every group between them has an even length, so text[i
        // + 1] below stays inside the 36 characters.
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != Char('-'))
                return std::nullopt;
            ++i;
            continue;
        }
        const int high = HexValue(static_cast<char32_t>(text[i]));
        const int low = HexValue(static_cast<char32_t>(text[i + 1]));
        if (high < 0 || low < 0)
            return std::nullopt;
        bytes[byteIndex++] = static_cast<BYTE>(high << 4 | low);
        i += 2;
    }

    GUID guid{};
    // For text beginning 01234567-89AB-CDEF, Data1 becomes 0x01234567, Data2 0x89AB and Data3
    // 0xCDEF.
    guid.Data1 = static_cast<DWORD>(bytes[0]) << 24 | static_cast<DWORD>(bytes[1]) << 16 |
                 static_cast<DWORD>(bytes[2]) << 8 | bytes[3];
    guid.Data2 = static_cast<WORD>(bytes[4] << 8 | bytes[5]);
    guid.Data3 = static_cast<WORD>(bytes[6] << 8 | bytes[7]);
    std::memcpy(guid.Data4, bytes.data() + 8, 8);
    return guid;
}

void AppendHex(std::string& out, std::uint64_t value, int digits)
{
    // Most significant digit first: value 0x2A with two digits gives shift 4 then 0, writing '2'
    // then 'A'.
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
        out.push_back(kHexDigits[(value >> shift) & 0xF]);
}

} // namespace

std::optional<GUID> ParseGuid(std::string_view text) { return ParseGuidText(text); }
std::optional<GUID> ParseGuid(std::u16string_view text) { return ParseGuidText(text); }

std::string FormatGuid(REFGUID guid)
{
    std::string out;
    out.reserve(kGuidTextLength + 2);
    out.push_back('{');
    AppendHex(out, guid.Data1, 8);
    out.push_back('-');
    AppendHex(out, guid.Data2, 4);
    out.push_back('-');
    AppendHex(out, guid.Data3, 4);
    out.push_back('-');
    AppendHex(out, guid.Data4[0], 2);
    AppendHex(out, guid.Data4[1], 2);
    out.push_back('-');
    for (int i = 2; i < 8; ++i)
        AppendHex(out, guid.Data4[i], 2);
    out.push_back('}');
    return out;
}

std::u16string FormatGuidW(REFGUID guid)
{
    const std::string narrow = FormatGuid(guid);
    // Every character is ASCII, so widening each byte gives the same text in UTF-16.
    return std::u16string(narrow.begin(), narrow.end());
}

} // namespace platform::base

int StringFromGUID2(REFGUID rguid, LPOLESTR lpsz, int cchMax)
{
    const std::u16string text = platform::base::FormatGuidW(rguid);
    // 38 characters plus the terminator need 39; a shorter or null buffer gives 0 and writes
    // nothing.
    const int needed = static_cast<int>(text.size()) + 1;
    if (!lpsz || cchMax < needed)
        return 0;
    std::memcpy(lpsz, text.c_str(), sizeof(OLECHAR) * static_cast<std::size_t>(needed));
    return needed;
}

namespace {

// The COM functions take the braced form only; a class name (ProgID) is
// resolved through the registry by the COM layer, not here.
std::optional<GUID> ParseBracedGuid(LPCOLESTR lpsz)
{
    const std::u16string_view text(lpsz);
    // An unbraced 36-character form, which ParseGuid alone would accept, is refused here.
    if (text.empty() || text.front() != u'{')
        return std::nullopt;
    return platform::base::ParseGuid(text);
}

} // namespace

namespace {

// A null text gives GUID_NULL; bad text gives GUID_NULL and `failure`.
HRESULT GuidFromComString(LPCOLESTR lpsz, GUID* pguid, HRESULT failure)
{
    if (!pguid)
        return E_INVALIDARG;
    *pguid = GUID_NULL;
    if (!lpsz)
        return S_OK;
    const auto guid = ParseBracedGuid(lpsz);
    if (!guid)
        return failure;
    *pguid = *guid;
    return S_OK;
}

} // namespace

HRESULT CLSIDFromString(LPCOLESTR lpsz, CLSID* pclsid) { return GuidFromComString(lpsz, pclsid, CO_E_CLASSSTRING); }

HRESULT IIDFromString(LPCOLESTR lpsz, IID* piid) { return GuidFromComString(lpsz, piid, E_INVALIDARG); }

std::size_t std::hash<GUID>::operator()(const GUID& g) const noexcept
{
    std::uint64_t low = 0;
    std::uint64_t high = 0;
    // memcpy reads the two 8-byte halves without reinterpreting the struct as 64-bit integers.
    std::memcpy(&low, &g, 8);
    std::memcpy(&high, reinterpret_cast<const BYTE*>(&g) + 8, 8);
    // Mix both halves so that GUIDs differing in one field spread well.
    std::uint64_t h = low * 0x9E3779B97F4A7C15ull;
    h ^= (high + 0x632BE59BD9B4E019ull + (h << 6) + (h >> 2));
    h ^= h >> 31;
    return static_cast<std::size_t>(h);
}
