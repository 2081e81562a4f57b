#pragma once
// Huffman decoding of the entropy-coded data: the bit reader over the input
// stream (byte stuffing removed, stopping at markers), decoding tables built
// from DHT counts and values, the block decoders of sequential scans and of
// the four kinds of progressive scan, and restart handling between MCUs.
// Coefficients are stored in natural (row) order.

#include "tv/jpeg/codec.h"
#include "tv/jpeg/readstream.h"

#include <array>
#include <cstdint>

namespace tv::jpeg {

// Returned between the bit reader and the block decoders: a marker was
// reached before enough bits. It lies outside the values 0..255 that a
// Huffman code decodes to (0x64 is a symbol like any other).
constexpr int kMarkerReached = 0x1000;

// The next kFastBits bits of the stream resolve most codes and their value
// bits at once in the fast decoders.
constexpr int kFastBits = 9;

struct FastHuffmanEntry {
    std::int16_t value = 0;       // the coefficient, when valueLength is set
    std::uint8_t symbol = 0;
    std::uint8_t codeLength = 0;  // 0: the code is longer than kFastBits
    std::uint8_t totalLength = 0; // code and value bits, when both fit; else 0
};

struct HuffmanDecodingTable {
    DWORD tableClass = 0;  // 0 DC, 1 AC
    DWORD identifier = 0;
    // Indexed by the next 8 bits: the value in the low 16 bits, the code
    // length in the high 16 bits (0: the code is longer than 8 bits).
    std::array<std::uint32_t, 256> lookahead{};
    std::array<std::uint16_t, 257> values{};  // in code order
    std::array<std::int32_t, 18> mincode{};   // per code length 1..16
    std::array<std::int32_t, 18> maxcode{};   // 0xFFFF: no code of that length
    std::array<std::int32_t, 18> valptr{};
    std::array<FastHuffmanEntry, 1 << kFastBits> fast{};
    bool present = false;
};

constexpr std::int32_t kNoCode = 0xFFFF;

// Builds a decoding table from the 16 code-length counts and the values:
// 0, or -6 when the counts list more than 257 codes or more codes of a length
// than that length can hold.
int BuildDecodingTable(const BYTE* counts, const BYTE* values, DWORD tableClass, DWORD identifier,
                       HuffmanDecodingTable& table);

// Tops the accumulator up to at least 25 bits where the data allows: 0,
// kMarkerReached when a marker stops it below need bits, or an error. Memory
// input that has run out (also inside a marker's fill bytes) reads as 0-bits.
int FillBits(InputStream& stream, int need);

inline std::uint32_t PeekBits(const InputStream& stream, int n)
{
    return static_cast<std::uint32_t>(stream.bits >> (stream.bitCount - n)) & ((1u << n) - 1);
}

// Callers make sure that n bits are held.
inline std::uint32_t GetBits(InputStream& stream, int n)
{
    stream.bitCount -= n;
    return static_cast<std::uint32_t>(stream.bits >> stream.bitCount) & ((1u << n) - 1);
}

// The next value: 0..255 (value of a code of 17 bits or more: 0), or
// kMarkerReached, or an error.
int DecodeHuffman(InputStream& stream, const HuffmanDecodingTable& table);

// The s value bits as a signed coefficient (T.81 F.2.2.1).
inline int Extend(std::uint32_t v, int s)
{
    return s == 0 ? 0 : (v & (1u << (s - 1))) != 0 ? static_cast<int>(v) : static_cast<int>(v) - ((1 << s) - 1);
}

// The block decoders of the routine table. A marker reached in the middle of
// a block ends it with the coefficients decoded so far (result 0); errors are
// negative.
using DecodeBlockRoutine = int (*)(InputStream& stream, const HuffmanDecodingTable& dc,
                                   const HuffmanDecodingTable& ac, std::int16_t& prediction, std::int16_t* block);

// Sequential DC and AC into a cleared block.
int DecodeBlockPlain(InputStream& stream, const HuffmanDecodingTable& dc, const HuffmanDecodingTable& ac,
                     std::int16_t& prediction, std::int16_t* block);
// The same decoding, keeping only coefficient 0 and leaving the rest of the
// block as it was.
int DecodeBlockDcOnlyPlain(InputStream& stream, const HuffmanDecodingTable& dc, const HuffmanDecodingTable& ac,
                           std::int16_t& prediction, std::int16_t* block);
// The same coefficients and stream positions, faster: a wider accumulator and
// codes resolved with their value bits in one lookup.
int DecodeBlockFast(InputStream& stream, const HuffmanDecodingTable& dc, const HuffmanDecodingTable& ac,
                    std::int16_t& prediction, std::int16_t* block);
int DecodeBlockDcOnlyFast(InputStream& stream, const HuffmanDecodingTable& dc, const HuffmanDecodingTable& ac,
                          std::int16_t& prediction, std::int16_t* block);

// Progressive scans (T.81 G.1.2).
int DecodeDcFirst(InputStream& stream, const HuffmanDecodingTable& dc, std::int16_t* block, std::int16_t& prediction,
                  int al);
int DecodeDcRefine(InputStream& stream, std::int16_t* block, int al);
int DecodeAcFirst(InputStream& stream, std::int16_t* block, const HuffmanDecodingTable& ac, int ss, int se, int al);
int DecodeAcRefine(InputStream& stream, std::int16_t* block, const HuffmanDecodingTable& ac, int ss, int se, int al);

// Restart handling after the MCU (or block) at column, row of a grid of
// unitsPerRow x rows units: at the end of each restart interval but the
// last, the predictions are reset and the restart marker is read. 0 or the
// error of the marker search.
int ProcessRestart(InputStream& stream, std::array<std::int16_t, 4>& predictions, DWORD restartInterval,
                   DWORD unitsPerRow, std::uint64_t unitCount, DWORD column, DWORD row);

} // namespace tv::jpeg
