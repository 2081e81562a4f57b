/*
 * Builds the marker segments of a write in byte vectors and sends each run through the routine
 * table's WriteBytes. WriteHeaders first calls PrepareEncoderTables, which fills the state's
 * quality-scaled and prescaled quantisation tables and its derived Huffman tables, and picks the
 * transform and quantiser for the transform kind. The DQT segments are then written from those
 * scaled tables, so preparation must come before them. LoadDefaultTables fills the table slots the
 * caller left empty, giving the slot loops tables to work on. WriteHeaders does not use the frame,
 * restart or scan header appenders.
 */
#include "tv/jpeg/headers.h"

#include "tv/jpeg/slots.h"
#include "tv/jpeg/state.h"
#include "tv/jpeg/tables.h"
#include "tv/jpeg/transform.h"
#include "tv/jpeg/version.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace tv::jpeg {

namespace {

constexpr DWORD kLongestComment = 65531;  // a segment's length field also counts itself

void AppendWord(SegmentBytes& bytes, unsigned value)
{
    bytes.push_back(static_cast<BYTE>(value >> 8));
    bytes.push_back(static_cast<BYTE>(value));
}

void AppendMarker(SegmentBytes& bytes, BYTE code)
{
    bytes.push_back(0xFF);
    bytes.push_back(code);
}

// RGB, inverted RGBA and YCbCrA get an APP14 segment of length 14: 2 length bytes, the five-letter
// tag, three words and one transform byte, which is 2 for YCbCrA and 0 otherwise. Every other
// colour gets an APP0 segment of length 16: 2 + 5 + 2 + 1 + 2 + 2 + 2.
void AppendApplicationSegment(SegmentBytes& bytes, const JPEG_PROPERTIES& props)
{
    if (props.JpegColor == JPEG_COLOR_RGB || props.JpegColor == JPEG_COLOR_RGBA_INVERTED ||
        props.JpegColor == JPEG_COLOR_YCBCRA) {
        AppendMarker(bytes, 0xEE);
        AppendWord(bytes, 14);
        for (char c : {'A', 'd', 'o', 'b', 'e'})
            bytes.push_back(static_cast<BYTE>(c));
        AppendWord(bytes, props.AdobeVersion);
        AppendWord(bytes, props.AdobeFlags0);
        AppendWord(bytes, props.AdobeFlags1);
        bytes.push_back(props.JpegColor == JPEG_COLOR_YCBCRA ? 2 : 0);
        return;
    }
    AppendMarker(bytes, 0xE0);
    AppendWord(bytes, 16);
    for (char c : {'J', 'F', 'I', 'F', '\0'})
        bytes.push_back(static_cast<BYTE>(c));
    AppendWord(bytes, props.JfifVersion);
    bytes.push_back(props.JfifDensityUnit);
    AppendWord(bytes, props.JfifXDensity);
    AppendWord(bytes, props.JfifYDensity);
    bytes.push_back(0);  // no thumbnail follows
    bytes.push_back(0);
}

void AppendComment(SegmentBytes& bytes, JPEG_PROPERTIES& props)
{
    // Without a caller comment, a version comment is written. Its length word is the text length
    // plus 3: two length bytes and a closing zero byte.
    if (props.jpeg_comment == nullptr) {
        static constexpr char kFormat[] = "Varnick(R) JPEG Codec, version %s";
        char text[128];
        int length = std::snprintf(text, sizeof text, kFormat, kInternalVersionText);
        // When snprintf fails, its negative result also skips the comment, as does any text no
        // longer than the format itself.
        if (length <= static_cast<int>(std::strlen(kFormat)))
            return;
        AppendMarker(bytes, 0xFE);
        AppendWord(bytes, static_cast<unsigned>(length + 3));
        bytes.insert(bytes.end(), text, text + length);
        bytes.push_back(0);
        return;
    }
    // A caller comment of zero size writes nothing. A longer one is cut to kLongestComment in
    // props itself, so the caller sees the shortened size. Its bytes are written as given, with no
    // closing zero.
    if (props.jpeg_comment_size == 0)
        return;
    if (props.jpeg_comment_size > kLongestComment)
        props.jpeg_comment_size = kLongestComment;
    DWORD length = props.jpeg_comment_size;
    AppendMarker(bytes, 0xFE);
    AppendWord(bytes, length + 2);
    bytes.insert(bytes.end(), props.jpeg_comment, props.jpeg_comment + length);
}

void AppendQuantTables(SegmentBytes& bytes, const JPEG_PROPERTIES& props, const EncoderTables& tables)
{
    for (DWORD i = 0; i < props.QuantTableCount; ++i) {
        DWORD number = props.QuantTables[i].Number;
        AppendMarker(bytes, 0xDB);
        // Each DQT segment is 67 bytes: 2 length bytes, the table byte and 64 one-byte values. The
        // values come from the quality-scaled table for that number, not from the slot.
        AppendWord(bytes, 67);
        bytes.push_back(static_cast<BYTE>(number));
        for (int k = 0; k < 64; ++k)
            bytes.push_back(static_cast<BYTE>(tables.scaled[number][k]));
    }
}

// All tables go into a single DHT segment, each as a class/number byte, 16 counts and its values.
// A table with more than 307 values (17 + values > 324) fails the call before anything is appended
// to bytes.
int AppendAllHuffmanTables(SegmentBytes& bytes, const JPEG_PROPERTIES& props)
{
    constexpr int kLongestTable = 324;
    SegmentBytes tables;
    // HuffTablePairs counts DC/AC pairs, so 2 pairs cover slots 0 to 3.
    for (DWORD i = 0; i < 2 * props.HuffTablePairs; ++i) {
        const JPEG_HUFF_SLOT& slot = props.HuffTables[i];
        int values = 0;
        for (int length = 0; length < 16; ++length)
            values += slot.Counts[length];
        if (17 + values > kLongestTable)
            return JPEG_E_BAD_HUFFMAN_TABLE;
        tables.push_back(static_cast<BYTE>(slot.Class << 4 | slot.Number));
        tables.insert(tables.end(), slot.Counts, slot.Counts + 16);
        tables.insert(tables.end(), slot.Values, slot.Values + values);
    }
    AppendMarker(bytes, 0xC4);
    AppendWord(bytes, static_cast<unsigned>(2 + tables.size()));
    bytes.insert(bytes.end(), tables.begin(), tables.end());
    return 0;
}

} // namespace

void LoadDefaultTables(JPEG_PROPERTIES& props)
{
    // The default quantisation slots are numbered 0 and 1. The default Huffman slots alternate DC
    // (class 0) and AC (class 1) for tables 0 and 1.
    if (!props.CallerQuantTables) {
        props.QuantTables[0] = {kDefaultLuminanceQuant.data(), 0};
        props.QuantTables[1] = {kDefaultChrominanceQuant.data(), 1};
        props.QuantTableCount = 2;
    }
    if (!props.CallerHuffTables) {
        props.HuffTables[0] = {kDcLuminanceCounts.data(), kDcLuminanceValues.data(), 0, 0};
        props.HuffTables[1] = {kAcLuminanceCounts.data(), kAcLuminanceValues.data(), 1, 0};
        props.HuffTables[2] = {kDcChrominanceCounts.data(), kDcChrominanceValues.data(), 0, 1};
        props.HuffTables[3] = {kAcChrominanceCounts.data(), kAcChrominanceValues.data(), 1, 1};
        props.HuffTablePairs = 2;
    }
}

int PrepareEncoderTables(JPEG_PROPERTIES& props)
{
    CJpegState& state = *props.State;
    EncoderTables& tables = state.m_tables;
    // Only kinds 0 and 1 pass, and the check comes before any table is touched.
    if (props.TransformKind > 1)
        return JPEG_E_INVALID_PROPERTIES;

    // The presence flags are cleared first, so a table from an earlier write does not stay marked
    // present when no slot names its number now.
    tables.quantPresent.fill(false);
    if (int result = ForEachQuantSlot(props, [&](const JPEG_QUANT_SLOT& slot) {
            tables.scaled[slot.Number] = ScaleQuantTable(slot.Values, props.Quality);
            // The prescaled table is derived from the scaled one, so scaling must come first.
            tables.prescaled[slot.Number] = PrescaleQuantTable(tables.scaled[slot.Number], props.TransformKind);
            tables.quantPresent[slot.Number] = true;
            return 0;
        });
        result != 0)
        return result;

    // The Huffman tables are marked absent in the same way. Each DC slot then fills dc[Number] and
    // each AC slot ac[Number], and the first failing derivation returns its error.
    for (auto& table : tables.dc)
        table.present = false;
    for (auto& table : tables.ac)
        table.present = false;
    if (int result = ForEachHuffmanSlot(props, [&](const JPEG_HUFF_SLOT& slot) {
            HuffmanEncodingTable& table = slot.Class == 0 ? tables.dc[slot.Number] : tables.ac[slot.Number];
            return DeriveEncodingTable(slot.Counts, slot.Values, table);
        });
        result != 0)
        return result;

    JPEG_ROUTINES& routines = state.m_routines;
    // The active routines must match the kind whose prescaled tables were just built.
    routines.ActiveForwardDct = props.TransformKind == 1 ? routines.ForwardDctKind1 : routines.ForwardDctKind0;
    routines.ActiveQuantise = props.TransformKind == 1 ? routines.QuantiseKind1 : routines.QuantiseKind0;
    return 0;
}

int WriteHeaders(JPEG_PROPERTIES& props, int mode, bool progressive)
{
    if (int result = PrepareEncoderTables(props); result != 0)
        return result;
    SegmentBytes bytes;
    AppendMarker(bytes, 0xD8);
    // The entropy-only modes write SOI alone, without the APP, COM, DQT or DHT segments.
    if (mode == JPEG_WRITE_ENTROPY_FILE || mode == JPEG_WRITE_ENTROPY_BUFFER)
        return WriteSegmentBytes(props, bytes);

    AppendApplicationSegment(bytes, props);
    AppendComment(bytes, props);
    AppendQuantTables(bytes, props, props.State->m_tables);
    // The tables-only modes always include DHT and close with EOI. A progressive image write
    // leaves DHT out here.
    bool tablesOnly = mode == JPEG_WRITE_TABLES_FILE || mode == JPEG_WRITE_TABLES_BUFFER;
    if (tablesOnly || !progressive) {
        if (int result = AppendAllHuffmanTables(bytes, props); result != 0)
            return result;
    }
    if (tablesOnly)
        AppendMarker(bytes, 0xD9);
    return WriteSegmentBytes(props, bytes);
}

void AppendFrameHeader(SegmentBytes& bytes, const JPEG_PROPERTIES& props, bool progressive)
{
    // SOF2 is used for progressive and SOF0 for baseline. The length is 8 + 3 per component, for
    // example 17 for three components, and the sample precision is always 8.
    AppendMarker(bytes, progressive ? 0xC2 : 0xC0);
    AppendWord(bytes, 8 + 3 * props.Components);
    bytes.push_back(8);
    AppendWord(bytes, props.Height);
    AppendWord(bytes, props.Width);
    bytes.push_back(static_cast<BYTE>(props.Components));
    for (DWORD i = 0; i < props.Components; ++i) {
        const JPEG_FRAME_COMPONENT& component = props.ComponentTable[i];
        // A single component is always written with identifier 0 and factors 1×1. Otherwise
        // identifiers start at 0 in progressive frames and at 1 in baseline ones.
        if (props.Components == 1) {
            bytes.push_back(0);
            bytes.push_back(0x11);
        } else {
            bytes.push_back(static_cast<BYTE>(progressive ? i : i + 1));
            bytes.push_back(static_cast<BYTE>(component.HorizontalFactor << 4 | component.VerticalFactor));
        }
        bytes.push_back(static_cast<BYTE>(component.QuantTable));
    }
}

void AppendRestartInterval(SegmentBytes& bytes, const JPEG_PROPERTIES& props)
{
    if (props.RestartInterval == 0)
        return;
    AppendMarker(bytes, 0xDD);
    AppendWord(bytes, 4);
    AppendWord(bytes, props.RestartInterval);
}

void AppendBaselineScanHeader(SegmentBytes& bytes, const JPEG_PROPERTIES& props)
{
    AppendMarker(bytes, 0xDA);
    AppendWord(bytes, 6 + 2 * props.Components);
    bytes.push_back(static_cast<BYTE>(props.Components));
    for (DWORD i = 0; i < props.Components; ++i) {
        // These identifiers follow the baseline frame header's: 0 for a single component, i + 1
        // otherwise.
        bytes.push_back(static_cast<BYTE>(props.Components == 1 ? 0 : i + 1));
        bytes.push_back(static_cast<BYTE>(props.DcTable[i] << 4 | props.AcTable[i]));
    }
    // Ss 0, Se 63 and Ah/Al 0 code the whole spectrum in one pass.
    bytes.push_back(0);
    bytes.push_back(63);
    bytes.push_back(0);
}

int AppendHuffmanTable(SegmentBytes& bytes, int tableClass, int number, const HuffmanSpecification& spec)
{
    constexpr int kLongestSegment = 324;
    // The length counts 2 length bytes, the class/number byte and 16 counts; for example, 162
    // values gives 2 + 17 + 162 = 181.
    int length = 2 + 17 + spec.valueCount;
    if (length > kLongestSegment)
        return JPEG_E_BAD_HUFFMAN_TABLE;
    AppendMarker(bytes, 0xC4);
    AppendWord(bytes, static_cast<unsigned>(length));
    bytes.push_back(static_cast<BYTE>(tableClass << 4 | number));
    bytes.insert(bytes.end(), spec.counts.begin(), spec.counts.end());
    bytes.insert(bytes.end(), spec.values.begin(), spec.values.begin() + spec.valueCount);
    return 0;
}

int WriteSegmentBytes(JPEG_PROPERTIES& props, const SegmentBytes& bytes)
{
    CJpegState& state = *props.State;
    // The result is WriteBytes' own, for the state's output.
    return state.m_routines.WriteBytes(bytes.data(), bytes.size(), state.m_output);
}

} // namespace tv::jpeg
