/*
 * Forward DCTs and quantisers that work in place on 64 int16 coefficients in natural row order,
 * plus the preparation of their tables. Each DCT runs eight row passes and then eight column
 * passes of a one-dimensional helper, using stride 1 for rows and 8 for columns. ScaleQuantTable
 * scales a zig-zag base table by quality. PrescaleQuantTable turns that table into Q15 reciprocals
 * in natural order for the quantiser of the same kind. Kind 0 folds kScaledDctFactors into its
 * reciprocals because its DCT output still carries per-coefficient scale factors.
 */
#include "tv/jpeg/transform.h"

#include "tv/jpeg/tables.h"

#include <algorithm>

namespace tv::jpeg {

namespace {

// One pass of the integer DCT over eight values at stride apart. The row
// pass leaves outputs at eight times the DCT's scale; the column pass scales
// them back down.
template <bool kColumnPass, class In, class Out>
void IntegerDct8(const In* in, Out* out, int stride)
{
    // All eight inputs are read into locals before any output is written, which lets
    // ForwardDctKind1 pass the same pointer for in and out.
    const int x0 = in[0], x1 = in[stride], x2 = in[2 * stride], x3 = in[3 * stride];
    const int x4 = in[4 * stride], x5 = in[5 * stride], x6 = in[6 * stride], x7 = in[7 * stride];
    const int s07 = x0 + x7, s16 = x1 + x6, s25 = x2 + x5, s34 = x3 + x4;
    const int d25 = x2 - x5, d16 = x1 - x6;
    const int e0 = s07 + s34, e1 = s07 - s34, e2 = s16 + s25, e3 = s16 - s25;
    const int t1 = d25 + d16, t2 = d16 - d25;
    // 46341/4096 is about 11.314, which is 8 times the square root of 2. This puts u and v at the
    // same scale as 8 * t1 and 8 * t2.
    const int u = (46341 * (x3 - x4) + 2048) >> 12;
    const int v = (46341 * (x0 - x7) + 2048) >> 12;
    const int p = v + 8 * t1, q = v - 8 * t1, r = u + 8 * t2, s = u - 8 * t2;
    // The column pass shifts 9 bits further than the row pass, and each pass rounds by adding half
    // its divisor.
    constexpr int kRound = kColumnPass ? 1048576 : 2048;
    constexpr int kShift = kColumnPass ? 21 : 12;
    if constexpr (kColumnPass) {
        // Worked case: a flat block of 100 gives 6400 at each row's out[0] in the row pass. The
        // column pass then gives (51200 + 32) >> 6 = 800, the T.81 DC value for that block.
        out[0] = static_cast<Out>((e0 + e2 + 32) >> 6);
        out[4 * stride] = static_cast<Out>((e0 - e2 + 32) >> 6);
    } else {
        out[0] = static_cast<Out>(8 * (e0 + e2));
        out[4 * stride] = static_cast<Out>(8 * (e0 - e2));
    }
    out[2 * stride] = static_cast<Out>((42813 * e1 + 17734 * e3 + kRound) >> kShift);
    out[6 * stride] = static_cast<Out>((17734 * e1 - 42813 * e3 + kRound) >> kShift);
    out[1 * stride] = static_cast<Out>((4017 * p + 799 * r + kRound) >> kShift);
    out[7 * stride] = static_cast<Out>((799 * p - 4017 * r + kRound) >> kShift);
    out[5 * stride] = static_cast<Out>((2276 * q + 3406 * s + kRound) >> kShift);
    out[3 * stride] = static_cast<Out>((3406 * q - 2276 * s + kRound) >> kShift);
}

inline int MultiplyQ15(int x, int constant)
{
    // This multiplies by constant/32768 and rounds to nearest. 23170, 12540, 17734 and 42813 stand
    // for about 0.7071, 0.3827, 0.5412 and 1.3066.
    return (x * constant + 16384) >> 15;
}

template <class In, class Out>
void ScaledDct8(const In* in, Out* out, int stride)
{
    const int d0 = in[0], d1 = in[stride], d2 = in[2 * stride], d3 = in[3 * stride];
    const int d4 = in[4 * stride], d5 = in[5 * stride], d6 = in[6 * stride], d7 = in[7 * stride];
    const int tmp0 = d0 + d7, tmp7 = d0 - d7, tmp1 = d1 + d6, tmp6 = d1 - d6;
    const int tmp2 = d2 + d5, tmp5 = d2 - d5, tmp3 = d3 + d4, tmp4 = d3 - d4;

    int tmp10 = tmp0 + tmp3, tmp13 = tmp0 - tmp3, tmp11 = tmp1 + tmp2, tmp12 = tmp1 - tmp2;
    // The outputs are left unnormalised, and each keeps its own scale factor for the kind 0
    // reciprocals to remove.
    out[0] = static_cast<Out>(tmp10 + tmp11);
    out[4 * stride] = static_cast<Out>(tmp10 - tmp11);
    const int z1 = MultiplyQ15(tmp12 + tmp13, 23170);
    out[2 * stride] = static_cast<Out>(tmp13 + z1);
    out[6 * stride] = static_cast<Out>(tmp13 - z1);

    tmp10 = tmp4 + tmp5;
    tmp11 = tmp5 + tmp6;
    tmp12 = tmp6 + tmp7;
    const int z5 = MultiplyQ15(tmp10 - tmp12, 12540);
    const int z2 = MultiplyQ15(tmp10, 17734) + z5;
    const int z4 = MultiplyQ15(tmp12, 42813) + z5;
    const int z3 = MultiplyQ15(tmp11, 23170);
    const int z11 = tmp7 + z3, z13 = tmp7 - z3;
    out[5 * stride] = static_cast<Out>(z13 + z2);
    out[3 * stride] = static_cast<Out>(z13 - z2);
    out[1 * stride] = static_cast<Out>(z11 + z4);
    out[7 * stride] = static_cast<Out>(z11 - z4);
}

} // namespace

void ForwardDctKind1(std::int16_t* block)
{
    for (int row = 0; row < 8; ++row)
        IntegerDct8<false>(block + row * 8, block + row * 8, 1);
    for (int column = 0; column < 8; ++column)
        IntegerDct8<true>(block + column, block + column, 8);
}

void ForwardDctKind0(std::int16_t* block)
{
    // The row results are held as int so they are not cut to 16 bits before the column pass.
    int intermediate[64];
    for (int row = 0; row < 8; ++row)
        ScaledDct8(block + row * 8, intermediate + row * 8, 1);
    for (int column = 0; column < 8; ++column)
        ScaledDct8(intermediate + column, block + column, 8);
}

void QuantiseKind0(std::int16_t* block, const std::uint16_t* reciprocals)
{
    for (int i = 0; i < 64; ++i) {
        // The reciprocal is read as signed 16-bit, so any stored value above 32767 would act as
        // negative here.
        int r = static_cast<std::int16_t>(reciprocals[i]);
        block[i] = static_cast<std::int16_t>((r * block[i] + 16384) >> 15);
    }
}

void QuantiseKind1(std::int16_t* block, const std::uint16_t* reciprocals)
{
    for (int i = 0; i < 64; ++i) {
        int r = reciprocals[i];
        // Worked case: a divisor of 16 gives r = 2048. A coefficient of 100 gives (204800 + 16384)
        // >> 15 = 6, and a divisor of 1 (r = 32768) returns the coefficient unchanged.
        block[i] = static_cast<std::int16_t>((r * block[i] + 16384) >> 15);
    }
}

std::array<std::uint16_t, 64> ScaleQuantTable(const BYTE* zigzagValues, DWORD quality)
{
    int scale;
    // Below 1 the quality acts as 1. From 1 to 49 the scale is 5000/quality, and from 50 to 100 it
    // is 200 - 2 * quality. Above 100 the scale is 0, which the clamp turns into all ones.
    if (quality < 1)
        scale = 5000;
    else if (quality < 50)
        scale = static_cast<int>(5000 / quality);
    else if (quality <= 100)
        scale = static_cast<int>(200 - 2 * quality);
    else
        scale = 0;
    std::array<std::uint16_t, 64> scaled{};
    // The table stays in zig-zag order. For example, base 16 at quality 10 gives (16 * 500 + 50) /
    // 100 = 80, and base 99 at quality 1 would give 4950, clamped to 255.
    for (int k = 0; k < 64; ++k)
        scaled[k] = static_cast<std::uint16_t>(std::clamp((zigzagValues[k] * scale + 50) / 100, 1, 255));
    return scaled;
}

std::array<std::uint16_t, 64> PrescaleQuantTable(const std::array<std::uint16_t, 64>& scaled, DWORD transformKind)
{
    std::array<std::uint16_t, 64> reciprocals{};
    for (int k = 0; k < 64; ++k) {
        int q = scaled[k];
        int r;
        if (transformKind == 0) {
            // The last factor is the largest: a divisor of 1 there would not
            // fit a signed 16-bit reciprocal.
            if (k == 63)
                q = std::max(q, 2);
            // kScaledDctFactors is read at the zig-zag index k. Adding q/2 rounds the division to
            // nearest.
            r = ((q >> 1) + kScaledDctFactors[k]) / q;
        } else {
            // Every kind other than 0 truncates 32768/q, so q = 3 gives 10922 and q = 1 gives
            // 32768, which fits only as unsigned.
            r = 32768 / q;
        }
        // Each reciprocal is written to its natural-order position for the quantisers.
        reciprocals[kZigzagToNatural[k]] = static_cast<std::uint16_t>(r);
    }
    return reciprocals;
}

} // namespace tv::jpeg
