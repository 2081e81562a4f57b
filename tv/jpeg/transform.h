#pragma once
// The forward transforms, the quantisers and the preparation of their
// tables. Kind 1 (the default) is an integer DCT that gives the T.81 DCT of
// the block; kind 0 is the scaled DCT whose scale factors the prescaled table
// removes. The plain routines here are the reference for the SIMD twins.

#include "tv/jpeg/codec.h"

#include <array>
#include <cstdint>

namespace tv::jpeg {

void ForwardDctKind0(std::int16_t* block);
void ForwardDctKind1(std::int16_t* block);

// Each coefficient c becomes (r * c + 16384) >> 15; the reciprocals r are
// signed for kind 0 and unsigned for kind 1, so that 32768 for a divisor of 1
// works.
void QuantiseKind0(std::int16_t* block, const std::uint16_t* reciprocals);
void QuantiseKind1(std::int16_t* block, const std::uint16_t* reciprocals);

// The quantisation table for the quality: quality 50 gives the base table,
// 100 all ones, 75 each value halved and rounded; values stay 1..255.
std::array<std::uint16_t, 64> ScaleQuantTable(const BYTE* zigzagValues, DWORD quality);

// Reciprocals of a scaled table (zig-zag order in), natural order out.
std::array<std::uint16_t, 64> PrescaleQuantTable(const std::array<std::uint16_t, 64>& scaled, DWORD transformKind);

} // namespace tv::jpeg
