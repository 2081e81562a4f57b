// qvcast: makes "QV00" packet files from content, for the decoder's tests and
// sample broadcasts.

#include "tools/qvcast/manifest.h"

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

namespace {

// The help text printed for -h or --help; it covers both the command-line options and the manifest
// keys ParseManifest accepts.
constexpr const char* kUsage = R"(usage: qvcast [OPTIONS] MANIFEST -o OUTPUT

Encodes the content units a manifest describes into a packet file: 40-byte
packet headers of type "QV00", each followed by one segment.

Options (override the manifest's settings before its first unit):
  -o, --output FILE       the packet file to write (required)
      --ip N              server value, the identifier's high 32 bits
      --device N          device number, the top byte of the low 32 bits
      --channel N         channel value (kind << 16 | number), 24 bits
      --segment-size N    segment bytes per packet, header included
      --scramble, --no-scramble
      --continuity, --no-continuity
      --repeats N         extra copies of every segment (needs continuity)
  -h, --help              show this text

Numbers may be decimal or 0x-hexadecimal.

Manifest: one "key value" a line; lines starting with "#" are comments.
Settings before the first unit: ip, device, channel, segment-size, scramble,
continuity, repeats. Each "unit" line starts a content unit, which takes:
  file PATH          the content bytes (relative to the manifest's folder)
  text TEXT          the content bytes as text, sent in CP932 (or use file)
  name /PATH         the content name; its folder part names the group
  folder-part N      bytes of the name (after the leading "/") that name
                     the group; default: up to the last "/"
  mime TYPE          e.g. text/html, application/x-varnick (event description),
                     application/x-glimmet
  title TEXT         subtitle TEXT      keyword TEXT (repeatable)
  expires N UNIT     touched N UNIT     (UNIT: D, H, M, S, F or V)
  delay MS           delivery delay in milliseconds
  live [yes|no]      announce the content as live
  segment-size, scramble, continuity, repeats   for this unit only
Texts are UTF-8 and are sent in CP932, at most 127 bytes each.
)";

// Prints the message with a hint toward --help and returns 2, so a wrong command line is told
// apart from exit code 1, used for unreadable files and encoding errors.
int UsageError(const std::string& message)
{
    std::cerr << "qvcast: " << message << "\nTry 'qvcast --help'.\n";
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    // Each override is set only when its option appears; ParseManifest applies them over the
    // manifest's lines before the first unit, while a unit's own segment settings still take
    // precedence.
    qvcast::ManifestOverrides overrides;
    std::string manifestPath;
    std::string outputPath;

    for (int i = 1; i < argc; ++i) {
        std::string argument = argv[i];
        // Takes the following argument as this option's value and moves i past it; false when the
        // option is the last argument.
        auto next = [&](std::string& value) {
            if (i + 1 >= argc)
                return false;
            value = argv[++i];
            return true;
        };
        // Reads the next argument as a decimal or 0x number no larger than maximum; a missing or
        // malformed value returns false and leaves value at 0.
        auto number = [&](unsigned long long maximum, unsigned long long& value) {
            std::string text;
            if (!next(text))
                return false;
            std::optional<unsigned long long> parsed = qvcast::ParseNumberText(text, maximum);
            value = parsed.value_or(0);
            return parsed.has_value();
        };
        unsigned long long value = 0;
        if (argument == "-h" || argument == "--help") {
            std::cout << kUsage;
            return 0;
        } else if (argument == "-o" || argument == "--output") {
            if (!next(outputPath))
                return UsageError(argument + " needs a file name");
        } else if (argument == "--ip") {
            if (!number(0xFFFFFFFFu, value))
                return UsageError("--ip needs a number from 0 to 0xFFFFFFFF");
            overrides.ip = static_cast<DWORD>(value);
        } else if (argument == "--device") {
            if (!number(0xFF, value))
                return UsageError("--device needs a number from 0 to 255");
            overrides.device = static_cast<BYTE>(value);
        } else if (argument == "--channel") {
            if (!number(0xFFFFFF, value))
                return UsageError("--channel needs a number from 0 to 0xFFFFFF");
            overrides.channel = static_cast<DWORD>(value);
        } else if (argument == "--segment-size") {
            // Only an upper bound here, the same one the manifest uses; the real range depends on
            // the header length and is checked by AddUnit, which throws an EncodeError.
            if (!number(0x10000 + 63, value))
                return UsageError("--segment-size needs a number");
            overrides.segmentSize = static_cast<std::size_t>(value);
        } else if (argument == "--repeats") {
            if (!number(255, value))
                return UsageError("--repeats needs a number from 0 to 255");
            overrides.repeats = static_cast<int>(value);
        } else if (argument == "--scramble" || argument == "--no-scramble") {
            overrides.scramble = argument == "--scramble";
        } else if (argument == "--continuity" || argument == "--no-continuity") {
            overrides.continuity = argument == "--continuity";
        } else if (!argument.empty() && argument[0] == '-') {
            return UsageError("unknown option " + argument);
        } else if (manifestPath.empty()) {
            manifestPath = argument;
        } else {
            return UsageError("one manifest only");
        }
    }
    // Both checks wait until every argument is read, so options and the manifest may come in any
    // order.
    if (manifestPath.empty())
        return UsageError("no manifest given");
    if (outputPath.empty())
        return UsageError("no output file given (-o FILE)");

    // Binary mode hands the text to the parser byte for byte; Trim later removes carriage returns
    // line by line.
    std::ifstream file(manifestPath, std::ios::binary);
    if (!file) {
        std::cerr << "qvcast: cannot read " << manifestPath << "\n";
        return 1;
    }
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    try {
        // Manifest file paths resolve against its folder; a bare manifest name has an empty
        // parent, so they then resolve against the working directory.
        std::filesystem::path folder = std::filesystem::path(manifestPath).parent_path();
        qvcast::Manifest manifest = qvcast::ParseManifest(text, folder, overrides);
        // Parsing and encoding both finish before WritePacketFile is called, so an EncodeError
        // from either ends the run before any output is written.
        std::vector<decoder::CPacketBlock> packets = qvcast::EncodeManifest(manifest);
        if (!decoder::WritePacketFile(outputPath, packets)) {
            std::cerr << "qvcast: cannot write " << outputPath << "\n";
            return 1;
        }
        std::cout << "qvcast: " << manifest.units.size() << " units, " << packets.size() << " packets -> "
                  << outputPath << "\n";
    } catch (const qvcast::EncodeError& error) {
        std::cerr << "qvcast: " << manifestPath << ": " << error.what() << "\n";
        return 1;
    }
    return 0;
}
