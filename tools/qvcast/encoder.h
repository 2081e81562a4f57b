#pragma once
// The broadcast side of the decoder, for tests and sample broadcasts: encodes
// content units from file values and cuts units into scrambled or plain
// "QV00" segment packets, exactly as the decoder takes them apart.

#include "decoder/qvpacket.h"
#include "platform/base/wintypes.h"

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace qvcast {

// A value that cannot be encoded (too long, out of range).
class EncodeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct TimeSpec {
    char unit = 'D';   // D day, H hour, M minute, S second, F frame, V field
    WORD count = 0;
};

// One content item. Texts are UTF-8; they are sent in CP932.
struct ContentUnitSpec {
    std::vector<BYTE> bytes;                 // the file's bytes
    std::string name;                        // "/news/a.html"; empty sends no 'N'
    std::optional<int> folderPartLength;     // default: the bytes before the last "/"
    std::string mime;
    std::string title;                       // 'A'
    std::string subtitle;                    // 'a'
    std::vector<std::string> keywords;       // 'K', one each
    std::optional<TimeSpec> expiry;          // 'D'
    std::optional<TimeSpec> touched;         // 'E'
    std::optional<DWORD> delayMs;            // 'S'
    bool live = false;                       // 'L'
};

// The unit: type 0, the elements, the terminator, the bytes.
std::vector<BYTE> EncodeContentUnit(const ContentUnitSpec& spec);

// One element (tag, value) as the decoder reads it; for hand-made units.
void AppendElement(std::vector<BYTE>& unit, char tag, std::span<const BYTE> value);

struct SegmentOptions {
    std::size_t segmentSize = 256;   // bytes of segment data per packet, header included
    bool scramble = false;
    bool continuity = false;         // a continuity byte in every segment
    int repeats = 0;                 // extra copies of every segment (needs continuity)
};

// The identifier of the packets of one channel: server value in the high
// word, device number in the top byte of the low word, channel below it.
constexpr ULONGLONG MakeIdentifier(DWORD ip, BYTE device, DWORD channel)
{
    return (ULONGLONG{ip} << 32) | (ULONGLONG{device} << 24) | (channel & 0x00FFFFFFu);
}

// Cuts units into segment packets. The continuity byte runs on across units.
class CSegmentEncoder {
public:
    explicit CSegmentEncoder(ULONGLONG ullIdentifier) : m_ullIdentifier(ullIdentifier) {}

    void AddUnit(std::span<const BYTE> unit, const SegmentOptions& options,
                 std::vector<decoder::CPacketBlock>& out);

private:
    ULONGLONG m_ullIdentifier;
    BYTE m_continuity = 0;
};

// The header length the encoder writes for a segment with these flags: the
// fixed four bytes, the continuity byte, and one reserved byte for segments
// of several-segment or repeated units.
std::size_t EncodedHeaderLength(BYTE flags);

} // namespace qvcast
