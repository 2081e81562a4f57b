/*
 * Turns one content unit into a cached item. ParseContentElements walks the tag, length and value
 * triples after the type byte up to a 0 tag. It collects the name, MIME type, titles, keywords,
 * times and flags as CP932 text, checks the name, and converts the texts to UTF-8.
 * DecodeContentUnit then writes the bytes after the 0 tag to a new temporary file and fills in the
 * due time, file name and length. The caller's pendingDelayMs carries over between units: an 'S'
 * element sets it, and the next decode that gets past parsing and the folder check consumes it.
 */
#include "decoder/contentunit.h"

#include "cachedb/cacheutil.h"
#include "cachedb/debuglog.h"
#include "cachedb/folders.h"
#include "platform/base/text.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace decoder {

namespace {

constexpr const char* kSource = "QVDecorder";
// Passed to LogError in the place where the name check passes __LINE__.
constexpr int kLineLengthMissing = 446;
constexpr int kLineLengthBad = 453;
// A length byte can reach 255, but any value longer than this rejects the whole unit.
constexpr BYTE kMaxElementLength = 127;
// A name taken by a file left from an earlier run is skipped; this many
// names are tried before the unit is given up.
constexpr int kFileNameAttempts = 64;

// CP932 trail bytes overlap '\\' and 'A'–'Z', so the scanners below skip the byte after a lead
// byte instead of rewriting it.
bool IsCp932LeadByte(BYTE b) { return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC); }

// The value read as a NUL-terminated CP932 text.
std::string ValueText(std::span<const BYTE> value)
{
    // Stops at the first NUL or at the end of the value; for the bytes 'a','b',0,'c' the result is
    // "ab".
    std::size_t length = 0;
    while (length < value.size() && value[length] != 0)
        ++length;
    return std::string(reinterpret_cast<const char*>(value.data()), length);
}

std::string ToUtf8(const std::string& cp932) { return platform::base::Cp932ToUtf8(cp932); }

std::string WithoutLeadingBlanks(const std::string& text)
{
    // Only spaces and tabs are stripped, and only at the front; an all-blank text gives an empty
    // string.
    std::size_t first = text.find_first_not_of(" \t");
    return first == std::string::npos ? std::string() : text.substr(first);
}

// "/" followed by the text without its leading slashes.
std::string Rooted(std::string_view text)
{
    // "//news/a" gives "/news/a", and an empty or all-slash text gives "/".
    std::size_t first = text.find_first_not_of('/');
    std::string rooted(1, '/');
    if (first != std::string_view::npos)
        rooted.append(text.substr(first));
    return rooted;
}

// Backslashes become slashes; the second byte of a double-byte character is
// never taken for one.
void BackslashesToSlashes(std::string& text)
{
    for (std::size_t i = 0; i < text.size(); ++i) {
        BYTE b = static_cast<BYTE>(text[i]);
        // A lead byte in the last position has no partner, so it falls through to the single-byte
        // checks.
        if (IsCp932LeadByte(b) && i + 1 < text.size())
            ++i;
        else if (b == '\\')
            text[i] = '/';
    }
}

void LowerCaseAscii(std::string& text)
{
    for (std::size_t i = 0; i < text.size(); ++i) {
        BYTE b = static_cast<BYTE>(text[i]);
        if (IsCp932LeadByte(b) && i + 1 < text.size())
            ++i;
        else if (b >= 'A' && b <= 'Z')
            text[i] = static_cast<char>(b - 'A' + 'a');
    }
}

// 'N': byte 0 is the length F of the folder part, the rest the path.
void ApplyName(std::span<const BYTE> value, CContent& content)
{
    if (value.empty())
        return;
    // F counts bytes of the path as sent, before leading slashes are dropped, so the cut below
    // indexes path, not Name.
    std::size_t folderPart = value[0];
    std::string path = ValueText(value.subspan(1));
    BackslashesToSlashes(path);
    content.Name = Rooted(path);
    // With F of 0, or F not below the number of path bytes, GroupPath keeps its "/" default.
    // Example: F=5 and "news/a.html" gives path[4]=='/', cut 4, GroupPath "/news" and Name
    // "/news/a.html".
    if (folderPart > 0 && folderPart < value.size() - 1) {
        std::size_t cut = folderPart;
        if (folderPart - 1 < path.size() && path[folderPart - 1] == '/')
            cut = folderPart - 1;
        // std::min covers a NUL inside the value that made path shorter than F.
        content.GroupPath = Rooted(std::string_view(path).substr(0, std::min(cut, path.size())));
    }
}

} // namespace

double DurationInDays(BYTE unitLetter, WORD count)
{
    // Example: 'H' with a count of 36 gives 1.5 days. An unknown letter gives 0, which makes the
    // time equal to now.
    switch (unitLetter) {
    case 'D':
    case 'd':
        return count;
    case 'H':
    case 'h':
        return count / 24.0;
    case 'M':
    case 'm':
        return count / 1440.0;
    case 'S':
    case 's':
        return count / 86400.0;
    // 'F' counts units of 1/29.97 second and 'V' units of 1/59.94 second.
    case 'F':
    case 'f':
        return count / (29.97 * 86400.0);
    case 'V':
    case 'v':
        return count / (59.94 * 86400.0);
    default:
        return 0;
    }
}

std::optional<ParsedContentUnit> ParseContentElements(std::span<const BYTE> unit,
                                                      ULONGLONG ullIdentifier, DATE now,
                                                      DWORD& pendingDelayMs)
{
    ParsedContentUnit parsed{};
    CContent& content = parsed.content;
    // The high 32 bits become IP and the low 24 become Channel, so bits 24–31 are dropped.
    // Example: 0x0000000A01000203 gives IP 10 and Channel 0x000203.
    content.IP = static_cast<DWORD>(ullIdentifier >> 32);
    content.Channel = static_cast<DWORD>(ullIdentifier & 0x00FFFFFF);
    content.tmCur = now;
    content.tmTouched = now;
    content.Received = now;

    std::string name, mime, title, secondTitle;
    std::vector<std::string> keywords;
    bool named = false;

    const std::size_t n = unit.size();
    // The type byte is not checked here.
    std::size_t pos = 1;  // after the type byte
    for (;;) {
        // A unit that ends before its 0 tag is malformed.
        if (pos >= n)
            return std::nullopt;
        BYTE tag = unit[pos++];
        if (tag == 0)
            break;  // a terminator that is the last byte ends a unit with no content bytes
        if (pos >= n)
            return std::nullopt;
        // A length byte that is the unit's last byte is rejected even when it is 0, because no
        // terminator could follow it.
        BYTE length = unit[pos++];
        if (pos >= n) {
            cachedb::LogError("エレメント識別中にエラー：iLength=0\n", kSource, kLineLengthMissing);
            return std::nullopt;
        }
        // Example: with n=10, pos=6 and length 5, the value would need bytes 6–10, so the unit is
        // rejected.
        if (length > kMaxElementLength || length > n - pos) {
            cachedb::LogError("エレメント識別中にエラー：elem_lengthが異常\n", kSource, kLineLengthBad);
            return std::nullopt;
        }
        std::span<const BYTE> value = unit.subspan(pos, length);
        pos += length;

        // Unknown tags are skipped by their length. A repeated 'N', 'M', 'A', 'a', 'D', 'E' or 'S'
        // keeps the last value, while each 'K' adds a keyword.
        switch (tag) {
        case 'N':
            // An empty 'N' leaves Name empty and skips the name check below. An 'N' holding only F
            // gives Name "/".
            if (!value.empty()) {
                ApplyName(value, content);
                named = true;
            }
            break;
        case 'M':
            mime = ValueText(value);
            LowerCaseAscii(mime);
            break;
        case 'A':
            title = ValueText(value);
            break;
        case 'a':
            secondTitle = ValueText(value);
            break;
        case 'K':
            keywords.push_back(WithoutLeadingBlanks(ValueText(value)));
            break;
        case 'D':
        case 'E':
            // A value too short for its layout carries no time and is ignored.
            if (value.size() >= 3) {
                // The layout is a unit letter and then a big-endian 16-bit count. Example: 'M',
                // 0x00, 0x3C is 60 minutes, so the time is now + 1/24. 'D' sets tmExpired and 'E'
                // sets tmTouched.
                DATE time = now + DurationInDays(value[0], cachedb::ReadBigEndian16(&value[1]));
                (tag == 'D' ? content.tmExpired : content.tmTouched) = time;
            }
            break;
        case 'S':
            // Only the first four bytes are read, big-endian, as milliseconds.
            if (value.size() >= 4)
                pendingDelayMs = cachedb::ReadBigEndian32(value.data());
            break;
        case 'L':
            // The value of 'L' is ignored; its presence alone marks the item live.
            content.Live = 1;
            break;
        default:
            break;
        }
    }
    // pos points just past the 0 tag, so an empty remainder is a content item of zero bytes.
    parsed.contentOffset = pos;

    if (named) {
        // The name is joined to the cache folder later; one that would leave it is refused here.
        if (!cachedb::IsSafeRelativeName(content.Name) || !cachedb::IsSafeRelativeName(content.GroupPath)) {
            cachedb::LogError("エレメント識別中にエラー：Nameが不正です\n", kSource, __LINE__);
            return std::nullopt;
        }
        content.Name = ToUtf8(content.Name);
        content.GroupPath = ToUtf8(content.GroupPath);
    }
    // The MIME text was lower-cased byte by byte (ASCII letters only) while still CP932.
    content.m_strMime = ToUtf8(WithoutLeadingBlanks(mime));
    content.Title = ToUtf8(title);
    // 'A'="X" with 'a'="Y" gives "X, Y"; an 'a' without an 'A' gives ", Y".
    if (!secondTitle.empty())
        content.Title += ", " + ToUtf8(secondTitle);
    for (const std::string& keyword : keywords)
        content.Keywords.push_back(ToUtf8(keyword));
    return parsed;
}

std::string CTemporaryFileNames::Next(const std::string& folder)
{
    char number[24];
    // The counter is post-incremented, so with m_next at 26 the name is "1a.tmp". Every call uses
    // up a number, even when that name turns out to be taken.
    std::snprintf(number, sizeof number, "%llx", static_cast<unsigned long long>(m_next++));
    return cachedb::WithPathSeparator(folder) + number + ".tmp";
}

std::unique_ptr<CContent> DecodeContentUnit(std::span<const BYTE> unit, ULONGLONG ullIdentifier,
                                            DATE now, DWORD& pendingDelayMs,
                                            const std::string& temporaryFolder,
                                            CTemporaryFileNames& fileNames)
{
    std::optional<ParsedContentUnit> parsed = ParseContentElements(unit, ullIdentifier, now, pendingDelayMs);
    // Returning here leaves pendingDelayMs untouched, so the delay waits for the next unit.
    if (!parsed || temporaryFolder.empty())
        return nullptr;
    CContent& content = parsed->content;
    // The delay is consumed here, so it applies to this one item only.
    content.tmCur = now + pendingDelayMs / cachedb::kMillisecondsPerDay;
    pendingDelayMs = 0;

    int fd = -1;
    for (int attempt = 0; attempt < kFileNameAttempts && fd < 0; ++attempt) {
        content.fileName = fileNames.Next(temporaryFolder);
        // O_EXCL fails on a name that already exists instead of reusing that file, and O_NOFOLLOW
        // refuses a symbolic link as the last path component.
        fd = ::open(content.fileName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        // Only an existing name is retried; any other open error gives up the unit.
        if (fd < 0 && errno != EEXIST)
            return nullptr;
    }
    // Reached when all kFileNameAttempts names were taken.
    if (fd < 0)
        return nullptr;

    std::span<const BYTE> bytes = unit.subspan(parsed->contentOffset);
    bool written = cachedb::WriteAll(fd, bytes.data(), bytes.size());
    // A failure reported by close also discards the file.
    bool closed = ::close(fd) == 0;
    if (!written || !closed) {
        // A partial file would be stored as if it were the content.
        ::unlink(content.fileName.c_str());
        return nullptr;
    }
    // Length counts the bytes after the 0 tag.
    content.Length = static_cast<std::int64_t>(bytes.size());

    if (content.Live && content.tmCur < now)
        content.tmCur = now;
    return std::make_unique<CContent>(std::move(content));
}

} // namespace decoder
