#pragma once
// The decoder's dequantisation and inverse transforms. Two families, chosen
// by the transform kind: kind 1 (the default) an integer transform with
// 32-bit intermediates, kind 0 the scaled transform whose scale factors the
// prepared quantisation table carries. Each family turns the 64 coefficients
// of a block into 8x8, 4x4, 2x2 or 1x1 samples (0..255), left in the block's
// top-left cells, rows still 8 cells apart. The plain routines here are the
// reference for the SIMD twins.

#include "tv/jpeg/codec.h"

#include <array>
#include <cstdint>

namespace tv::jpeg {

using InverseDctRoutine = void (*)(std::int16_t* block);
using DequantiseRoutine = void (*)(std::int16_t* block, const std::uint16_t* table);

// The table as DQT gives it (zig-zag order) prepared for the family: natural
// order, and for kind 0 scaled by the factors of the scaled transform.
std::array<std::uint16_t, 64> PrepareQuantTable(const std::array<std::uint16_t, 64>& zigzag, DWORD transformKind);

// Kind 1: c * q in 16 bits. Kind 0: (c * q + 64) >> 7.
void DequantiseKind0(std::int16_t* block, const std::uint16_t* table);
void DequantiseKind1(std::int16_t* block, const std::uint16_t* table);

void IdctKind1_8x8(std::int16_t* block);
void IdctKind1_4x4(std::int16_t* block);
void IdctKind1_2x2(std::int16_t* block);
void IdctKind1_1x1(std::int16_t* block);
void IdctKind0_8x8(std::int16_t* block);
void IdctKind0_4x4(std::int16_t* block);
void IdctKind0_2x2(std::int16_t* block);
void IdctKind0_1x1(std::int16_t* block);

// The second pass of the kind-1 8x8 transform over the first pass's 32-bit
// results (workspace[row * 8 + column]); the SIMD twin falls back to it when
// those results leave 16 bits.
void IdctKind1ColumnPass(const std::int32_t* workspace, std::int16_t* block);

// 32-bit arithmetic that wraps as the processor's does: a corrupt block gives
// some samples, never undefined behaviour.
inline std::int32_t WrapAdd(std::int32_t a, std::int32_t b)
{
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}
inline std::int32_t WrapSub(std::int32_t a, std::int32_t b)
{
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) - static_cast<std::uint32_t>(b));
}
inline std::int32_t WrapMul(std::int32_t a, std::int32_t b)
{
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) * static_cast<std::uint32_t>(b));
}

} // namespace tv::jpeg
