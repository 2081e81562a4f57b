/*
 * Dequantises coefficient blocks and turns them into 8-bit samples through one of two inverse
 * transforms. Kind 1 dequantises with plain products and runs an integer transform in two rounded
 * passes; kind 0 folds scale factors into the quantisation table once (PrepareQuantTable),
 * dequantises with rounding and runs a scaled transform. Each transform works in place on a
 * 64-entry natural-order block and writes samples clamped to 0..255 into its top-left corner at a
 * stride of 8: all 64, a 4x4, a 2x2 or the first entry. The kinds and sizes agree on a DC-only
 * block: a coefficient of 5 with quantiser 16 becomes 138 in every case.
 */
#include "tv/jpeg/idct.h"

#include "tv/jpeg/tables.h"

#include <algorithm>
#include <cmath>

namespace tv::jpeg {

namespace {

inline std::int16_t Sample(std::int64_t value)
{
    return static_cast<std::int16_t>(std::clamp<std::int64_t>(value, 0, 255));
}

// Keeps the low 16 bits as two's complement: 40000 becomes -25536.
inline std::int16_t Wrap16(std::int64_t value)
{
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(static_cast<std::uint64_t>(value)));
}

// One pass of the kind-1 transform over eight values: the outputs before
// their pass's rounding.
template <class In>
void IntegerIdct8(const In* x, int stride, std::int32_t* y)
{
    // The odd inputs x1, x3, x5, x7 give a..h and the even inputs give e0..e3; outputs k and 7 - k
    // are their sum and difference. The even inputs are scaled by 32768, so an input holding only
    // x0 yields x0 × 32768 in all eight outputs. g and h are rounded down by 12 bits before their
    // multiply.
    const std::int32_t x0 = x[0], x1 = x[stride], x2 = x[2 * stride], x3 = x[3 * stride];
    const std::int32_t x4 = x[4 * stride], x5 = x[5 * stride], x6 = x[6 * stride], x7 = x[7 * stride];
    const std::int32_t a = WrapAdd(WrapMul(32138, x1), WrapMul(6393, x7));
    const std::int32_t b = WrapSub(WrapMul(6393, x1), WrapMul(32138, x7));
    const std::int32_t c = WrapAdd(WrapMul(18205, x5), WrapMul(27246, x3));
    const std::int32_t d = WrapSub(WrapMul(27246, x5), WrapMul(18205, x3));
    const std::int32_t e = WrapSub(a, c);
    const std::int32_t f = WrapSub(b, d);
    const std::int32_t g = WrapMul(WrapAdd(WrapAdd(a, c), 2048) >> 12, 5793);
    const std::int32_t h = WrapMul(WrapAdd(WrapAdd(b, d), 2048) >> 12, 5793);
    const std::int32_t s0 = WrapMul(WrapAdd(x0, x4), 32768);
    const std::int32_t s1 = WrapMul(WrapSub(x0, x4), 32768);
    const std::int32_t t = WrapAdd(WrapMul(42813, x2), WrapMul(17734, x6));
    const std::int32_t u = WrapSub(WrapMul(17734, x2), WrapMul(42813, x6));
    const std::int32_t e0 = WrapAdd(s0, t), e3 = WrapSub(s0, t), e1 = WrapAdd(s1, u), e2 = WrapSub(s1, u);
    const std::int32_t sum = WrapAdd(e, f), difference = WrapSub(e, f);
    y[0] = WrapAdd(e0, g);
    y[7] = WrapSub(e0, g);
    y[1] = WrapAdd(e1, sum);
    y[6] = WrapSub(e1, sum);
    y[2] = WrapAdd(e2, difference);
    y[5] = WrapSub(e2, difference);
    y[3] = WrapAdd(e3, h);
    y[4] = WrapSub(e3, h);
}

// Products rounded to 15 bits: (value * k + 16384) >> 15.
inline std::int64_t MultiplyQ15(std::int64_t value, std::int64_t k)
{
    return (value * k + 16384) >> 15;
}

// One pass of the scaled transform over eight 16-bit values.
inline void ScaledIdct8(const std::int16_t* x, int stride, std::int64_t* y)
{
    const std::int64_t x0 = x[0], x1 = x[stride], x2 = x[2 * stride], x3 = x[3 * stride];
    const std::int64_t x4 = x[4 * stride], x5 = x[5 * stride], x6 = x[6 * stride], x7 = x[7 * stride];
    const std::int64_t z13 = x5 + x3, z10 = x5 - x3, z11 = x1 + x7, z12 = x1 - x7;
    const std::int64_t m = MultiplyQ15(z10 - z12, 25080);
    const std::int64_t t7 = z11 + z13;
    const std::int64_t t6 = MultiplyQ15(z12, 35468) - m - t7;
    const std::int64_t t5 = MultiplyQ15(z11 - z13, 46341) - t6;
    const std::int64_t t4 = m - MultiplyQ15(z10, 85627) + t5;
    const std::int64_t p0 = x0 + x4, p1 = x0 - x4, s = x2 + x6;
    const std::int64_t r = MultiplyQ15(x2 - x6, 46341) - s;
    const std::int64_t e0 = p0 + s, e3 = p0 - s, e1 = p1 + r, e2 = p1 - r;
    y[0] = e0 + t7;
    y[7] = e0 - t7;
    y[1] = e1 + t6;
    y[6] = e1 - t6;
    y[2] = e2 + t5;
    y[5] = e2 - t5;
    // Unlike the other pairs, t4 is added for output 4 and subtracted for output 3.
    y[4] = e3 + t4;
    y[3] = e3 - t4;
}

// The scale factors of the scaled transform, a(u) a(v) / 8 rounded to six
// decimals, per zig-zag position.
std::array<double, 64> ScaledFactors()
{
    std::array<double, 64> factors{};
    const double pi = std::acos(-1.0);
    for (int k = 0; k < 64; ++k) {
        const int natural = kZigzagToNatural[k];
        // a(0) is 1 and a(n) is sqrt(2) cos(nπ/16), so the DC factor is 1/8 = 0.125.
        auto a = [&](int n) { return n == 0 ? 1.0 : std::sqrt(2.0) * std::cos(n * pi / 16); };
        factors[k] = std::round(a(natural / 8) * a(natural % 8) / 8 * 1e6) / 1e6;
    }
    return factors;
}

// Kind-1 reduced transforms: one pass over the coefficients z (or the first
// pass's results), with the 4x4 and 2x2 constants.
struct Reduced4 {
    std::int64_t p, q, o0, o2;
};

inline Reduced4 Idct4Terms(std::int64_t z0, std::int64_t z1, std::int64_t z2, std::int64_t z3, std::int64_t z5,
                           std::int64_t z6, std::int64_t z7)
{
    const std::int64_t t0 = z0 * 16384;
    const std::int64_t t2 = 15137 * z2 - 6270 * z6;
    return {t0 + t2, t0 - t2, -1730 * z7 + 11893 * z5 - 17799 * z3 + 8697 * z1,
            -4176 * z7 - 4926 * z5 + 7373 * z3 + 20995 * z1};
}

inline std::int64_t Idct2Odd(std::int64_t z1, std::int64_t z3, std::int64_t z5, std::int64_t z7)
{
    return -5906 * z7 + 6967 * z5 - 10426 * z3 + 29692 * z1;
}

} // namespace

std::array<std::uint16_t, 64> PrepareQuantTable(const std::array<std::uint16_t, 64>& zigzag, DWORD transformKind)
{
    static const std::array<double, 64> kFactors = ScaledFactors();
    std::array<std::uint16_t, 64> prepared{};
    for (int k = 0; k < 64; ++k) {
        std::uint16_t value = zigzag[k];
        if (transformKind == 0) {
            // Quantiser 16 at DC gives 16 × 0.125 × 2048 = 4096. Results under 1 become 0; any
            // kind other than 0 copies the quantiser unchanged.
            const double scaled = std::floor(zigzag[k] * kFactors[k] * 2048 + 0.5);
            value = scaled < 1 ? 0 : static_cast<std::uint16_t>(static_cast<std::uint32_t>(scaled));
        }
        // Input is in zig-zag order, output in natural order, the order the dequantisers index.
        prepared[kZigzagToNatural[k]] = value;
    }
    return prepared;
}

void DequantiseKind1(std::int16_t* block, const std::uint16_t* table)
{
    for (int i = 0; i < 64; ++i)
        block[i] = Wrap16(static_cast<std::int64_t>(block[i]) * table[i]);
}

void DequantiseKind0(std::int16_t* block, const std::uint16_t* table)
{
    for (int i = 0; i < 64; ++i)
        block[i] = Wrap16((static_cast<std::int64_t>(block[i]) * table[i] + 64) >> 7);
}

void IdctKind1ColumnPass(const std::int32_t* workspace, std::int16_t* block)
{
    for (int column = 0; column < 8; ++column) {
        std::int32_t y[8];
        IntegerIdct8(workspace + column, 8, y);
        for (int row = 0; row < 8; ++row)
            block[row * 8 + column] = Sample((WrapAdd(y[row], 1 << 20) >> 21) + 128);
    }
}

void IdctKind1_8x8(std::int16_t* block)
{
    std::int32_t workspace[64];
    for (int row = 0; row < 8; ++row) {
        std::int32_t y[8];
        IntegerIdct8(block + row * 8, 1, y);
        for (int i = 0; i < 8; ++i)
            workspace[row * 8 + i] = WrapAdd(y[i], 2048) >> 12;
    }
    IdctKind1ColumnPass(workspace, block);
}

void IdctKind1_4x4(std::int16_t* block)
{
    std::int64_t workspace[4][8] = {};  // [row][column]
    for (int column = 0; column < 8; ++column) {
        // Row 4 and column 4 never enter the 4-point terms, so column 4 stays 0 in the workspace
        // and the row pass never reads it.
        if (column == 4)
            continue;
        const std::int16_t* z = block + column;
        // With only row 0 nonzero the full formula reduces to (z0 × 16384 + 2048) >> 12 = z0 × 4
        // exactly, so the shortcut gives the same value.
        if (z[8] == 0 && z[16] == 0 && z[24] == 0 && z[40] == 0 && z[48] == 0 && z[56] == 0) {
            for (int row = 0; row < 4; ++row)
                workspace[row][column] = static_cast<std::int64_t>(z[0]) * 4;
            continue;
        }
        const Reduced4 t = Idct4Terms(z[0], z[8], z[16], z[24], z[40], z[48], z[56]);
        workspace[0][column] = (t.p + t.o2 + 2048) >> 12;
        workspace[1][column] = (t.q + t.o0 + 2048) >> 12;
        workspace[2][column] = (t.q - t.o0 + 2048) >> 12;
        workspace[3][column] = (t.p - t.o2 + 2048) >> 12;
    }
    for (int row = 0; row < 4; ++row) {
        const std::int64_t* w = workspace[row];
        std::int16_t* out = block + row * 8;
        if (w[1] == 0 && w[2] == 0 && w[3] == 0 && w[5] == 0 && w[6] == 0 && w[7] == 0) {
            // Likewise (w0 × 16384 + 2^18) >> 19 equals (w0 + 16) >> 5. A lone DC of 80 gives 320,
            // then 10, then 138.
            const std::int16_t sample = Sample(((w[0] + 16) >> 5) + 128);
            for (int i = 0; i < 4; ++i)
                out[i] = sample;
            continue;
        }
        const Reduced4 t = Idct4Terms(w[0], w[1], w[2], w[3], w[5], w[6], w[7]);
        constexpr std::int64_t kRound = std::int64_t{1} << 18;
        out[0] = Sample(((t.p + t.o2 + kRound) >> 19) + 128);
        out[1] = Sample(((t.q + t.o0 + kRound) >> 19) + 128);
        out[2] = Sample(((t.q - t.o0 + kRound) >> 19) + 128);
        out[3] = Sample(((t.p - t.o2 + kRound) >> 19) + 128);
    }
}

void IdctKind1_2x2(std::int16_t* block)
{
    std::int64_t workspace[2][8] = {};
    // The 2-point row pass reads only w[0], w[1], w[3], w[5] and w[7], and the column pass reads
    // only rows 0, 1, 3, 5 and 7.
    for (int column : {0, 1, 3, 5, 7}) {
        const std::int16_t* z = block + column;
        if (z[8] == 0 && z[24] == 0 && z[40] == 0 && z[56] == 0) {
            // Same as the full path: (z0 × 32768 + 4096) >> 13 = z0 × 4.
            workspace[0][column] = workspace[1][column] = static_cast<std::int64_t>(z[0]) * 4;
            continue;
        }
        const std::int64_t t = static_cast<std::int64_t>(z[0]) * 32768;
        const std::int64_t o = Idct2Odd(z[8], z[24], z[40], z[56]);
        workspace[0][column] = (t + o + 4096) >> 13;
        workspace[1][column] = (t - o + 4096) >> 13;
    }
    for (int row = 0; row < 2; ++row) {
        const std::int64_t* w = workspace[row];
        std::int16_t* out = block + row * 8;
        if (w[1] == 0 && w[3] == 0 && w[5] == 0 && w[7] == 0) {
            // (w0 × 32768 + 2^19) >> 20 equals (w0 + 16) >> 5, so this matches the full path.
            out[0] = out[1] = Sample(((w[0] + 16) >> 5) + 128);
            continue;
        }
        const std::int64_t t = w[0] * 32768;
        const std::int64_t o = Idct2Odd(w[1], w[3], w[5], w[7]);
        constexpr std::int64_t kRound = std::int64_t{1} << 19;
        out[0] = Sample(((t + o + kRound) >> 20) + 128);
        out[1] = Sample(((t - o + kRound) >> 20) + 128);
    }
}

void IdctKind1_1x1(std::int16_t* block)
{
    // The 1/8 DC scale with rounding: 80 gives (84 >> 3) + 128 = 138.
    block[0] = Sample(((static_cast<std::int64_t>(block[0]) + 4) >> 3) + 128);
}

void IdctKind0_8x8(std::int16_t* block)
{
    // Unlike kind 1, columns go first and their results are stored back into the block wrapped to
    // 16 bits, where the row pass reads them.
    std::int64_t y[8];
    for (int column = 0; column < 8; ++column) {
        ScaledIdct8(block + column, 8, y);
        for (int row = 0; row < 8; ++row)
            block[row * 8 + column] = Wrap16(y[row]);
    }
    for (int row = 0; row < 8; ++row) {
        ScaledIdct8(block + row * 8, 1, y);
        for (int i = 0; i < 8; ++i)
            block[row * 8 + i] = Sample(((y[i] + 8) >> 4) + 128);
    }
}

namespace {

// The kind-0 4-point pass over x0..x7 (x4 unused), outputs before storing.
inline void Scaled4(std::int64_t x0, std::int64_t x1, std::int64_t x2, std::int64_t x3, std::int64_t x5,
                    std::int64_t x6, std::int64_t x7, std::int64_t* y)
{
    const std::int64_t a = MultiplyQ15(x2 - x6, 46341) / 2;  // rounds toward zero
    const std::int64_t b = (-25080 * (x5 - x3) + 60548 * (x1 - x7) + 32768) >> 16;
    const std::int64_t c = (60547 * (x5 - x3) + 25080 * (x1 - x7) + 32768) >> 16;
    y[0] = x0 + a + b;
    y[1] = x0 - a + c;
    y[2] = x0 - a - c;
    y[3] = x0 + a - b;
}

inline std::int64_t Scaled2(std::int64_t x1, std::int64_t x3, std::int64_t x5, std::int64_t x7)
{
    return (85627 * (x1 - x7) + 35468 * (x5 - x3) + 65536) >> 17;
}

} // namespace

void IdctKind0_4x4(std::int16_t* block)
{
    std::int64_t y[4];
    for (int column = 0; column < 8; ++column) {
        // Column 4 is skipped and x4 never enters Scaled4, so whatever column 4 holds has no
        // effect; each column's inputs are all read before its rows 0..3 are overwritten.
        if (column == 4)
            continue;
        const std::int16_t* x = block + column;
        Scaled4(x[0], x[8], x[16], x[24], x[40], x[48], x[56], y);
        for (int row = 0; row < 4; ++row)
            block[row * 8 + column] = Wrap16(y[row]);
    }
    for (int row = 0; row < 4; ++row) {
        std::int16_t* x = block + row * 8;
        Scaled4(x[0], x[1], x[2], x[3], x[5], x[6], x[7], y);
        for (int i = 0; i < 4; ++i)
            x[i] = Sample(((y[i] + 8) >> 4) + 128);
    }
}

void IdctKind0_2x2(std::int16_t* block)
{
    for (int column : {0, 1, 3, 5, 7}) {
        std::int16_t* x = block + column;
        // d is taken from rows 1, 3, 5 and 7 before row 1 (x[8]) is overwritten, and x0 is saved
        // for the same reason.
        const std::int64_t d = Scaled2(x[8], x[24], x[40], x[56]);
        const std::int64_t x0 = x[0];
        x[0] = Wrap16(x0 + d);
        x[8] = Wrap16(x0 - d);
    }
    for (int row = 0; row < 2; ++row) {
        std::int16_t* x = block + row * 8;
        const std::int64_t d = Scaled2(x[1], x[3], x[5], x[7]);
        const std::int64_t x0 = x[0];
        // x[1] feeds d, so d and x0 are computed before either output is stored.
        x[0] = Sample(((x0 + d + 8) >> 4) + 128);
        x[1] = Sample(((x0 - d + 8) >> 4) + 128);
    }
}

void IdctKind0_1x1(std::int16_t* block)
{
    // Dequantised DC 160 gives (168 >> 4) + 128 = 138, the kind-1 result for the same input.
    block[0] = Sample(((static_cast<std::int64_t>(block[0]) + 8) >> 4) + 128);
}

} // namespace tv::jpeg
