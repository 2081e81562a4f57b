// The read modes: parameters, whole images from memory and from files, the
// scaled reads, tables and entropy-coded data apart, regions of interest,
// incremental decoding and thumbnails; and the marker segments a read
// refuses.

#include "decode_support.h"
#include "oracle.h"

#include <gtest/gtest.h>

#include "platform/testing/testing.h"
#include "tv/jpeg/tables.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

namespace tv::jpeg::tests {
namespace {

namespace fs = std::filesystem;

std::vector<BYTE> OurStream(int width, int height, DWORD sampling = JPEG_SAMPLING_2X2_1X1_1X1, DWORD restart = 0)
{
    EncodeRequest request;
    request.width = width;
    request.height = height;
    request.sampling = sampling;
    request.restartInterval = restart;
    const EncodeResult encoded = EncodeToBuffer(MakePicture(width, height, 3, 3), request);
    // EXPECT rather than ASSERT, so a failed encode still returns whatever jpeg holds, and the
    // caller's own checks then fail.
    EXPECT_EQ(encoded.result, 0);
    return encoded.jpeg;
}

std::vector<BYTE> PeerStream(int width, int height, int channels, PeerEncodeOptions options = {})
{
    // Seed 4, so the peer's streams carry a different picture from OurStream's seed 3.
    return EncodeWithPeer(MakePicture(width, height, channels, 4), width, height, channels, options);
}

// The offset of the first marker with the code (after SOI).
std::size_t FindMarker(const std::vector<BYTE>& jpeg, BYTE code)
{
    // Starts at 2 to skip SOI. It is a plain byte search, so the first 0xFF followed by code wins;
    // on a miss it records a failure and returns 0.
    for (std::size_t i = 2; i + 1 < jpeg.size(); ++i) {
        if (jpeg[i] == 0xFF && jpeg[i + 1] == code)
            return i;
    }
    ADD_FAILURE() << "no marker " << int(code);
    return 0;
}

std::vector<BYTE> WithSegmentBefore(std::vector<BYTE> jpeg, BYTE beforeCode, const std::vector<BYTE>& segment)
{
    const std::size_t at = FindMarker(jpeg, beforeCode);
    jpeg.insert(jpeg.begin() + static_cast<std::ptrdiff_t>(at), segment.begin(), segment.end());
    return jpeg;
}

std::vector<BYTE> WithoutSegment(std::vector<BYTE> jpeg, BYTE code)
{
    const std::size_t at = FindMarker(jpeg, code);
    // The length field is big-endian and counts itself and the payload but not the two marker
    // bytes, so a length of 0x0043 (67) removes 69 bytes.
    const std::size_t length = static_cast<std::size_t>(jpeg[at + 2]) << 8 | jpeg[at + 3];
    jpeg.erase(jpeg.begin() + static_cast<std::ptrdiff_t>(at), jpeg.begin() + static_cast<std::ptrdiff_t>(at + 2 + length));
    return jpeg;
}

std::vector<BYTE> Segment(BYTE code, const std::vector<BYTE>& payload)
{
    // The length covers the payload plus its own two bytes, so a 100-byte payload gives 0x00 0x66
    // (102). A payload over 65533 bytes cannot fit the 16-bit field.
    std::vector<BYTE> segment = {0xFF, code, static_cast<BYTE>((payload.size() + 2) >> 8), static_cast<BYTE>(payload.size() + 2)};
    segment.insert(segment.end(), payload.begin(), payload.end());
    return segment;
}

int ReadMode(const std::vector<BYTE>& jpeg, int mode)
{
    DecodeRequest request;
    request.mode = mode;
    // The header-only mode runs on a bare record that holds just the stream; every other mode goes
    // through DecodeBuffer with its defaults.
    if (mode == JPEG_READ_PARAMS_BUFFER) {
        CParams params;
        params->JpegBuffer = const_cast<BYTE*>(jpeg.data());
        params->JpegSize = static_cast<DWORD>(jpeg.size());
        return JpegRead(params.get(), mode);
    }
    return DecodeBuffer(jpeg, request).result;
}

fs::path WriteFile(const std::string& name, const std::vector<BYTE>& bytes)
{
    const fs::path path = platform::testing::TestRoot() / name;
    // The stream is closed by its destructor on return, so the bytes are on disk before the caller
    // uses the path.
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path;
}

TEST(HeaderRead, ReportsWhatTheStreamHolds)
{
    // The reported fields are what the header read must give back. The pixel colour comes back as
    // BGR with 3 channels for one- and three-component frames, and as inverted RGBA with 4 for
    // four-component frames.
    struct Case {
        DWORD pixelColor, pixelChannels, jpegColor, jpegChannels, sampling;
        DWORD reportedColor, reportedPixelColor, reportedPixelChannels;
    };
    const Case cases[] = {
        {JPEG_COLOR_BGR, 3, JPEG_COLOR_YCBCR, 3, JPEG_SAMPLING_2X2_1X1_1X1, JPEG_COLOR_YCBCR, JPEG_COLOR_BGR, 3},
        {JPEG_COLOR_RGB, 3, JPEG_COLOR_YCBCR, 3, JPEG_SAMPLING_2X1_1X1_1X1, JPEG_COLOR_YCBCR, JPEG_COLOR_BGR, 3},
        {JPEG_COLOR_GREY, 1, JPEG_COLOR_GREY, 1, JPEG_SAMPLING_ALL_1X1, JPEG_COLOR_GREY, JPEG_COLOR_BGR, 3},
        {JPEG_COLOR_RGB, 3, JPEG_COLOR_RGB, 3, JPEG_SAMPLING_ALL_1X1, JPEG_COLOR_RGB, JPEG_COLOR_BGR, 3},
        {JPEG_COLOR_RGBA_INVERTED, 4, JPEG_COLOR_RGBA_INVERTED, 4, JPEG_SAMPLING_2X1_1X1_1X1_2X1,
         JPEG_COLOR_RGBA_INVERTED, JPEG_COLOR_RGBA_INVERTED, 4},
        {JPEG_COLOR_RGBA_INVERTED, 4, JPEG_COLOR_YCBCRA, 4, JPEG_SAMPLING_2X2_1X1_1X1_2X2, JPEG_COLOR_YCBCRA,
         JPEG_COLOR_RGBA_INVERTED, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("jpeg colour " + std::to_string(c.jpegColor) + " sampling " + std::to_string(c.sampling));
        EncodeRequest request;
        request.width = 21;
        request.height = 13;
        request.pixelColor = c.pixelColor;
        request.pixelChannels = c.pixelChannels;
        request.jpegColor = c.jpegColor;
        request.jpegChannels = c.jpegChannels;
        request.sampling = c.sampling;
        const EncodeResult encoded = EncodeToBuffer(MakePicture(21, 13, static_cast<int>(c.pixelChannels)), request);
        ASSERT_EQ(encoded.result, 0);
        CParams params;
        params->JpegBuffer = const_cast<BYTE*>(encoded.jpeg.data());
        params->JpegSize = static_cast<DWORD>(encoded.jpeg.size());
        ASSERT_EQ(JpegRead(params.get(), JPEG_READ_PARAMS_BUFFER), 0);
        EXPECT_EQ(params->JpegWidth, 21u);
        EXPECT_EQ(params->JpegHeight, 13u);
        EXPECT_EQ(params->JpegChannels, c.jpegChannels);
        EXPECT_EQ(params->JpegColor, c.reportedColor);
        EXPECT_EQ(params->JpegSampling, c.sampling);
        EXPECT_EQ(params->PixelColor, c.reportedPixelColor);
        EXPECT_EQ(params->PixelChannels, c.reportedPixelChannels);
        // The encoder's streams carry no thumbnail, so the thumbnail width reads 0.
        EXPECT_EQ(params->ThumbWidth, 0u);
    }
}

TEST(HeaderRead, NeedsSoiAfterAnyFillBytes)
{
    const std::vector<BYTE> jpeg = OurStream(16, 16);
    // Two 0xFF fill bytes before SOI are accepted.
    std::vector<BYTE> filled = {0xFF, 0xFF};
    filled.insert(filled.end(), jpeg.begin(), jpeg.end());
    EXPECT_EQ(ReadMode(filled, JPEG_READ_PARAMS_BUFFER), 0);
    std::vector<BYTE> text = {'J', 'P', 'E', 'G'};
    EXPECT_EQ(ReadMode(text, JPEG_READ_PARAMS_BUFFER), JPEG_E_NOT_JPEG);
    // The stream with its first two bytes (SOI) removed is refused as not JPEG, like plain text.
    EXPECT_EQ(ReadMode(std::vector<BYTE>(jpeg.begin() + 2, jpeg.end()), JPEG_READ_PARAMS_BUFFER), JPEG_E_NOT_JPEG);
}

// Each field of a segment stays inside the segment, and what a frame or a
// scan may not hold is refused with the codec's errors.
TEST(MarkerSegments, BadSegmentsAreRefused)
{
    const std::vector<BYTE> good = OurStream(32, 16);
    // Offsets count from a marker's 0xFF: +1 is the code and +2/+3 the length (high byte, then
    // low), followed by the payload. In the frame, +4 is the precision, +5/+6 the height, +7/+8
    // the width and +9 the component count. From +10 each component takes three bytes: its id,
    // then a byte with H in the high nibble and V in the low, then its quantisation table. So +11
    // and +12 belong to the first component.
    const std::size_t sof = FindMarker(good, 0xC0);
    // In the scan header, +4 is the component count. From +5 each component takes two bytes: its
    // selector, then its DC and AC table numbers in one byte.
    const std::size_t sos = FindMarker(good, 0xDA);
    const std::size_t dqt = FindMarker(good, 0xDB);
    // At +4, a quantisation segment holds its precision and table number, and a Huffman segment
    // holds its class and table number. In the Huffman segment, +5 is the first of 16 counts, the
    // number of 1-bit codes.
    const std::size_t dht = FindMarker(good, 0xC4);
    struct Case {
        const char* what;
        std::function<void(std::vector<BYTE>&)> change;
        int mode;
        int expected;
    };
    // Builds a change that overwrites one byte. Only low length bytes are changed, so 14 leaves
    // the frame shorter than the 8 + 3 x 3 = 17 bytes that three components need.
    auto set = [](std::size_t at, BYTE value) { return [=](std::vector<BYTE>& j) { j[at] = value; }; };
    // Quantisation length 60 is under the 67 bytes one 8-bit table takes. Huffman length 10 cuts
    // into the counts, while 20 covers the 19 bytes up to the counts' end but not the values.
    // Three 1-bit codes cannot exist because only two fit. Code 0xE5 turns the frame into an
    // application segment, so the scan arrives with no frame.
    const Case cases[] = {
        {"lossless frame", set(sof + 1, 0xC3), JPEG_READ_PARAMS_BUFFER, JPEG_E_UNSUPPORTED_FRAME},
        {"arithmetic frame", set(sof + 1, 0xC9), JPEG_READ_PARAMS_BUFFER, JPEG_E_UNSUPPORTED_FRAME},
        {"reserved frame", set(sof + 1, 0xC8), JPEG_READ_PARAMS_BUFFER, JPEG_E_UNSUPPORTED_FRAME},
        {"precision 12", set(sof + 4, 12), JPEG_READ_PARAMS_BUFFER, JPEG_E_UNSUPPORTED_FRAME},
        {"height 0", [=](std::vector<BYTE>& j) { j[sof + 5] = j[sof + 6] = 0; }, JPEG_READ_PARAMS_BUFFER, JPEG_E_DNL},
        {"width 0", [=](std::vector<BYTE>& j) { j[sof + 7] = j[sof + 8] = 0; }, JPEG_READ_PARAMS_BUFFER, JPEG_E_SOF},
        {"sampling 0x0", set(sof + 11, 0x02), JPEG_READ_PARAMS_BUFFER, JPEG_E_SOF},
        {"sampling 5x1", set(sof + 11, 0x51), JPEG_READ_PARAMS_BUFFER, JPEG_E_SOF},
        {"five components", set(sof + 9, 5), JPEG_READ_PARAMS_BUFFER, JPEG_E_COMP},
        {"no components", set(sof + 9, 0), JPEG_READ_PARAMS_BUFFER, JPEG_E_COMP},
        {"components past the segment", set(sof + 3, 14), JPEG_READ_PARAMS_BUFFER, JPEG_E_DATA},
        {"segment length 1", set(sof + 3, 1), JPEG_READ_PARAMS_BUFFER, JPEG_E_DATA},
        {"quantisation table 4", set(dqt + 4, 0x04), JPEG_READ_PARAMS_BUFFER, JPEG_E_BAD_QUANT_TABLE},
        {"quantisation table past the segment", set(dqt + 3, 60), JPEG_READ_PARAMS_BUFFER, JPEG_E_DATA},
        {"Huffman class 2", set(dht + 4, 0x20), JPEG_READ_PARAMS_BUFFER, JPEG_E_BAD_HUFFMAN_TABLE},
        {"Huffman table 4", set(dht + 4, 0x04), JPEG_READ_PARAMS_BUFFER, JPEG_E_BAD_HUFFMAN_TABLE},
        {"Huffman counts past the segment", set(dht + 3, 10), JPEG_READ_PARAMS_BUFFER, JPEG_E_DATA},
        {"Huffman values past the segment", set(dht + 3, 20), JPEG_READ_PARAMS_BUFFER, JPEG_E_DATA},
        {"Huffman counts that are no code", set(dht + 5, 3), JPEG_READ_PARAMS_BUFFER, JPEG_E_BAD_HUFFMAN_TABLE},
        {"scan of five components", set(sos + 4, 5), JPEG_READ_IMAGE_BUFFER, JPEG_E_DATA},
        {"scan of an unknown component", set(sos + 5, 9), JPEG_READ_IMAGE_BUFFER, JPEG_E_DATA},
        {"scan of one component twice", set(sos + 7, 1), JPEG_READ_IMAGE_BUFFER, JPEG_E_DATA},
        {"scan naming DC table 4", set(sos + 6, 0x40), JPEG_READ_IMAGE_BUFFER, JPEG_E_DATA},
        {"scan naming a table never loaded", set(sos + 6, 0x22), JPEG_READ_IMAGE_BUFFER, JPEG_E_NO_HUFFMAN_TABLE},
        {"frame naming a table never loaded", set(sof + 12, 3), JPEG_READ_IMAGE_BUFFER, JPEG_E_NO_QUANT_TABLE},
        {"scan before the frame", [=](std::vector<BYTE>& j) { j[sof + 1] = 0xE5; }, JPEG_READ_IMAGE_BUFFER, JPEG_E_NO_FRAME},
        {"truncated inside a segment", [=](std::vector<BYTE>& j) { j.resize(dht + 30); }, JPEG_READ_PARAMS_BUFFER, JPEG_E_DATA},
        {"a second frame after the scan",
         [=](std::vector<BYTE>& j) {
             // The 19 bytes are the three-component frame segment: the marker, then a length of
             // 17.
             const std::vector<BYTE> frame(j.begin() + static_cast<std::ptrdiff_t>(sof), j.begin() + static_cast<std::ptrdiff_t>(sof + 19));
             // Placed before the last two bytes, the EOI marker, so the second frame comes after
             // the scan.
             j.insert(j.end() - 2, frame.begin(), frame.end());
         },
         JPEG_READ_IMAGE_BUFFER, JPEG_E_MULTIPLE_FRAMES},
    };
    // The untouched stream must read cleanly, so each failure below comes from its own change.
    ASSERT_EQ(ReadMode(good, JPEG_READ_IMAGE_BUFFER), 0);
    for (const Case& c : cases) {
        std::vector<BYTE> jpeg = good;
        // Each case changes a fresh copy of the good stream.
        c.change(jpeg);
        EXPECT_EQ(ReadMode(jpeg, c.mode), c.expected) << c.what;
    }
}

TEST(MarkerSegments, ACommentFillsTheCallersBufferAsFarAsItGoes)
{
    // A 100-byte comment, read with room for 40, 100 and 200 bytes: short, exact and ample.
    const std::vector<BYTE> text(100, 'c');
    // In place of the comment the encoder writes.
    const std::vector<BYTE> jpeg = WithSegmentBefore(WithoutSegment(OurStream(16, 16), 0xFE), 0xDB, Segment(0xFE, text));
    for (WORD room : {WORD{40}, WORD{100}, WORD{200}}) {
        std::vector<BYTE> buffer(200, 0);
        CParams params;
        params->JpegBuffer = const_cast<BYTE*>(jpeg.data());
        params->JpegSize = static_cast<DWORD>(jpeg.size());
        params->Properties.jpeg_comment = buffer.data();
        params->Properties.jpeg_comment_size = room;
        // Too little room is an error, yet the read still reports the full length and copies as
        // much as fits. With room 40 that means 40 bytes copied and a size of 100.
        EXPECT_EQ(JpegRead(params.get(), JPEG_READ_PARAMS_BUFFER), room < 100 ? JPEG_E_COMMENT_BUFFER : 0) << room;
        EXPECT_EQ(params->Properties.jpeg_comment_size, 100);
        // The buffer is always 200 bytes, so counting 'c' over all of it also shows that nothing
        // is written past the room given.
        EXPECT_EQ(std::count(buffer.begin(), buffer.end(), 'c'), std::min<int>(room, 100));
    }
}

// Segments longer than the file window arrive whole; the stream after them
// is read as from memory.
TEST(FileReads, SegmentsAcrossTheWindowAndTheHeaderReadsHandOver)
{
    std::vector<BYTE> jpeg = OurStream(48, 40, JPEG_SAMPLING_2X2_1X1_1X1, 2);
    // A 5000-byte APP1 and a 65533-byte comment, the largest payload a 16-bit length can describe,
    // are both placed before the quantisation tables.
    jpeg = WithSegmentBefore(jpeg, 0xDB, Segment(0xE1, std::vector<BYTE>(5000, 0xFF)));
    jpeg = WithSegmentBefore(jpeg, 0xDB, Segment(0xFE, std::vector<BYTE>(65533, 'x')));
    const DecodeResult fromMemory = DecodeBuffer(jpeg);
    ASSERT_EQ(fromMemory.result, 0);
    const fs::path path = WriteFile("image.jpg", jpeg);
    const std::string name = path.string();
    // Each file mode runs with and without a header read first on the same record, covering both a
    // fresh read and one that carries on after the header.
    for (int mode : {JPEG_READ_IMAGE_FILE, JPEG_READ_HALF_FILE}) {
        for (bool headerFirst : {true, false}) {
            CParams params;
            params->JpegFile = name.c_str();
            if (headerFirst) {
                ASSERT_EQ(JpegRead(params.get(), JPEG_READ_PARAMS_FILE), 0);
                EXPECT_EQ(params->JpegWidth, 48u);
            }
            const int scale = mode == JPEG_READ_IMAGE_FILE ? 1 : 2;
            // At half size the output is 24x20 RGB, which is 1440 bytes.
            std::vector<BYTE> pixels(static_cast<std::size_t>(48 / scale * 40 / scale * 3));
            params->PixelData = pixels.data();
            params->PixelWidth = static_cast<DWORD>(48 / scale);
            params->PixelHeight = 40 / scale;
            params->PixelColor = JPEG_COLOR_RGB;
            ASSERT_EQ(JpegRead(params.get(), mode), 0) << mode << " " << headerFirst;
            DecodeRequest request;
            // The expected pixels come from the memory read in the matching mode.
            request.mode = mode == JPEG_READ_IMAGE_FILE ? JPEG_READ_IMAGE_BUFFER : JPEG_READ_HALF_BUFFER;
            EXPECT_EQ(pixels, DecodeBuffer(jpeg, request).pixels) << mode << " " << headerFirst;
        }
    }
    CParams missing;
    const std::string absent = (platform::testing::TestRoot() / "absent.jpg").string();
    missing->JpegFile = absent.c_str();
    // A path that names no file is refused at the header read.
    EXPECT_EQ(JpegRead(missing.get(), JPEG_READ_PARAMS_FILE), JPEG_E_INVALID_FILE_NAME);
}

TEST(FileReads, ATruncatedFileIsAFileError)
{
    const std::vector<BYTE> jpeg = OurStream(64, 64);
    // Only the first half of the stream goes into the file.
    const fs::path path = WriteFile("short.jpg", std::vector<BYTE>(jpeg.begin(), jpeg.begin() + static_cast<std::ptrdiff_t>(jpeg.size() / 2)));
    const std::string name = path.string();
    CParams params;
    std::vector<BYTE> pixels(64 * 64 * 3);
    params->JpegFile = name.c_str();
    params->PixelData = pixels.data();
    params->PixelWidth = 64;
    params->PixelHeight = 64;
    // A file that ends early gives JPEG_E_FILE, and freeing the record afterwards must still
    // succeed.
    EXPECT_EQ(JpegRead(params.get(), JPEG_READ_IMAGE_FILE), JPEG_E_FILE);
    EXPECT_EQ(params.Free(), 0);
}

// Every way a stream can end early gives an answer, never a fault.
TEST(MemoryReads, EveryTruncationOfAStreamIsReadSafely)
{
    PeerEncodeOptions progressive;
    progressive.progressive = true;
    // One of our streams, sampled 2x1 with a restart after every MCU, and one progressive stream
    // from the peer.
    for (const std::vector<BYTE>& jpeg : {OurStream(40, 24, JPEG_SAMPLING_2X1_1X1_1X1, 1), PeerStream(24, 24, 3, progressive)}) {
        // Cuts at 1, 4, 7 and so on, every third size short of the whole stream.
        for (std::size_t size = 1; size < jpeg.size(); size += 3) {
            const std::vector<BYTE> cut(jpeg.begin(), jpeg.begin() + static_cast<std::ptrdiff_t>(size));
            // A short stream must give 0 or a value below it, never a positive result.
            EXPECT_LE(ReadMode(cut, JPEG_READ_PARAMS_BUFFER), 0);
            DecodeRequest request;
            // Odd sizes decode with smoothing and even sizes without, so both upsampling paths see
            // cut input.
            request.smoothing = size % 2;
            EXPECT_LE(DecodeBuffer(cut, request).result, 0);
        }
    }
}

TEST(ScaledReads, MakeTheSmallerImageNearThePeers)
{
    PeerEncodeOptions o420, o422, progressive;
    o422.lumaV = 1;
    progressive.progressive = true;
    struct Case {
        const char* what;
        std::vector<BYTE> jpeg;
        bool grey;
    };
    const Case cases[] = {
        {"4:2:0", PeerStream(67, 45, 3, o420), false},
        {"4:2:2", PeerStream(67, 45, 3, o422), false},
        {"grey", PeerStream(67, 45, 1, o420), true},
        {"progressive", PeerStream(67, 45, 3, progressive), false},
    };
    const std::pair<int, int> scales[] = {{JPEG_READ_HALF_BUFFER, 2}, {JPEG_READ_QUARTER_BUFFER, 4}, {JPEG_READ_EIGHTH_BUFFER, 8}};
    for (const Case& c : cases) {
        for (auto [mode, scale] : scales) {
            SCOPED_TRACE(std::string(c.what) + " 1/" + std::to_string(scale));
            // The peer repeats chroma rather than interpolating it.
            const OracleImage peer = DecodePixels(c.jpeg, c.grey ? OracleOutput::Grey : OracleOutput::Rgb, false, scale);
            ASSERT_TRUE(peer.ok) << peer.error;
            DecodeRequest request;
            request.mode = mode;
            request.pixelColor = c.grey ? JPEG_COLOR_GREY : JPEG_COLOR_RGB;
            request.pixelChannels = c.grey ? 1 : 3;
            const DecodeResult ours = DecodeBuffer(c.jpeg, request);
            ASSERT_EQ(ours.result, 0) << JpegErrorText(ours.result);
            // Widths round up: 67 gives 34 at 1/2, 17 at 1/4 and 9 at 1/8.
            EXPECT_EQ(ours.width, (67 + scale - 1) / scale);
            ASSERT_EQ(ours.width, peer.width);
            ASSERT_EQ(ours.height, peer.height);
            // Each byte must be within 3 levels of the peer's.
            EXPECT_LE(LargestDifference(ours.pixels, peer.pixels), 3);
        }
    }
}

// Tables written apart from the image data are read apart, or given by the
// caller in the record's slots.
TEST(TablesAndEntropyData, ReadApartMakeTheWholeImage)
{
    const std::vector<BYTE> picture = MakePicture(40, 32, 3, 9);
    CParams writer;
    std::vector<BYTE> tables(4000), entropy(20000);
    AimAt(writer.get(), picture, 40, 32, tables);
    writer->Quality = 50;  // the tables as the defaults stand
    ASSERT_EQ(JpegWrite(writer.get(), JPEG_WRITE_TABLES_BUFFER), 0);
    // JpegSize comes back as the number of bytes written, so each buffer is cut to its stream's
    // real length.
    tables.resize(writer->JpegSize);
    writer->JpegBuffer = entropy.data();
    writer->JpegSize = static_cast<DWORD>(entropy.size());
    ASSERT_EQ(JpegWrite(writer.get(), JPEG_WRITE_ENTROPY_BUFFER), 0);
    entropy.resize(writer->JpegSize);
    // The tables stream without its last two bytes (its EOI) is joined to the entropy stream
    // without its first two (its SOI), giving one stream whose decode supplies the expected
    // pixels.
    std::vector<BYTE> whole(tables.begin(), tables.end() - 2);
    whole.insert(whole.end(), entropy.begin() + 2, entropy.end());
    const DecodeResult expected = DecodeBuffer(whole);
    ASSERT_EQ(expected.result, 0);

    auto readEntropy = [&](CParams& params) {
        std::vector<BYTE> pixels(40 * 32 * 3);
        params->JpegBuffer = entropy.data();
        params->JpegSize = static_cast<DWORD>(entropy.size());
        params->PixelData = pixels.data();
        params->PixelWidth = 40;
        params->PixelHeight = 32;
        params->PixelColor = JPEG_COLOR_RGB;
        EXPECT_EQ(JpegRead(params.get(), JPEG_READ_ENTROPY_BUFFER), 0);
        return pixels;
    };
    CParams fromTables;
    fromTables->JpegBuffer = tables.data();
    fromTables->JpegSize = static_cast<DWORD>(tables.size());
    // The tables read stays in the record, and the entropy read that follows on the same record
    // uses it.
    ASSERT_EQ(JpegRead(fromTables.get(), JPEG_READ_TABLES_BUFFER), 0);
    EXPECT_EQ(readEntropy(fromTables), expected.pixels);

    CParams fromSlots;
    JPEG_PROPERTIES& props = fromSlots->Properties;
    // The slots hold the default tables, which the quality-50 writer also used, so the pixels must
    // match.
    props.CallerQuantTables = props.CallerHuffTables = 1;
    props.QuantTables[0] = {kDefaultLuminanceQuant.data(), 0};
    props.QuantTables[1] = {kDefaultChrominanceQuant.data(), 1};
    props.QuantTableCount = 2;
    // Each Huffman slot holds counts, values, class (0 for DC, 1 for AC) and table number;
    // luminance uses table 0 and chrominance table 1.
    props.HuffTables[0] = {kDcLuminanceCounts.data(), kDcLuminanceValues.data(), 0, 0};
    props.HuffTables[1] = {kAcLuminanceCounts.data(), kAcLuminanceValues.data(), 1, 0};
    props.HuffTables[2] = {kDcChrominanceCounts.data(), kDcChrominanceValues.data(), 0, 1};
    props.HuffTables[3] = {kAcChrominanceCounts.data(), kAcChrominanceValues.data(), 1, 1};
    props.HuffTablePairs = 2;
    EXPECT_EQ(readEntropy(fromSlots), expected.pixels);

    CParams badSlot;
    badSlot->Properties.CallerHuffTables = 1;
    badSlot->Properties.HuffTablePairs = 1;
    // Counts of {3, 0, ...} claim three 1-bit codes, which no prefix code can have.
    static constexpr BYTE kNoCode[16] = {3};
    badSlot->Properties.HuffTables[0] = {kNoCode, kDcLuminanceValues.data(), 0, 0};
    badSlot->Properties.HuffTables[1] = {kAcLuminanceCounts.data(), kAcLuminanceValues.data(), 1, 0};
    std::vector<BYTE> pixels(40 * 32 * 3);
    badSlot->JpegBuffer = entropy.data();
    badSlot->JpegSize = static_cast<DWORD>(entropy.size());
    badSlot->PixelData = pixels.data();
    badSlot->PixelWidth = 40;
    badSlot->PixelHeight = 32;
    EXPECT_EQ(JpegRead(badSlot.get(), JPEG_READ_ENTROPY_BUFFER), JPEG_E_BAD_HUFFMAN_TABLE);
}

std::vector<BYTE> Crop(const DecodeResult& whole, int channels, const JPEG_RECT& r)
{
    std::vector<BYTE> crop;
    for (LONG y = r.top; y < r.bottom; ++y) {
        // Row y starts at (y * width + left) * channels: with width 96, row 8 of a region starting
        // at 8 begins at (8*96+8)*3 = 2328.
        const BYTE* row = whole.pixels.data() + (static_cast<std::size_t>(y) * whole.width + r.left) * channels;
        crop.insert(crop.end(), row, row + (r.right - r.left) * channels);
    }
    return crop;
}

// A region is the same pixels as the whole image has there (with the plain
// routines, which every MCU cut by the region takes).
TEST(Regions, HoldTheWholeImagesPixelsThere)
{
    PeerEncodeOptions progressive, separate, restarts, o422;
    progressive.progressive = true;
    separate.componentByComponent = true;
    restarts.restartInterval = 3;
    o422.lumaV = 1;
    struct Case {
        const char* what;
        std::vector<BYTE> jpeg;
        int mode;
        DWORD smoothing;
    };
    const Case cases[] = {
        {"4:2:0", PeerStream(96, 80, 3), JPEG_READ_IMAGE_BUFFER, 0},
        {"restart intervals", PeerStream(96, 80, 3, restarts), JPEG_READ_IMAGE_BUFFER, 0},
        {"smoothing", PeerStream(96, 80, 3, restarts), JPEG_READ_IMAGE_BUFFER, 1},
        {"4:2:2 smoothing", PeerStream(96, 80, 3, o422), JPEG_READ_IMAGE_BUFFER, 1},
        {"half size", PeerStream(96, 80, 3), JPEG_READ_HALF_BUFFER, 0},
        {"progressive", PeerStream(96, 80, 3, progressive), JPEG_READ_IMAGE_BUFFER, 0},
        {"component by component", PeerStream(96, 80, 3, separate), JPEG_READ_IMAGE_BUFFER, 0},
    };
    // Regions are left, top, right, bottom in full-size pixels; some reach the image edges and
    // some start part-way into an MCU.
    const JPEG_RECT regions[] = {{8, 8, 24, 24}, {40, 50, 96, 80}, {3, 61, 70, 75}, {0, 0, 17, 9}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DecodeRequest request;
        request.mode = c.mode;
        request.smoothing = c.smoothing;
        request.processorClass = 0;
        const DecodeResult whole = DecodeBuffer(c.jpeg, request);
        ASSERT_EQ(whole.result, 0);
        // One block reads every region in turn, from the stream it keeps.
        CParams params;
        // Class 0 matches the whole-image decode above, so both take the same routines.
        testing::SetProcessorClass(params.get(), 0);
        params->JpegBuffer = const_cast<BYTE*>(c.jpeg.data());
        params->JpegSize = static_cast<DWORD>(c.jpeg.size());
        ASSERT_EQ(JpegRead(params.get(), JPEG_READ_PARAMS_BUFFER), 0);
        for (const JPEG_RECT& full : regions) {
            // At half size, left and top are halved while right and bottom are clamped to the
            // 48x40 half image, so {40, 50, 96, 80} becomes {20, 25, 48, 40}.
            const JPEG_RECT r{full.left / (c.mode == JPEG_READ_HALF_BUFFER ? 2 : 1), full.top / (c.mode == JPEG_READ_HALF_BUFFER ? 2 : 1),
                              std::min<LONG>(full.right, whole.width), std::min<LONG>(full.bottom, whole.height)};
            SCOPED_TRACE(std::to_string(r.left) + "," + std::to_string(r.top) + " " + std::to_string(r.right) + "," + std::to_string(r.bottom));
            std::vector<BYTE> pixels(static_cast<std::size_t>((r.right - r.left) * (r.bottom - r.top) * 3));
            params->PixelData = pixels.data();
            params->PixelWidth = static_cast<DWORD>(r.right - r.left);
            params->PixelHeight = r.bottom - r.top;
            params->PixelColor = JPEG_COLOR_RGB;
            params->Properties.SmoothUpsampling = c.smoothing;
            params->Properties.Region = r;
            // A region read answers JPEG_ROI_SUCCESS rather than 0.
            ASSERT_EQ(JpegRead(params.get(), c.mode), JPEG_ROI_SUCCESS);
            EXPECT_EQ(pixels, Crop(whole, 3, r));
        }
    }
}

// With the interrupt flag set each call puts out one MCU and tells which; the
// call that puts out the last answers 0, and the pixels are the whole read's.
TEST(IncrementalReads, PutOutOneMcuACall)
{
    const std::vector<BYTE> jpeg = OurStream(40, 20);  // 3 x 2 MCUs
    for (DWORD smoothing : {0u, 1u}) {
        SCOPED_TRACE(smoothing ? "smoothing" : "repeated chroma");
        DecodeRequest request;
        request.smoothing = smoothing;
        const DecodeResult whole = DecodeBuffer(jpeg, request);
        CParams params;
        params->JpegBuffer = const_cast<BYTE*>(jpeg.data());
        params->JpegSize = static_cast<DWORD>(jpeg.size());
        std::vector<BYTE> pixels(40 * 20 * 3);
        params->PixelData = pixels.data();
        params->PixelWidth = 40;
        params->PixelHeight = 20;
        params->PixelColor = JPEG_COLOR_RGB;
        params->Properties.SmoothUpsampling = smoothing;
        // left and top give the MCU's column and row, and right and bottom its pixel edges clipped
        // to the image. So the third column ends at 40, not 48, and the second row at 20.
        const JPEG_RECT expected[] = {{0, 0, 16, 16}, {1, 0, 32, 16}, {2, 0, 40, 16}, {0, 1, 16, 20}, {1, 1, 32, 20}};
        for (const JPEG_RECT& mcu : expected) {
            // The flag and the region are set again before each call, because each call clears the
            // flag.
            params->Properties.Interrupt = 1;
            params->Properties.Region = {};
            ASSERT_EQ(JpegRead(params.get(), JPEG_READ_IMAGE_BUFFER), JPEG_INTERRUPT_SUCCESS);
            const JPEG_RECT& r = params->Properties.Region;
            EXPECT_EQ(r.left, mcu.left);
            EXPECT_EQ(r.top, mcu.top);
            EXPECT_EQ(r.right, mcu.right);
            EXPECT_EQ(r.bottom, mcu.bottom);
            EXPECT_EQ(params->Properties.Interrupt, 0u);
        }
        // The sixth MCU is the last one, so this call answers 0.
        params->Properties.Interrupt = 1;
        params->Properties.Region = {};
        ASSERT_EQ(JpegRead(params.get(), JPEG_READ_IMAGE_BUFFER), 0);
        EXPECT_EQ(pixels, whole.pixels);
    }
}

std::vector<BYTE> WithThumbnail(const std::vector<BYTE>& jpeg, const std::vector<BYTE>& payload)
{
    // In place of the APP0 segment after SOI.
    const std::size_t length = static_cast<std::size_t>(jpeg[4]) << 8 | jpeg[5];
    std::vector<BYTE> out(jpeg.begin(), jpeg.begin() + 2);
    const std::vector<BYTE> segment = Segment(0xE0, payload);
    out.insert(out.end(), segment.begin(), segment.end());
    // jpeg[4] and jpeg[5] hold the length of the segment right after SOI, so everything from 4 +
    // length onward is kept after the new segment.
    out.insert(out.end(), jpeg.begin() + 4 + static_cast<std::ptrdiff_t>(length), jpeg.end());
    return out;
}

TEST(Thumbnails, AreCopiedIntoThePixelsWhenTheyFit)
{
    const std::vector<BYTE> image = OurStream(16, 16);
    // JFIF version 1.1, units 0, densities 1 and 1, then a 2x2 thumbnail.
    std::vector<BYTE> jfif = {'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 2, 2};
    for (BYTE v = 1; v <= 12; ++v)
        jfif.push_back(v);  // 2 x 2 RGB triplets
    // Extension code 0x11 is a palette thumbnail, here 2x1. Palette entry n is RGB (n, n+50,
    // n+100), and the two pixels use entries 1 and 2.
    std::vector<BYTE> palette = {'J', 'F', 'X', 'X', 0, 0x11, 2, 1};
    for (int i = 0; i < 768; ++i)
        palette.push_back(static_cast<BYTE>(i / 3 + (i % 3) * 50));
    palette.push_back(1);
    palette.push_back(2);
    // Extension code 0x13 is an RGB thumbnail, here 1x2, holding (1,2,3) and (4,5,6).
    std::vector<BYTE> triplets = {'J', 'F', 'X', 'X', 0, 0x13, 1, 2, 1, 2, 3, 4, 5, 6};
    struct Case {
        const char* what;
        std::vector<BYTE> payload;
        DWORD width, height;
        std::vector<BYTE> firstRow, secondRow;  // BGR
    };
    // The expected rows are BGR, so palette entry 1, RGB (1, 51, 101), comes out as 101, 51, 1.
    const Case cases[] = {
        {"JFIF", jfif, 2, 2, {3, 2, 1, 6, 5, 4}, {9, 8, 7, 12, 11, 10}},
        {"palette", palette, 2, 1, {101, 51, 1, 102, 52, 2}, {}},
        {"triplets", triplets, 1, 2, {3, 2, 1}, {6, 5, 4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<BYTE> jpeg = WithThumbnail(image, c.payload);
        CParams params;
        std::vector<BYTE> pixels(3 * 5 * 4, 0);  // 4 x 4 pixels, 3 pad bytes a row
        params->JpegBuffer = const_cast<BYTE*>(jpeg.data());
        params->JpegSize = static_cast<DWORD>(jpeg.size());
        params->PixelData = pixels.data();
        params->PixelWidth = 4;
        params->PixelHeight = 4;
        // A row is 4 x 3 + 3 = 15 bytes, so the whole 4x4 buffer is 60 bytes.
        params->PixelPadBytes = 3;
        params->PixelColor = JPEG_COLOR_BGR;
        ASSERT_EQ(JpegRead(params.get(), JPEG_READ_THUMBNAIL_BUFFER), 0);
        EXPECT_EQ(params->ThumbWidth, c.width);
        EXPECT_EQ(params->ThumbHeight, c.height);
        EXPECT_EQ(std::vector<BYTE>(pixels.begin(), pixels.begin() + static_cast<std::ptrdiff_t>(c.firstRow.size())), c.firstRow);
        // The second row starts at byte 15, after the first row's 12 pixel bytes and 3 pad bytes.
        EXPECT_EQ(std::vector<BYTE>(pixels.begin() + 15, pixels.begin() + 15 + static_cast<std::ptrdiff_t>(c.secondRow.size())), c.secondRow);

        // Pixels too small for the thumbnail are never written past.
        std::vector<BYTE> small(3, 0);
        params->PixelData = small.data();
        params->PixelWidth = 1;
        params->PixelHeight = 1;
        params->PixelPadBytes = 0;
        // A 1x1 target has room for none of the thumbnails, so the read is refused.
        EXPECT_EQ(JpegRead(params.get(), JPEG_READ_THUMBNAIL_BUFFER), JPEG_E_THUMBNAIL_TOO_SMALL);
        // The parameter read reports its size without writing it.
        CParams header;
        header->JpegBuffer = const_cast<BYTE*>(jpeg.data());
        header->JpegSize = static_cast<DWORD>(jpeg.size());
        ASSERT_EQ(JpegRead(header.get(), JPEG_READ_PARAMS_BUFFER), 0);
        EXPECT_EQ(header->ThumbWidth, c.width);
    }
}

// The scans, not the frame marker, decide: a baseline frame whose scans are
// progressive is read progressively, and the other way round.
TEST(FrameKinds, TheScansDecideHowAFrameIsDecoded)
{
    PeerEncodeOptions progressive;
    progressive.progressive = true;
    for (const std::vector<BYTE>& jpeg : {PeerStream(40, 24, 3, progressive), OurStream(40, 24)}) {
        const DecodeResult expected = DecodeBuffer(jpeg);
        ASSERT_EQ(expected.result, 0);
        std::vector<BYTE> relabelled = jpeg;
        // Only the first SOF0 or SOF2 code is swapped; the scans stay as they were.
        for (std::size_t i = 2; i + 1 < relabelled.size(); ++i) {
            if (relabelled[i] == 0xFF && (relabelled[i + 1] == 0xC0 || relabelled[i + 1] == 0xC2)) {
                relabelled[i + 1] = relabelled[i + 1] == 0xC0 ? 0xC2 : 0xC0;
                break;
            }
        }
        const DecodeResult decoded = DecodeBuffer(relabelled);
        ASSERT_EQ(decoded.result, 0);
        // The pixels must match the unchanged stream's exactly.
        EXPECT_EQ(decoded.pixels, expected.pixels);
    }
}

// YCbCr kept as it is comes in pairs of pixels sharing their chroma, so only
// a frame sampled 2x1 can be read so.
TEST(YcbcrOutput, NeedsAFrameSampledTwoByOne)
{
    DecodeRequest request;
    request.pixelColor = JPEG_COLOR_YCBCR;
    request.pixelChannels = 2;
    // A 2x2 frame is refused for two-byte YCbCr output, while a 2x1 frame reads.
    EXPECT_EQ(DecodeBuffer(OurStream(32, 16, JPEG_SAMPLING_2X2_1X1_1X1), request).result, JPEG_E_INVALID_PROPERTIES);
    EXPECT_EQ(DecodeBuffer(OurStream(32, 16, JPEG_SAMPLING_2X1_1X1_1X1), request).result, 0);
}

TEST(RowOrder, ANegativeHeightWritesTheRowsBottomUp)
{
    const std::vector<BYTE> jpeg = OurStream(37, 29);
    DecodeRequest request;
    const DecodeResult topDown = DecodeBuffer(jpeg, request);
    request.bottomUp = true;  // DecodeBuffer turns the rows back
    const DecodeResult bottomUp = DecodeBuffer(jpeg, request);
    ASSERT_EQ(bottomUp.result, 0);
    // Equal only because DecodeBuffer turns the bottom-up rows back.
    EXPECT_EQ(bottomUp.pixels, topDown.pixels);
}

} // namespace
} // namespace tv::jpeg::tests
