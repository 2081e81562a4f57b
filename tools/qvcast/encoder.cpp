/*
 * Turns a ContentUnitSpec into a content unit byte string and cuts such units into QV00 segment
 * packets. EncodeContentUnit writes a type byte 0, tag/length/value elements through
 * AppendElement, a zero terminator and the content bytes. CSegmentEncoder::AddUnit splits a unit
 * into chunks, gives each a header with First/Last/Repeated flags and an optional continuity byte,
 * optionally scrambles the payload, and wraps it in a packet carrying the encoder's identifier.
 * The continuity counter lives in the encoder, so units added to one encoder share one running
 * sequence.
 */
#include "tools/qvcast/encoder.h"

#include "decoder/descramble.h"
#include "decoder/packetdecoder.h"
#include "platform/base/text.h"

#include <algorithm>

namespace qvcast {

namespace {

// An element's length travels in a single byte, so every element value, text or binary, is held to
// this bound.
constexpr std::size_t kMaxElementLength = 127;

std::string ToCp932(const std::string& utf8) { return platform::base::Utf8ToCp932(utf8); }

std::span<const BYTE> Bytes(const std::string& text)
{
    return {reinterpret_cast<const BYTE*>(text.data()), text.size()};
}

void AppendText(std::vector<BYTE>& unit, char tag, const std::string& utf8, const char* what)
{
    // Limits are checked on the CP932 bytes, not the UTF-8 input, since those are what is sent; a
    // text's size can differ a lot between the two.
    std::string text = ToCp932(utf8);
    if (text.find('\0') != std::string::npos)
        throw EncodeError(std::string(what) + " holds a NUL character");
    if (text.size() > kMaxElementLength)
        throw EncodeError(std::string(what) + " is longer than 127 bytes in CP932: " + utf8);
    AppendElement(unit, tag, Bytes(text));
}

void AppendTime(std::vector<BYTE>& unit, char tag, const TimeSpec& time)
{
    // Three bytes: the unit letter, then the count high byte first, so "7 D" becomes {'D', 0x00,
    // 0x07}.
    BYTE value[3] = {static_cast<BYTE>(time.unit), static_cast<BYTE>(time.count >> 8),
                     static_cast<BYTE>(time.count)};
    AppendElement(unit, tag, value);
}

} // namespace

void AppendElement(std::vector<BYTE>& unit, char tag, std::span<const BYTE> value)
{
    // Checked again here because hand-made units call this directly, without AppendText's check.
    if (value.size() > kMaxElementLength)
        throw EncodeError("an element value is longer than 127 bytes");
    unit.push_back(static_cast<BYTE>(tag));
    unit.push_back(static_cast<BYTE>(value.size()));
    unit.insert(unit.end(), value.begin(), value.end());
}

std::vector<BYTE> EncodeContentUnit(const ContentUnitSpec& spec)
{
    // The leading 0 is the unit's type byte.
    std::vector<BYTE> unit{0};
    if (!spec.name.empty()) {
        std::string path = ToCp932(spec.name);
        // Leading slashes are dropped, so the stored path and the folder-part count start after
        // them; a name of only slashes becomes empty.
        path.erase(0, std::min(path.find_first_not_of('/'), path.size()));
        std::size_t lastSlash = path.rfind('/');
        // The default folder part is the byte index of the last '/', i.e. the bytes before it:
        // "/news/a.html" becomes "news/a.html", whose last '/' sits at 4, so the value is byte 4
        // followed by the path; no further '/' gives 0.
        int folderPart = spec.folderPartLength.value_or(
            lastSlash == std::string::npos ? 0 : static_cast<int>(lastSlash));
        if (folderPart < 0 || folderPart > 255)
            throw EncodeError("the folder-part length must lie in 0..255");
        // One byte of the value holds the folder-part length, leaving 126 for the path.
        if (path.size() + 1 > kMaxElementLength)
            throw EncodeError("the name is longer than 126 bytes in CP932: " + spec.name);
        std::vector<BYTE> value{static_cast<BYTE>(folderPart)};
        value.insert(value.end(), path.begin(), path.end());
        AppendElement(unit, 'N', value);
    }
    if (!spec.mime.empty())
        AppendText(unit, 'M', spec.mime, "the mime type");
    if (!spec.title.empty())
        AppendText(unit, 'A', spec.title, "the title");
    if (!spec.subtitle.empty())
        AppendText(unit, 'a', spec.subtitle, "the subtitle");
    for (const std::string& keyword : spec.keywords)
        AppendText(unit, 'K', keyword, "a keyword");
    if (spec.expiry)
        AppendTime(unit, 'D', *spec.expiry);
    if (spec.touched)
        AppendTime(unit, 'E', *spec.touched);
    if (spec.delayMs) {
        DWORD ms = *spec.delayMs;
        // Big-endian, like the time counts: 1500 ms gives {0x00, 0x00, 0x05, 0xDC}.
        BYTE value[4] = {static_cast<BYTE>(ms >> 24), static_cast<BYTE>(ms >> 16), static_cast<BYTE>(ms >> 8),
                         static_cast<BYTE>(ms)};
        AppendElement(unit, 'S', value);
    }
    if (spec.live)
        AppendElement(unit, 'L', {});
    // The zero byte ends the element list; everything after it is content.
    unit.push_back(0);
    unit.insert(unit.end(), spec.bytes.begin(), spec.bytes.end());
    return unit;
}

std::size_t EncodedHeaderLength(BYTE flags)
{
    // One byte more than the decoder's minimum for these flags, so every segment written here
    // carries that extra byte.
    return decoder::MinimumHeaderLength(flags) + 1;
}

void CSegmentEncoder::AddUnit(std::span<const BYTE> unit, const SegmentOptions& options,
                              std::vector<decoder::CPacketBlock>& out)
{
    using namespace decoder;
    if (options.repeats < 0 || options.repeats > 255)
        throw EncodeError("repeats must lie in 0..255");
    if (options.repeats > 0 && !options.continuity)
        throw EncodeError("repeated segments need continuity bytes: the decoder tells repeats by them");
    const BYTE baseFlags = static_cast<BYTE>((options.continuity ? kSegmentContinuity : 0) |
                                             (options.scramble ? kSegmentScrambled : 0));
    // Sized with the Repeated flag set, so one chunk size fits under segmentSize for every copy;
    // the 0xFFFF ceiling is the reach of the two-byte length field.
    const std::size_t largestHeader = EncodedHeaderLength(static_cast<BYTE>(baseFlags | kSegmentRepeated));
    if (options.segmentSize <= largestHeader || options.segmentSize - largestHeader > 0xFFFF)
        throw EncodeError("the segment size must lie in " + std::to_string(largestHeader + 1) + ".." +
                          std::to_string(largestHeader + 0xFFFF));
    const std::size_t chunkSize = options.segmentSize - largestHeader;

    std::size_t offset = 0;
    // A do-while, so even an empty span yields one segment flagged both First and Last. With a
    // chunk size of 94, a 250-byte unit becomes segments of 94, 94 and 62 bytes, the first flagged
    // First and the third Last.
    do {
        std::size_t length = std::min(chunkSize, unit.size() - offset);
        BYTE flags = baseFlags;
        if (offset == 0)
            flags |= kSegmentFirst;
        if (offset + length == unit.size())
            flags |= kSegmentLast;
        for (int copy = 0; copy <= options.repeats; ++copy) {
            // Every copy but the final one carries Repeated; all copies share one continuity
            // value, by which the decoder recognises them.
            BYTE copyFlags = static_cast<BYTE>(flags | (copy < options.repeats ? kSegmentRepeated : 0));
            std::size_t headerLength = EncodedHeaderLength(copyFlags);
            std::vector<BYTE> segment(headerLength, 0);
            // Header: its own length, the flags, the payload length high byte first, then the
            // continuity byte when enabled; any further header bytes stay zero.
            segment[0] = static_cast<BYTE>(headerLength);
            segment[1] = copyFlags;
            segment[2] = static_cast<BYTE>(length >> 8);
            segment[3] = static_cast<BYTE>(length);
            if (options.continuity)
                segment[4] = m_continuity;
            segment.insert(segment.end(), unit.begin() + static_cast<std::ptrdiff_t>(offset),
                           unit.begin() + static_cast<std::ptrdiff_t>(offset + length));
            // Only the payload after the header is scrambled.
            if (options.scramble)
                Scramble(std::span<BYTE>(segment).subspan(headerLength));
            tagQVPACKET header{};
            header.ullIdentifier = m_ullIdentifier;
            header.dwType = kPacketTypeQV00;
            out.emplace_back(header, segment);
        }
        // Bumped once per segment, not per copy, and as a BYTE it wraps from 255 to 0.
        if (options.continuity)
            ++m_continuity;
        offset += length;
    } while (offset < unit.size());
}

} // namespace qvcast
