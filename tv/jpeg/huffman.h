#pragma once
// Huffman coding of the encoder: encoding tables derived from counts and
// values, tables built from symbol frequencies for progressive scans, and the
// plain baseline block coder.

#include "tv/jpeg/codec.h"
#include "tv/jpeg/output.h"

#include <array>
#include <cstdint>

namespace tv::jpeg {

// Code and code length of every value; length 0 means the value has no code.
// The packed form holds code << 8 | length for the gathered coder, with room
// past the last value so that any size it computes stays inside (as 0).
struct HuffmanEncodingTable {
    std::array<std::uint16_t, 256> code{};
    std::array<std::uint8_t, 256> size{};
    std::array<std::uint32_t, 256 + 32> packed{};
    bool present = false;
};

// A table as DHT carries it.
struct HuffmanSpecification {
    std::array<BYTE, 16> counts{};
    std::array<BYTE, 256> values{};
    int valueCount = 0;
};

// Canonical codes from the counts of codes of lengths 1 to 16 and the values:
// 0, or -6 when the counts list more than 256 codes or more codes of a length
// than that length can hold.
int DeriveEncodingTable(const BYTE* counts, const BYTE* values, HuffmanEncodingTable& table);

// Code lengths from 257 symbol frequencies (the 257th reserves one code that
// no symbol gets), limited to 16 bits; values by length, then by value.
HuffmanSpecification BuildOptimalTable(const std::array<std::uint32_t, 257>& frequencies);

// The baseline block coder: the DC difference against the predictor, then the
// run/size symbols of the AC coefficients in zig-zag order, then EOB when the
// block ends in zeros. Writes through the plain bit writer.
int EncodeBlockPlain(OutputState& out, const HuffmanEncodingTable& dc, const HuffmanEncodingTable& ac,
                     int& predictor, const std::int16_t* block);

// The same symbols and bits, the block gathered first and each symbol written
// joined with its value bits through a 64-bit accumulator.
int EncodeBlockGathered(OutputState& out, const HuffmanEncodingTable& dc, const HuffmanEncodingTable& ac,
                        int& predictor, const std::int16_t* block);

// Value bits of a coefficient: v, or v - 1 when negative, to be cut to its size.
inline std::uint32_t ValueBits(int v)
{
    return static_cast<std::uint32_t>(v < 0 ? v - 1 : v);
}

} // namespace tv::jpeg
