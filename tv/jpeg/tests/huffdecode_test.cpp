// Huffman decoding: the decoding tables, the bit reader over stuffed bytes
// and markers, the block decoders and restart handling.

#include "tv/jpeg/huffdecode.h"
#include "tv/jpeg/tables.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace tv::jpeg::tests {
namespace {

// Entropy-coded bytes from bits, with 0x00 after each 0xFF, the last byte
// filled with 1-bits.
class CBits {
public:
    // Appends the low count bits of bits, most significant first, so Put(0b101, 3) adds 1, 0, 1; a
    // count of 0 adds nothing, and a byte goes to Flush as soon as its eighth bit arrives.
    CBits& Put(std::uint32_t bits, int count)
    {
        for (int i = count - 1; i >= 0; --i) {
            // The partial byte never holds more than seven bits here, because the eighth bit
            // triggers Flush, which clears it.
            m_byte = static_cast<BYTE>(m_byte << 1 | ((bits >> i) & 1));
            if (++m_used == 8)
                Flush();
        }
        return *this;
    }
    // Each '1' gives a 1-bit and any other character a 0-bit, so "0100" adds the same bits as
    // Put(4, 4).
    CBits& Put(const std::string& ones)
    {
        for (char c : ones)
            Put(c == '1' ? 1 : 0, 1);
        return *this;
    }
    // The 1-bit padding goes into the builder itself, so a second call with no Put in between
    // returns the same bytes. The after bytes are appended without stuffing, which is how a test
    // places a marker such as FF D9 behind the data.
    std::vector<BYTE> Bytes(std::initializer_list<BYTE> after = {})
    {
        while (m_used != 0)
            Put(1, 1);
        std::vector<BYTE> bytes = m_bytes;
        bytes.insert(bytes.end(), after);
        return bytes;
    }

private:
    // A 0xFF data byte is followed by 0x00 so that a reader takes it as data and not as the start
    // of a marker.
    void Flush()
    {
        m_bytes.push_back(m_byte);
        if (m_byte == 0xFF)
            m_bytes.push_back(0);
        m_byte = 0;
        m_used = 0;
    }
    std::vector<BYTE> m_bytes;
    BYTE m_byte = 0;
    int m_used = 0;
};

// The table is returned even when building fails; the EXPECT_EQ records that failure in the
// calling test.
HuffmanDecodingTable Table(std::array<BYTE, 16> counts, const std::vector<BYTE>& values, DWORD tableClass = 1)
{
    HuffmanDecodingTable table;
    EXPECT_EQ(BuildDecodingTable(counts.data(), values.data(), tableClass, 0, table), 0);
    return table;
}

HuffmanDecodingTable DefaultDc()
{
    // One 2-bit code, five 3-bit codes and one code each of lengths 4 to 9 cover the symbols 0 to
    // 11. Canonically 0 is 00, 1 to 5 are 010 to 110, and each later symbol adds a 1 in front, up
    // to 111111110 for 11.
    return Table({0, 1, 5, 1, 1, 1, 1, 1, 1}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, 0);
}

// Every symbol of the AC table below has a 4-bit code: its index in the list.
const std::vector<BYTE> kAcSymbols = {0x00, 0x01, 0x02, 0x11, 0xF0, 0xF1, 0x64, 0x30, 0x0C, 0x21};
HuffmanDecodingTable FourBitAc()
{
    // Ten 4-bit codes are assigned canonically as 0000, 0001 and up to 1001, in the order of
    // kAcSymbols.
    return Table({0, 0, 0, 10}, kAcSymbols);
}

// A linear search is enough for ten symbols. An unknown symbol fails the test and yields code 0,
// which is the code of 0x00.
std::uint32_t AcCode(BYTE symbol)
{
    for (std::size_t i = 0; i < kAcSymbols.size(); ++i) {
        if (kAcSymbols[i] == symbol)
            return static_cast<std::uint32_t>(i);
    }
    ADD_FAILURE() << "no code for " << int(symbol);
    return 0;
}

struct Reader {
    // The vector is moved in before the stream is opened over its data, and the Reader keeps the
    // data alive as long as the stream.
    explicit Reader(std::vector<BYTE> data) : bytes(std::move(data)) { StreamOpenForRead(stream, bytes.data(), static_cast<DWORD>(bytes.size())); }
    std::vector<BYTE> bytes;
    InputStream stream;
};

TEST(DecodingTables, TheLuminanceDcTableFillsTheLookahead)
{
    const HuffmanDecodingTable table = DefaultDc();
    // The lookahead is indexed by the next eight bits, and an entry holds the symbol in its low
    // half and the code length from bit 16 up. Every index from 0 to 63 starts with 00, the 2-bit
    // code of 0.
    for (int i = 0; i < 64; ++i)
        EXPECT_EQ(table.lookahead[static_cast<std::size_t>(i)], 0u | 2u << 16) << i;
    // 254 is 11111110, the 8-bit code of 10; at 255 no code ends within eight bits, so the length
    // part is 0.
    EXPECT_EQ(table.lookahead[254], 10u | 8u << 16);
    EXPECT_EQ(table.lookahead[255] >> 16, 0u);  // the 9-bit code of 11
}

TEST(DecodingTables, CountsMustDescribeAPrefixCodeOfAtMost257Codes)
{
    HuffmanDecodingTable table;
    // Three hundred values are more than any of these counts reads.
    std::vector<BYTE> values(300, 1);
    // 255 codes of 9 bits and 2 of 10 bits fill half the code space (510 + 2 of 1024), 257 codes
    // in all, so this table is accepted.
    const std::array<BYTE, 16> fits = {0, 0, 0, 0, 0, 0, 0, 0, 255, 2};
    EXPECT_EQ(BuildDecodingTable(fits.data(), values.data(), 1, 0, table), 0);
    // A third 10-bit code makes 258 codes, one more than the limit.
    const std::array<BYTE, 16> tooMany = {0, 0, 0, 0, 0, 0, 0, 0, 255, 3};
    EXPECT_EQ(BuildDecodingTable(tooMany.data(), values.data(), 1, 0, table), JPEG_E_BAD_HUFFMAN_TABLE);
    // Only two codes of one bit can exist.
    const std::array<BYTE, 16> threeOneBitCodes = {3};
    EXPECT_EQ(BuildDecodingTable(threeOneBitCodes.data(), values.data(), 1, 0, table), JPEG_E_BAD_HUFFMAN_TABLE);
    // The two 1-bit codes are 0 and 1, and a code made only of 1-bits is refused.
    const std::array<BYTE, 16> allOnes = {2};
    EXPECT_EQ(BuildDecodingTable(allOnes.data(), values.data(), 1, 0, table), JPEG_E_BAD_HUFFMAN_TABLE);
    // One code of each length from 1 to 15 and two of 16 bits fill the space exactly, so the
    // second 16-bit code is sixteen 1-bits and the table is refused.
    const std::array<BYTE, 16> crowdedLater = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2};
    EXPECT_EQ(BuildDecodingTable(crowdedLater.data(), values.data(), 1, 0, table), JPEG_E_BAD_HUFFMAN_TABLE);
}

TEST(DecodingTables, LongCodesAreDecodedWithoutTheLookahead)
{
    // Canonically 0x22 gets the 10-bit code 0000000000, and 0x33 gets the next code, 0000000001,
    // widened to 16 bits; neither fits in the 8-bit lookahead.
    const HuffmanDecodingTable table = Table({0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1}, {0x22, 0x33});
    for (std::uint32_t entry : table.lookahead)
        ASSERT_EQ(entry >> 16, 0u);
    // Ten 0-bits, padded with 1-bits to two bytes.
    Reader ten(CBits().Put(0, 10).Bytes());
    EXPECT_EQ(DecodeHuffman(ten.stream, table), 0x22);
    // 0000000001 is the 16-bit code's prefix: 1000000 follows it.
    Reader sixteen(CBits().Put("0000000001000000").Bytes());
    EXPECT_EQ(DecodeHuffman(sixteen.stream, table), 0x33);
    // No code: seventeen bits are taken and give 0.
    Reader none(CBits().Put("11111111111111111").Put(0, 7).Bytes());
    EXPECT_EQ(DecodeHuffman(none.stream, table), 0);
    // Bits are loaded in whole bytes, so a buffered count of 7 modulo 8 shows that exactly 17 bits
    // were taken.
    EXPECT_EQ(none.stream.bitCount % 8, 7);
}

TEST(BitReader, StuffedBytesAreDataAndMarkersStopIt)
{
    // FF 00 reads as FF, and FF FF 00 as one FF because the first FF is a fill byte; then comes
    // 12, and the FF D9 pair is a marker that ends the data.
    Reader stuffed({0xFF, 0x00, 0xFF, 0xFF, 0x00, 0x12, 0xFF, 0xD9});
    // The fill stops before the marker with 24 bits buffered and keeps the marker code pending.
    EXPECT_EQ(FillBits(stuffed.stream, 0), 0);
    EXPECT_EQ(stuffed.stream.bitCount, 24);
    EXPECT_EQ(GetBits(stuffed.stream, 24), 0xFFFF12u);
    EXPECT_EQ(stuffed.stream.pendingMarker, 0xD9);
    // With no bits left and the marker pending, a further fill returns kMarkerReached, and
    // ReadNextMarker then hands over the pending code.
    EXPECT_EQ(FillBits(stuffed.stream, 1), kMarkerReached);
    EXPECT_EQ(ReadNextMarker(stuffed.stream), 0xD9);
}

// Memory that ends, also inside a marker's fill bytes, ends the data: what
// follows reads as 0-bits.
TEST(BitReader, TheEndOfMemoryReadsAsZeroBits)
{
    // A trailing FF or FF FF is not a marker without a code byte after it, so pendingMarker stays
    // 0 and zeros follow the 0x12.
    for (const std::vector<BYTE>& bytes : {std::vector<BYTE>{0x12}, std::vector<BYTE>{0x12, 0xFF}, std::vector<BYTE>{0x12, 0xFF, 0xFF}}) {
        Reader reader(bytes);
        EXPECT_EQ(FillBits(reader.stream, 0), 0);
        // At least 25 buffered bits show that zeros were supplied past the single real byte.
        ASSERT_GE(reader.stream.bitCount, 25);
        EXPECT_EQ(GetBits(reader.stream, 24), 0x120000u);
        EXPECT_EQ(reader.stream.pendingMarker, 0);
    }
}

TEST(BlockDecoders, DecodeCoefficientsInNaturalOrder)
{
    const HuffmanDecodingTable dc = DefaultDc();
    const HuffmanDecodingTable ac = FourBitAc();
    // DC category 3, value -5; AC 0x02 (value 3) at k=1; 0x11 (run 1, value
    // -1) at k=3; 0x64 (run 6, size 4) at k=10; 0x0C (size 12) at k=11; EOB.
    const std::vector<BYTE> bytes = CBits()
                                        .Put("100")
                                        .Put("010")
                                        .Put(AcCode(0x02), 4)
                                        .Put("11")
                                        .Put(AcCode(0x11), 4)
                                        .Put("0")
                                        .Put(AcCode(0x64), 4)
                                        .Put("1001")
                                        .Put(AcCode(0x0C), 4)
                                        .Put("011111111111")
                                        .Put(AcCode(0x00), 4)
                                        .Bytes();
    // Both decoders must give the same block, prediction and status from the same bytes.
    for (DecodeBlockRoutine decode : {DecodeBlockPlain, DecodeBlockFast}) {
        Reader reader(bytes);
        // For DC, 100 is category 3 and 010 is 2, which with its leading 0 stands for 2 − 7 = −5;
        // the prediction 10 plus −5 gives 5 for both block[0] and the new prediction.
        std::int16_t prediction = 10;
        std::array<std::int16_t, 64> block;
        // The block is prefilled with 99, so the expected zeros show that the decoders clear every
        // coefficient they do not set.
        block.fill(99);
        ASSERT_EQ(decode(reader.stream, dc, ac, prediction, block.data()), 0);
        std::array<std::int16_t, 64> expected{};
        expected[0] = 5;
        // expected is indexed through kZigzagToNatural because the decoders store each coefficient
        // at its natural position.
        expected[kZigzagToNatural[1]] = 3;
        expected[kZigzagToNatural[3]] = -1;
        // The run of 6 skips k = 4 to 9, and 1001 is 9. The 12 bits 011111111111 are 2047, and
        // their leading 0 makes 2047 − 4095 = −2048.
        expected[kZigzagToNatural[10]] = 9;
        expected[kZigzagToNatural[11]] = -2048;
        EXPECT_EQ(block, expected);
        EXPECT_EQ(prediction, 5);
    }
}

TEST(BlockDecoders, ARunPastTheEndStoresNothing)
{
    const HuffmanDecodingTable dc = DefaultDc();
    const HuffmanDecodingTable ac = FourBitAc();
    // 0xF0 three times takes k to 49; 0xF1 runs 15 more to 64.
    CBits bits;
    bits.Put("00");
    for (int i = 0; i < 3; ++i)
        bits.Put(AcCode(0xF0), 4);
    // 49 plus a run of 15 is 64, past the last index 63, so the coefficient whose value bit is
    // this 1 is dropped.
    bits.Put(AcCode(0xF1), 4).Put("1");
    for (DecodeBlockRoutine decode : {DecodeBlockPlain, DecodeBlockFast}) {
        // The EOI marker FF D9 follows the data of the block.
        Reader reader(bits.Bytes({0xFF, 0xD9}));
        std::int16_t prediction = 0;
        std::array<std::int16_t, 64> block{};
        ASSERT_EQ(decode(reader.stream, dc, ac, prediction, block.data()), 0);
        // The DC stays 0 as well, because category 0 on a prediction of 0 gives 0.
        EXPECT_EQ(block, (std::array<std::int16_t, 64>{}));
    }
}

TEST(BlockDecoders, AMarkerInsideABlockEndsIt)
{
    const HuffmanDecodingTable dc = DefaultDc();
    const HuffmanDecodingTable ac = FourBitAc();
    // DC 0, one coefficient, then the data ends at a marker without EOB.
    const std::vector<BYTE> bytes = CBits().Put("00").Put(AcCode(0x01), 4).Put("1").Put(AcCode(0x01), 4).Bytes({0xFF, 0xD0});
    for (DecodeBlockRoutine decode : {DecodeBlockPlain, DecodeBlockFast}) {
        Reader reader(bytes);
        std::int16_t prediction = 0;
        std::array<std::int16_t, 64> block{};
        // Reaching the marker inside a block is not an error: the status is 0 and the marker stays
        // pending.
        ASSERT_EQ(decode(reader.stream, dc, ac, prediction, block.data()), 0);
        EXPECT_EQ(block[kZigzagToNatural[1]], 1);
        EXPECT_EQ(reader.stream.pendingMarker, 0xD0);
        // The next block finds the marker at once.
        block.fill(7);
        // With the marker still pending, the whole block comes out zero and the 7s are
        // overwritten.
        ASSERT_EQ(decode(reader.stream, dc, ac, prediction, block.data()), 0);
        EXPECT_EQ(block, (std::array<std::int16_t, 64>{}));
    }
}

TEST(BlockDecoders, TheDcOnlyDecoderKeepsTheRestOfTheBlock)
{
    const HuffmanDecodingTable dc = DefaultDc();
    const HuffmanDecodingTable ac = FourBitAc();
    // 010 and 1 make DC category 1 with value 1. The AC part is 0x02 with value bits 10, then EOB,
    // and the trailing 00 is the DC category 0 of the next block.
    const std::vector<BYTE> bytes = CBits().Put("010").Put("1").Put(AcCode(0x02), 4).Put("10").Put(AcCode(0x00), 4)
                                        .Put("00").Bytes({0xFF, 0xD9});
    for (DecodeBlockRoutine decode : {DecodeBlockDcOnlyPlain, DecodeBlockDcOnlyFast}) {
        Reader reader(bytes);
        std::int16_t prediction = 0;
        std::array<std::int16_t, 64> block;
        block.fill(7);
        ASSERT_EQ(decode(reader.stream, dc, ac, prediction, block.data()), 0);
        // block[1] keeps its 7, which shows that the AC values are read past but not stored.
        EXPECT_EQ(block[0], 1);
        EXPECT_EQ(block[1], 7);
        // The stream stands at the next block: DC category 0.
        ASSERT_EQ(decode(reader.stream, dc, ac, prediction, block.data()), 0);
        // Category 0 adds nothing to the prediction of 1, so the second DC is 1 too.
        EXPECT_EQ(block[0], 1);
    }
}

TEST(ProgressiveDecoders, RunsAndRefinementsFollowTheScanKinds)
{
    const HuffmanDecodingTable dc = DefaultDc();
    const HuffmanDecodingTable ac = FourBitAc();
    // DC first with Al 2: category 2, value 3.
    Reader dcFirst(CBits().Put("011").Put("11").Bytes());
    std::array<std::int16_t, 64> block{};
    std::int16_t prediction = 0;
    // 011 is category 2 and 11 is 3; shifted left by Al 2 it becomes 12.
    ASSERT_EQ(DecodeDcFirst(dcFirst.stream, dc, block.data(), prediction, 2), 0);
    EXPECT_EQ(block[0], 12);
    Reader dcRefine(CBits().Put("1").Bytes());
    // The refinement bit 1 at Al 1 sets bit 1, so 12 becomes 14.
    ASSERT_EQ(DecodeDcRefine(dcRefine.stream, block.data(), 1), 0);
    EXPECT_EQ(block[0], 14);

    // AC first over 1..63 with Al 1: value 1 at k=1, then an EOB run of
    // 2^3 + 5 = 13 blocks, this one included.
    Reader acFirst(CBits().Put(AcCode(0x01), 4).Put("1").Put(AcCode(0x30), 4).Put("101").Bytes());
    block = {};
    // 0x01 with value bit 1 gives 1, which Al 1 shifts to 2; the run nibble 3 of 0x30 and the
    // three bits 101 make the run of 13.
    ASSERT_EQ(DecodeAcFirst(acFirst.stream, block.data(), ac, 1, 63, 1), 0);
    EXPECT_EQ(block[1], 2);
    // eobRun counts the blocks still to be skipped after this one.
    EXPECT_EQ(acFirst.stream.eobRun, 12u);
    std::array<std::int16_t, 64> untouched{};
    // A block inside the run is left as it is and only lowers the count by one.
    ASSERT_EQ(DecodeAcFirst(acFirst.stream, untouched.data(), ac, 1, 63, 1), 0);
    EXPECT_EQ(untouched, (std::array<std::int16_t, 64>{}));
    EXPECT_EQ(acFirst.stream.eobRun, 11u);

    // AC refinement with Al 0: the nonzero coefficient at k=1 gets its
    // correction bit (1: 2 becomes 3); a new -1 goes to the second zero
    // after it; EOB.
    Reader acRefine(CBits().Put(AcCode(0x11), 4).Put("0").Put("1").Put(AcCode(0x00), 4).Bytes());
    // The sign bit 0 comes right after the code, and the correction bit 1 for the coefficient
    // passed at k=1 comes after it; the run of 1 then skips the zero at k=2.
    ASSERT_EQ(DecodeAcRefine(acRefine.stream, block.data(), ac, 1, 63, 0), 0);
    EXPECT_EQ(block[kZigzagToNatural[1]], 3);
    EXPECT_EQ(block[kZigzagToNatural[3]], -1);
    EXPECT_EQ(block[kZigzagToNatural[2]], 0);
}

TEST(Restarts, PredictionsAreResetAfterEachIntervalButTheLast)
{
    // Eight restart markers, FF D0 to FF D7, with no entropy data between them.
    std::vector<BYTE> bytes;
    for (int m = 0; m < 8; ++m) {
        bytes.push_back(0xFF);
        bytes.push_back(static_cast<BYTE>(0xD0 + m));
    }
    Reader reader(bytes);
    std::array<std::int16_t, 4> predictions{};
    std::vector<int> resets;
    // Each call gets n and records n + 1 when it zeroed the predictions; with 2 as the third
    // argument, that happens for 2, 4 and 6 but not for 7.
    for (DWORD n = 0; n < 7; ++n) {
        predictions.fill(5);
        ASSERT_EQ(ProcessRestart(reader.stream, predictions, 2, 7, 7, n, 0), 0);
        if (predictions[0] == 0)
            resets.push_back(static_cast<int>(n) + 1);
    }
    EXPECT_EQ(resets, (std::vector<int>{2, 4, 6}));
    predictions.fill(5);
    // With 0 as the third argument the predictions keep their values.
    ASSERT_EQ(ProcessRestart(reader.stream, predictions, 0, 7, 7, 1, 0), 0);
    EXPECT_EQ(predictions[0], 5);
}

} // namespace
} // namespace tv::jpeg::tests
