#pragma once
// The manifest qvcast reads: the channel and segment settings, then one
// "unit" block per content item. One setting a line, "key value"; "#" starts
// a comment line. See qvcast --help for the keys.

#include "tools/qvcast/encoder.h"

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace qvcast {

struct ManifestUnit {
    ContentUnitSpec content;
    SegmentOptions segments;
};

struct Manifest {
    DWORD ip = 0;
    BYTE device = 0;
    DWORD channel = 0;
    SegmentOptions segments;          // the defaults of every unit
    std::vector<ManifestUnit> units;
};

// The command line's settings, applied over the manifest's defaults before
// the units read theirs.
struct ManifestOverrides {
    std::optional<DWORD> ip;
    std::optional<BYTE> device;
    std::optional<DWORD> channel;
    std::optional<std::size_t> segmentSize;
    std::optional<bool> scramble;
    std::optional<bool> continuity;
    std::optional<int> repeats;
};

// A decimal or 0x-hexadecimal number no larger than maximum.
std::optional<unsigned long long> ParseNumberText(std::string_view text, unsigned long long maximum);

// Parses a manifest; "file" paths are taken relative to baseFolder. Throws
// EncodeError naming the line of a mistake.
Manifest ParseManifest(std::string_view text, const std::filesystem::path& baseFolder,
                       const ManifestOverrides& overrides = {});

// Every unit of the manifest as segment packets, in manifest order.
std::vector<decoder::CPacketBlock> EncodeManifest(const Manifest& manifest);

} // namespace qvcast
