// Huffman tables and the entropy-coded data.

#include "support.h"
#include "tv/jpeg/huffman.h"
#include "tv/jpeg/output.h"
#include "tv/jpeg/routines.h"
#include "tv/jpeg/tables.h"

#include <gtest/gtest.h>

#include <jpeglib.h>
#include <algorithm>
#include <random>
#include <string>

// The peer's own table builder (exported by the library, declared in its
// internal headers).
extern "C" void jpeg_gen_optimal_table(j_compress_ptr cinfo, JHUFF_TBL* htbl, long freq[]);

namespace tv::jpeg::tests {
namespace {

// Renders the low size[value] bits of the symbol's code, most significant first. A symbol with no
// code (size 0) gives an empty string.
std::string CodeText(const HuffmanEncodingTable& table, int value)
{
    std::string text;
    for (int bit = table.size[value] - 1; bit >= 0; --bit)
        text += (table.code[value] >> bit) & 1 ? '1' : '0';
    return text;
}

TEST(HuffmanTables, DefaultLuminanceDcCodesAreCanonical)
{
    HuffmanEncodingTable table;
    ASSERT_EQ(DeriveEncodingTable(kDcLuminanceCounts.data(), kDcLuminanceValues.data(), table), 0);
    const char* expected[] = {"00",     "010",     "011",      "100",       "101",        "110",
                              "1110",   "11110",   "111110",   "1111110",   "11111110",   "111111110"};
    for (int category = 0; category < 12; ++category)
        EXPECT_EQ(CodeText(table, category), expected[category]) << category;
    // Only twelve categories have codes, so symbol 12 must have none.
    EXPECT_EQ(table.size[12], 0);
}

TEST(HuffmanTables, TablesThatAreNoPrefixCodeAreRefused)
{
    HuffmanEncodingTable table;
    BYTE values[300] = {};
    // 255 codes of length 10 plus 2 of length 11 make 257, more than there are byte symbols.
    BYTE tooMany[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 255, 2, 0, 0, 0, 0, 0};  // 257 codes
    EXPECT_EQ(DeriveEncodingTable(tooMany, values, table), JPEG_E_BAD_HUFFMAN_TABLE);
    BYTE threeOfOneBit[16] = {3};
    EXPECT_EQ(DeriveEncodingTable(threeOfOneBit, values, table), JPEG_E_BAD_HUFFMAN_TABLE);
    // Two one-bit codes take 0 and 1, which uses the all-ones code that JPEG forbids. The fine
    // case, one 1-bit code (0) and one 2-bit code (10), leaves room.
    BYTE allOnesUsed[16] = {2};
    EXPECT_EQ(DeriveEncodingTable(allOnesUsed, values, table), JPEG_E_BAD_HUFFMAN_TABLE);
    BYTE fine[16] = {1, 1};
    EXPECT_EQ(DeriveEncodingTable(fine, values, table), 0);
}

// Tables built from symbol counts are the ones the peer builds from them.
TEST(HuffmanTables, OptimalTablesMatchThePeers)
{
    jpeg_compress_struct info{};
    jpeg_error_mgr errors{};
    info.err = jpeg_std_error(&errors);
    jpeg_create_compress(&info);
    std::mt19937 random(17);
    for (int round = 0; round < 300; ++round) {
        std::array<std::uint32_t, 257> frequencies{};
        long peerFrequencies[257] = {};
        // Symbols are drawn with replacement, so a later draw can overwrite an earlier count and
        // fewer distinct symbols may be used. Entry 256 stays zero in both arrays.
        const int symbols = 1 + static_cast<int>(random() % 256);
        for (int i = 0; i < symbols; ++i) {
            const int symbol = static_cast<int>(random() % 256);
            // Skewed counts (some of them equal) give long codes and ties.
            const std::uint32_t count = round % 3 == 0 ? 1u << (random() % 20) : 1 + random() % 20;
            frequencies[symbol] = count;
        }
        for (int i = 0; i < 257; ++i)
            peerFrequencies[i] = static_cast<long>(frequencies[i]);
        const HuffmanSpecification ours = BuildOptimalTable(frequencies);
        JHUFF_TBL* theirs = jpeg_alloc_huff_table(reinterpret_cast<j_common_ptr>(&info));
        jpeg_gen_optimal_table(&info, theirs, peerFrequencies);
        // The peer's bits array is indexed by length from 1 and ours from 0, hence counts[length -
        // 1] against bits[length].
        for (int length = 1; length <= 16; ++length)
            ASSERT_EQ(ours.counts[length - 1], theirs->bits[length]) << "round " << round << " length " << length;
        for (int i = 0; i < ours.valueCount; ++i)
            ASSERT_EQ(ours.values[i], theirs->huffval[i]) << "round " << round;
        HuffmanEncodingTable table;
        // Each built table must also pass DeriveEncodingTable's prefix-code checks.
        EXPECT_EQ(DeriveEncodingTable(ours.counts.data(), ours.values.data(), table), 0);
    }
    jpeg_destroy_compress(&info);
}

// Bits as text, stored the way the coder stores them: MSB first, 0-padded,
// 0x00 after each 0xFF.
std::vector<BYTE> Pack(const std::string& bits)
{
    std::vector<BYTE> bytes;
    // Each eight bits become one byte. A short last chunk is padded with zeros, and every 0xFF
    // byte is followed by the stuffed 0x00.
    for (std::size_t i = 0; i < bits.size(); i += 8) {
        std::string chunk = bits.substr(i, 8);
        chunk.resize(8, '0');
        const BYTE value = static_cast<BYTE>(std::stoi(chunk, nullptr, 2));
        bytes.push_back(value);
        if (value == 0xFF)
            bytes.push_back(0);
    }
    return bytes;
}

std::string Bits(std::uint32_t value, int count)
{
    std::string text;
    for (int bit = count - 1; bit >= 0; --bit)
        text += (value >> bit) & 1 ? '1' : '0';
    return text;
}

class BlockCoder : public ::testing::Test {
protected:
    void SetUp() override
    {
        DeriveEncodingTable(kDcLuminanceCounts.data(), kDcLuminanceValues.data(), m_dc);
        DeriveEncodingTable(kAcLuminanceCounts.data(), kAcLuminanceValues.data(), m_ac);
    }

    void ExpectCoded(const std::array<std::int16_t, 64>& natural, const std::string& bits)
    {
        // Both coder routines must produce the same bytes from fresh output and a predictor of 0.
        // Each must leave the predictor at the block's DC, since the DC difference was coded
        // against 0.
        for (BlockCoderRoutine coder : {EncodeBlockPlain, EncodeBlockGathered}) {
            std::vector<BYTE> buffer(4096);
            OutputState out;
            OutputStart(out, buffer.data(), buffer.size());
            int predictor = 0;
            ASSERT_EQ(coder(out, m_dc, m_ac, predictor, natural.data()), 0);
            ASSERT_EQ(FlushOutput(out), 0);
            EXPECT_EQ(std::vector<BYTE>(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(out.written)), Pack(bits));
            EXPECT_EQ(predictor, natural[0]);
        }
    }

    std::string Ac(int symbol) const { return CodeText(m_ac, symbol); }
    std::string Dc(int category) const { return CodeText(m_dc, category); }

    HuffmanEncodingTable m_dc, m_ac;
};

TEST_F(BlockCoder, AnEmptyBlockCodesItsDcAndOneEob)
{
    std::array<std::int16_t, 64> block{};
    ExpectCoded(block, Dc(0) + Ac(0x00));
    block[0] = -3;
    // -3 is category 2. A negative value is coded as the low bits of value - 1, here -4, which
    // gives 00.
    ExpectCoded(block, Dc(2) + Bits(static_cast<std::uint32_t>(-3 - 1), 2) + Ac(0x00));
}

TEST_F(BlockCoder, ABlockEndingInACoefficientCodesNoEob)
{
    std::array<std::int16_t, 64> block{};
    block[63] = 1;  // zig-zag position 63: 62 zeros before it
    // Zig-zag positions 1 to 62 are zeros. Three ZRLs cover 48 of them and run 14 with size 1
    // (0xE1) covers the rest, followed by the bit 1. With position 63 coded, no EOB is needed.
    ExpectCoded(block, Dc(0) + Ac(0xF0) + Ac(0xF0) + Ac(0xF0) + Ac(0xE1) + "1");
}

TEST_F(BlockCoder, TwentyZerosCodeOneZrlAndARunOfFour)
{
    std::array<std::int16_t, 64> block{};
    block[kZigzagToNatural[21]] = 3;
    // Zig-zag positions 1 to 20 are zeros. One ZRL takes 16, then run 4 with size 2 (0x42) carries
    // value 3 as 11, and the block ends with an EOB.
    ExpectCoded(block, Dc(0) + Ac(0xF0) + Ac(0x42) + "11" + Ac(0x00));
}

// Restart markers follow every interval, numbered modulo 8, also after the
// last MCU when the count is a multiple of the interval.
TEST(RestartMarkers, FollowEveryIntervalNumberedModuloEight)
{
    EncodeRequest request;
    request.width = 160;  // 10 MCUs of 16 x 16
    request.height = 16;
    request.restartInterval = 1;
    const EncodeResult encoded = EncodeToBuffer(MakePicture(160, 16, 3), request);
    ASSERT_EQ(encoded.result, 0);
    std::vector<int> markers;
    // Stuffing follows every 0xFF in the coded data with 0x00, so FF D0 to FF D7 can only be
    // restart markers.
    for (std::size_t i = 0; i + 1 < encoded.jpeg.size(); ++i) {
        if (encoded.jpeg[i] == 0xFF && encoded.jpeg[i + 1] >= 0xD0 && encoded.jpeg[i + 1] <= 0xD7)
            markers.push_back(encoded.jpeg[i + 1] - 0xD0);
    }
    EXPECT_EQ(markers, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 0, 1}));
    // EOI follows the last marker at once.
    const std::size_t size = encoded.jpeg.size();
    // Ten markers numbered 0 to 7, 0, 1 end with RST1 just before FF D9.
    EXPECT_EQ(encoded.jpeg[size - 4], 0xFF);
    EXPECT_EQ(encoded.jpeg[size - 3], 0xD1);
}

class CallerTables : public ::testing::Test {
protected:
    void SetUp() override
    {
        AimAt(m_params.get(), m_picture, 32, 32, m_out);
    }

    std::vector<BYTE> m_picture = MakePicture(32, 32, 3);
    std::vector<BYTE> m_out = std::vector<BYTE>(100000);
    CParams m_params;
};

TEST_F(CallerTables, AreWrittenAndUsed)
{
    // One flat quantisation table for every component.
    const std::vector<BYTE> flat(64, 4);
    JPEG_PROPERTIES& props = m_params->Properties;
    props.CallerQuantTables = 1;
    props.QuantTables[0] = {flat.data(), 2};
    props.QuantTableCount = 1;
    props.QuantTable[0] = props.QuantTable[1] = props.QuantTable[2] = 2;
    m_params->Quality = 50;
    CRecordedCoefficients coefficients;
    testing::SetCoefficientSink(m_params.get(), &coefficients);
    ASSERT_EQ(JpegWrite(m_params.get(), JPEG_WRITE_IMAGE_BUFFER), 0);
    std::vector<BYTE> jpeg(m_out.begin(), m_out.begin() + m_params->JpegSize);
    // A DQT segment of length 67 whose first payload byte is 2, meaning 8-bit precision and table
    // 2, must appear.
    const std::vector<BYTE> dqt = {0xFF, 0xDB, 0, 67, 2};
    EXPECT_NE(std::search(jpeg.begin(), jpeg.end(), dqt.begin(), dqt.end()), jpeg.end());
}

TEST_F(CallerTables, MissingOrBadTablesAreReported)
{
    JPEG_PROPERTIES& props = m_params->Properties;
    // A write leaves the bytes it wrote in JpegSize: each one starts afresh.
    auto write = [&] {
        m_params->JpegSize = static_cast<DWORD>(m_out.size());
        return JpegWrite(m_params.get(), JPEG_WRITE_IMAGE_BUFFER);
    };
    props.CallerQuantTables = 1;
    props.QuantTables[0] = {kDefaultLuminanceQuant.data(), 0};
    props.QuantTableCount = 1;
    EXPECT_EQ(write(), JPEG_E_NO_QUANT_TABLE);
    // JPEG numbers quantisation tables 0 to 3, so table 4 is refused as bad rather than reported
    // missing.
    props.QuantTables[0].Number = 4;
    EXPECT_EQ(write(), JPEG_E_BAD_QUANT_TABLE);
    props.CallerQuantTables = 0;
    props.CallerHuffTables = 1;
    props.HuffTablePairs = 1;
    props.HuffTables[0] = {kDcLuminanceCounts.data(), kDcLuminanceValues.data(), 0, 0};
    props.HuffTables[1] = {kAcLuminanceCounts.data(), kAcLuminanceValues.data(), 1, 0};
    EXPECT_EQ(write(), JPEG_E_NO_HUFFMAN_TABLE);
    // JPEG has only class 0 (DC) and class 1 (AC) Huffman tables.
    props.HuffTables[1].Class = 2;
    EXPECT_EQ(write(), JPEG_E_BAD_HUFFMAN_TABLE);
    // An AC table without the symbols the picture needs.
    const BYTE counts[16] = {0, 2};
    const BYTE values[2] = {0x00, 0x01};
    props.HuffTables[1] = {counts, values, 1, 0};
    // Every component is pointed at table pair 0, so all of them must code with the shortened AC
    // table.
    props.DcTable[1] = props.DcTable[2] = props.AcTable[1] = props.AcTable[2] = 0;
    EXPECT_EQ(write(), JPEG_E_BAD_HUFFMAN_TABLE);
}

} // namespace
} // namespace tv::jpeg::tests
