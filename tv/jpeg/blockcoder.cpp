// The gathered baseline block coder of the SIMD classes: the block is put in
// zig-zag order, its nonzero coefficients are found as one 64-bit mask, and
// each symbol goes out joined with its value bits through a 64-bit
// accumulator that stores four bytes at a time. It writes exactly the bytes
// of the plain coder.

#include "tv/jpeg/huffman.h"
#include "tv/jpeg/tables.h"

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

std::uint64_t NonzeroMask(const std::int16_t* zigzag)
{
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    std::uint64_t mask = 0;
    for (int i = 0; i < 4; ++i) {
        __m128i a = _mm_load_si128(reinterpret_cast<const __m128i*>(zigzag + 16 * i));
        __m128i b = _mm_load_si128(reinterpret_cast<const __m128i*>(zigzag + 16 * i + 8));
        __m128i zeros = _mm_packs_epi16(_mm_cmpeq_epi16(a, zero), _mm_cmpeq_epi16(b, zero));
        mask |= static_cast<std::uint64_t>(static_cast<std::uint16_t>(~_mm_movemask_epi8(zeros))) << (16 * i);
    }
    return mask;
#else
    std::uint64_t mask = 0;
    for (int k = 0; k < 64; ++k)
        mask |= static_cast<std::uint64_t>(zigzag[k] != 0) << k;
    return mask;
#endif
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

    alignas(16) std::int16_t zigzag[64];
    for (int k = 0; k < 64; ++k)
        zigzag[k] = block[kZigzagToNatural[k]];
    const int diff = zigzag[0] - predictor;
    predictor = zigzag[0];

    CBitAccumulator bits(out);
    int size = MagnitudeBits(static_cast<unsigned>(std::abs(diff)));
    if (size > 15 || dc.size[size] == 0)
        return JPEG_E_BAD_HUFFMAN_TABLE;
    bits.Put(static_cast<std::uint32_t>(dc.code[size]) << size | (ValueBits(diff) & ((1u << size) - 1)),
             dc.size[size] + size);

    std::uint64_t nonzero = NonzeroMask(zigzag) & ~std::uint64_t{1};
    int last = 0;
    while (nonzero != 0) {
        const int k = std::countr_zero(nonzero);
        nonzero &= nonzero - 1;
        int run = k - last - 1;
        last = k;
        while (run > 15) {
            if (ac.size[0xF0] == 0)
                return JPEG_E_BAD_HUFFMAN_TABLE;
            bits.Put(ac.code[0xF0], ac.size[0xF0]);
            run -= 16;
        }
        const int v = zigzag[k];
        size = std::bit_width(static_cast<unsigned>(std::abs(v)));
        const int symbol = (run << 4) + size;
        if (size > 15 || ac.size[symbol] == 0)
            return JPEG_E_BAD_HUFFMAN_TABLE;
        bits.Put(static_cast<std::uint32_t>(ac.code[symbol]) << size | (ValueBits(v) & ((1u << size) - 1)),
                 ac.size[symbol] + size);
    }
    if (last != 63) {
        if (ac.size[0] == 0)
            return JPEG_E_BAD_HUFFMAN_TABLE;
        bits.Put(ac.code[0], ac.size[0]);
    }
    return 0;
}

} // namespace tv::jpeg
