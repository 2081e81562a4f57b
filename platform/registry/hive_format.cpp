/*
 * Holds the in-memory registry tree and its text file form. Key keeps subkeys sorted by
 * CompareNames, so lookups use a binary search, and keeps values in insertion order with a linear
 * search. SerializeHive writes sections that start with a [path] line, whose components are
 * percent-escaped and joined by backslashes, followed by name=form:data lines. ParseHive reads
 * such text line by line with LineReader, creates keys through FindSubkey and AddSubkey, and
 * rejects duplicate keys and values. Any string data that is not in canonical shape is written as
 * raw hex(type) bytes. UnitsOf and DataOf convert between UTF-16 and little-endian byte data.
 */
#include "platform/registry/hive_format.h"

#include "platform/registry/names.h"
#include "platform/registry/registry.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <unordered_set>

namespace platform::registry {

// ---------------------------------------------------------------- the tree

std::vector<std::unique_ptr<Key>>::const_iterator Key::LowerBound(std::u16string_view name) const
{
    // Needs m_subkeys sorted by CompareNames; AddSubkey inserts at this same point to keep that
    // order.
    return std::lower_bound(m_subkeys.begin(), m_subkeys.end(), name,
                            [](const std::unique_ptr<Key>& key, std::u16string_view wanted) {
                                return CompareNames(key->name(), wanted) < 0;
                            });
}

Key* Key::FindSubkey(std::u16string_view name) const
{
    auto at = LowerBound(name);
    // lower_bound yields the first name not less than the one wanted, which may be a different
    // name, so equality is checked.
    if (at != m_subkeys.end() && NamesEqual((*at)->name(), name))
        return at->get();
    return nullptr;
}

Key& Key::AddSubkey(std::u16string name)
{
    auto at = LowerBound(name);
    // No check for an existing equal name is made here; ParseHive calls FindSubkey first.
    return **m_subkeys.insert(at, std::make_unique<Key>(std::move(name)));
}

bool Key::RemoveSubkey(std::u16string_view name)
{
    auto at = LowerBound(name);
    if (at == m_subkeys.end() || !NamesEqual((*at)->name(), name))
        return false;
    m_subkeys.erase(at);
    return true;
}

const Value* Key::FindValue(std::u16string_view name) const
{
    for (const Value& value : m_values) {
        if (NamesEqual(value.name, name))
            return &value;
    }
    return nullptr;
}

bool Key::SetValue(std::u16string_view name, DWORD type, std::vector<BYTE> data)
{
    for (Value& value : m_values) {
        if (!NamesEqual(value.name, name))
            continue;
        // Returns false when the data is identical, so a caller can tell nothing changed.
        if (value.type == type && value.data == data)
            return false;
        value.type = type;
        value.data = std::move(data);
        return true;
    }
    // A new value goes at the end, and the writer keeps that order.
    m_values.push_back(Value{std::u16string(name), type, std::move(data)});
    return true;
}

bool Key::RemoveValue(std::u16string_view name)
{
    auto at = std::find_if(m_values.begin(), m_values.end(),
                           [&](const Value& value) { return NamesEqual(value.name, name); });
    if (at == m_values.end())
        return false;
    m_values.erase(at);
    return true;
}

bool Key::Clear()
{
    // Reports whether anything was removed.
    bool hadContent = !m_values.empty() || !m_subkeys.empty();
    m_values.clear();
    m_subkeys.clear();
    return hadContent;
}

bool SameTree(const Key& a, const Key& b)
{
    // Compares names exactly rather than with NamesEqual, and requires values and subkeys in the
    // same order.
    if (a.name() != b.name() || a.values().size() != b.values().size() ||
        a.subkeys().size() != b.subkeys().size())
        return false;
    for (std::size_t i = 0; i < a.values().size(); ++i) {
        const Value& x = a.values()[i];
        const Value& y = b.values()[i];
        if (x.name != y.name || x.type != y.type || x.data != y.data)
            return false;
    }
    for (std::size_t i = 0; i < a.subkeys().size(); ++i) {
        if (!SameTree(*a.subkeys()[i], *b.subkeys()[i]))
            return false;
    }
    return true;
}

// ------------------------------------------------------- text and encoding

namespace {

bool IsHighSurrogate(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLowSurrogate(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }
bool IsSurrogate(char16_t c) { return c >= 0xD800 && c <= 0xDFFF; }
bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Writes exactly `digits` lowercase digits, most significant first, and drops higher bits.
// Example: value 0x1F with 4 digits gives "001f".
void AppendHex(std::string& out, std::uint64_t value, int digits)
{
    static constexpr char kDigits[] = "0123456789abcdef";
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
        out += kDigits[(value >> shift) & 0xF];
}

// Example: cp 0x20AC takes the three-byte branch and gives E2 82 AC.
void AppendUtf8(std::string& out, char32_t cp)
{
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Example: U+1F600 minus 0x10000 is 0xF600, which becomes the pair D83D DE00.
void AppendUtf16(std::u16string& out, char32_t cp)
{
    if (cp < 0x10000) {
        out += static_cast<char16_t>(cp);
    } else {
        cp -= 0x10000;
        out += static_cast<char16_t>(0xD800 | (cp >> 10));
        out += static_cast<char16_t>(0xDC00 | (cp & 0x3FF));
    }
}

// Decodes one well-formed UTF-8 sequence at text[at] and appends it as
// UTF-16. Overlong forms, encoded surrogates and truncated sequences fail.
bool DecodeUtf8(std::string_view text, std::size_t& at, std::u16string& out)
{
    // The caller guarantees at < text.size().
    auto lead = static_cast<unsigned char>(text[at]);
    if (lead < 0x80) {
        out += static_cast<char16_t>(lead);
        ++at;
        return true;
    }
    std::size_t extra = 0;
    char32_t cp = 0;
    char32_t smallest = 0;
    if ((lead & 0xE0) == 0xC0) {
        extra = 1, cp = lead & 0x1F, smallest = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        extra = 2, cp = lead & 0x0F, smallest = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        extra = 3, cp = lead & 0x07, smallest = 0x10000;
    } else {
        return false;
    }
    // A sequence needs extra + 1 bytes from at. Example: a three-byte lead with only two bytes
    // left gives 2 <= 2, so it fails.
    if (text.size() - at <= extra)
        return false;
    for (std::size_t k = 1; k <= extra; ++k) {
        auto next = static_cast<unsigned char>(text[at + k]);
        if ((next & 0xC0) != 0x80)
            return false;
        cp = cp << 6 | (next & 0x3F);
    }
    // smallest rejects overlong forms. Example: C0 80 decodes to 0, which is below 0x80.
    if (cp < smallest || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return false;
    at += extra + 1;
    AppendUtf16(out, cp);
    return true;
}

int HexDigitValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// 1 to maxDigits hexadecimal digits, nothing else.
std::optional<std::uint64_t> ParseHexNumber(std::string_view text, std::size_t maxDigits)
{
    // maxDigits bounds the value; 16 digits still fit in 64 bits.
    if (text.empty() || text.size() > maxDigits)
        return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        int digit = HexDigitValue(c);
        if (digit < 0)
            return std::nullopt;
        value = value << 4 | static_cast<std::uint64_t>(digit);
    }
    return value;
}

// ------------------------------------------------------------------ writer

void AppendQuoted(std::string& out, std::u16string_view text)
{
    out += '"';
    for (std::size_t i = 0; i < text.size(); ++i) {
        char16_t c = text[i];
        if (IsHighSurrogate(c) && i + 1 < text.size() && IsLowSurrogate(text[i + 1])) {
            AppendUtf8(out, 0x10000 + ((char32_t(c) - 0xD800) << 10) + (char32_t(text[i + 1]) - 0xDC00));
            ++i;
            continue;
        }
        switch (c) {
        case u'\\': out += "\\\\"; continue;
        case u'"': out += "\\\""; continue;
        case u'\0': out += "\\0"; continue;
        case u'\n': out += "\\n"; continue;
        case u'\r': out += "\\r"; continue;
        case u'\t': out += "\\t"; continue;
        default: break;
        }
        if (c < 0x20 || c == 0x7F) {
            out += "\\x";
            AppendHex(out, c, 2);
        } else if (IsSurrogate(c) || (c >= 0x80 && c <= 0x9F)) {
            out += "\\u";
            AppendHex(out, c, 4);
        } else {
            AppendUtf8(out, c);
        }
    }
    out += '"';
}

void AppendPathComponent(std::string& out, std::u16string_view name)
{
    // Surrogates and controls are escaped as they are in AppendQuoted, but with %. A literal % is
    // escaped too, as "%25", so DecodePathComponent can tell it apart.
    for (std::size_t i = 0; i < name.size(); ++i) {
        char16_t c = name[i];
        if (IsHighSurrogate(c) && i + 1 < name.size() && IsLowSurrogate(name[i + 1])) {
            AppendUtf8(out, 0x10000 + ((char32_t(c) - 0xD800) << 10) + (char32_t(name[i + 1]) - 0xDC00));
            ++i;
        } else if (IsSurrogate(c)) {
            out += "%u";
            AppendHex(out, c, 4);
        } else if (c == u'%' || c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F)) {
            out += '%';
            AppendHex(out, c, 2);
        } else {
            AppendUtf8(out, c);
        }
    }
}

// The text of string data that is UTF-16 with one terminator at its end.
std::optional<std::u16string> TerminatedText(const std::vector<BYTE>& data)
{
    // Needs an even size of at least one unit with a zero last unit; otherwise AppendValue writes
    // the data as hex(type).
    if (data.size() < 2 || data.size() % 2 != 0)
        return std::nullopt;
    std::u16string units = UnitsOf(data.data(), data.size());
    if (units.back() != 0)
        return std::nullopt;
    units.pop_back();
    return units;
}

// The strings of REG_MULTI_SZ data in its canonical form (see the header).
std::optional<std::vector<std::u16string>> CanonicalList(const std::vector<BYTE>& data)
{
    // Canonical means every string is nonempty and ends with a zero, plus one final zero. Example:
    // units a,0,b,0,0 give ["a","b"]. A lone 0 gives an empty list. a,0,0,0 holds an empty string
    // and fails.
    std::optional<std::u16string> text = TerminatedText(data);
    if (!text)
        return std::nullopt;
    std::vector<std::u16string> strings;
    if (text->empty())
        return strings;
    if (text->back() != 0)
        return std::nullopt;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text->size(); ++i) {
        if ((*text)[i] != 0)
            continue;
        if (i == start)
            return std::nullopt;
        strings.emplace_back(text->substr(start, i - start));
        start = i + 1;
    }
    return strings;
}

void AppendBytes(std::string& out, const std::vector<BYTE>& data)
{
    for (std::size_t i = 0; i < data.size(); ++i) {
        if (i)
            out += ',';
        AppendHex(out, data[i], 2);
    }
}

void AppendValue(std::string& out, const Value& value)
{
    // The unnamed value is written as @.
    if (value.name.empty())
        out += '@';
    else
        AppendQuoted(out, value.name);
    out += '=';
    switch (value.type) {
    case REG_SZ:
    case REG_EXPAND_SZ:
        if (std::optional<std::u16string> text = TerminatedText(value.data)) {
            out += value.type == REG_SZ ? "sz:" : "expand_sz:";
            AppendQuoted(out, *text);
            return;
        }
        break;
    case REG_MULTI_SZ:
        if (std::optional<std::vector<std::u16string>> strings = CanonicalList(value.data)) {
            out += "multi_sz:";
            for (std::size_t i = 0; i < strings->size(); ++i) {
                if (i)
                    out += ',';
                AppendQuoted(out, (*strings)[i]);
            }
            return;
        }
        break;
    case REG_DWORD:
    case REG_QWORD: {
        // The bytes are little-endian. Example: 78 56 34 12 is written as dword:12345678.
        std::size_t width = value.type == REG_DWORD ? 4 : 8;
        if (value.data.size() == width) {
            std::uint64_t number = 0;
            for (std::size_t i = width; i-- > 0;)
                number = number << 8 | value.data[i];
            out += value.type == REG_DWORD ? "dword:" : "qword:";
            AppendHex(out, number, static_cast<int>(width * 2));
            return;
        }
        break;
    }
    case REG_BINARY:
        out += "hex:";
        AppendBytes(out, value.data);
        return;
    default:
        break;
    }
    // Other types, and data of the wrong shape, are written as hex(type) with leading zeros
    // stripped but at least one digit kept. Example: type 1 gives "00000001", the erase removes 7
    // zeros, and the result is hex(1); type 0 gives hex(0).
    std::string type;
    AppendHex(type, value.type, 8);
    type.erase(0, std::min(type.find_first_not_of('0'), type.size() - 1));
    out += "hex(" + type + "):";
    AppendBytes(out, value.data);
}

void AppendKey(std::string& out, const Key& key, const std::string& path, bool isRoot)
{
    // The root gets a "[]" header only when it has values. Sections after the first are set apart
    // by a blank line, and subkeys follow depth-first in their sorted order.
    if (!isRoot || !key.values().empty()) {
        if (!out.empty())
            out += '\n';
        out += '[' + path + "]\n";
        for (const Value& value : key.values()) {
            AppendValue(out, value);
            out += '\n';
        }
    }
    for (const std::unique_ptr<Key>& subkey : key.subkeys()) {
        // Children of the root have no leading backslash in their path.
        std::string subpath = isRoot ? std::string() : path + '\\';
        AppendPathComponent(subpath, subkey->name());
        AppendKey(out, *subkey, subpath, false);
    }
}

// ------------------------------------------------------------------ reader

// Reads the parts of one line; every failure leaves a message.
class LineReader {
public:
    // A cursor m_at moves over one line, and each read advances it.
    explicit LineReader(std::string_view text) : m_text(text) {}

    bool AtEnd() const { return m_at >= m_text.size(); }
    std::string_view Rest() const { return m_text.substr(m_at); }
    void SkipBlanks()
    {
        while (!AtEnd() && IsBlank(m_text[m_at]))
            ++m_at;
    }
    bool Consume(char c)
    {
        if (AtEnd() || m_text[m_at] != c)
            return false;
        ++m_at;
        return true;
    }
    // Up to (not including) the next `stop`, which is consumed.
    std::optional<std::string_view> ReadUntil(char stop)
    {
        // When stop is absent, nothing is consumed.
        std::size_t end = m_text.find(stop, m_at);
        if (end == std::string_view::npos)
            return std::nullopt;
        std::string_view part = m_text.substr(m_at, end - m_at);
        m_at = end + 1;
        return part;
    }

    bool ReadQuoted(std::u16string& out, std::string& error)
    {
        if (!Consume('"')) {
            error = "a quoted string was expected";
            return false;
        }
        while (!AtEnd()) {
            char c = m_text[m_at];
            if (c == '"') {
                ++m_at;
                return true;
            }
            if (c != '\\') {
                if (!DecodeUtf8(m_text, m_at, out)) {
                    error = "the text is not valid UTF-8";
                    return false;
                }
                continue;
            }
            // A backslash at the very end leaves the loop and is reported as an unclosed string.
            if (++m_at >= m_text.size())
                break;
            char escape = m_text[m_at++];
            switch (escape) {
            case '\\': out += u'\\'; break;
            case '"': out += u'"'; break;
            case '0': out += u'\0'; break;
            case 'n': out += u'\n'; break;
            case 'r': out += u'\r'; break;
            case 't': out += u'\t'; break;
            case 'x':
            case 'u': {
                std::size_t digits = escape == 'x' ? 2 : 4;
                std::optional<std::uint64_t> unit =
                    m_at + digits <= m_text.size() ? ParseHexNumber(m_text.substr(m_at, digits), digits)
                                                   : std::nullopt;
                if (!unit) {
                    error = std::string("the escape \\") + escape + " needs " + std::to_string(digits) +
                            " hexadecimal digits";
                    return false;
                }
                out += static_cast<char16_t>(*unit);
                m_at += digits;
                break;
            }
            default:
                error = std::string("unknown escape \\") + escape;
                return false;
            }
        }
        error = "the quoted string is not closed";
        return false;
    }

private:
    std::string_view m_text;
    std::size_t m_at = 0;
};

// Reverses AppendPathComponent. %XX gives one unit and %uXXXX gives one unit. Example: "%25" gives
// %, and "%ud800" gives a lone surrogate.
bool DecodePathComponent(std::string_view text, std::u16string& out, std::string& error)
{
    std::size_t at = 0;
    while (at < text.size()) {
        if (text[at] != '%') {
            if (!DecodeUtf8(text, at, out)) {
                error = "the key path is not valid UTF-8";
                return false;
            }
            continue;
        }
        bool wide = at + 1 < text.size() && text[at + 1] == 'u';
        std::size_t start = at + (wide ? 2 : 1);
        std::size_t digits = wide ? 4 : 2;
        std::optional<std::uint64_t> unit =
            start + digits <= text.size() ? ParseHexNumber(text.substr(start, digits), digits) : std::nullopt;
        if (!unit) {
            error = "a % in a key path needs two hexadecimal digits, or u and four";
            return false;
        }
        out += static_cast<char16_t>(*unit);
        at = start + digits;
    }
    return true;
}

std::string_view TrimBlanks(std::string_view text)
{
    while (!text.empty() && IsBlank(text.front()))
        text.remove_prefix(1);
    // Trailing carriage returns are removed as well, so files with CRLF line ends read the same.
    while (!text.empty() && (IsBlank(text.back()) || text.back() == '\r'))
        text.remove_suffix(1);
    return text;
}

// Blank text means no bytes. Each item must be exactly two hex digits. Example: "01, ff" gives 01
// FF, while "1,2" and a trailing comma fail.
bool ParseBytes(std::string_view text, std::vector<BYTE>& data, std::string& error)
{
    text = TrimBlanks(text);
    if (text.empty())
        return true;
    std::size_t start = 0;
    for (;;) {
        std::size_t comma = text.find(',', start);
        // With comma at npos, the length npos - start takes the rest of the text.
        std::string_view item = TrimBlanks(text.substr(start, comma - start));
        std::optional<std::uint64_t> byte = item.size() == 2 ? ParseHexNumber(item, 2) : std::nullopt;
        if (!byte) {
            error = "bytes are written as two hexadecimal digits separated by commas";
            return false;
        }
        data.push_back(static_cast<BYTE>(*byte));
        if (comma == std::string_view::npos)
            return true;
        start = comma + 1;
    }
}

bool ParseData(std::string_view form, LineReader& reader, Value& value, std::string& error)
{
    auto expectEnd = [&] {
        reader.SkipBlanks();
        if (reader.AtEnd())
            return true;
        error = "unexpected text after the value";
        return false;
    };
    if (form == "sz" || form == "expand_sz") {
        value.type = form == "sz" ? REG_SZ : REG_EXPAND_SZ;
        std::u16string text;
        reader.SkipBlanks();
        if (!reader.ReadQuoted(text, error) || !expectEnd())
            return false;
        // The stored string data always carries one terminator.
        text += u'\0';
        value.data = DataOf(text);
        return true;
    }
    if (form == "multi_sz") {
        value.type = REG_MULTI_SZ;
        std::u16string units;
        reader.SkipBlanks();
        // "multi_sz:" with nothing after it stores a single zero, the empty list; each string read
        // adds its own terminator.
        while (!reader.AtEnd()) {
            std::u16string text;
            if (!reader.ReadQuoted(text, error))
                return false;
            units += text;
            units += u'\0';
            reader.SkipBlanks();
            if (reader.AtEnd())
                break;
            if (!reader.Consume(',')) {
                error = "the strings of a multi_sz are separated by commas";
                return false;
            }
            reader.SkipBlanks();
        }
        // The final terminator that closes the list.
        units += u'\0';
        value.data = DataOf(units);
        return true;
    }
    if (form == "dword" || form == "qword") {
        std::size_t width = form == "dword" ? 4 : 8;
        value.type = form == "dword" ? REG_DWORD : REG_QWORD;
        // Takes the rest of the line, so trailing text fails the hex parse. The value is stored
        // little-endian: "dword:1" gives 01 00 00 00.
        std::optional<std::uint64_t> number = ParseHexNumber(TrimBlanks(reader.Rest()), width * 2);
        if (!number) {
            error = "a " + std::string(form) + " is written as up to " + std::to_string(width * 2) +
                    " hexadecimal digits";
            return false;
        }
        for (std::size_t i = 0; i < width; ++i)
            value.data.push_back(static_cast<BYTE>(*number >> (8 * i)));
        return true;
    }
    if (form == "hex") {
        value.type = REG_BINARY;
        return ParseBytes(reader.Rest(), value.data, error);
    }
    // Size above 5 guarantees at least one character between "hex(" and ")".
    if (form.size() > 5 && form.substr(0, 4) == "hex(" && form.back() == ')') {
        std::optional<std::uint64_t> type = ParseHexNumber(form.substr(4, form.size() - 5), 8);
        if (!type) {
            error = "hex(N) needs a hexadecimal type number";
            return false;
        }
        value.type = static_cast<DWORD>(*type);
        return ParseBytes(reader.Rest(), value.data, error);
    }
    error = "unknown value form \"" + std::string(form) + "\"";
    return false;
}

bool ParseValueLine(std::string_view line, Value& value, std::string& error)
{
    LineReader reader(line);
    // front() relies on ParseHive passing only nonempty lines.
    if (line.front() != '@' && line.front() != '"') {
        error = "a value line starts with @ or a quoted name";
        return false;
    }
    // For @, value.name stays empty, which is the unnamed value.
    if (!reader.Consume('@') && !reader.ReadQuoted(value.name, error))
        return false;
    reader.SkipBlanks();
    if (!reader.Consume('=')) {
        error = "= was expected after the value name";
        return false;
    }
    reader.SkipBlanks();
    // The form is everything before the first colon, trimmed.
    std::optional<std::string_view> form = reader.ReadUntil(':');
    if (!form) {
        error = "the value form (sz:, dword:, hex:, ...) is missing";
        return false;
    }
    return ParseData(TrimBlanks(*form), reader, value, error);
}

} // namespace

// Pairs bytes little-endian; an odd last byte is dropped.
std::u16string UnitsOf(const BYTE* data, std::size_t size)
{
    std::u16string units(size / 2, u'\0');
    for (std::size_t i = 0; i < units.size(); ++i)
        units[i] = static_cast<char16_t>(data[2 * i] | data[2 * i + 1] << 8);
    return units;
}

std::vector<BYTE> DataOf(std::u16string_view units)
{
    std::vector<BYTE> data;
    data.reserve(units.size() * 2);
    for (char16_t unit : units) {
        data.push_back(static_cast<BYTE>(unit & 0xFF));
        data.push_back(static_cast<BYTE>(unit >> 8));
    }
    return data;
}

// Lines are split on newline and trimmed, and blank lines and those starting with ; or # are
// skipped. lineNumber starts at 1 and counts every line, skipped ones included. "[]" selects the
// root. Keys named only on the way to a header are created but not declared, so a header of their
// own may come later.
std::unique_ptr<Key> ParseHive(std::string_view text, HiveParseError& error)
{
    auto root = std::make_unique<Key>(std::u16string());
    std::unordered_set<const Key*> declared;
    Key* current = nullptr;
    std::size_t lineNumber = 0;
    std::size_t start = 0;
    auto fail = [&](std::string message) {
        error.line = lineNumber;
        error.message = std::move(message);
        return nullptr;
    };

    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos)
            end = text.size();
        std::string_view line = TrimBlanks(text.substr(start, end - start));
        start = end + 1;
        ++lineNumber;

        if (line.empty() || line.front() == ';' || line.front() == '#')
            continue;
        if (line.front() == '[') {
            if (line.back() != ']')
                return fail("a key header ends with ]");
            std::string_view path = line.substr(1, line.size() - 2);
            Key* key = root.get();
            while (!path.empty()) {
                std::size_t separator = path.find('\\');
                std::string_view component = path.substr(0, separator);
                path = separator == std::string_view::npos ? std::string_view() : path.substr(separator + 1);
                std::u16string name;
                std::string message;
                if (!DecodePathComponent(component, name, message))
                    return fail(message);
                // Rejects empty components at any position. Example: "[a\]" splits into "a" and
                // then an empty rest after a separator, so it fails.
                if (name.empty() || (separator != std::string_view::npos && path.empty()))
                    return fail("a key path has an empty key name");
                Key* subkey = key->FindSubkey(name);
                key = subkey ? subkey : &key->AddSubkey(std::move(name));
            }
            // Keys found through FindSubkey are the same object however their names were written,
            // so a second header for the same key is caught.
            if (!declared.insert(key).second)
                return fail("the key is declared twice");
            current = key;
            continue;
        }
        if (!current)
            return fail("a value comes before the first key header");
        Value value;
        std::string message;
        if (!ParseValueLine(line, value, message))
            return fail(message);
        // Compared with NamesEqual, as the lookups are.
        if (current->FindValue(value.name))
            return fail("the value is named twice in this key");
        current->SetValue(value.name, value.type, std::move(value.data));
    }
    return root;
}

std::string SerializeHive(const Key& root)
{
    std::string out;
    // An empty root with no subkeys gives an empty string.
    AppendKey(out, root, std::string(), true);
    return out;
}

} // namespace platform::registry
