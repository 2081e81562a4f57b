#pragma once
// Constant tables of the codec: the zig-zag order, the default quantisation
// and Huffman tables, and the small lookup tables of the entropy coder.

#include <array>
#include <cstdint>

namespace tv::jpeg {

// Natural (row-order) index of each zig-zag position, followed by 16 entries
// of 63 so that a walk that runs past the end stays inside the block.
inline constexpr std::array<std::uint8_t, 80> kZigzagToNatural = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
    12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
    35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
    58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63,
    63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63,
};

// The luminance and chrominance quantisation tables, in zig-zag order.
extern const std::array<std::uint8_t, 64> kDefaultLuminanceQuant;
extern const std::array<std::uint8_t, 64> kDefaultChrominanceQuant;

// The four default Huffman tables: counts of codes of lengths 1 to 16, values.
extern const std::array<std::uint8_t, 16> kDcLuminanceCounts;
extern const std::array<std::uint8_t, 12> kDcLuminanceValues;
extern const std::array<std::uint8_t, 16> kDcChrominanceCounts;
extern const std::array<std::uint8_t, 12> kDcChrominanceValues;
extern const std::array<std::uint8_t, 16> kAcLuminanceCounts;
extern const std::array<std::uint8_t, 162> kAcLuminanceValues;
extern const std::array<std::uint8_t, 16> kAcChrominanceCounts;
extern const std::array<std::uint8_t, 162> kAcChrominanceValues;

// 4096 / (a(row) * a(column)) for each zig-zag position, the scale factors
// that the scaled forward transform leaves in its outputs.
extern const std::array<std::uint16_t, 64> kScaledDctFactors;

// Bit length of v (0 for 0) and floor(log2 v) (0 for 0), for v < 256.
extern const std::array<std::uint8_t, 256> kBitLength;
extern const std::array<std::uint8_t, 256> kFloorLog2;

// Number of bits needed for a magnitude up to 32767.
inline int MagnitudeBits(unsigned magnitude)
{
    return magnitude < 256 ? kBitLength[magnitude] : kBitLength[magnitude >> 8] + 8;
}

} // namespace tv::jpeg
