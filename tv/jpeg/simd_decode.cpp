// The decoder's processor-specific routines: SSE2 twins of the kind-1 8x8
// inverse transform and dequantiser, which give exactly the plain routines'
// samples for every block (corrupt ones included, as the plain transform's
// 32-bit arithmetic wraps like the lanes do), and of the colour kernels of
// the output stage. The colour kernels follow the processor-specific
// rounding of red and blue: Y + floor(359 Cr / 256) - 179 and
// Y + floor(454 Cb / 256) - 227, one off the plain formulas for some Cr and
// Cb; green and everything else are the plain routines'. A build without
// SSE2 leaves the plain routines in place.

#include "tv/jpeg/idct.h"
#include "tv/jpeg/routines.h"

#include "tv/jpeg/sse2.h"

namespace tv::jpeg {

#if defined(__SSE2__)

namespace {

using sse2::Constant16;
using sse2::Load;
using sse2::Store;
using sse2::Transpose8x8;

inline __m128i Constant32(int value)
{
    return _mm_set1_epi32(value);
}

// ---- Inverse transform, kind 1 ----------------------------------------------

// Two 32-bit halves of eight lanes.
struct Wide {
    __m128i lo, hi;
};

inline Wide operator+(const Wide& a, const Wide& b)
{
    return {_mm_add_epi32(a.lo, b.lo), _mm_add_epi32(a.hi, b.hi)};
}
inline Wide operator-(const Wide& a, const Wide& b)
{
    return {_mm_sub_epi32(a.lo, b.lo), _mm_sub_epi32(a.hi, b.hi)};
}
inline Wide ShiftRight(const Wide& a, int n)
{
    return {_mm_srai_epi32(a.lo, n), _mm_srai_epi32(a.hi, n)};
}
inline Wide AddConstant(const Wide& a, int k)
{
    const __m128i c = Constant32(k);
    return {_mm_add_epi32(a.lo, c), _mm_add_epi32(a.hi, c)};
}

// The low 32 bits of v * k for an unsigned 16-bit k: the product of each
// 16-bit half, the low half's carry moved up.
inline __m128i MultiplyLow32(__m128i v, int k)
{
    const __m128i kk = Constant16(k);
    return _mm_add_epi32(_mm_mullo_epi16(v, kk), _mm_slli_epi32(_mm_mulhi_epu16(v, kk), 16));
}
inline Wide Multiply(const Wide& a, int k)
{
    return {MultiplyLow32(a.lo, k), MultiplyLow32(a.hi, k)};
}

// c0 * a + c1 * b of eight 16-bit lanes, exact in 32 bits.
inline Wide MultiplyAdd(__m128i a, __m128i b, int c0, int c1)
{
    const __m128i k = _mm_set_epi16(static_cast<short>(c1), static_cast<short>(c0), static_cast<short>(c1),
                                    static_cast<short>(c0), static_cast<short>(c1), static_cast<short>(c0),
                                    static_cast<short>(c1), static_cast<short>(c0));
    return {_mm_madd_epi16(_mm_unpacklo_epi16(a, b), k), _mm_madd_epi16(_mm_unpackhi_epi16(a, b), k)};
}


inline void Transpose4x4(__m128i& a, __m128i& b, __m128i& c, __m128i& d)
{
    const __m128i t0 = _mm_unpacklo_epi32(a, b), t1 = _mm_unpacklo_epi32(c, d);
    const __m128i t2 = _mm_unpackhi_epi32(a, b), t3 = _mm_unpackhi_epi32(c, d);
    a = _mm_unpacklo_epi64(t0, t1);
    b = _mm_unpackhi_epi64(t0, t1);
    c = _mm_unpacklo_epi64(t2, t3);
    d = _mm_unpackhi_epi64(t2, t3);
}

// The outputs of one pass from its odd and even parts (the plain pass's
// butterflies).
inline void Butterflies(const Wide& a, const Wide& b, const Wide& c, const Wide& d, const Wide& s0, const Wide& s1,
                        const Wide& t, const Wide& u, Wide* y)
{
    const Wide e = a - c, f = b - d;
    const Wide g = Multiply(ShiftRight(AddConstant(a + c, 2048), 12), 5793);
    const Wide h = Multiply(ShiftRight(AddConstant(b + d, 2048), 12), 5793);
    const Wide e0 = s0 + t, e3 = s0 - t, e1 = s1 + u, e2 = s1 - u;
    const Wide sum = e + f, difference = e - f;
    y[0] = e0 + g;
    y[7] = e0 - g;
    y[1] = e1 + sum;
    y[6] = e1 - sum;
    y[2] = e2 + difference;
    y[5] = e2 - difference;
    y[3] = e3 + h;
    y[4] = e3 - h;
}

void SimdIdctKind1_8x8(std::int16_t* block)
{
    __m128i x[8];
    for (int i = 0; i < 8; ++i)
        x[i] = Load(block + 8 * i);

    // Only the DC term: every sample is the same.
    __m128i ac = _mm_andnot_si128(_mm_cvtsi32_si128(0xFFFF), x[0]);
    for (int i = 1; i < 8; ++i)
        ac = _mm_or_si128(ac, x[i]);
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(ac, _mm_setzero_si128())) == 0xFFFF) {
        const std::int32_t row = WrapAdd(WrapMul(block[0], 32768), 2048) >> 12;
        const int sample = (WrapAdd(WrapMul(row, 32768), 1 << 20) >> 21) + 128;
        const __m128i value = Constant16(sample < 0 ? 0 : sample > 255 ? 255 : sample);
        for (int i = 0; i < 8; ++i)
            Store(block + 8 * i, value);
        return;
    }

    // Rows: the lanes are the block's rows once it is transposed.
    Transpose8x8(x);
    Wide y[8];
    {
        const Wide a = MultiplyAdd(x[1], x[7], 32138, 6393);
        const Wide b = MultiplyAdd(x[1], x[7], 6393, -32138);
        const Wide c = MultiplyAdd(x[5], x[3], 18205, 27246);
        const Wide d = MultiplyAdd(x[5], x[3], 27246, -18205);
        const Wide sum04 = MultiplyAdd(x[0], x[4], 1, 1);
        const Wide difference04 = MultiplyAdd(x[0], x[4], 1, -1);
        const Wide s0{_mm_slli_epi32(sum04.lo, 15), _mm_slli_epi32(sum04.hi, 15)};
        const Wide s1{_mm_slli_epi32(difference04.lo, 15), _mm_slli_epi32(difference04.hi, 15)};
        // 42813 does not fit a signed lane: 21407 + 21406.
        const Wide t = MultiplyAdd(x[2], x[6], 21407, 17734) + MultiplyAdd(x[2], x[6], 21406, 0);
        const Wide u = MultiplyAdd(x[2], x[6], 17734, -21407) + MultiplyAdd(x[2], x[6], 0, -21406);
        Butterflies(a, b, c, d, s0, s1, t, u, y);
        for (Wide& w : y)
            w = ShiftRight(AddConstant(w, 2048), 12);
    }

    // The first pass's results, row by row, become the second pass's inputs
    // column by column: y[i] holds column i of rows 0-3 and 4-7; r[k] row k
    // of columns 0-3 and 4-7.
    Wide r[8];
    for (int quarter = 0; quarter < 4; ++quarter) {
        const int rowBase = (quarter & 1) * 4;
        const int columnBase = (quarter >> 1) * 4;
        __m128i q[4];
        for (int i = 0; i < 4; ++i)
            q[i] = (quarter & 1) ? y[columnBase + i].hi : y[columnBase + i].lo;
        Transpose4x4(q[0], q[1], q[2], q[3]);
        for (int i = 0; i < 4; ++i) {
            if (columnBase == 0)
                r[rowBase + i].lo = q[i];
            else
                r[rowBase + i].hi = q[i];
        }
    }

    // Columns, in 32-bit lanes.
    const Wide a = Multiply(r[1], 32138) + Multiply(r[7], 6393);
    const Wide b = Multiply(r[1], 6393) - Multiply(r[7], 32138);
    const Wide c = Multiply(r[5], 18205) + Multiply(r[3], 27246);
    const Wide d = Multiply(r[5], 27246) - Multiply(r[3], 18205);
    const Wide s0{_mm_slli_epi32(_mm_add_epi32(r[0].lo, r[4].lo), 15), _mm_slli_epi32(_mm_add_epi32(r[0].hi, r[4].hi), 15)};
    const Wide s1{_mm_slli_epi32(_mm_sub_epi32(r[0].lo, r[4].lo), 15), _mm_slli_epi32(_mm_sub_epi32(r[0].hi, r[4].hi), 15)};
    const Wide t = Multiply(r[2], 42813) + Multiply(r[6], 17734);
    const Wide u = Multiply(r[2], 17734) - Multiply(r[6], 42813);
    Wide out[8];
    Butterflies(a, b, c, d, s0, s1, t, u, out);
    const __m128i level = Constant16(128);
    const __m128i highest = Constant16(255);
    const __m128i zero = _mm_setzero_si128();
    for (int i = 0; i < 8; ++i) {
        const Wide scaled = ShiftRight(AddConstant(out[i], 1 << 20), 21);
        __m128i samples = _mm_add_epi16(_mm_packs_epi32(scaled.lo, scaled.hi), level);
        samples = _mm_min_epi16(_mm_max_epi16(samples, zero), highest);
        Store(block + 8 * i, samples);
    }
}

void SimdDequantiseKind1(std::int16_t* block, const std::uint16_t* table)
{
    for (int i = 0; i < 64; i += 8)
        Store(block + i, _mm_mullo_epi16(Load(block + i), Load(table + i)));
}

// ---- Colour kernels -----------------------------------------------------------

// The chroma terms of eight chroma samples: red and blue are added to Y,
// green subtracted.
struct ChromaTerms {
    __m128i red, green, blue;
};

inline ChromaTerms TermsOf(__m128i cb, __m128i cr)
{
    ChromaTerms terms;
    terms.red = _mm_sub_epi16(_mm_mulhi_epi16(_mm_slli_epi16(cr, 4), Constant16(5744)), Constant16(179));
    terms.blue = _mm_sub_epi16(_mm_mulhi_epi16(_mm_slli_epi16(cb, 4), Constant16(7264)), Constant16(227));
    const __m128i weights = _mm_set_epi16(88, 183, 88, 183, 88, 183, 88, 183);
    const __m128i offset = Constant32(34806);
    const __m128i low = _mm_srai_epi32(_mm_sub_epi32(_mm_madd_epi16(_mm_unpacklo_epi16(cr, cb), weights), offset), 8);
    const __m128i high = _mm_srai_epi32(_mm_sub_epi32(_mm_madd_epi16(_mm_unpackhi_epi16(cr, cb), weights), offset), 8);
    terms.green = _mm_packs_epi32(low, high);
    return terms;
}

// Each of the first four lanes twice: the terms of chroma shared by pairs.
inline ChromaTerms LeftHalfDoubled(const ChromaTerms& t)
{
    return {_mm_unpacklo_epi16(t.red, t.red), _mm_unpacklo_epi16(t.green, t.green), _mm_unpacklo_epi16(t.blue, t.blue)};
}
inline ChromaTerms RightHalfDoubled(const ChromaTerms& t)
{
    return {_mm_unpackhi_epi16(t.red, t.red), _mm_unpackhi_epi16(t.green, t.green), _mm_unpackhi_epi16(t.blue, t.blue)};
}

// Eight pixels' colours as bytes in the low halves.
struct PixelBytes {
    __m128i red, green, blue;
};

inline PixelBytes ColoursOf(__m128i y, const ChromaTerms& t)
{
    return {_mm_packus_epi16(_mm_adds_epi16(y, t.red), y), _mm_packus_epi16(_mm_subs_epi16(y, t.green), y),
            _mm_packus_epi16(_mm_adds_epi16(y, t.blue), y)};
}

// Four-byte pixels with their top byte 0 to twelve contiguous bytes.
inline __m128i Compact3(__m128i pixels)
{
    // In each 64-bit lane the odd pixel moves down a byte, next to the even.
    const __m128i evenPixel = _mm_set_epi32(0, -1, 0, -1);
    const __m128i oddPixelMoved = _mm_set_epi32(0xFFFF, static_cast<int>(0xFF000000), 0xFFFF, static_cast<int>(0xFF000000));
    const __m128i pairs = _mm_or_si128(_mm_and_si128(pixels, evenPixel),
                                       _mm_and_si128(_mm_srli_epi64(pixels, 8), oddPixelMoved));
    const __m128i lowQword = _mm_set_epi32(0, 0, -1, -1);
    return _mm_or_si128(_mm_and_si128(pairs, lowQword), _mm_srli_si128(_mm_andnot_si128(lowQword, pairs), 2));
}

// Eight three-byte pixels: exactly 24 bytes are written.
inline void StorePixels3(BYTE* p, __m128i first, __m128i second, __m128i third)
{
    const __m128i zero = _mm_setzero_si128();
    const __m128i pairs = _mm_unpacklo_epi8(first, second);
    const __m128i rest = _mm_unpacklo_epi8(third, zero);
    const __m128i left = Compact3(_mm_unpacklo_epi16(pairs, rest));
    const __m128i right = Compact3(_mm_unpackhi_epi16(pairs, rest));
    Store(p, _mm_or_si128(left, _mm_slli_si128(right, 12)));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p + 16), _mm_srli_si128(right, 4));
}

// Eight four-byte pixels.
inline void StorePixels4(BYTE* p, __m128i first, __m128i second, __m128i third, __m128i fourth)
{
    const __m128i low = _mm_unpacklo_epi8(first, second);
    const __m128i high = _mm_unpacklo_epi8(third, fourth);
    Store(p, _mm_unpacklo_epi16(low, high));
    Store(p + 16, _mm_unpackhi_epi16(low, high));
}

enum class Layout { Rgb, Bgr, Rgba, InvertedRgba };

template <Layout kLayout>
inline void StoreColours(BYTE* p, const PixelBytes& c, __m128i alpha)
{
    if constexpr (kLayout == Layout::Rgb) {
        StorePixels3(p, c.red, c.green, c.blue);
    } else if constexpr (kLayout == Layout::Bgr) {
        StorePixels3(p, c.blue, c.green, c.red);
    } else if constexpr (kLayout == Layout::Rgba) {
        StorePixels4(p, c.red, c.green, c.blue, _mm_set1_epi8(static_cast<char>(0xFF)));
    } else {
        const __m128i ones = _mm_set1_epi8(static_cast<char>(0xFF));
        StorePixels4(p, _mm_xor_si128(c.red, ones), _mm_xor_si128(c.green, ones), _mm_xor_si128(c.blue, ones),
                     _mm_packus_epi16(alpha, alpha));
    }
}

constexpr int BytesOf(Layout layout)
{
    return layout == Layout::Rgb || layout == Layout::Bgr ? 3 : 4;
}

// The MCU of (lumaAcross x lumaDown) luminance blocks with one block of each
// chroma component replicated over it; the fourth component of the
// inverted-RGBA layout has the luminance's sampling.
template <Layout kLayout, int kLumaAcross, int kLumaDown>
void ConvertMcu(const McuSamples& s, BYTE* destination, std::ptrdiff_t pitch)
{
    constexpr int kBytes = BytesOf(kLayout);
    for (int chromaRow = 0; chromaRow < 8; ++chromaRow) {
        const __m128i cb = Load(s.cb + chromaRow * 8);
        const __m128i cr = Load(s.cr + chromaRow * 8);
        const ChromaTerms terms = TermsOf(cb, cr);
        for (int repeat = 0; repeat < kLumaDown; ++repeat) {
            const int row = chromaRow * kLumaDown + repeat;
            const int lumaBlockRow = row >> 3;
            BYTE* out = destination + row * pitch;
            for (int half = 0; half < kLumaAcross; ++half) {
                const int block = lumaBlockRow * kLumaAcross + half;
                const __m128i y = Load(s.y + block * 64 + (row & 7) * 8);
                __m128i alpha = _mm_setzero_si128();
                if constexpr (kLayout == Layout::InvertedRgba)
                    alpha = Load(s.a + block * 64 + (row & 7) * 8);
                ChromaTerms t = terms;
                if constexpr (kLumaAcross == 2)
                    t = half == 0 ? LeftHalfDoubled(terms) : RightHalfDoubled(terms);
                StoreColours<kLayout>(out + half * 8 * kBytes, ColoursOf(y, t), alpha);
            }
        }
    }
}

void GreyKernel(const McuSamples& s, BYTE* destination, std::ptrdiff_t pitch)
{
    for (int row = 0; row < 8; row += 2) {
        const __m128i two = _mm_packus_epi16(Load(s.y + row * 8), Load(s.y + row * 8 + 8));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(destination + row * pitch), two);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(destination + (row + 1) * pitch), _mm_srli_si128(two, 8));
    }
}

// Y0, Cb, Y1, Cr of pixel pairs, 16 pixels a row.
void PackedKernel(const McuSamples& s, BYTE* destination, std::ptrdiff_t pitch)
{
    for (int row = 0; row < 8; ++row) {
        const __m128i luma = _mm_packus_epi16(Load(s.y + row * 8), Load(s.y + 64 + row * 8));
        const __m128i cb = Load(s.cb + row * 8), cr = Load(s.cr + row * 8);
        const __m128i chroma = _mm_packus_epi16(_mm_unpacklo_epi16(cb, cr), _mm_unpackhi_epi16(cb, cr));
        BYTE* out = destination + row * pitch;
        Store(out, _mm_unpacklo_epi8(luma, chroma));
        Store(out + 16, _mm_unpackhi_epi8(luma, chroma));
    }
}

} // namespace

void FillSimdDecoderRoutines(JPEG_ROUTINES& table)
{
    table.IdctKind1[0] = SimdIdctKind1_8x8;
    table.ActiveIdct[0] = SimdIdctKind1_8x8;
    table.DequantiseKind1 = SimdDequantiseKind1;
    table.ActiveDequantise = SimdDequantiseKind1;
    DecoderColourKernel* k = table.DecoderKernels;
    k[0] = GreyKernel;
    k[1] = ConvertMcu<Layout::Rgb, 1, 1>;
    k[2] = ConvertMcu<Layout::Bgr, 1, 1>;
    k[3] = ConvertMcu<Layout::Rgb, 2, 2>;
    k[4] = ConvertMcu<Layout::Bgr, 2, 2>;
    k[5] = ConvertMcu<Layout::Rgb, 2, 1>;
    k[6] = ConvertMcu<Layout::Bgr, 2, 1>;
    k[7] = ConvertMcu<Layout::Rgba, 1, 1>;
    k[8] = ConvertMcu<Layout::Rgba, 2, 2>;
    k[9] = ConvertMcu<Layout::Rgba, 2, 1>;
    k[10] = ConvertMcu<Layout::InvertedRgba, 1, 1>;
    k[11] = ConvertMcu<Layout::InvertedRgba, 2, 2>;
    k[12] = ConvertMcu<Layout::InvertedRgba, 2, 1>;
    k[19] = PackedKernel;
}

#else

void FillSimdDecoderRoutines(JPEG_ROUTINES&)
{
}

#endif

} // namespace tv::jpeg
