// The gathered baseline block coder of the SIMD classes: the nonzero
// coefficients are found as one 64-bit mask in zig-zag order, and
// each symbol goes out joined with its value bits through a 64-bit
// accumulator that stores four bytes at a time. It writes exactly the bytes
// of the plain coder.

#include "tv/jpeg/huffman.h"
#include "tv/jpeg/tables.h"

#include <array>
#include <bit>
#include <cstdlib>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tv::jpeg {

namespace {

// More than a block can take: 64 symbols of at most 31 bits, every byte
// stuffed, and the four-byte store in progress.
constexpr std::size_t kRoomForOneBlock = 1024;

// For each nibble of the natural-order nonzero mask (16 nibbles, 16 values
// each), the zig-zag positions of its set bits.
constexpr std::array<std::array<std::uint64_t, 16>, 16> MakeNibbleToZigzag()
{
    std::uint8_t position[64] = {};
    for (int k = 0; k < 64; ++k)
        position[kZigzagToNatural[k]] = static_cast<std::uint8_t>(k);
    std::array<std::array<std::uint64_t, 16>, 16> table{};
    for (int nibble = 0; nibble < 16; ++nibble) {
        for (int value = 0; value < 16; ++value) {
            for (int bit = 0; bit < 4; ++bit) {
                if (value & (1 << bit))
                    table[nibble][value] |= std::uint64_t{1} << position[nibble * 4 + bit];
            }
        }
    }
    return table;
}

constexpr auto kNibbleToZigzag = MakeNibbleToZigzag();

// Bit n set when coefficient n (natural order) is nonzero.
std::uint64_t NaturalNonzeroMask(const std::int16_t* block)
{
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    std::uint64_t mask = 0;
    for (int i = 0; i < 4; ++i) {
        __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * i));
        __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * i + 8));
        __m128i zeros = _mm_packs_epi16(_mm_cmpeq_epi16(a, zero), _mm_cmpeq_epi16(b, zero));
        mask |= static_cast<std::uint64_t>(static_cast<std::uint16_t>(~_mm_movemask_epi8(zeros))) << (16 * i);
    }
    return mask;
#else
    std::uint64_t mask = 0;
    for (int n = 0; n < 64; ++n)
        mask |= static_cast<std::uint64_t>(block[n] != 0) << n;
    return mask;
#endif
}

std::uint64_t ZigzagNonzeroMask(const std::int16_t* block)
{
    const std::uint64_t natural = NaturalNonzeroMask(block);
    std::uint64_t zigzag = 0;
    for (int nibble = 0; nibble < 16; ++nibble)
        zigzag |= kNibbleToZigzag[nibble][(natural >> (4 * nibble)) & 0xF];
    return zigzag;
}

class CBitAccumulator {
public:
    explicit CBitAccumulator(OutputState& out) : m_out(out), m_bits(out.bits), m_count(out.bitCount), m_at(out.current) {}

    ~CBitAccumulator()
    {
        m_out.written += static_cast<std::size_t>(m_at - m_out.current);
        m_out.current = m_at;
        m_out.bits = m_bits;
        m_out.bitCount = m_count;
    }

    CBitAccumulator(const CBitAccumulator&) = delete;
    CBitAccumulator& operator=(const CBitAccumulator&) = delete;

    // At most 31 bits; the accumulator never holds more than 32 between puts.
    void Put(std::uint32_t bits, int length)
    {
        m_bits = (m_bits << length) | bits;
        m_count += length;
        if (m_count > 32) {
            m_count -= 32;
            Store(static_cast<std::uint32_t>(m_bits >> m_count));
        }
    }

private:
    void Store(std::uint32_t word)
    {
        // A byte of 0xFF needs a 0x00 after it; most words have none.
        const std::uint32_t inverted = ~word;
        if (((inverted - 0x01010101u) & word & 0x80808080u) == 0) {
            const std::uint32_t bigEndian = __builtin_bswap32(word);
            std::memcpy(m_at, &bigEndian, 4);
            m_at += 4;
            return;
        }
        for (int shift = 24; shift >= 0; shift -= 8) {
            const BYTE value = static_cast<BYTE>(word >> shift);
            *m_at++ = value;
            if (value == 0xFF)
                *m_at++ = 0;
        }
    }

    OutputState& m_out;
    std::uint64_t m_bits;
    int m_count;
    BYTE* m_at;
};

} // namespace

int EncodeBlockGathered(OutputState& out, const HuffmanEncodingTable& dc, const HuffmanEncodingTable& ac,
                        int& predictor, const std::int16_t* block)
{
    if (out.Free() < kRoomForOneBlock) {
        if (int result = DrainToFile(out); result != 0)
            return result;
        // Near the end of the caller's buffer every byte is checked.
        if (out.Free() < kRoomForOneBlock)
            return EncodeBlockPlain(out, dc, ac, predictor, block);
    }

    const int diff = block[0] - predictor;
    predictor = block[0];

    CBitAccumulator bits(out);
    // Sign spread over the word: value bits are v - 1 for a negative v.
    const int diffSign = diff >> 31;
    int size = MagnitudeBits(static_cast<unsigned>((diff ^ diffSign) - diffSign));
    std::uint32_t entry = dc.packed[size];
    if (entry == 0 || size > 15)
        return JPEG_E_BAD_HUFFMAN_TABLE;
    bits.Put((entry >> 8) << size | (static_cast<std::uint32_t>(diff + diffSign) & ((1u << size) - 1)),
             static_cast<int>(entry & 0xFF) + size);

    const std::uint32_t zeroRun = ac.packed[0xF0];
    std::uint64_t nonzero = ZigzagNonzeroMask(block) & ~std::uint64_t{1};
    int last = 0;
    while (nonzero != 0) {
        const int k = std::countr_zero(nonzero);
        nonzero &= nonzero - 1;
        int run = k - last - 1;
        last = k;
        while (run > 15) {
            if (zeroRun == 0)
                return JPEG_E_BAD_HUFFMAN_TABLE;
            bits.Put(zeroRun >> 8, static_cast<int>(zeroRun & 0xFF));
            run -= 16;
        }
        const int v = block[kZigzagToNatural[k]];
        const int sign = v >> 31;
        size = 32 - __builtin_clz(static_cast<unsigned>((v ^ sign) - sign));  // v is not 0
        entry = ac.packed[(run << 4) + size];
        if (entry == 0 || size > 15)
            return JPEG_E_BAD_HUFFMAN_TABLE;
        bits.Put((entry >> 8) << size | (static_cast<std::uint32_t>(v + sign) & ((1u << size) - 1)),
                 static_cast<int>(entry & 0xFF) + size);
    }
    if (last != 63) {
        entry = ac.packed[0];
        if (entry == 0)
            return JPEG_E_BAD_HUFFMAN_TABLE;
        bits.Put(entry >> 8, static_cast<int>(entry & 0xFF));
    }
    return 0;
}

} // namespace tv::jpeg
