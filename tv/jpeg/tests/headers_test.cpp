// The marker segments around the entropy-coded data.

#include "oracle.h"
#include "support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <jpeglib.h>
#include <string>

namespace tv::jpeg::tests {
namespace {

struct Segment {
    BYTE marker;
    std::vector<BYTE> payload;  // after the length field
};

// The stream's markers in order; entropy-coded data is stepped over.
std::vector<Segment> Segments(const std::vector<BYTE>& jpeg)
{
    std::vector<Segment> segments;
    std::size_t i = 0;
    while (i + 1 < jpeg.size()) {
        // Bytes that cannot start a marker are stepped over one at a time. These are data bytes,
        // stuffed FF 00, FF fill bytes, and restart markers, which have no length.
        if (jpeg[i] != 0xFF || jpeg[i + 1] == 0 || jpeg[i + 1] == 0xFF || (jpeg[i + 1] >= 0xD0 && jpeg[i + 1] <= 0xD7)) {
            ++i;
            continue;
        }
        const BYTE marker = jpeg[i + 1];
        i += 2;
        Segment segment{marker, {}};
        // SOI and EOI stand alone. Other markers carry a big-endian length that counts its own two
        // bytes, so the payload is length - 2 bytes.
        if (marker != 0xD8 && marker != 0xD9) {
            const std::size_t length = jpeg[i] << 8 | jpeg[i + 1];
            segment.payload.assign(jpeg.begin() + static_cast<std::ptrdiff_t>(i + 2),
                                   jpeg.begin() + static_cast<std::ptrdiff_t>(i + length));
            i += length;
        }
        segments.push_back(std::move(segment));
    }
    return segments;
}

std::string MarkerList(const std::vector<Segment>& segments)
{
    std::string list;
    for (const Segment& s : segments) {
        char name[8];
        // Each marker is two hex digits and a space, so three markers take nine characters, which
        // the tests' substr(0, 9) relies on.
        std::snprintf(name, sizeof name, "%02X ", s.marker);
        list += name;
    }
    return list;
}

// The zig-zag order, walked along the anti-diagonals.
std::vector<int> ZigzagOrder()
{
    std::vector<int> order;
    for (int sum = 0; sum < 15; ++sum) {
        for (int i = 0; i <= sum; ++i) {
            // Odd anti-diagonals are walked with the row rising and even ones with it falling: sum
            // 1 gives 1 then 8, and sum 2 gives 16, 9, 2. Each entry is the natural index of a
            // zig-zag position.
            const int row = sum % 2 ? i : sum - i;
            const int column = sum - row;
            if (row < 8 && column < 8)
                order.push_back(row * 8 + column);
        }
    }
    return order;
}

void Append(std::vector<BYTE>& bytes, std::initializer_list<int> values)
{
    for (int v : values)
        bytes.push_back(static_cast<BYTE>(v));
}

// The headers a default write must produce, built from the peer encoder's
// own standard tables at quality 75.
std::vector<BYTE> ExpectedDefaultHeaders(int width, int height)
{
    jpeg_compress_struct info{};
    jpeg_error_mgr errors{};
    info.err = jpeg_std_error(&errors);
    jpeg_create_compress(&info);
    info.in_color_space = JCS_RGB;
    info.input_components = 3;
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, 75, TRUE);

    std::vector<BYTE> bytes;
    // APP0 of length 16: JFIF version 1.1, no density units, 1:1 density and no thumbnail.
    Append(bytes, {0xFF, 0xD8, 0xFF, 0xE0, 0, 16, 'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0});
    const std::string comment = "Varnick(R) JPEG Codec, version [3.00.01.17]";
    // Length 46 covers the two length bytes, the text and its terminating zero.
    Append(bytes, {0xFF, 0xFE, 0, 46});
    bytes.insert(bytes.end(), comment.begin(), comment.end());
    bytes.push_back(0);
    for (int table = 0; table < 2; ++table) {
        // Length 67 is two length bytes, the precision/number byte and 64 entries stored in
        // zig-zag order.
        Append(bytes, {0xFF, 0xDB, 0, 67, table});
        for (int natural : ZigzagOrder())
            bytes.push_back(static_cast<BYTE>(info.quant_tbl_ptrs[table]->quantval[natural]));
    }
    // 418 is 2 length bytes, plus four tables of 1 class byte and 16 counts each, plus 12 + 162 +
    // 12 + 162 values.
    Append(bytes, {0xFF, 0xC4, 418 >> 8, 418 & 0xFF});
    for (int number = 0; number < 2; ++number) {
        for (JHUFF_TBL* table : {info.dc_huff_tbl_ptrs[number], info.ac_huff_tbl_ptrs[number]}) {
            // In the class/number byte, 0x10 marks an AC table and the low nibble holds its
            // number.
            bytes.push_back(static_cast<BYTE>((table == info.ac_huff_tbl_ptrs[number] ? 0x10 : 0) | number));
            int values = 0;
            for (int length = 1; length <= 16; ++length) {
                bytes.push_back(table->bits[length]);
                values += table->bits[length];
            }
            bytes.insert(bytes.end(), table->huffval, table->huffval + values);
        }
    }
    // Baseline frame of length 17: 8-bit, three components numbered 1 to 3, luminance at 2x2 with
    // table 0, chrominance at 1x1 with table 1.
    Append(bytes, {0xFF, 0xC0, 0, 17, 8, height >> 8, height & 0xFF, width >> 8, width & 0xFF, 3, 1, 0x22, 0, 2, 0x11, 1, 3, 0x11, 1});
    // One scan over all three components, with chrominance on table pair 1, spectral range 0 to 63
    // and no successive approximation.
    Append(bytes, {0xFF, 0xDA, 0, 12, 3, 1, 0x00, 2, 0x11, 3, 0x11, 0, 63, 0});
    jpeg_destroy_compress(&info);
    return bytes;
}

TEST(Headers, TheDefaultWriteIsExactUpToTheScanData)
{
    EncodeRequest request;
    request.width = 300;
    request.height = 20;
    const EncodeResult encoded = EncodeToBuffer(MakePicture(300, 20, 3), request);
    ASSERT_EQ(encoded.result, 0);
    const std::vector<BYTE> expected = ExpectedDefaultHeaders(300, 20);
    ASSERT_GT(encoded.jpeg.size(), expected.size());
    EXPECT_EQ(std::vector<BYTE>(encoded.jpeg.begin(), encoded.jpeg.begin() + static_cast<std::ptrdiff_t>(expected.size())),
              expected);
    // The headers are compared byte for byte; the scan data is only checked to end in EOI.
    EXPECT_EQ(encoded.jpeg[encoded.jpeg.size() - 2], 0xFF);
    EXPECT_EQ(encoded.jpeg.back(), 0xD9);
}

std::vector<BYTE> QuantTableOf(const std::vector<BYTE>& jpeg, int number)
{
    for (const Segment& s : Segments(jpeg)) {
        // The byte before the entries holds precision in its high nibble and the table number in
        // its low nibble, so at 8-bit precision it equals the number. No match gives an empty
        // vector.
        if (s.marker == 0xDB && s.payload[0] == number)
            return {s.payload.begin() + 1, s.payload.end()};
    }
    return {};
}

TEST(Headers, QualityScalesTheQuantisationTables)
{
    EncodeRequest request;
    request.quality = 100;
    EncodeResult encoded = EncodeToBuffer(MakePicture(16, 16, 3), request);
    // Quality 100 gives all ones, and quality 1 clamps every entry to 255.
    EXPECT_EQ(QuantTableOf(encoded.jpeg, 0), std::vector<BYTE>(64, 1));
    EXPECT_EQ(QuantTableOf(encoded.jpeg, 1), std::vector<BYTE>(64, 1));
    request.quality = 1;
    encoded = EncodeToBuffer(MakePicture(16, 16, 3), request);
    EXPECT_EQ(QuantTableOf(encoded.jpeg, 0), std::vector<BYTE>(64, 255));
    request.quality = 75;
    encoded = EncodeToBuffer(MakePicture(16, 16, 3), request);
    const std::vector<BYTE> luminance = QuantTableOf(encoded.jpeg, 0);
    ASSERT_EQ(luminance.size(), 64u);
    // At quality 75 the entries are halved, rounding half up: 16 becomes 8, 11 becomes 6, and
    // zig-zag 5 (natural 2) goes from 10 to 5. Quality 50 leaves them unchanged.
    EXPECT_EQ(luminance[0], 8);  // 16
    EXPECT_EQ(luminance[1], 6);  // 11
    EXPECT_EQ(luminance[5], 5);  // 10
    request.quality = 50;
    encoded = EncodeToBuffer(MakePicture(16, 16, 3), request);
    EXPECT_EQ(QuantTableOf(encoded.jpeg, 0)[0], 16);
}

TEST(Headers, AGreyFrameNumbersItsComponentZero)
{
    EncodeRequest request;
    request.pixelColor = request.jpegColor = JPEG_COLOR_GREY;
    request.pixelChannels = request.jpegChannels = 1;
    request.sampling = 0;
    const EncodeResult encoded = EncodeToBuffer(MakePicture(16, 16, 1), request);
    ASSERT_EQ(encoded.result, 0);
    for (const Segment& s : Segments(encoded.jpeg)) {
        if (s.marker == 0xC0) {
            // Frame: 8 bits, 16 x 16, one component numbered 0, sampling 1x1, table 0.
            EXPECT_EQ(s.payload, (std::vector<BYTE>{8, 0, 16, 0, 16, 1, 0, 0x11, 0}));
        }
        if (s.marker == 0xDA) {
            EXPECT_EQ(s.payload, (std::vector<BYTE>{1, 0, 0x00, 0, 63, 0}));
        }
    }
}

TEST(Headers, RgbAndFourComponentStreamsCarryTheAdobeSegment)
{
    struct Case {
        DWORD pixelColor, pixelChannels, jpegColor, jpegChannels;
        int transform;
    };
    const Case cases[] = {
        {JPEG_COLOR_BGR, 3, JPEG_COLOR_RGB, 3, 0},
        {JPEG_COLOR_RGBA_INVERTED, 4, JPEG_COLOR_RGBA_INVERTED, 4, 0},
        {JPEG_COLOR_RGBA_INVERTED, 4, JPEG_COLOR_YCBCRA, 4, 2},
    };
    for (const Case& c : cases) {
        EncodeRequest request;
        request.pixelColor = c.pixelColor;
        request.pixelChannels = c.pixelChannels;
        request.jpegColor = c.jpegColor;
        request.jpegChannels = c.jpegChannels;
        request.sampling = 0;
        const EncodeResult encoded = EncodeToBuffer(MakePicture(16, 16, static_cast<int>(c.pixelChannels)), request);
        ASSERT_EQ(encoded.result, 0);
        const OracleImage peer = ReadCoefficients(encoded.jpeg);
        EXPECT_TRUE(peer.sawAdobe);
        EXPECT_FALSE(peer.sawJfif);
        EXPECT_EQ(peer.adobeTransform, c.transform);
        // An Adobe APP14 replaces JFIF and comes straight after SOI, before the comment. Its
        // transform is 0 for RGB and inverted RGBA, and 2 for YCbCrA.
        EXPECT_EQ(MarkerList(Segments(encoded.jpeg)).substr(0, 9), "D8 EE FE ");
    }
}

class Comment : public ::testing::Test {
protected:
    std::vector<Segment> WriteWithComment(BYTE* text, WORD length)
    {
        AimAt(m_params.get(), m_picture, 16, 16, m_out);
        m_params->Properties.jpeg_comment = text;
        m_params->Properties.jpeg_comment_size = length;
        EXPECT_EQ(JpegWrite(m_params.get(), JPEG_WRITE_IMAGE_BUFFER), 0);
        // After the write, JpegSize holds the number of bytes written.
        return Segments({m_out.begin(), m_out.begin() + m_params->JpegSize});
    }

    std::vector<BYTE> m_picture = MakePicture(16, 16, 3);
    std::vector<BYTE> m_out = std::vector<BYTE>(200000);
    CParams m_params;
};

TEST_F(Comment, AnEmptyCallerCommentWritesNoSegment)
{
    BYTE text[] = "unused";
    // Without a comment, the segment after APP0 is the first DQT.
    EXPECT_EQ(MarkerList(WriteWithComment(text, 0)).substr(0, 9), "D8 E0 DB ");
}

TEST_F(Comment, ACallerCommentIsWrittenAsGiven)
{
    BYTE text[] = {'s', 't', 'i', 'l', 'l', 0xFF};
    const std::vector<Segment> segments = WriteWithComment(text, 6);
    // SOI and APP0 come first, then the comment. Its bytes, 0xFF included, appear unchanged and
    // with no added terminator.
    ASSERT_EQ(segments[2].marker, 0xFE);
    EXPECT_EQ(segments[2].payload, std::vector<BYTE>(text, text + 6));
}

TEST_F(Comment, ALongCommentIsCutToFitItsSegment)
{
    std::vector<BYTE> text(65535, 'x');
    text[65530] = 'e';
    const std::vector<Segment> segments = WriteWithComment(text.data(), 65535);
    ASSERT_EQ(segments[2].marker, 0xFE);
    // The 65535-byte comment is cut to 65531 bytes, keeping index 65530 ('e') as the last byte,
    // and the caller's size field is updated to match. The peer must still read the stream.
    EXPECT_EQ(segments[2].payload.size(), 65531u);
    EXPECT_EQ(segments[2].payload.back(), 'e');
    EXPECT_EQ(m_params->Properties.jpeg_comment_size, 65531);
    const OracleImage peer = ReadCoefficients({m_out.begin(), m_out.begin() + m_params->JpegSize});
    EXPECT_TRUE(peer.ok) << peer.error;
}

TEST(Headers, TheTablesOnlyModeWritesTablesBetweenSoiAndEoi)
{
    CParams params;
    std::vector<BYTE> out(2000);
    params->JpegBuffer = out.data();
    params->JpegSize = static_cast<DWORD>(out.size());
    ASSERT_EQ(JpegWrite(params.get(), JPEG_WRITE_TABLES_BUFFER), 0);
    const std::vector<BYTE> jpeg(out.begin(), out.begin() + params->JpegSize);
    EXPECT_EQ(MarkerList(Segments(jpeg)), "D8 E0 FE DB DB C4 D9 ");
    // SOI 2, APP0 18, COM 48, two DQTs of 69 each, a DHT of 420 and EOI 2.
    EXPECT_EQ(jpeg.size(), 2 + 18 + 48 + 2 * 69 + 420 + 2u);
}

TEST(Headers, AProgressiveStreamHasTablesBeforeEachScan)
{
    EncodeRequest request;
    request.progressive = true;
    request.width = 40;
    request.height = 40;
    const EncodeResult encoded = EncodeToBuffer(MakePicture(40, 40, 3), request);
    ASSERT_EQ(encoded.result, 0);
    // The DC refinement scan (the seventh) has no tables of its own; the
    // first DC scan has one table for luminance and one for chrominance.
    EXPECT_EQ(MarkerList(Segments(encoded.jpeg)),
              "D8 E0 FE DB DB C2 C4 C4 DA C4 DA C4 DA C4 DA C4 DA C4 DA DA C4 DA C4 DA C4 DA D9 ");
    for (const Segment& s : Segments(encoded.jpeg)) {
        // The progressive frame numbers its components 0 to 2, unlike the baseline default's 1 to
        // 3, with luminance at 2x2.
        if (s.marker == 0xC2) {
            EXPECT_EQ(s.payload, (std::vector<BYTE>{8, 0, 40, 0, 40, 3, 0, 0x22, 0, 1, 0x11, 1, 2, 0x11, 1}));
        }
    }
}

TEST(Headers, TheEntropyOnlyModesWriteOneSoi)
{
    const std::vector<BYTE> picture = MakePicture(16, 16, 3);
    for (bool progressive : {false, true}) {
        CParams params;
        // The progressive counter decides whether the frame marker is C2 or C0.
        testing::SetProgressive(params.get(), progressive);
        std::vector<BYTE> out(20000);
        AimAt(params.get(), picture, 16, 16, out);
        params->Properties.RestartInterval = 1;
        ASSERT_EQ(JpegWrite(params.get(), JPEG_WRITE_ENTROPY_BUFFER), 0);
        const std::string markers = MarkerList(Segments({out.begin(), out.begin() + params->JpegSize}));
        // These modes write SOI, the frame header and then DRI, with no tables in between and no
        // second SOI anywhere.
        EXPECT_EQ(markers.substr(0, 9), progressive ? "D8 C2 DD " : "D8 C0 DD ");
        EXPECT_EQ(markers.find("D8", 2), std::string::npos);
    }
}

} // namespace
} // namespace tv::jpeg::tests
