/*
 * Reads the line-based qvcast manifest into a Manifest and turns a Manifest into packets.
 * ParseManifest walks the text line by line, splitting each into a key and a trimmed value; keys
 * before the first "unit" line set the channel and the default segment options, keys after it fill
 * the newest ManifestUnit. Number, switch and time values go through small helpers that fail
 * through LineError, so each error raised for a line names that line. EncodeManifest feeds each
 * unit's encoded bytes through one CSegmentEncoder.
 */
#include "tools/qvcast/manifest.h"

#include "platform/base/text.h"

#include <charconv>
#include <fstream>
#include <iterator>

namespace qvcast {

namespace {

// Strips spaces, tabs and carriage returns from both ends, so CRLF manifests parse like LF ones;
// an all-blank text yields an empty string.
std::string Trim(std::string_view text)
{
    std::size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string_view::npos)
        return {};
    std::size_t last = text.find_last_not_of(" \t\r");
    return std::string(text.substr(first, last - first + 1));
}

// Carries the current line number, so helpers can throw an EncodeError prefixed "line N: " without
// being handed the number separately.
class LineError {
public:
    explicit LineError(int line) : m_line(line) {}
    [[noreturn]] void Fail(const std::string& message) const
    {
        throw EncodeError("line " + std::to_string(m_line) + ": " + message);
    }

private:
    int m_line;
};

unsigned long long ParseNumber(const std::string& text, unsigned long long maximum, const LineError& at)
{
    std::optional<unsigned long long> value = ParseNumberText(text, maximum);
    if (!value)
        at.Fail("\"" + text + "\" is not a number from 0 to " + std::to_string(maximum));
    return *value;
}

bool ParseSwitch(const std::string& text, const LineError& at)
{
    // Four spellings each way; anything else, the empty string included, is an error.
    if (text == "yes" || text == "on" || text == "1" || text == "true")
        return true;
    if (text == "no" || text == "off" || text == "0" || text == "false")
        return false;
    at.Fail("\"" + text + "\" is not yes or no");
}

// "7 D": a count and a time-unit letter.
TimeSpec ParseTime(const std::string& text, const LineError& at)
{
    // The count is everything before the first blank and the unit everything after it: "12 H"
    // gives {'H', 12}, while "7" has no blank and "7 DD" a two-letter unit, and both fail.
    std::size_t blank = text.find_first_of(" \t");
    if (blank == std::string::npos)
        at.Fail("a time is a count and a unit letter, e.g. \"7 D\"");
    std::string unit = Trim(text.substr(blank));
    if (unit.size() != 1)
        at.Fail("the time unit is one letter (D, H, M, S, F or V)");
    return TimeSpec{unit[0], static_cast<WORD>(ParseNumber(Trim(text.substr(0, blank)), 0xFFFF, at))};
}

std::vector<BYTE> ReadFileBytes(const std::filesystem::path& path, const LineError& at)
{
    std::ifstream file(path, std::ios::binary);
    if (!file)
        at.Fail("cannot read " + path.string());
    return std::vector<BYTE>((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// Returns false for any key that is not a segment option, leaving it to the caller; serves both
// the manifest defaults and a single unit's options.
bool ApplySegmentSetting(const std::string& key, const std::string& value, SegmentOptions& options,
                         const LineError& at)
{
    if (key == "segment-size")
        options.segmentSize = ParseNumber(value, 0x10000 + 63, at);
    else if (key == "scramble")
        options.scramble = ParseSwitch(value, at);
    else if (key == "continuity")
        options.continuity = ParseSwitch(value, at);
    else if (key == "repeats")
        options.repeats = static_cast<int>(ParseNumber(value, 255, at));
    else
        return false;
    return true;
}

} // namespace

std::optional<unsigned long long> ParseNumberText(std::string_view text, unsigned long long maximum)
{
    unsigned long long value = 0;
    const char* first = text.data();
    const char* last = text.data() + text.size();
    int base = 10;
    // The 0x prefix needs at least one digit after it, so "0x" alone is read as decimal and fails
    // at the 'x'.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        first += 2;
        base = 16;
    }
    auto [end, error] = std::from_chars(first, last, value, base);
    // Rejects a failed or overflowing conversion, trailing characters, an empty digit string and
    // any value above maximum; no sign or surrounding blank is accepted. "0x1000C" with maximum
    // 0xFFFFFF gives 65548.
    if (error != std::errc() || end != last || first == last || value > maximum)
        return std::nullopt;
    return value;
}

Manifest ParseManifest(std::string_view text, const std::filesystem::path& baseFolder,
                       const ManifestOverrides& overrides)
{
    Manifest manifest;
    // Runs once: at the first "unit" line, or at the end when there is none, so overrides beat the
    // lines before the first unit and are copied into each unit as its starting segment options.
    auto applyOverrides = [&] {
        if (overrides.ip) manifest.ip = *overrides.ip;
        if (overrides.device) manifest.device = *overrides.device;
        if (overrides.channel) manifest.channel = *overrides.channel;
        if (overrides.segmentSize) manifest.segments.segmentSize = *overrides.segmentSize;
        if (overrides.scramble) manifest.segments.scramble = *overrides.scramble;
        if (overrides.continuity) manifest.segments.continuity = *overrides.continuity;
        if (overrides.repeats) manifest.segments.repeats = *overrides.repeats;
    };

    // Points at the newest unit; it is reset right after each push_back, so reallocation never
    // leaves it dangling, and earlier units are not touched again.
    ManifestUnit* unit = nullptr;
    bool hasContent = false;
    int lineNumber = 0;
    // Called on each "unit" line, so a unit without content is reported at the line of the unit
    // that follows it.
    auto finishUnit = [&](const LineError& at) {
        if (unit && !hasContent)
            at.Fail("the unit before this line has no \"file\" or \"text\"");
    };

    std::size_t start = 0;
    // The <= gives one pass to text after the last newline; a trailing newline just adds an empty
    // line that is skipped. Line numbers count blank and comment lines too.
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos)
            end = text.size();
        std::string line = Trim(text.substr(start, end - start));
        start = end + 1;
        ++lineNumber;
        LineError at(lineNumber);
        if (line.empty() || line[0] == '#')
            continue;
        std::size_t blank = line.find_first_of(" \t");
        std::string key = line.substr(0, blank);
        // A key on its own, as a bare "live", gets an empty value.
        std::string value = blank == std::string::npos ? std::string() : Trim(line.substr(blank));

        if (key == "unit") {
            finishUnit(at);
            if (!unit)
                applyOverrides();
            // Each unit starts from a copy of the defaults as they stand now; lines after the
            // first unit can only be unit settings.
            manifest.units.push_back(ManifestUnit{{}, manifest.segments});
            unit = &manifest.units.back();
            hasContent = false;
            continue;
        }
        if (!unit) {
            if (key == "ip")
                manifest.ip = static_cast<DWORD>(ParseNumber(value, 0xFFFFFFFFu, at));
            else if (key == "device")
                manifest.device = static_cast<BYTE>(ParseNumber(value, 0xFF, at));
            else if (key == "channel")
                manifest.channel = static_cast<DWORD>(ParseNumber(value, 0xFFFFFF, at));
            else if (!ApplySegmentSetting(key, value, manifest.segments, at))
                at.Fail("unknown setting \"" + key + "\" before the first unit");
            continue;
        }
        ContentUnitSpec& content = unit->content;
        // Segment keys inside a unit change only that unit's options.
        if (ApplySegmentSetting(key, value, unit->segments, at))
            continue;
        if (key == "file") {
            // A later "file" or "text" replaces the bytes; the other keys likewise overwrite,
            // except "keyword", which appends.
            content.bytes = ReadFileBytes(baseFolder / value, at);
            hasContent = true;
        } else if (key == "text") {
            std::string cp932 = platform::base::Utf8ToCp932(value);
            content.bytes.assign(cp932.begin(), cp932.end());
            hasContent = true;
        } else if (key == "name") {
            content.name = value;
        } else if (key == "folder-part") {
            content.folderPartLength = static_cast<int>(ParseNumber(value, 255, at));
        } else if (key == "mime") {
            content.mime = value;
        } else if (key == "title") {
            content.title = value;
        } else if (key == "subtitle") {
            content.subtitle = value;
        } else if (key == "keyword") {
            content.keywords.push_back(value);
        } else if (key == "expires") {
            content.expiry = ParseTime(value, at);
        } else if (key == "touched") {
            content.touched = ParseTime(value, at);
        } else if (key == "delay") {
            content.delayMs = static_cast<DWORD>(ParseNumber(value, 0xFFFFFFFFu, at));
        } else if (key == "live") {
            // A bare "live" means yes.
            content.live = value.empty() || ParseSwitch(value, at);
        } else {
            at.Fail("unknown unit setting \"" + key + "\"");
        }
    }
    // Thrown without a line prefix, since the mistake is only found at the end of the text.
    if (unit && !hasContent)
        throw EncodeError("the last unit has no \"file\" or \"text\"");
    if (!unit)
        applyOverrides();
    return manifest;
}

std::vector<decoder::CPacketBlock> EncodeManifest(const Manifest& manifest)
{
    std::vector<decoder::CPacketBlock> packets;
    // One encoder serves all units, so the continuity byte runs on from one unit to the next.
    CSegmentEncoder encoder(MakeIdentifier(manifest.ip, manifest.device, manifest.channel));
    for (const ManifestUnit& unit : manifest.units)
        encoder.AddUnit(EncodeContentUnit(unit.content), unit.segments, packets);
    return packets;
}

} // namespace qvcast
