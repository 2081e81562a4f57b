// The processor-specific routines: SSE2 twins of the colour kernels, the
// forward transforms and the quantisers, and the gathered block coder. Each
// gives exactly the plain routine's output for the values the encoder hands
// it; a build without SSE2 leaves the plain routines in place for every class
// but the block coder, which is plain C++.
//
// The kernels read exactly the bytes of their MCU, never beyond, since the
// last MCU may end at the end of the caller's pixels.

#include "tv/jpeg/huffman.h"
#include "tv/jpeg/routines.h"

#include "tv/jpeg/sse2.h"

namespace tv::jpeg {

#if defined(__SSE2__)

namespace {

using sse2::Constant16;
using sse2::Load;
using sse2::Store;
using sse2::Transpose8x8;

inline __m128i Load8(const BYTE* p)
{
    return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
}

// 48 bytes of three-byte pixels into three planes of 16 bytes. Each round
// interleaves the first and second halves of the 48 bytes, which moves the
// byte at position p to 2p mod 47; four rounds move 3i + c to 16c + i.
inline void Deinterleave3(__m128i& a, __m128i& b, __m128i& c)
{
    for (int round = 0; round < 4; ++round) {
        const __m128i a2 = _mm_unpacklo_epi8(a, _mm_unpackhi_epi64(b, b));
        const __m128i b2 = _mm_unpacklo_epi8(_mm_unpackhi_epi64(a, a), c);
        const __m128i c2 = _mm_unpacklo_epi8(b, _mm_unpackhi_epi64(c, c));
        a = a2;
        b = b2;
        c = c2;
    }
}

// Eight pixels of each colour as 16-bit lanes.
struct Colours {
    __m128i r, g, b;
};

// Sixteen pixels of one row: the left and right eight.
struct RowColours {
    Colours left, right;
};

template <bool kBgr>
inline RowColours LoadRow16(const BYTE* p)
{
    __m128i c0 = Load(p), c1 = Load(p + 16), c2 = Load(p + 32);
    Deinterleave3(c0, c1, c2);
    const __m128i zero = _mm_setzero_si128();
    const __m128i& red = kBgr ? c2 : c0;
    const __m128i& blue = kBgr ? c0 : c2;
    RowColours row;
    row.left = {_mm_unpacklo_epi8(red, zero), _mm_unpacklo_epi8(c1, zero), _mm_unpacklo_epi8(blue, zero)};
    row.right = {_mm_unpackhi_epi8(red, zero), _mm_unpackhi_epi8(c1, zero), _mm_unpackhi_epi8(blue, zero)};
    return row;
}

template <bool kBgr>
inline Colours LoadRow8(const BYTE* p)
{
    // 24 bytes: the planes of sixteen pixels of which the first eight are real.
    __m128i c0 = Load(p), c1 = Load8(p + 16), c2 = _mm_setzero_si128();
    Deinterleave3(c0, c1, c2);
    const __m128i zero = _mm_setzero_si128();
    const __m128i& red = kBgr ? c2 : c0;
    const __m128i& blue = kBgr ? c0 : c2;
    return {_mm_unpacklo_epi8(red, zero), _mm_unpacklo_epi8(c1, zero), _mm_unpacklo_epi8(blue, zero)};
}

// Four-byte pixels whose colour bytes hold 255 minus the value; alpha comes
// out level shifted.
inline Colours LoadInvertedRgba8(const BYTE* p, __m128i& alpha)
{
    const __m128i invert = _mm_set1_epi32(0x00FFFFFF);
    const __m128i low = _mm_set1_epi32(0xFF);
    const __m128i first = _mm_xor_si128(Load(p), invert);
    const __m128i second = _mm_xor_si128(Load(p + 16), invert);
    auto channel = [&](int shift) {
        return _mm_packs_epi32(_mm_and_si128(_mm_srli_epi32(first, shift), low),
                               _mm_and_si128(_mm_srli_epi32(second, shift), low));
    };
    alpha = _mm_sub_epi16(channel(24), Constant16(128));
    return {channel(0), channel(8), channel(16)};
}

// (77 R + 150 G + 29 B - 32640) >> 8. The weighted sum is at most 65280, so
// it is exact in unsigned 16-bit lanes, and less 32640 it fits signed ones.
inline __m128i Luma(const Colours& c)
{
    __m128i sum = _mm_add_epi16(_mm_add_epi16(_mm_mullo_epi16(c.r, Constant16(77)), _mm_mullo_epi16(c.g, Constant16(150))),
                                _mm_mullo_epi16(c.b, Constant16(29)));
    return _mm_srai_epi16(_mm_sub_epi16(sum, Constant16(32640)), 8);
}

// (v + 128) >> 8 for v within +-32640, as ((v >> 1) + 64) >> 7 so that the
// rounding term cannot overflow the lane.
inline __m128i RoundShift8(__m128i v)
{
    return _mm_srai_epi16(_mm_add_epi16(_mm_srai_epi16(v, 1), Constant16(64)), 7);
}

inline __m128i ChromaBlue1x1(const Colours& c)
{
    return RoundShift8(_mm_add_epi16(_mm_add_epi16(_mm_mullo_epi16(c.r, Constant16(-43)), _mm_mullo_epi16(c.g, Constant16(-85))),
                                     _mm_slli_epi16(c.b, 7)));
}

inline __m128i ChromaRed1x1(const Colours& c)
{
    return RoundShift8(_mm_add_epi16(_mm_add_epi16(_mm_slli_epi16(c.r, 7), _mm_mullo_epi16(c.g, Constant16(-107))),
                                     _mm_mullo_epi16(c.b, Constant16(-21))));
}

// Chroma of horizontal pairs: madd sums each pair with its weight. The
// colours may already hold vertical sums (2x2); the shift and rounding say
// how many pixels each sum covers.
template <int kShift>
inline __m128i ChromaOfPairs(const Colours& c, int wr, int wg, int wb)
{
    const __m128i sum = _mm_add_epi32(_mm_add_epi32(_mm_madd_epi16(c.r, Constant16(wr)), _mm_madd_epi16(c.g, Constant16(wg))),
                                      _mm_madd_epi16(c.b, Constant16(wb)));
    return _mm_srai_epi32(_mm_add_epi32(sum, _mm_set1_epi32(1 << (kShift - 1))), kShift);
}

template <int kShift>
inline void StoreChromaOfPairs(const Colours& left, const Colours& right, std::int16_t* cb, std::int16_t* cr)
{
    Store(cb, _mm_packs_epi32(ChromaOfPairs<kShift>(left, -43, -85, 128), ChromaOfPairs<kShift>(right, -43, -85, 128)));
    Store(cr, _mm_packs_epi32(ChromaOfPairs<kShift>(left, 128, -107, -21), ChromaOfPairs<kShift>(right, 128, -107, -21)));
}

inline Colours Add(const Colours& a, const Colours& b)
{
    return {_mm_add_epi16(a.r, b.r), _mm_add_epi16(a.g, b.g), _mm_add_epi16(a.b, b.b)};
}

template <bool kBgr>
void Convert1x1(const BYTE* source, std::ptrdiff_t pitch, std::int16_t* mcu)
{
    for (int row = 0; row < 8; ++row) {
        const Colours c = LoadRow8<kBgr>(source + row * pitch);
        Store(mcu + row * 8, Luma(c));
        Store(mcu + 64 + row * 8, ChromaBlue1x1(c));
        Store(mcu + 128 + row * 8, ChromaRed1x1(c));
    }
}

template <bool kBgr>
void Convert2x1(const BYTE* source, std::ptrdiff_t pitch, std::int16_t* mcu)
{
    for (int row = 0; row < 8; ++row) {
        const RowColours c = LoadRow16<kBgr>(source + row * pitch);
        Store(mcu + row * 8, Luma(c.left));
        Store(mcu + 64 + row * 8, Luma(c.right));
        StoreChromaOfPairs<9>(c.left, c.right, mcu + 128 + row * 8, mcu + 192 + row * 8);
    }
}

template <bool kBgr>
void Convert2x2(const BYTE* source, std::ptrdiff_t pitch, std::int16_t* mcu)
{
    for (int pair = 0; pair < 8; ++pair) {
        const RowColours upper = LoadRow16<kBgr>(source + (2 * pair) * pitch);
        const RowColours lower = LoadRow16<kBgr>(source + (2 * pair + 1) * pitch);
        std::int16_t* y = mcu + (pair >> 2) * 128;
        const int row = (2 * pair) & 7;
        Store(y + row * 8, Luma(upper.left));
        Store(y + 64 + row * 8, Luma(upper.right));
        Store(y + (row + 1) * 8, Luma(lower.left));
        Store(y + 64 + (row + 1) * 8, Luma(lower.right));
        StoreChromaOfPairs<10>(Add(upper.left, lower.left), Add(upper.right, lower.right), mcu + 256 + pair * 8,
                               mcu + 320 + pair * 8);
    }
}

void RgbaInverted1x1(const BYTE* source, std::ptrdiff_t pitch, std::int16_t* mcu)
{
    for (int row = 0; row < 8; ++row) {
        __m128i alpha;
        const Colours c = LoadInvertedRgba8(source + row * pitch, alpha);
        Store(mcu + row * 8, Luma(c));
        Store(mcu + 64 + row * 8, ChromaBlue1x1(c));
        Store(mcu + 128 + row * 8, ChromaRed1x1(c));
        Store(mcu + 192 + row * 8, alpha);
    }
}

void RgbaInverted2x1(const BYTE* source, std::ptrdiff_t pitch, std::int16_t* mcu)
{
    for (int row = 0; row < 8; ++row) {
        __m128i alphaLeft, alphaRight;
        const Colours left = LoadInvertedRgba8(source + row * pitch, alphaLeft);
        const Colours right = LoadInvertedRgba8(source + row * pitch + 32, alphaRight);
        Store(mcu + row * 8, Luma(left));
        Store(mcu + 64 + row * 8, Luma(right));
        StoreChromaOfPairs<9>(left, right, mcu + 128 + row * 8, mcu + 192 + row * 8);
        Store(mcu + 256 + row * 8, alphaLeft);
        Store(mcu + 320 + row * 8, alphaRight);
    }
}

void RgbaInverted2x2(const BYTE* source, std::ptrdiff_t pitch, std::int16_t* mcu)
{
    for (int pair = 0; pair < 8; ++pair) {
        const BYTE* upperRow = source + (2 * pair) * pitch;
        const BYTE* lowerRow = upperRow + pitch;
        __m128i alpha[4];
        const Colours upperLeft = LoadInvertedRgba8(upperRow, alpha[0]);
        const Colours upperRight = LoadInvertedRgba8(upperRow + 32, alpha[1]);
        const Colours lowerLeft = LoadInvertedRgba8(lowerRow, alpha[2]);
        const Colours lowerRight = LoadInvertedRgba8(lowerRow + 32, alpha[3]);
        const int block = (pair >> 2) * 128;
        const int row = (2 * pair) & 7;
        Store(mcu + block + row * 8, Luma(upperLeft));
        Store(mcu + block + 64 + row * 8, Luma(upperRight));
        Store(mcu + block + (row + 1) * 8, Luma(lowerLeft));
        Store(mcu + block + 64 + (row + 1) * 8, Luma(lowerRight));
        StoreChromaOfPairs<10>(Add(upperLeft, lowerLeft), Add(upperRight, lowerRight), mcu + 256 + pair * 8,
                               mcu + 320 + pair * 8);
        std::int16_t* a = mcu + 384 + block;
        Store(a + row * 8, alpha[0]);
        Store(a + 64 + row * 8, alpha[1]);
        Store(a + (row + 1) * 8, alpha[2]);
        Store(a + 64 + (row + 1) * 8, alpha[3]);
    }
}

// Y0, Cb, Y1, Cr: luminance from the even bytes, chroma from bytes 1 and 3 of
// each four, level shifted.
void Packed2x1(const BYTE* source, std::ptrdiff_t pitch, std::int16_t* mcu)
{
    const __m128i lowByte = Constant16(0xFF);
    const __m128i lowWord = _mm_set1_epi32(0xFFFF);
    const __m128i shift = Constant16(128);
    for (int row = 0; row < 8; ++row) {
        const __m128i first = Load(source + row * pitch);
        const __m128i second = Load(source + row * pitch + 16);
        Store(mcu + row * 8, _mm_sub_epi16(_mm_and_si128(first, lowByte), shift));
        Store(mcu + 64 + row * 8, _mm_sub_epi16(_mm_and_si128(second, lowByte), shift));
        const __m128i chromaFirst = _mm_srli_epi16(first, 8);
        const __m128i chromaSecond = _mm_srli_epi16(second, 8);
        const __m128i cb = _mm_packs_epi32(_mm_and_si128(chromaFirst, lowWord), _mm_and_si128(chromaSecond, lowWord));
        const __m128i cr = _mm_packs_epi32(_mm_srli_epi32(chromaFirst, 16), _mm_srli_epi32(chromaSecond, 16));
        Store(mcu + 128 + row * 8, _mm_sub_epi16(cb, shift));
        Store(mcu + 192 + row * 8, _mm_sub_epi16(cr, shift));
    }
}

void Grey(const BYTE* source, std::ptrdiff_t pitch, std::int16_t* mcu)
{
    const __m128i zero = _mm_setzero_si128();
    for (int row = 0; row < 8; ++row)
        Store(mcu + row * 8, _mm_sub_epi16(_mm_unpacklo_epi8(Load8(source + row * pitch), zero), Constant16(128)));
}

// ---- Forward transforms -------------------------------------------------


inline __m128i Pair(short a, short b)
{
    return _mm_set_epi16(b, a, b, a, b, a, b, a);
}

// Eight lanes of (wa * a + wb * b + round) >> shift, a and b 16-bit.
template <int kShift>
inline __m128i WeightedPair(__m128i a, __m128i b, __m128i weights, __m128i round)
{
    const __m128i low = _mm_add_epi32(_mm_madd_epi16(_mm_unpacklo_epi16(a, b), weights), round);
    const __m128i high = _mm_add_epi32(_mm_madd_epi16(_mm_unpackhi_epi16(a, b), weights), round);
    return _mm_packs_epi32(_mm_srai_epi32(low, kShift), _mm_srai_epi32(high, kShift));
}

// The row pass of the integer transform, on eight rows at once (lane = row,
// register k = element k). The samples span at most 255, so every value
// here fits a 16-bit lane and each weighted sum is one madd.
inline void IntegerRowPass(__m128i* x)
{
    const __m128i round = _mm_set1_epi32(2048);
    const __m128i s07 = _mm_add_epi16(x[0], x[7]), s16 = _mm_add_epi16(x[1], x[6]);
    const __m128i s25 = _mm_add_epi16(x[2], x[5]), s34 = _mm_add_epi16(x[3], x[4]);
    const __m128i d25 = _mm_sub_epi16(x[2], x[5]), d16 = _mm_sub_epi16(x[1], x[6]);
    const __m128i e0 = _mm_add_epi16(s07, s34), e1 = _mm_sub_epi16(s07, s34);
    const __m128i e2 = _mm_add_epi16(s16, s25), e3 = _mm_sub_epi16(s16, s25);
    const __m128i t1 = _mm_add_epi16(d25, d16), t2 = _mm_sub_epi16(d16, d25);
    const __m128i a34 = _mm_sub_epi16(x[3], x[4]), a07 = _mm_sub_epi16(x[0], x[7]);
    // 46341 a = 23170 a + 23171 a.
    const __m128i u = WeightedPair<12>(a34, a34, Pair(23170, 23171), round);
    const __m128i v = WeightedPair<12>(a07, a07, Pair(23170, 23171), round);
    const __m128i t1x8 = _mm_slli_epi16(t1, 3), t2x8 = _mm_slli_epi16(t2, 3);
    const __m128i p = _mm_add_epi16(v, t1x8), q = _mm_sub_epi16(v, t1x8);
    const __m128i r = _mm_add_epi16(u, t2x8), s = _mm_sub_epi16(u, t2x8);
    x[0] = _mm_slli_epi16(_mm_add_epi16(e0, e2), 3);
    x[4] = _mm_slli_epi16(_mm_sub_epi16(e0, e2), 3);
    // 42813 e1 + 17734 e3 = 17734 (e1 + e3) + 25079 e1, and
    // 17734 e1 - 42813 e3 = 17734 (e1 - e3) - 25079 e3.
    x[2] = WeightedPair<12>(_mm_add_epi16(e1, e3), e1, Pair(17734, 25079), round);
    x[6] = WeightedPair<12>(_mm_sub_epi16(e1, e3), e3, Pair(17734, -25079), round);
    x[1] = WeightedPair<12>(p, r, Pair(4017, 799), round);
    x[7] = WeightedPair<12>(p, r, Pair(799, -4017), round);
    x[5] = WeightedPair<12>(q, s, Pair(2276, 3406), round);
    x[3] = WeightedPair<12>(q, s, Pair(3406, -2276), round);
}

// The column pass (lane = column, register k = row k). Sums of two row
// outputs fit 16-bit lanes; the even outputs and the odd part go through
// 32-bit lanes.
inline void IntegerColumnPass(__m128i* x)
{
    const __m128i s07 = _mm_add_epi16(x[0], x[7]), s16 = _mm_add_epi16(x[1], x[6]);
    const __m128i s25 = _mm_add_epi16(x[2], x[5]), s34 = _mm_add_epi16(x[3], x[4]);
    const __m128i d25 = _mm_sub_epi16(x[2], x[5]), d16 = _mm_sub_epi16(x[1], x[6]);
    const __m128i e1 = _mm_sub_epi16(s07, s34), e3 = _mm_sub_epi16(s16, s25);
    const __m128i t1 = _mm_add_epi16(d25, d16), t2 = _mm_sub_epi16(d16, d25);
    const __m128i a34 = _mm_sub_epi16(x[3], x[4]), a07 = _mm_sub_epi16(x[0], x[7]);

    // (e0 +- e2 + 32) >> 6 with e0 = s07 + s34 and e2 = s16 + s25 in 32 bits.
    const __m128i ones = Constant16(1);
    const __m128i round6 = _mm_set1_epi32(32);
    const __m128i e0Low = _mm_madd_epi16(_mm_unpacklo_epi16(s07, s34), ones);
    const __m128i e0High = _mm_madd_epi16(_mm_unpackhi_epi16(s07, s34), ones);
    const __m128i e2Low = _mm_madd_epi16(_mm_unpacklo_epi16(s16, s25), ones);
    const __m128i e2High = _mm_madd_epi16(_mm_unpackhi_epi16(s16, s25), ones);
    x[0] = _mm_packs_epi32(_mm_srai_epi32(_mm_add_epi32(_mm_add_epi32(e0Low, e2Low), round6), 6),
                           _mm_srai_epi32(_mm_add_epi32(_mm_add_epi32(e0High, e2High), round6), 6));
    x[4] = _mm_packs_epi32(_mm_srai_epi32(_mm_add_epi32(_mm_sub_epi32(e0Low, e2Low), round6), 6),
                           _mm_srai_epi32(_mm_add_epi32(_mm_sub_epi32(e0High, e2High), round6), 6));

    // 42813 e1 = 32768 e1 + 10045 e1.
    const __m128i round21 = _mm_set1_epi32(1 << 20);
    const __m128i zero = _mm_setzero_si128();
    auto times32768 = [&](__m128i v, bool high) {
        return _mm_srai_epi32(high ? _mm_unpackhi_epi16(zero, v) : _mm_unpacklo_epi16(zero, v), 1);
    };
    auto evenOutput = [&](__m128i weights, __m128i wide, bool subtract) {
        auto half = [&](bool high) {
            __m128i sum = _mm_madd_epi16(high ? _mm_unpackhi_epi16(e1, e3) : _mm_unpacklo_epi16(e1, e3), weights);
            sum = subtract ? _mm_sub_epi32(sum, times32768(wide, high)) : _mm_add_epi32(sum, times32768(wide, high));
            return _mm_srai_epi32(_mm_add_epi32(sum, round21), 21);
        };
        return _mm_packs_epi32(half(false), half(true));
    };
    x[2] = evenOutput(Pair(10045, 17734), e1, false);
    x[6] = evenOutput(Pair(17734, -10045), e3, true);

    // The odd part. v = (46341 a07 + 2048) >> 12 is exactly 11 a07 + w with
    // w = (1285 a07 + 2048) >> 12, which fits a 16-bit lane, and likewise u.
    // So 4017 p + 799 r, p = v + 8 t1 and r = u + 8 t2, is a sum of 16-bit
    // values times constants; the two constants above 32767 are split into
    // 32768 plus a rest.
    const __m128i wv = WeightedPair<12>(a07, ones, Pair(1285, 2048), zero);
    const __m128i wu = WeightedPair<12>(a34, ones, Pair(1285, 2048), zero);
    const __m128i pairs07[2] = {_mm_unpacklo_epi16(a07, t1), _mm_unpackhi_epi16(a07, t1)};
    const __m128i pairs34[2] = {_mm_unpacklo_epi16(a34, t2), _mm_unpackhi_epi16(a34, t2)};
    const __m128i pairsW[2] = {_mm_unpacklo_epi16(wv, wu), _mm_unpackhi_epi16(wv, wu)};
    const __m128i a07x32768[2] = {times32768(a07, false), times32768(a07, true)};
    const __m128i a34x32768[2] = {times32768(a34, false), times32768(a34, true)};
    auto oddOutput = [&](__m128i weights07, __m128i weights34, __m128i weightsW, int big07, int big34) {
        auto half = [&](int h) {
            __m128i sum = _mm_add_epi32(_mm_add_epi32(_mm_madd_epi16(pairs07[h], weights07), _mm_madd_epi16(pairs34[h], weights34)),
                                        _mm_add_epi32(_mm_madd_epi16(pairsW[h], weightsW), round21));
            if (big07 > 0)
                sum = _mm_add_epi32(sum, a07x32768[h]);
            if (big34 > 0)
                sum = _mm_add_epi32(sum, a34x32768[h]);
            if (big34 < 0)
                sum = _mm_sub_epi32(sum, a34x32768[h]);
            return _mm_srai_epi32(sum, 21);
        };
        return _mm_packs_epi32(half(0), half(1));
    };
    // 4017 p + 799 r: a07 44187 = 32768 + 11419, t1 32136, a34 8789, t2 6392.
    x[1] = oddOutput(Pair(11419, 32136), Pair(8789, 6392), Pair(4017, 799), 1, 0);
    // 799 p - 4017 r: a07 8789, t1 6392, a34 -44187 = -32768 - 11419, t2 -32136.
    x[7] = oddOutput(Pair(8789, 6392), Pair(-11419, -32136), Pair(799, -4017), 0, -1);
    // 2276 q + 3406 s (q = v - 8 t1, s = u - 8 t2): a07 25036, t1 -18208,
    // a34 37466 = 32768 + 4698, t2 -27248.
    x[5] = oddOutput(Pair(25036, -18208), Pair(4698, -27248), Pair(2276, 3406), 0, 1);
    // 3406 q - 2276 s: a07 37466 = 32768 + 4698, t1 -27248, a34 -25036, t2 18208.
    x[3] = oddOutput(Pair(4698, -27248), Pair(-25036, 18208), Pair(3406, -2276), 1, 0);
}

void ForwardDctKind1(std::int16_t* block)
{
    __m128i x[8];
    for (int i = 0; i < 8; ++i)
        x[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 8 * i));
    Transpose8x8(x);
    IntegerRowPass(x);
    Transpose8x8(x);
    IntegerColumnPass(x);
    for (int i = 0; i < 8; ++i)
        Store(block + 8 * i, x[i]);
}

// (x * c + 16384) >> 15 for c below 32768.
inline __m128i MultiplyQ15(__m128i x, short c)
{
    return WeightedPair<15>(x, Constant16(1), Pair(c, 16384), _mm_setzero_si128());
}

// The scaled transform's butterflies; every value stays within 16 bits for
// samples that span at most 255.
inline void ScaledPass(__m128i* d)
{
    const __m128i tmp0 = _mm_add_epi16(d[0], d[7]), tmp7 = _mm_sub_epi16(d[0], d[7]);
    const __m128i tmp1 = _mm_add_epi16(d[1], d[6]), tmp6 = _mm_sub_epi16(d[1], d[6]);
    const __m128i tmp2 = _mm_add_epi16(d[2], d[5]), tmp5 = _mm_sub_epi16(d[2], d[5]);
    const __m128i tmp3 = _mm_add_epi16(d[3], d[4]), tmp4 = _mm_sub_epi16(d[3], d[4]);

    const __m128i tmp10 = _mm_add_epi16(tmp0, tmp3), tmp13 = _mm_sub_epi16(tmp0, tmp3);
    const __m128i tmp11 = _mm_add_epi16(tmp1, tmp2), tmp12 = _mm_sub_epi16(tmp1, tmp2);
    d[0] = _mm_add_epi16(tmp10, tmp11);
    d[4] = _mm_sub_epi16(tmp10, tmp11);
    const __m128i z1 = MultiplyQ15(_mm_add_epi16(tmp12, tmp13), 23170);
    d[2] = _mm_add_epi16(tmp13, z1);
    d[6] = _mm_sub_epi16(tmp13, z1);

    const __m128i odd10 = _mm_add_epi16(tmp4, tmp5);
    const __m128i odd11 = _mm_add_epi16(tmp5, tmp6);
    const __m128i odd12 = _mm_add_epi16(tmp6, tmp7);
    const __m128i z5 = MultiplyQ15(_mm_sub_epi16(odd10, odd12), 12540);
    const __m128i z2 = _mm_add_epi16(MultiplyQ15(odd10, 17734), z5);
    // 42813 = 32768 + 10045, and 32768 x shifted down by 15 is x itself.
    const __m128i z4 = _mm_add_epi16(_mm_add_epi16(odd12, MultiplyQ15(odd12, 10045)), z5);
    const __m128i z3 = MultiplyQ15(odd11, 23170);
    const __m128i z11 = _mm_add_epi16(tmp7, z3), z13 = _mm_sub_epi16(tmp7, z3);
    d[5] = _mm_add_epi16(z13, z2);
    d[3] = _mm_sub_epi16(z13, z2);
    d[1] = _mm_add_epi16(z11, z4);
    d[7] = _mm_sub_epi16(z11, z4);
}

void ForwardDctKind0(std::int16_t* block)
{
    __m128i x[8];
    for (int i = 0; i < 8; ++i)
        x[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 8 * i));
    Transpose8x8(x);
    ScaledPass(x);
    Transpose8x8(x);
    ScaledPass(x);
    for (int i = 0; i < 8; ++i)
        Store(block + 8 * i, x[i]);
}

// ---- Quantisers ------------------------------------------------------------

// (r * c + 16384) >> 15 with r unsigned up to 32768: r is split into two
// halves that each fit a signed lane.
void QuantiseKind1(std::int16_t* block, const std::uint16_t* reciprocals)
{
    const __m128i round = _mm_set1_epi32(16384);
    for (int i = 0; i < 64; i += 8) {
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + i));
        const __m128i r = _mm_loadu_si128(reinterpret_cast<const __m128i*>(reciprocals + i));
        const __m128i half = _mm_srli_epi16(r, 1);
        const __m128i rest = _mm_sub_epi16(r, half);
        const __m128i low = _mm_madd_epi16(_mm_unpacklo_epi16(c, c), _mm_unpacklo_epi16(half, rest));
        const __m128i high = _mm_madd_epi16(_mm_unpackhi_epi16(c, c), _mm_unpackhi_epi16(half, rest));
        Store(block + i, _mm_packs_epi32(_mm_srai_epi32(_mm_add_epi32(low, round), 15),
                                         _mm_srai_epi32(_mm_add_epi32(high, round), 15)));
    }
}

void QuantiseKind0(std::int16_t* block, const std::uint16_t* reciprocals)
{
    const __m128i rounding = Constant16(16384);
    const __m128i one = Constant16(1);
    for (int i = 0; i < 64; i += 8) {
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + i));
        const __m128i r = _mm_loadu_si128(reinterpret_cast<const __m128i*>(reciprocals + i));
        const __m128i low = _mm_madd_epi16(_mm_unpacklo_epi16(c, one), _mm_unpacklo_epi16(r, rounding));
        const __m128i high = _mm_madd_epi16(_mm_unpackhi_epi16(c, one), _mm_unpackhi_epi16(r, rounding));
        Store(block + i, _mm_packs_epi32(_mm_srai_epi32(low, 15), _mm_srai_epi32(high, 15)));
    }
}

} // namespace

bool HaveSimdRoutines()
{
    return true;
}

void FillSimdRoutines(JPEG_ROUTINES& table, DWORD processorClass)
{
    (void)processorClass;  // every SIMD class has SSE2 on the processors this build runs on
    table.ForwardDctKind0 = ForwardDctKind0;
    table.ForwardDctKind1 = ForwardDctKind1;
    table.ActiveForwardDct = ForwardDctKind0;
    table.QuantiseKind0 = QuantiseKind0;
    table.QuantiseKind1 = QuantiseKind1;
    table.ActiveQuantise = QuantiseKind0;
    table.Rgb1x1 = Convert1x1<false>;
    table.Bgr1x1 = Convert1x1<true>;
    table.Rgb2x2 = Convert2x2<false>;
    table.Bgr2x2 = Convert2x2<true>;
    table.Rgb2x1 = Convert2x1<false>;
    table.Bgr2x1 = Convert2x1<true>;
    table.RgbaInverted1x1 = RgbaInverted1x1;
    table.RgbaInverted2x2 = RgbaInverted2x2;
    table.RgbaInverted2x1 = RgbaInverted2x1;
    table.Packed2x1 = Packed2x1;
    table.Grey = Grey;
    table.BlockCoder = EncodeBlockGathered;
    table.DecodeBlock = DecodeBlockFast;
    table.DecodeBlockDcOnly = DecodeBlockDcOnlyFast;
    FillSimdDecoderRoutines(table);
}

#else

bool HaveSimdRoutines()
{
    return false;
}

void FillSimdRoutines(JPEG_ROUTINES& table, DWORD)
{
    table.BlockCoder = EncodeBlockGathered;
    table.DecodeBlock = DecodeBlockFast;
    table.DecodeBlockDcOnly = DecodeBlockDcOnlyFast;
}

#endif

} // namespace tv::jpeg
