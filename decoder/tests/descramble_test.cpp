/*
 * Tests the descrambling tables and the byte-stream transform. Each of the four sub-tables must be
 * a permutation, and ScrambleTableInverse must undo it. Each output byte depends on its position
 * modulo 4 and the previous scrambled byte. The fast Descramble must match DescrambleReference and
 * undo Scramble for lengths from 0 to 4099.
 */
#include "decoder/descramble.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <vector>

namespace decoder {
namespace {

TEST(DescrambleTable, EverySubTableIsAPermutation)
{
    for (const auto& subTable : DescrambleTable()) {
        std::set<BYTE> values(subTable.begin(), subTable.end());
        // 256 distinct values among 256 entries means no two inputs share an output, so each
        // sub-table can be inverted.
        EXPECT_EQ(values.size(), 256u);
    }
    for (int k = 0; k < 4; ++k)
        for (int b = 0; b < 256; ++b)
            EXPECT_EQ(ScrambleTableInverse()[k][DescrambleTable()[k][b]], b);
}

TEST(DescrambleTable, EntriesFollowTheKey)
{
    // ((b ^ K1[k]) * M[k] + K2[k]) mod 256
    EXPECT_EQ(DescrambleTable()[0][0x00], ((0x00 ^ 0x5A) * 167 + 0x1F) & 0xFF);
    EXPECT_EQ(DescrambleTable()[1][0x10], ((0x10 ^ 0xC3) * 89 + 0x77) & 0xFF);
    EXPECT_EQ(DescrambleTable()[2][0xFF], ((0xFF ^ 0x3C) * 233 + 0xB2) & 0xFF);
    EXPECT_EQ(DescrambleTable()[3][0x80], ((0x80 ^ 0xA5) * 45 + 0x08) & 0xFF);
    EXPECT_EQ(DescrambleTable()[0][0x00], 0xD5);
}

TEST(Descramble, EachByteIsTheTableEntryXorThePreviousScrambledByte)
{
    std::vector<BYTE> bytes = {0x11, 0x22, 0x33, 0x44, 0x55};
    const std::vector<BYTE> scrambled = bytes;
    Descramble(bytes);
    for (std::size_t i = 0; i < bytes.size(); ++i)
        EXPECT_EQ(bytes[i], DescrambleTable()[i % 4][scrambled[i]] ^ (i ? scrambled[i - 1] : 0)) << i;
}

TEST(Descramble, FastFormAgreesWithTheReferenceAndScrambleInvertsIt)
{
    // A fixed seed gives the same random inputs on every run.
    std::mt19937 random(7);
    for (std::size_t length : {0u, 1u, 3u, 4u, 5u, 63u, 64u, 1000u, 4099u}) {
        std::vector<BYTE> plain(length);
        for (BYTE& b : plain)
            b = static_cast<BYTE>(random());
        std::vector<BYTE> fast = plain, reference = plain;
        Descramble(fast);
        DescrambleReference(reference);
        EXPECT_EQ(fast, reference) << length;

        std::vector<BYTE> roundTrip = plain;
        Scramble(roundTrip);
        Descramble(roundTrip);
        EXPECT_EQ(roundTrip, plain) << length;
    }
}

} // namespace
} // namespace decoder
