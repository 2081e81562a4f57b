/*
 * Parses a connection string into a provider and a data-source path. SplitSettings walks the text
 * once, cutting key=value pairs at semicolons, lowering keys to ASCII and trimming or unquoting
 * values. The values are views into the caller's text, so they last only as long as that text
 * does. ParseConnectionString keeps only the provider and data source keys. When neither key
 * appears, it treats the whole trimmed text as a path.
 */
#include "platform/ado/connection_string.h"

#include "platform/base/text.h"

#include <vector>

namespace platform::ado {

namespace {

std::u16string_view Trim(std::u16string_view text)
{
    while (!text.empty() && (text.front() == u' ' || text.front() == u'\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == u' ' || text.back() == u'\t'))
        text.remove_suffix(1);
    return text;
}

// Only A-Z is folded, and any character at or above 0x80 becomes '?', so a key holding one never
// matches the ASCII names it is compared with; u"Data Source" becomes "data source".
std::string LowerAscii(std::u16string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (char16_t c : text)
        out.push_back(c >= u'A' && c <= u'Z' ? static_cast<char>(c - u'A' + 'a')
                                               : (c < 0x80 ? static_cast<char>(c) : '?'));
    return out;
}

struct Setting {
    std::string key;  // lower case
    std::u16string_view value;
};

// Splits at ";" outside quoted values.
std::vector<Setting> SplitSettings(std::u16string_view text)
{
    std::vector<Setting> settings;
    std::size_t position = 0;
    while (position < text.size()) {
        const std::size_t equals = text.find(u'=', position);
        const std::size_t semicolon = text.find(u';', position);
        // A segment with no '=' before its semicolon, or with none at all, names no setting and is
        // skipped whole; "junk;Provider=x" skips "junk".
        if (equals == std::u16string_view::npos || (semicolon != std::u16string_view::npos && semicolon < equals)) {
            position = semicolon == std::u16string_view::npos ? text.size() : semicolon + 1;
            continue;
        }
        // Keys are trimmed and lowered, so " DATA source " still matches "data source".
        Setting setting{LowerAscii(Trim(text.substr(position, equals - position))), {}};
        std::size_t valueStart = equals + 1;
        while (valueStart < text.size() && (text[valueStart] == u' ' || text[valueStart] == u'\t'))
            ++valueStart;
        std::size_t next;
        // A quoted value runs to the next matching quote, so a ';' inside it is kept. With no
        // closing quote the value runs to the end. Text between the closing quote and the next ';'
        // is dropped.
        if (valueStart < text.size() && (text[valueStart] == u'"' || text[valueStart] == u'\'')) {
            const std::size_t close = text.find(text[valueStart], valueStart + 1);
            const std::size_t valueEnd = close == std::u16string_view::npos ? text.size() : close;
            setting.value = text.substr(valueStart + 1, valueEnd - valueStart - 1);
            next = text.find(u';', valueEnd);
        } else {
            next = text.find(u';', valueStart);
            setting.value = Trim(text.substr(valueStart, (next == std::u16string_view::npos ? text.size() : next) -
                                                             valueStart));
        }
        settings.push_back(std::move(setting));
        position = next == std::u16string_view::npos ? text.size() : next + 1;
    }
    return settings;
}

} // namespace

std::optional<ConnectionTarget> ParseConnectionString(std::u16string_view text)
{
    ConnectionTarget target;
    // Set on every data source key, so the last one wins: a later empty "Data Source=" clears an
    // earlier name.
    bool namesSource = false;
    bool hasKnownKey = false;
    for (const Setting& setting : SplitSettings(text)) {
        if (setting.key == "provider") {
            target.provider = setting.value;
            hasKnownKey = true;
        } else if (setting.key == "data source") {
            target.dataSource = platform::base::Utf16ToUtf8(setting.value);
            namesSource = !setting.value.empty();
            hasKnownKey = true;
        }
    }
    // "C:\x=1.mdb" splits into the unknown key "c:\x", so it lands here and is taken whole as a
    // path.
    if (!hasKnownKey) {
        // A bare path, which may itself hold "=" or ";".
        const std::u16string_view path = Trim(text);
        if (path.empty())
            return std::nullopt;
        return ConnectionTarget{{}, platform::base::Utf16ToUtf8(path)};
    }
    // A provider alone, or an empty data source, names no file.
    if (!namesSource)
        return std::nullopt;
    return target;
}

bool IsSupportedProvider(std::u16string_view provider)
{
    // An empty provider counts as supported; case and surrounding blanks are ignored.
    return provider.empty() || LowerAscii(Trim(provider)) == "microsoft.jet.oledb.4.0";
}

} // namespace platform::ado
