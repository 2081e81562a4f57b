/*
 * Implements the private-profile functions on CP932 text files. Each call reads the whole file and
 * splits it into lines that keep their own endings. ProfileText finds sections and entries by
 * CP932 names compared without case. For a write, it builds the new text by splicing replacement
 * lines between the old ones, so untouched lines, comments and line endings stay byte for byte.
 * WriteString checks permission, locks the file, rereads it under the lock and replaces it by
 * rename. The A and W entry points differ only in character type, converted to and from CP932 at
 * the edges.
 */
#include "platform/registry/profile.h"

#include "platform/base/root.h"
#include "platform/base/text.h"
#include "platform/registry/locked_file.h"
#include "platform/registry/names.h"

#include <algorithm>
#include <cstdint>
#include <fcntl.h>
#include <optional>
#include <string>
#include <type_traits>
#include <unistd.h>
#include <vector>

namespace platform::registry {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view text)
{
    // Only spaces and tabs are stripped; a '\r' has already gone into the line's ending.
    while (!text.empty() && IsBlank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && IsBlank(text.back()))
        text.remove_suffix(1);
    return text;
}

// The position of an ASCII byte in CP932 text, never a trail byte.
std::size_t FindCp932(std::string_view text, char wanted, std::size_t from = 0)
{
    for (std::size_t i = from; i < text.size(); ++i) {
        if (text[i] == wanted)
            return i;
        // Skipping the byte after a lead byte keeps a trail byte equal to the wanted character,
        // such as 0x5D ']', from matching. A lead byte as the last byte ends the loop.
        if (IsCp932LeadByte(static_cast<unsigned char>(text[i])))
            ++i;
    }
    return std::string_view::npos;
}

struct Line {
    std::string_view text;    // without its line end
    std::string_view ending;  // "\r\n", "\n" or nothing on the last line
};

enum class LineKind { Other, Section, Entry };

struct ParsedLine {
    LineKind kind = LineKind::Other;
    std::string_view name;
    std::string_view value;
    bool hasEquals = false;
};

ParsedLine ParseLine(std::string_view text)
{
    std::string_view line = Trim(text);
    // Blank and ';' lines are Other: they are never entries and never end a section.
    if (line.empty() || line.front() == ';')
        return {};
    if (line.front() == '[') {
        std::size_t close = FindCp932(line, ']', 1);
        // A header without ']' takes the rest of the line as its name, so "[Main" names the
        // section "Main".
        std::string_view name = line.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
        return {LineKind::Section, Trim(name), {}, false};
    }
    std::size_t equals = FindCp932(line, '=');
    // A line without '=' is still an entry, a key with no value, and Entries lists it without "=".
    if (equals == std::string_view::npos)
        return {LineKind::Entry, line, {}, false};
    return {LineKind::Entry, Trim(line.substr(0, equals)), Trim(line.substr(equals + 1)), true};
}

std::string_view WithoutQuotes(std::string_view value)
{
    // Matching single or double quotes around a value are removed on lookup, so 'a b' reads as a
    // b. A lone quote is kept.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
        return value.substr(1, value.size() - 2);
    return value;
}

// A profile file's text, split into lines that keep their line ends.
class ProfileText {
public:
    explicit ProfileText(std::string contents) : m_contents(std::move(contents))
    {
        std::string_view all = m_contents;
        for (std::size_t start = 0; start < all.size();) {
            std::size_t end = all.find('\n', start);
            if (end == std::string_view::npos) {
                m_lines.push_back({all.substr(start), {}});
                break;
            }
            // A '\r' just before '\n' belongs to the ending, so CRLF and LF files both split, and
            // Rebuild puts each ending back as it was found.
            std::size_t textEnd = end > start && all[end - 1] == '\r' ? end - 1 : end;
            m_lines.push_back({all.substr(start, textEnd - start), all.substr(textEnd, end + 1 - textEnd)});
            start = end + 1;
        }
    }
    ProfileText(const ProfileText&) = delete;
    ProfileText& operator=(const ProfileText&) = delete;

    std::optional<std::string> Lookup(std::string_view section, std::string_view key) const
    {
        std::size_t header = FindSection(section);
        if (header == kNone)
            return std::nullopt;
        std::size_t entry = FindEntry(header, key);
        if (entry == kNone)
            return std::nullopt;
        // FindEntry returns the first match, so a key repeated later in the same section is never
        // read.
        return std::string(WithoutQuotes(ParseLine(m_lines[entry].text).value));
    }

    std::vector<std::string> SectionNames() const
    {
        std::vector<std::string> names;
        for (const Line& line : m_lines) {
            if (ParsedLine parsed = ParseLine(line.text); parsed.kind == LineKind::Section)
                names.emplace_back(parsed.name);
        }
        return names;
    }

    // The key names of the section, or its "key=value" lines.
    std::vector<std::string> Entries(std::string_view section, bool withValues) const
    {
        std::vector<std::string> entries;
        std::size_t header = FindSection(section);
        if (header == kNone)
            return entries;
        for (std::size_t i = header + 1, end = SectionEnd(header); i < end; ++i) {
            ParsedLine parsed = ParseLine(m_lines[i].text);
            if (parsed.kind != LineKind::Entry)
                continue;
            std::string entry(parsed.name);
            if (withValues && parsed.hasEquals)
                entry += "=" + std::string(parsed.value);
            entries.push_back(std::move(entry));
        }
        return entries;
    }

    // The text after the write, or nothing when the write changes nothing.
    std::optional<std::string> Write(std::string_view section, const std::optional<std::string>& key,
                                     const std::optional<std::string>& value) const
    {
        std::size_t header = FindSection(section);
        // New lines use the file's first line ending, or CRLF for a file that has none.
        std::string newline = LineEnd();
        if (header == kNone) {
            // Deleting a key or a section that does not exist changes nothing.
            if (!key || !value)
                return std::nullopt;
            std::string out = m_contents;
            // A last line without an ending gets one, so the new header starts on its own line.
            if (!out.empty() && out.back() != '\n')
                out += newline;
            out += "[" + std::string(section) + "]" + newline + *key + "=" + *value + newline;
            return out;
        }
        std::size_t end = SectionEnd(header);
        if (!key)
            return Rebuild(header, end, {});
        std::size_t entry = FindEntry(header, *key);
        if (!value) {
            if (entry == kNone)
                return std::nullopt;
            return Rebuild(entry, entry + 1, {});
        }
        if (entry != kNone) {
            const Line& line = m_lines[entry];
            std::string replacement = std::string(ParseLine(line.text).name) + "=" + *value;
            // The comparison is on the whole line. So "a=1" written over "a=1" changes nothing,
            // but "a = 1" is rewritten in the compact form "a=1".
            if (replacement == line.text)
                return std::nullopt;
            return Rebuild(entry, entry + 1, replacement + std::string(line.ending));
        }
        // After the section's last line that is not blank, so that blank
        // lines before the next section stay there.
        std::size_t last = header;
        for (std::size_t i = header + 1; i < end; ++i) {
            if (!Trim(m_lines[i].text).empty())
                last = i;
        }
        // The last nonblank line is kept with its ending, a missing ending becoming the file's,
        // and the new entry follows it. For a section with only its header, last is the header.
        std::string inserted = std::string(m_lines[last].text) +
                               (m_lines[last].ending.empty() ? newline : std::string(m_lines[last].ending)) +
                               *key + "=" + *value + newline;
        return Rebuild(last, last + 1, inserted);
    }

private:
    // kNone is the largest size_t, never a line index.
    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

    std::size_t FindSection(std::string_view section) const
    {
        for (std::size_t i = 0; i < m_lines.size(); ++i) {
            ParsedLine parsed = ParseLine(m_lines[i].text);
            if (parsed.kind == LineKind::Section && Cp932NamesEqual(parsed.name, section))
                return i;
        }
        return kNone;
    }

    std::size_t SectionEnd(std::size_t header) const
    {
        for (std::size_t i = header + 1; i < m_lines.size(); ++i) {
            if (ParseLine(m_lines[i].text).kind == LineKind::Section)
                return i;
        }
        return m_lines.size();
    }

    std::size_t FindEntry(std::size_t header, std::string_view key) const
    {
        for (std::size_t i = header + 1, end = SectionEnd(header); i < end; ++i) {
            ParsedLine parsed = ParseLine(m_lines[i].text);
            if (parsed.kind == LineKind::Entry && Cp932NamesEqual(parsed.name, key))
                return i;
        }
        return kNone;
    }

    std::string LineEnd() const
    {
        for (const Line& line : m_lines) {
            if (!line.ending.empty())
                return std::string(line.ending);
        }
        return "\r\n";
    }

    // The text with lines [first, last) replaced by `replacement`.
    std::string Rebuild(std::size_t first, std::size_t last, const std::string& replacement) const
    {
        std::string out;
        out.reserve(m_contents.size() + replacement.size());
        // Lines before first and from last on are copied, and the replacement goes in once at
        // first, so an empty replacement deletes the range.
        for (std::size_t i = 0; i < m_lines.size(); ++i) {
            if (i == first)
                out += replacement;
            if (i < first || i >= last) {
                out += m_lines[i].text;
                out += m_lines[i].ending;
            }
        }
        return out;
    }

    std::string m_contents;
    std::vector<Line> m_lines;
};

std::optional<std::string> ReadProfile(const std::filesystem::path& file)
{
    // A missing or unreadable file gives nullopt, which callers read as an empty profile with
    // ERROR_FILE_NOT_FOUND.
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    std::string contents;
    if (!fd || ReadWholeFile(fd.get(), contents) != ERROR_SUCCESS)
        return std::nullopt;
    return contents;
}

UINT ParseProfileInt(std::string_view text)
{
    std::size_t at = 0;
    bool negative = false;
    if (at < text.size() && (text[at] == '-' || text[at] == '+'))
        negative = text[at++] == '-';
    unsigned radix = 10;
    // Parsing stops at the first character that is not a digit of the radix: "0x1A" gives 26, and
    // "12abc" gives 12.
    if (at + 1 < text.size() && text[at] == '0' && (text[at + 1] == 'x' || text[at + 1] == 'X')) {
        radix = 16;
        at += 2;
    }
    std::uint64_t value = 0;
    for (; at < text.size(); ++at) {
        char c = text[at];
        unsigned digit = 0;
        if (c >= '0' && c <= '9')
            digit = static_cast<unsigned>(c - '0');
        else if (radix == 16 && c >= 'a' && c <= 'f')
            digit = static_cast<unsigned>(c - 'a' + 10);
        else if (radix == 16 && c >= 'A' && c <= 'F')
            digit = static_cast<unsigned>(c - 'A' + 10);
        else
            break;
        // The clamp after each digit keeps the 64-bit value from overflowing, so "99999999999"
        // saturates at 0xFFFFFFFF.
        value = std::min<std::uint64_t>(value * radix + digit, 0xFFFFFFFFu);
    }
    auto magnitude = static_cast<std::uint32_t>(value);
    return negative ? 0u - magnitude : magnitude;
}

// ------------------------------------------------------ A and W arguments

template <class Char>
constexpr bool kAnsi = std::is_same_v<Char, char>;

template <class Char>
std::string Cp932Of(const Char* text)
{
    if constexpr (kAnsi<Char>)
        return text;
    else
        return base::Utf16ToCp932(text);
}

template <class Char>
std::optional<std::string> OptionalCp932(const Char* text)
{
    if (!text)
        return std::nullopt;
    return Cp932Of(text);
}

template <class Char>
std::basic_string<Char> FromCp932(std::string_view text)
{
    if constexpr (kAnsi<Char>)
        return std::string(text);
    else
        return base::Cp932ToUtf16(text);
}

template <class Char>
std::filesystem::path ProfilePath(const Char* fileName)
{
    // A null file name means WinIniPath(). A relative name is taken from RootFolder(), not from
    // the working directory.
    if (!fileName)
        return base::WinIniPath();
    std::filesystem::path name;
    if constexpr (kAnsi<Char>)
        name = base::Cp932ToUtf8(fileName);
    else
        name = base::Utf16ToUtf8(fileName);
    return name.is_absolute() ? name : base::RootFolder() / name;
}

template <class Char>
DWORD CopyString(const std::basic_string<Char>& text, Char* buffer, DWORD size)
{
    // size must be at least 1. The text is cut to size - 1 units, and the count excludes the
    // terminator: "hello" into 4 gives "hel" and returns 3.
    std::size_t length = std::min<std::size_t>(text.size(), size - 1);
    std::copy_n(text.begin(), length, buffer);
    buffer[length] = 0;
    return static_cast<DWORD>(length);
}

template <class Char>
DWORD CopyList(const std::vector<std::string>& items, Char* buffer, DWORD size)
{
    std::basic_string<Char> joined;
    for (const std::string& item : items) {
        joined += FromCp932<Char>(item);
        // Each item carries its own terminator; the list's final terminator is added when copying.
        joined += Char(0);
    }
    // With room for fewer than two units no list fits, so only an empty string is written.
    if (size < 2) {
        buffer[0] = 0;
        return 0;
    }
    // An empty list still gets two terminators, so size 2 receives two NULs and 0 is returned.
    if (joined.size() + 1 <= size) {
        std::copy(joined.begin(), joined.end(), buffer);
        buffer[joined.size()] = 0;
        if (joined.empty())
            buffer[1] = 0;
        return static_cast<DWORD>(joined.size());
    }
    // A list that is too long is cut to size - 2 units and closed with two terminators. For
    // example, "ab\0cd\0" into size 5 gives "ab\0\0\0" and returns 3.
    std::copy_n(joined.begin(), size - 2, buffer);
    buffer[size - 2] = 0;
    buffer[size - 1] = 0;
    return size - 2;
}

template <class Char>
DWORD GetString(const Char* section, const Char* key, const Char* fallback, Char* buffer, DWORD size,
                const std::filesystem::path& file)
{
    if (!buffer || size == 0)
        return 0;
    std::optional<std::string> contents = ReadProfile(file);
    // The last error tells a missing file apart from a missing key. Reading still goes on over
    // empty text, so the fallback is returned.
    SetLastError(contents ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND);
    ProfileText profile(contents.value_or(std::string()));
    // A null section lists the section names, and a null key lists the section's key names; both
    // come back as double-terminated lists.
    if (!section)
        return CopyList(profile.SectionNames(), buffer, size);
    if (!key)
        return CopyList(profile.Entries(Cp932Of(section), false), buffer, size);
    if (std::optional<std::string> value = profile.Lookup(Cp932Of(section), Cp932Of(key)))
        return CopyString(FromCp932<Char>(*value), buffer, size);
    std::basic_string<Char> text = fallback ? std::basic_string<Char>(fallback) : std::basic_string<Char>();
    // Only the fallback loses trailing blanks, so "none  " returns "none". A found value was
    // already trimmed by ParseLine.
    while (!text.empty() && (text.back() == Char(' ') || text.back() == Char('\t')))
        text.pop_back();
    return CopyString(text, buffer, size);
}

template <class Char>
UINT GetInt(const Char* section, const Char* key, INT fallback, const std::filesystem::path& file)
{
    std::optional<std::string> contents = ReadProfile(file);
    SetLastError(contents ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND);
    // A missing file, section or key returns the fallback as unsigned, so -1 gives 0xFFFFFFFF.
    if (!section || !key || !contents)
        return static_cast<UINT>(fallback);
    ProfileText profile(std::move(*contents));
    std::optional<std::string> value = profile.Lookup(Cp932Of(section), Cp932Of(key));
    return value ? ParseProfileInt(*value) : static_cast<UINT>(fallback);
}

template <class Char>
DWORD GetSection(const Char* section, Char* buffer, DWORD size, const std::filesystem::path& file)
{
    if (!buffer || size == 0)
        return 0;
    std::optional<std::string> contents = ReadProfile(file);
    SetLastError(contents ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND);
    ProfileText profile(contents.value_or(std::string()));
    std::vector<std::string> entries;
    // A null section returns an empty list.
    if (section)
        entries = profile.Entries(Cp932Of(section), true);
    return CopyList(entries, buffer, size);
}

bool BreaksLines(const std::optional<std::string>& text)
{
    return text && text->find_first_of("\r\n") != std::string::npos;
}

template <class Char>
BOOL WriteString(const Char* section, const Char* key, const Char* value, const std::filesystem::path& file)
{
    if (!section && !key && !value)
        return TRUE;  // a request to flush: every write is already on disk
    std::optional<std::string> sectionText = OptionalCp932(section);
    std::optional<std::string> keyText = OptionalCp932(key);
    std::optional<std::string> valueText = OptionalCp932(value);
    // Text that would break the line structure is refused: a line break anywhere, ']' in the
    // section name, '=' in the key, or a null section. FindCp932 keeps trail bytes from matching.
    if (!sectionText || BreaksLines(sectionText) || BreaksLines(keyText) || BreaksLines(valueText) ||
        FindCp932(*sectionText, ']') != std::string::npos ||
        (keyText && FindCp932(*keyText, '=') != std::string::npos)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // A delete, with a null key or value, on a missing file succeeds without creating the file,
    // which Lock would otherwise do.
    if ((!keyText || !valueText) && !IdentityOfPath(file).exists)
        return TRUE;  // nothing to delete
    LockedFile locked;
    std::string contents;
    // Lock opens the file read-only, so it would lock even a read-only file. CheckMayWrite refuses
    // such a file first, root included.
    LONG error = CheckMayWrite(file);
    if (error == ERROR_SUCCESS)
        error = locked.Lock(file);
    if (error == ERROR_SUCCESS)
        error = locked.ReadAll(contents);
    if (error != ERROR_SUCCESS) {
        SetLastError(static_cast<DWORD>(error));
        return FALSE;
    }
    ProfileText profile(std::move(contents));
    std::optional<std::string> updated = profile.Write(*sectionText, keyText, valueText);
    // When nothing changed there is no rewrite, and the file keeps its identity.
    if (!updated)
        return TRUE;
    UniqueFd written;
    // The lock is released when locked is destroyed on return, after the new version is already in
    // place.
    if (error = locked.Replace(*updated, written); error != ERROR_SUCCESS) {
        SetLastError(static_cast<DWORD>(error));
        return FALSE;
    }
    return TRUE;
}

} // namespace
} // namespace platform::registry

namespace registry = platform::registry;

// The A forms pass CP932 strings through as they are; the W forms convert UTF-16 to CP932 on the
// way in and back on the way out.
DWORD GetPrivateProfileStringA(LPCSTR lpAppName, LPCSTR lpKeyName, LPCSTR lpDefault, LPSTR lpReturnedString,
                               DWORD nSize, LPCSTR lpFileName)
{
    return registry::GetString(lpAppName, lpKeyName, lpDefault, lpReturnedString, nSize,
                               registry::ProfilePath(lpFileName));
}

DWORD GetPrivateProfileStringW(LPCWSTR lpAppName, LPCWSTR lpKeyName, LPCWSTR lpDefault, LPWSTR lpReturnedString,
                               DWORD nSize, LPCWSTR lpFileName)
{
    return registry::GetString(lpAppName, lpKeyName, lpDefault, lpReturnedString, nSize,
                               registry::ProfilePath(lpFileName));
}

UINT GetPrivateProfileIntA(LPCSTR lpAppName, LPCSTR lpKeyName, INT nDefault, LPCSTR lpFileName)
{
    return registry::GetInt(lpAppName, lpKeyName, nDefault, registry::ProfilePath(lpFileName));
}

UINT GetPrivateProfileIntW(LPCWSTR lpAppName, LPCWSTR lpKeyName, INT nDefault, LPCWSTR lpFileName)
{
    return registry::GetInt(lpAppName, lpKeyName, nDefault, registry::ProfilePath(lpFileName));
}

DWORD GetPrivateProfileSectionA(LPCSTR lpAppName, LPSTR lpReturnedString, DWORD nSize, LPCSTR lpFileName)
{
    return registry::GetSection(lpAppName, lpReturnedString, nSize, registry::ProfilePath(lpFileName));
}

DWORD GetPrivateProfileSectionW(LPCWSTR lpAppName, LPWSTR lpReturnedString, DWORD nSize, LPCWSTR lpFileName)
{
    return registry::GetSection(lpAppName, lpReturnedString, nSize, registry::ProfilePath(lpFileName));
}

BOOL WritePrivateProfileStringA(LPCSTR lpAppName, LPCSTR lpKeyName, LPCSTR lpString, LPCSTR lpFileName)
{
    return registry::WriteString(lpAppName, lpKeyName, lpString, registry::ProfilePath(lpFileName));
}

BOOL WritePrivateProfileStringW(LPCWSTR lpAppName, LPCWSTR lpKeyName, LPCWSTR lpString, LPCWSTR lpFileName)
{
    return registry::WriteString(lpAppName, lpKeyName, lpString, registry::ProfilePath(lpFileName));
}

// The GetProfile and WriteProfile forms always use WinIniPath(), the same file that a null file
// name selects.
DWORD GetProfileStringA(LPCSTR lpAppName, LPCSTR lpKeyName, LPCSTR lpDefault, LPSTR lpReturnedString, DWORD nSize)
{
    return registry::GetString(lpAppName, lpKeyName, lpDefault, lpReturnedString, nSize,
                               platform::base::WinIniPath());
}

DWORD GetProfileStringW(LPCWSTR lpAppName, LPCWSTR lpKeyName, LPCWSTR lpDefault, LPWSTR lpReturnedString,
                        DWORD nSize)
{
    return registry::GetString(lpAppName, lpKeyName, lpDefault, lpReturnedString, nSize,
                               platform::base::WinIniPath());
}

UINT GetProfileIntA(LPCSTR lpAppName, LPCSTR lpKeyName, INT nDefault)
{
    return registry::GetInt(lpAppName, lpKeyName, nDefault, platform::base::WinIniPath());
}

UINT GetProfileIntW(LPCWSTR lpAppName, LPCWSTR lpKeyName, INT nDefault)
{
    return registry::GetInt(lpAppName, lpKeyName, nDefault, platform::base::WinIniPath());
}

BOOL WriteProfileStringA(LPCSTR lpAppName, LPCSTR lpKeyName, LPCSTR lpString)
{
    return registry::WriteString(lpAppName, lpKeyName, lpString, platform::base::WinIniPath());
}

BOOL WriteProfileStringW(LPCWSTR lpAppName, LPCWSTR lpKeyName, LPCWSTR lpString)
{
    return registry::WriteString(lpAppName, lpKeyName, lpString, platform::base::WinIniPath());
}
