/*
 * Descrambles and scrambles byte streams with two 4×256 tables built at compile time: a forward
 * table from an XOR, a multiply and an add, chosen by index modulo 4, and its inverse. Each output
 * byte is XORed with the previous scrambled byte, so the streams are chained. Descramble gives the
 * same result as DescrambleReference, and Scramble undoes both.
 */
#include "decoder/descramble.h"

namespace decoder {

namespace {

constexpr BYTE kXorKey[4] = {0x5A, 0xC3, 0x3C, 0xA5};
constexpr BYTE kMultiplier[4] = {167, 89, 233, 45};
constexpr BYTE kAddend[4] = {0x1F, 0x77, 0xB2, 0x08};

// Row k serves the bytes whose index modulo 4 is k.
constexpr ScrambleTable MakeDescrambleTable()
{
    ScrambleTable table{};
    for (int k = 0; k < 4; ++k)
        for (int b = 0; b < 256; ++b)
            table[k][b] = static_cast<BYTE>(((b ^ kXorKey[k]) * kMultiplier[k] + kAddend[k]) & 0xFF);
    return table;
}

// The inverse is complete only when each row is a permutation of 0–255; an odd multiplier makes
// (b^x)*m+a one-to-one modulo 256.
constexpr ScrambleTable MakeInverse(const ScrambleTable& forward)
{
    ScrambleTable inverse{};
    for (int k = 0; k < 4; ++k)
        for (int b = 0; b < 256; ++b)
            inverse[k][forward[k][b]] = static_cast<BYTE>(b);
    return inverse;
}

constexpr ScrambleTable kDescramble = MakeDescrambleTable();
constexpr ScrambleTable kScramble = MakeInverse(kDescramble);

} // namespace

const ScrambleTable& DescrambleTable() { return kDescramble; }
const ScrambleTable& ScrambleTableInverse() { return kScramble; }

// out[0] = D[0][s0], and out[1] = D[1][s1] ^ s0, and so on; the chain uses the scrambled inputs,
// never the outputs.
void DescrambleReference(std::span<BYTE> bytes)
{
    BYTE previous = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        BYTE scrambled = bytes[i];
        bytes[i] = static_cast<BYTE>(kDescramble[i % 4][scrambled] ^ previous);
        previous = scrambled;
    }
}

void Descramble(std::span<BYTE> bytes)
{
    // Each output depends on inputs only, so four bytes are done per step
    // with no chain through the outputs.
    BYTE* p = bytes.data();
    std::size_t n = bytes.size();
    BYTE previous = 0;
    std::size_t i = 0;
    // i is a multiple of 4 here, so rows 0–3 line up with i % 4.
    for (; i + 4 <= n; i += 4) {
        BYTE s0 = p[i], s1 = p[i + 1], s2 = p[i + 2], s3 = p[i + 3];
        p[i] = static_cast<BYTE>(kDescramble[0][s0] ^ previous);
        p[i + 1] = static_cast<BYTE>(kDescramble[1][s1] ^ s0);
        p[i + 2] = static_cast<BYTE>(kDescramble[2][s2] ^ s1);
        p[i + 3] = static_cast<BYTE>(kDescramble[3][s3] ^ s2);
        previous = s3;
    }
    // Handles the last 0 to 3 bytes, continuing the chain from the loop.
    for (; i < n; ++i) {
        BYTE scrambled = p[i];
        p[i] = static_cast<BYTE>(kDescramble[i % 4][scrambled] ^ previous);
        previous = scrambled;
    }
}

void Scramble(std::span<BYTE> bytes)
{
    BYTE previous = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Chains on the scrambled output, which is the input Descramble XORs with.
        BYTE scrambled = kScramble[i % 4][static_cast<BYTE>(bytes[i] ^ previous)];
        bytes[i] = scrambled;
        previous = scrambled;
    }
}

} // namespace decoder
