/*
 * Drives one read of a JPEG stream, marker by marker, and fills the caller's JPEG_PROPERTIES and
 * the DecoderState held in props.State. ReadMarkers opens the file or buffer, or takes up a scan
 * that an interrupted read left in decoder.scan, and then loops on ReadNextMarker, handing each
 * segment to its reader. Table segments fill the quantisation and Huffman slots, APP0, APP14 and
 * COM fill properties, a frame header goes through FramePath to SetupDecoder, and SOS goes through
 * ScanPath to DecodeScan. Header modes return at SOS or EOI, table modes return at the first SOF0,
 * and pixel reads end in FinishImage. The flags m_headerPending, frameTaken, imageFinished and
 * progressiveScans carry over between reads and decide where the next read starts.
 */
#include "tv/jpeg/markers.h"

#include "tv/jpeg/idct.h"
#include "tv/jpeg/pixelout.h"
#include "tv/jpeg/scan.h"
#include "tv/jpeg/slots.h"
#include "tv/jpeg/state.h"

#include <algorithm>
#include <cstring>

namespace tv::jpeg {

namespace {

// These are the modes that only gather properties, tables or a thumbnail: they require SOI as the
// first marker and return at SOS or EOI instead of decoding.
bool IsHeaderMode(LONG mode)
{
    return mode == JPEG_READ_PARAMS_FILE || mode == JPEG_READ_PARAMS_BUFFER || mode == JPEG_READ_TABLES_FILE ||
           mode == JPEG_READ_TABLES_BUFFER || mode == JPEG_READ_THUMBNAIL_FILE || mode == JPEG_READ_THUMBNAIL_BUFFER;
}

bool IsThumbnailMode(LONG mode)
{
    return mode == JPEG_READ_THUMBNAIL_FILE || mode == JPEG_READ_THUMBNAIL_BUFFER;
}

// Reads a big-endian 16-bit field, as JPEG stores its lengths: the bytes 0x01 0x2C give 300.
unsigned Word(const BYTE* p)
{
    return static_cast<unsigned>(p[0]) << 8 | p[1];
}

// The payload of the segment whose marker has been read: its length must
// count at least itself, and the payload stay within what the segment may
// hold.
int ReadPayload(InputStream& stream, CSegmentBytes& payload, std::size_t longest = 65533)
{
    // The length word counts its own two bytes, so a length of 2 gives an empty payload, and the
    // default cap of 65533 is the largest 16-bit length less those two.
    unsigned length = 0;
    if (ReadWord(stream, length) != 0 || length < 2 || length - 2 > longest)
        return JPEG_E_DATA;
    return payload.Read(stream, length - 2);
}

// The prepared form depends on the transform kind, so each caller records that kind in
// quantPreparedKind once all of its tables are done.
void PrepareQuant(DecoderState& decoder, int table, DWORD transformKind)
{
    decoder.quantPrepared[static_cast<std::size_t>(table)] =
        PrepareQuantTable(decoder.quantZigzag[static_cast<std::size_t>(table)], transformKind);
}

int ReadQuantTables(JPEG_PROPERTIES& props, DecoderState& decoder)
{
    CSegmentBytes payload;
    // A DQT segment may hold several tables back to back; each is one byte of precision and slot,
    // followed by 64 one-byte values when the precision is 0 and 64 two-byte values otherwise.
    if (int result = ReadPayload(decoder.stream, payload, 4 * 129); result != 0)  // four 16-bit tables
        return result;
    const BYTE* p = payload.data();
    std::size_t left = payload.size();
    while (left > 0) {
        // The high nibble is the precision and the low nibble the slot: 0x13 is a 16-bit table for
        // slot 3.
        const int precision = p[0] >> 4;
        const int table = p[0] & 15;
        if (table > 3)
            return JPEG_E_BAD_QUANT_TABLE;
        const std::size_t size = precision == 0 ? 64 : 128;
        // Each table must fit whole in what is left; a 16-bit table needs 129 bytes.
        if (left < 1 + size)
            return JPEG_E_DATA;
        std::array<std::uint16_t, 64>& values = decoder.quantZigzag[static_cast<std::size_t>(table)];
        // The values are kept in the order the segment gives them, and a later table for the same
        // slot overwrites the earlier one.
        for (int k = 0; k < 64; ++k)
            values[static_cast<std::size_t>(k)] = precision == 0 ? p[1 + k] : static_cast<std::uint16_t>(Word(p + 1 + 2 * k));
        decoder.quantPresent[static_cast<std::size_t>(table)] = true;
        PrepareQuant(decoder, table, props.TransformKind);
        p += 1 + size;
        left -= 1 + size;
    }
    decoder.quantPreparedKind = props.TransformKind;
    return 0;
}

int ReadHuffmanTables(DecoderState& decoder)
{
    CSegmentBytes payload;
    // A DHT segment may likewise hold several tables; each is a class and slot byte, sixteen
    // counts of codes per code length, then as many symbol bytes as those counts add up to.
    if (int result = ReadPayload(decoder.stream, payload, 1091); result != 0)
        return result;
    const BYTE* p = payload.data();
    std::size_t left = payload.size();
    while (left > 0) {
        const DWORD tableClass = p[0] >> 4;
        const DWORD identifier = p[0] & 15;
        if (tableClass > 1 || identifier > 3)
            return JPEG_E_BAD_HUFFMAN_TABLE;
        if (left < 17)
            return JPEG_E_DATA;
        // The total is the number of symbols: counts that sum to 12 make this table span 29 bytes.
        std::size_t total = 0;
        for (int i = 1; i <= 16; ++i)
            total += p[i];
        if (left < 17 + total)
            return JPEG_E_DATA;
        // Class 0 fills a DC slot and class 1 an AC slot; whichever slot is chosen is rebuilt in
        // place.
        HuffmanDecodingTable& table = tableClass == 0 ? decoder.dcTables[identifier] : decoder.acTables[identifier];
        if (BuildDecodingTable(p + 1, p + 17, tableClass, identifier, table) != 0)
            return JPEG_E_BAD_HUFFMAN_TABLE;
        p += 17 + total;
        left -= 17 + total;
    }
    return 0;
}

int ReadRestartInterval(DecoderState& decoder)
{
    CSegmentBytes payload;
    if (int result = ReadPayload(decoder.stream, payload); result != 0)
        return result;
    if (payload.size() < 2)
        return JPEG_E_DATA;
    // ScanPath copies this interval into each scan as the scan starts, and SOI resets it to 0.
    decoder.restartInterval = Word(payload.data());
    return 0;
}

int ReadComment(JPEG_PROPERTIES& props, const CJpegState& state, DecoderState& decoder)
{
    CSegmentBytes payload;
    // The payload is always read so that the stream moves past it, even when nothing is stored.
    if (int result = ReadPayload(decoder.stream, payload); result != 0)
        return result;
    // A comment is stored only while no frame header has been taken, and only when the caller gave
    // a buffer.
    if (!state.m_headerPending || props.jpeg_comment == nullptr)
        return 0;
    const std::size_t room = props.jpeg_comment_size;
    std::memcpy(props.jpeg_comment, payload.data(), std::min(room, payload.size()));
    props.jpeg_comment_size = static_cast<WORD>(payload.size());
    // A payload larger than the buffer is cut to fit, but its full size is reported: with room 10
    // and a 25-byte comment, 10 bytes are copied, the size becomes 25, and the error is returned.
    return payload.size() > room ? JPEG_E_COMMENT_BUFFER : 0;
}

int ReadAdobe(JPEG_PROPERTIES& props, DecoderState& decoder)
{
    CSegmentBytes payload;
    if (int result = ReadPayload(decoder.stream, payload); result != 0)
        return result;
    const BYTE* p = payload.data();
    // Any other APP14 payload, or one shorter than 12 bytes, is consumed and ignored.
    if (payload.size() < 12 || std::memcmp(p, "Adobe", 5) != 0)
        return 0;
    props.AdobeVersion = static_cast<WORD>(Word(p + 5));
    props.AdobeFlags0 = static_cast<WORD>(Word(p + 7));
    props.AdobeFlags1 = static_cast<WORD>(Word(p + 9));
    // The transform byte follows the three big-endian words that come after the five-byte tag.
    decoder.adobeTransform = p[11];
    decoder.adobeFound = true;
    return 0;
}

// Copies a thumbnail of RGB triplets (from a palette when one is given) into
// the caller's pixels, which must hold it.
int PutThumbnail(const JPEG_PROPERTIES& props, int width, int height, const BYTE* pixels, const BYTE* palette)
{
    // The caller's area must be at least as wide and as tall as the thumbnail, with room for three
    // bytes per pixel in a row: a 40-pixel thumbnail needs PixelWidth times PixelChannels of at
    // least 120.
    const std::int64_t rows = std::abs(static_cast<std::int64_t>(props.PixelHeight));
    const std::int64_t rowBytes = static_cast<std::int64_t>(props.PixelWidth) * props.PixelChannels;
    if (props.PixelData == nullptr || static_cast<DWORD>(width) > props.PixelWidth || height > rows ||
        3 * static_cast<std::int64_t>(width) > rowBytes)
        return JPEG_E_THUMBNAIL_TOO_SMALL;
    BYTE* origin = props.PixelData;
    // A negative pitch stores the image bottom-up, so the origin moves to the last row in memory
    // and row r then lies at origin plus r times pitch; with 4 rows and a pitch of -30 the origin
    // moves by 90.
    if (props.PixelPitch < 0)
        origin += -props.PixelPitch * (rows - 1);
    // Any output colour other than RGB gets the first and third bytes swapped, which writes BGR
    // order.
    const bool rgb = props.PixelColor == JPEG_COLOR_RGB;
    for (int r = 0; r < height; ++r) {
        BYTE* out = origin + r * props.PixelPitch;
        for (int c = 0; c < width; ++c) {
            const int index = r * width + c;
            // With a palette, each pixel byte indexes a three-byte entry; without one, the pixels
            // are already triplets.
            const BYTE* rgbIn = palette != nullptr ? palette + 3 * pixels[index] : pixels + 3 * index;
            out[3 * c] = rgb ? rgbIn[0] : rgbIn[2];
            out[3 * c + 1] = rgbIn[1];
            out[3 * c + 2] = rgb ? rgbIn[2] : rgbIn[0];
        }
    }
    return 0;
}

int ReadJfif(JPEG_PROPERTIES& props, const CJpegState& state, DecoderState& decoder)
{
    // A length that cannot be leaves the segment to the marker search.
    unsigned length = 0;
    if (ReadWord(decoder.stream, length) != 0 || length < 2)
        return 0;
    CSegmentBytes payload;
    if (int result = payload.Read(decoder.stream, length - 2); result != 0)
        return result;
    const BYTE* p = payload.data();
    const std::size_t size = payload.size();
    // A payload shorter than 14 bytes, or any APP0 seen after the frame header, has been consumed
    // and is ignored.
    if (size < 14 || !state.m_headerPending)
        return 0;
    const bool thumbnailMode = IsThumbnailMode(props.Mode);
    // The five-byte compare includes the terminating zero of the tag.
    if (std::memcmp(p, "JFIF", 5) == 0) {
        decoder.jfifFound = true;
        props.JfifVersion = static_cast<WORD>(Word(p + 5));
        props.JfifDensityUnit = p[7];
        props.JfifXDensity = static_cast<WORD>(Word(p + 8));
        props.JfifYDensity = static_cast<WORD>(Word(p + 10));
        props.JfifThumbWidth = p[12];
        props.JfifThumbHeight = p[13];
        props.ThumbWidth = p[12];
        props.ThumbHeight = p[13];
        const int width = p[12], height = p[13];
        // The thumbnail is copied only in thumbnail modes and only when its triplets fit after the
        // 14-byte header: a 2 by 2 thumbnail needs 26 bytes.
        if (width != 0 && height != 0 && thumbnailMode && 3u * width * height + 14 <= size)
            return PutThumbnail(props, width, height, p + 14, nullptr);
        return 0;
    }
    if (std::memcmp(p, "JFXX", 5) != 0)
        return 0;
    const int extension = p[5];
    const int width = p[6], height = p[7];
    // Extension 0x11 carries a 768-byte palette of 256 triplets at offset 8 and one index byte per
    // pixel from offset 776; extension 0x13 carries triplets from offset 8. Any other extension,
    // or one whose data does not fit, leaves ThumbWidth and ThumbHeight unchanged.
    if (extension == 0x11 && static_cast<std::size_t>(width) * height + 776 <= size) {
        props.ThumbWidth = static_cast<DWORD>(width);
        props.ThumbHeight = static_cast<DWORD>(height);
        if (thumbnailMode)
            return PutThumbnail(props, width, height, p + 776, p + 8);
    } else if (extension == 0x13 && 3u * width * height + 8 <= size) {
        props.ThumbWidth = static_cast<DWORD>(width);
        props.ThumbHeight = static_cast<DWORD>(height);
        if (thumbnailMode)
            return PutThumbnail(props, width, height, p + 8, nullptr);
    }
    return 0;
}

int ReadFrameHeader(JPEG_PROPERTIES& props, DecoderState& decoder)
{
    CSegmentBytes payload;
    if (int result = ReadPayload(decoder.stream, payload); result != 0)
        return result;
    const BYTE* p = payload.data();
    if (payload.size() < 6)
        return JPEG_E_DATA;
    const DWORD precision = p[0];
    const DWORD lines = Word(p + 1);
    const DWORD samplesPerLine = Word(p + 3);
    const DWORD count = p[5];
    // These checks run in order, so the first one that fails decides the error code.
    if (precision != 8)
        return JPEG_E_UNSUPPORTED_FRAME;
    if (lines == 0)
        return JPEG_E_DNL;
    if (samplesPerLine == 0)
        return JPEG_E_SOF;
    // The component table holds four.
    if (count < 1 || count > 4)
        return JPEG_E_COMP;
    if (payload.size() < 6 + 3 * static_cast<std::size_t>(count))
        return JPEG_E_DATA;
    // Entries beyond the count stay zero, and all four entries are copied into ComponentTable.
    std::array<JPEG_FRAME_COMPONENT, 4> components{};
    DWORD hmax = 1, vmax = 1;
    for (DWORD i = 0; i < count; ++i) {
        const BYTE* c = p + 6 + 3 * i;
        JPEG_FRAME_COMPONENT& component = components[i];
        component.Index = c[0];
        component.HorizontalFactor = c[1] >> 4;
        component.VerticalFactor = c[1] & 15;
        component.QuantTable = c[2];
        if (component.HorizontalFactor < 1 || component.HorizontalFactor > 4 || component.VerticalFactor < 1 ||
            component.VerticalFactor > 4)
            return JPEG_E_SOF;
        // A lone component is coded block by block whatever its factors.
        if (count == 1)
            component.HorizontalFactor = component.VerticalFactor = 1;
        // Factors of 2x2, 1x1 and 1x1 give hmax and vmax of 2.
        hmax = std::max(hmax, component.HorizontalFactor);
        vmax = std::max(vmax, component.VerticalFactor);
    }
    std::copy(components.begin(), components.end(), props.ComponentTable);
    props.Precision = precision;
    props.Width = samplesPerLine;
    props.Height = lines;
    props.Components = count;
    props.Hmax = hmax;
    props.Vmax = vmax;
    return 0;
}

int FramePath(JPEG_PROPERTIES& props, CJpegState& state, DecoderState& decoder)
{
    // One image a read: a frame header after a scan has begun would change
    // the geometry under the scan's buffers.
    if (decoder.scanSeenThisRead)
        return JPEG_E_MULTIPLE_FRAMES;
    // A successful frame header clears m_headerPending, after which comments and JFIF data are no
    // longer stored and any further SOF1 or SOF2 is skipped.
    if (int result = ReadFrameHeader(props, decoder); result != 0)
        return result;
    state.m_headerPending = false;
    decoder.frameTaken = true;
    props.JpegChannels = props.Components;
    props.JpegWidth = props.Width;
    props.JpegHeight = props.Height;
    return SetupDecoder(props);
}

int ReadScanHeader(JPEG_PROPERTIES& props, DecoderState& decoder, DecoderScan& scan)
{
    CSegmentBytes payload;
    if (int result = ReadPayload(decoder.stream, payload); result != 0)
        return result;
    // The size adds the two marker bytes and the two length bytes to the payload, so ScanPath can
    // step back from the stream position onto the SOS marker.
    props.State->m_routines.SosSegmentSize = static_cast<DWORD>(payload.size() + 4);
    const BYTE* p = payload.data();
    if (payload.size() < 1)
        return JPEG_E_DATA;
    const int count = p[0];
    // The component count is followed by an id and table byte per component and then three more
    // bytes: 3 components need 10 bytes.
    if (count < 1 || count > 4 || payload.size() < 1 + 2 * static_cast<std::size_t>(count) + 3)
        return JPEG_E_DATA;
    scan.componentCount = count;
    for (int i = 0; i < count; ++i) {
        const BYTE id = p[1 + 2 * i];
        const DWORD dc = p[2 + 2 * i] >> 4, ac = p[2 + 2 * i] & 15;
        // The search leaves found equal to Components when no frame component has the scan's id.
        DWORD found = props.Components;
        for (DWORD c = 0; c < props.Components; ++c) {
            if (props.ComponentTable[c].Index == id) {
                found = c;
                break;
            }
        }
        if (dc > 3 || ac > 3 || found == props.Components || props.ComponentTable[found].QuantTable > 3)
            return JPEG_E_DATA;
        for (int j = 0; j < i; ++j) {
            if (scan.components[static_cast<std::size_t>(j)].frameIndex == found)
                return JPEG_E_DATA;  // each component once
        }
        const JPEG_FRAME_COMPONENT& fc = props.ComponentTable[found];
        scan.components[static_cast<std::size_t>(i)] = {found, fc.HorizontalFactor, fc.VerticalFactor, dc, ac, fc.QuantTable};
    }
    const BYTE* tail = p + 1 + 2 * count;
    // Spectral start and end, then the successive-approximation high and low bits from one byte.
    scan.ss = tail[0];
    scan.se = tail[1];
    scan.ah = tail[2] >> 4;
    scan.al = tail[2] & 15;
    return 0;
}

// The tables the scan decodes with and the output needs must have been
// loaded, and a progressive scan's parameters must stay inside a block.
int CheckScan(const JPEG_PROPERTIES& props, const DecoderState& decoder, const DecoderScan& scan)
{
    // Only progressive scans have their band and bit positions checked here.
    if (scan.progressive && (scan.se > 63 || scan.ss > scan.se || scan.ah > 13 || scan.al > 13))
        return JPEG_E_DATA;
    const bool dcScan = scan.ss == 0;
    for (int i = 0; i < scan.componentCount; ++i) {
        const DecoderScanComponent& c = scan.components[static_cast<std::size_t>(i)];
        // Sequential scans need both a DC and an AC table, a progressive first DC pass needs only
        // a DC table, a DC refinement pass (ah not 0) needs neither, and an AC band needs only an
        // AC table.
        const bool needDc = !scan.progressive || (dcScan && scan.ah == 0);
        const bool needAc = !scan.progressive || !dcScan;
        if ((needDc && !decoder.dcTables[c.dcTable].present) || (needAc && !decoder.acTables[c.acTable].present))
            return JPEG_E_NO_HUFFMAN_TABLE;
        // When raw output asks for zero samples, coefficients go out without dequantising, so no
        // quantisation table is required.
        const bool coefficientsOnly = props.RawSamples != nullptr && props.RawSamples->Samples == 0;
        if (!coefficientsOnly && !decoder.quantPresent[c.quantTable])
            return JPEG_E_NO_QUANT_TABLE;
    }
    return 0;
}

enum class ScanOutcome { Continue, Stop };

// The scan path from SOS, or from a scan taken up again: the result to end
// the read with, or Continue for the marker loop.
int ScanPath(JPEG_PROPERTIES& props, CJpegState& state, DecoderState& decoder, bool takenUp, ScanOutcome& outcome)
{
    // The outcome starts as Stop so that every early return ends the read.
    outcome = ScanOutcome::Stop;
    if (!takenUp) {
        // The new scan is moved into decoder.scan only after every check passes, so a failed
        // header leaves no scan to take up.
        auto scan = std::make_unique<DecoderScan>();
        if (state.m_headerPending)
            return JPEG_E_NO_FRAME;
        if (int result = ReadScanHeader(props, decoder, *scan); result != 0)
            return result;
        decoder.stream.eobRun = 0;
        if (IsHeaderMode(props.Mode)) {
            // Header reads end on the SOS marker.
            decoder.endPosition = decoder.stream.Position() - state.m_routines.SosSegmentSize;
            return 0;
        }
        scan->restartInterval = decoder.restartInterval;
        // A scan that covers the whole block at full precision before any progressive scan is
        // decoded as sequential; once one scan is progressive, every later scan counts as
        // progressive.
        const bool sequential = scan->ss == 0 && scan->se == 63 && scan->ah == 0 && scan->al == 0;
        if (decoder.progressiveScans == 0 && sequential) {
            // Interleave mode 1 applies when a sequential scan codes fewer components than the
            // frame has, for instance a three-component frame sent as single-component scans.
            props.InterleaveMode = static_cast<DWORD>(scan->componentCount) < props.Components ? 1 : 0;
        } else {
            scan->progressive = true;
            ++decoder.progressiveScans;
            ++state.m_progressiveScanCounter;
            props.InterleaveMode = 0;
        }
        // SetupDecoder runs again because the interleave mode changes the MCU size and the output
        // routine.
        if (int result = SetupDecoder(props); result != 0)
            return result;
        if (scan->progressive && decoder.progressiveScans == 1) {
            // The coefficient store for the whole image is allocated once, at the first
            // progressive scan: 100 MCUs of 6 blocks give 38400 entries.
            const std::size_t size = static_cast<std::size_t>(props.McuCount) * BlocksPerMcu(props) * 64;
            try {
                decoder.coefficients.assign(size, 0);
            } catch (const std::bad_alloc&) {
                return JPEG_E_MEMORY;
            }
        }
        if (int result = CheckScan(props, decoder, *scan); result != 0)
            return result;
        decoder.scanSeenThisRead = true;
        // Row index entries from an earlier scan no longer describe this one.
        for (RowIndexEntry& entry : decoder.rowIndex)
            entry.known = false;
        decoder.scan = std::move(scan);
    }
    DecoderScan& scan = *decoder.scan;
    // acCoverage counts the components that non-interleaved sequential scans have covered.
    if (props.InterleaveMode == 1 && decoder.progressiveScans == 0)
        decoder.acCoverage += static_cast<DWORD>(scan.componentCount);

    const int result = DecodeScan(props, decoder);
    // An interrupted or region result keeps decoder.scan, so the next ReadMarkers takes it up. The
    // exception is a region in interleave mode 1, which converts the image in place and ends it.
    if (result == JPEG_INTERRUPT_SUCCESS || result == JPEG_ROI_SUCCESS) {
        if (props.InterleaveMode == 1 && result == JPEG_ROI_SUCCESS) {
            ConvertImageInPlace(props, decoder, decoder.target);
            decoder.scan.reset();
            decoder.imageFinished = true;
            return result;
        }
        props.Interrupt = 0;
        return result;
    }
    // Negative results are errors; any other result drops the scan, and the marker loop goes on.
    if (result < 0)
        return result;
    decoder.scan.reset();
    outcome = ScanOutcome::Continue;
    return 0;
}

// The end of the image in a pixel read: what the scans left to do.
int FinishImage(JPEG_PROPERTIES& props, const CJpegState& state, DecoderState& decoder)
{
    // imageFinished is set first, so the next read of a file starts again at offset 0.
    decoder.imageFinished = true;
    // When no frame has been read, there is nothing to put out.
    if (state.m_headerPending)
        return 0;
    // Progressive scans left their coefficients in the store, and these are turned into pixels
    // only now.
    if (decoder.coefficientsPending) {
        if (int result = PutOutCoefficients(props, decoder); result != 0)
            return result;
    }
    // Non-interleaved sequential scans leave components that are converted in place only once all
    // of them are decoded.
    if (props.InterleaveMode != 0 && decoder.progressiveScans == 0)
        ConvertImageInPlace(props, decoder, decoder.target);
    // Only a progressive read with a requested region reports region success.
    return decoder.progressiveScans != 0 && decoder.regionRequested ? JPEG_ROI_SUCCESS : 0;
}

} // namespace

void ForgetTables(JPEG_PROPERTIES& props)
{
    DecoderState& decoder = props.State->m_decoder;
    // Only the present flags are cleared; the values remain, but CheckScan rejects any slot that
    // is not present until it is filled again.
    decoder.quantPresent.fill(false);
    for (HuffmanDecodingTable& table : decoder.dcTables)
        table.present = false;
    for (HuffmanDecodingTable& table : decoder.acTables)
        table.present = false;
}

int LoadCallerTables(JPEG_PROPERTIES& props)
{
    DecoderState& decoder = props.State->m_decoder;
    // Each caller slot is copied in and prepared, and the first nonzero result from
    // ForEachQuantSlot is returned before any Huffman slot is looked at.
    if (props.CallerQuantTables) {
        if (int result = ForEachQuantSlot(props, [&](const JPEG_QUANT_SLOT& slot) {
                for (int k = 0; k < 64; ++k)
                    decoder.quantZigzag[slot.Number][static_cast<std::size_t>(k)] = slot.Values[k];
                decoder.quantPresent[slot.Number] = true;
                PrepareQuant(decoder, static_cast<int>(slot.Number), props.TransformKind);
                return 0;
            });
            result != 0)
            return result;
        decoder.quantPreparedKind = props.TransformKind;
    }
    if (props.CallerHuffTables) {
        // A slot whose counts and values do not build a table ends the load with the Huffman
        // error.
        return ForEachHuffmanSlot(props, [&](const JPEG_HUFF_SLOT& slot) {
            HuffmanDecodingTable& table = slot.Class == 0 ? decoder.dcTables[slot.Number] : decoder.acTables[slot.Number];
            return BuildDecodingTable(slot.Counts, slot.Values, slot.Class, slot.Number, table) != 0
                       ? JPEG_E_BAD_HUFFMAN_TABLE
                       : 0;
        });
    }
    return 0;
}

int SetupDecoder(JPEG_PROPERTIES& props)
{
    // This runs after each frame header, at the start of a read that already has a frame, after
    // APP14, and at each scan, so it recomputes everything from props each time.
    DecoderState& decoder = props.State->m_decoder;
    const DWORD jpegColor = props.JpegColor;
    const DWORD out = props.PixelColor;
    // No colour conversion happens when the source is RGB, grey, inverted RGBA or other, or when
    // the output is YCbCr or grey.
    decoder.conversionRequired = !(jpegColor == JPEG_COLOR_RGB || jpegColor == JPEG_COLOR_GREY ||
                                   jpegColor == JPEG_COLOR_RGBA_INVERTED || jpegColor == JPEG_COLOR_OTHER ||
                                   out == JPEG_COLOR_YCBCR || out == JPEG_COLOR_GREY);
    DWORD hmax = 1, vmax = 1;
    bool sampled = false;
    for (DWORD i = 0; i < props.Components && i < 4; ++i) {
        const JPEG_FRAME_COMPONENT& c = props.ComponentTable[i];
        hmax = std::max(hmax, c.HorizontalFactor);
        vmax = std::max(vmax, c.VerticalFactor);
        sampled = sampled || c.HorizontalFactor != 1 || c.VerticalFactor != 1;
    }
    props.Hmax = hmax;
    props.Vmax = vmax;
    // Upsampling is needed when any component has a sampling factor other than 1, except for YCbCr
    // output.
    decoder.upsamplingRequired = sampled && out != JPEG_COLOR_YCBCR;
    // Non-interleaved scans use one-block MCUs, while the MCU counts always come from the largest
    // factors: a width of 100 with hmax 2 gives (100 + 15) / 16 = 7 MCUs per row.
    props.McuWidth = props.InterleaveMode == 1 ? 8 : 8 * hmax;
    props.McuHeight = props.InterleaveMode == 1 ? 8 : 8 * vmax;
    props.McusPerRow = (props.Width + 8 * hmax - 1) / (8 * hmax);
    props.McusAcross = props.McusPerRow;
    props.McusDown = (props.Height + 8 * vmax - 1) / (8 * vmax);
    props.McuCount = props.McusPerRow * props.McusDown;
    props.FastCode = 0;
    props.ConvertColor = decoder.conversionRequired;
    props.Resample = decoder.upsamplingRequired;

    // YCbCr output from a three-component YCbCr frame accepts only 2x1 luma sampling with 1x1
    // chroma.
    if (props.Components == 3 && jpegColor == JPEG_COLOR_YCBCR && out == JPEG_COLOR_YCBCR) {
        const JPEG_FRAME_COMPONENT* c = props.ComponentTable;
        if (c[0].HorizontalFactor != 2 || c[0].VerticalFactor != 1 || c[1].HorizontalFactor != 1 ||
            c[1].VerticalFactor != 1 || c[2].HorizontalFactor != 1 || c[2].VerticalFactor != 1)
            return JPEG_E_INVALID_PROPERTIES;
    }
    if (props.Components < 1 || props.Components > 4)
        return JPEG_E_COMP;
    SelectOutputRoutine(props, decoder, props.InterleaveMode);
    return 0;
}

int ReadMarkers(JPEG_PROPERTIES& props)
{
    CJpegState& state = *props.State;
    DecoderState& decoder = state.m_decoder;
    InputStream& stream = decoder.stream;
    const LONG mode = props.Mode;
    const bool headerMode = IsHeaderMode(mode);
    // A scan left in decoder.scan means this read resumes it without reopening the stream.
    const bool takeUp = decoder.scan != nullptr;

    if (!takeUp) {
        bool fromStart = true;
        if (decoder.file) {
            // Header reads begin at the file's start; so does a read after
            // one that decoded a whole image. A pixel read after a header
            // read goes on from the scan header where that one stopped.
            if (headerMode || decoder.imageFinished)
                decoder.fileOffset = 0;
            if (!decoder.file->Seek(decoder.fileOffset))
                return JPEG_E_FILE;
            StreamOpenForRead(stream, decoder.file.get(), decoder.fileOffset);
            // A pixel read that resumes after a header read keeps the JFIF and Adobe findings of
            // that earlier read.
            fromStart = decoder.fileOffset == 0;
        } else {
            StreamOpenForRead(stream, props.JpegBuffer, props.JpegSize);
        }
        if (fromStart)
            decoder.jfifFound = decoder.adobeFound = false;
        decoder.progressiveScans = 0;
        decoder.coefficientsPending = false;
        decoder.scanSeenThisRead = false;
        decoder.imageFinished = false;
        decoder.regionRequested = false;
        props.InterleaveMode = 0;
    }
    // The largest value means that no end position has been reached yet.
    decoder.endPosition = std::uint64_t(-1);

    if (!state.m_headerPending && decoder.frameTaken) {
        if (int result = SetupDecoder(props); result != 0)
            return result;
    }
    if (headerMode && ReadNextMarker(stream) != 0xD8)
        return JPEG_E_NOT_JPEG;
    // Coverage counts reset only outside a progressive image, where they would otherwise be
    // carried over between reads.
    if (decoder.progressiveScans == 0)
        decoder.dcCoverage = decoder.acCoverage = 0;

    ScanOutcome outcome = ScanOutcome::Continue;
    if (takeUp) {
        // A resumed scan that ends or is interrupted again returns at once; otherwise the loop
        // reads the markers after it.
        const int result = ScanPath(props, state, decoder, true, outcome);
        if (outcome == ScanOutcome::Stop)
            return result;
    }
    for (;;) {
        const int code = ReadNextMarker(stream);
        if (code < 0)
            return code;
        int result = 0;
        switch (code) {
        // Each SOI starts an image afresh with no restart interval.
        case 0xD8:
            decoder.restartInterval = 0;
            break;
        case 0xE0:
            // Entropy file reads skip APP0 by length.
            result = mode == JPEG_READ_ENTROPY_FILE ? SkipSegment(stream) : ReadJfif(props, state, decoder);
            break;
        case 0xEE:
            result = ReadAdobe(props, decoder);
            // APP14 may change the colour handling, so a decoder already set up for a frame is set
            // up again.
            if (result == 0 && !state.m_headerPending && decoder.frameTaken)
                result = SetupDecoder(props);
            break;
        case 0xFE:
            result = ReadComment(props, state, decoder);
            break;
        case 0xDB:
            result = ReadQuantTables(props, decoder);
            break;
        case 0xC4:
            result = ReadHuffmanTables(decoder);
            break;
        case 0xDD:
            result = ReadRestartInterval(decoder);
            break;
        case 0xC0:
            if (mode == JPEG_READ_TABLES_FILE || mode == JPEG_READ_TABLES_BUFFER) {
                // Table reads stop on the first SOF0, with endPosition left two bytes back on its
                // marker.
                decoder.endPosition = stream.Position() - 2;  // on the marker
                return 0;
            }
            result = FramePath(props, state, decoder);
            break;
        case 0xC1:
        case 0xC2:
            // Taken while no frame header is; a second is passed over.
            result = state.m_headerPending ? FramePath(props, state, decoder) : SkipSegment(stream);
            break;
        // These frame types are refused outright.
        case 0xC3: case 0xC5: case 0xC6: case 0xC7: case 0xC8: case 0xC9: case 0xCA: case 0xCB:
        case 0xCD: case 0xCE: case 0xCF:
            return JPEG_E_UNSUPPORTED_FRAME;
        // Restart markers found outside a scan are passed over.
        case 0xD0: case 0xD1: case 0xD2: case 0xD3: case 0xD4: case 0xD5: case 0xD6: case 0xD7:
            break;
        case 0xDA:
            result = ScanPath(props, state, decoder, false, outcome);
            if (outcome == ScanOutcome::Stop)
                return result;
            break;
        case 0xD9:
            // Header modes end at EOI whether or not they found a frame.
            if (headerMode)
                return 0;
            if (state.m_headerPending) {
                // Tables alone may come before the image.
                if (ReadNextMarker(stream) != 0xD8)
                    return JPEG_E_NO_IMAGE;
                // After the tables-only stream and its EOI, the image's own SOI starts with no
                // restart interval.
                decoder.restartInterval = 0;
                break;
            }
            return FinishImage(props, state, decoder);
        // Reaching the end of the data without EOI ends a pixel read just as EOI would.
        case kNoMarker:
            return headerMode ? 0 : FinishImage(props, state, decoder);
        default:
            // Unknown segments are skipped by their length.
            result = SkipSegment(stream);
            break;
        }
        if (result != 0)
            return result;
    }
}

} // namespace tv::jpeg
