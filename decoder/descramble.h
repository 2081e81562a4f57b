#pragma once
// The scrambling of segment payloads. Four sub-tables of 256 bytes, the
// program's own key: sub-table k maps b to ((b ^ K1[k]) * M[k] + K2[k]) mod 256.
// A scrambled byte s at position i of the scrambled run is restored as
// table[i mod 4][s] ^ (the scrambled byte before it, 0 for the first).

#include "platform/base/wintypes.h"

#include <array>
#include <span>

namespace decoder {

using ScrambleTable = std::array<std::array<BYTE, 256>, 4>;

const ScrambleTable& DescrambleTable();
// The inverse of each sub-table, for the encoder.
const ScrambleTable& ScrambleTableInverse();

// Restores bytes in place.
void Descramble(std::span<BYTE> bytes);
// The exact inverse of Descramble, in place.
void Scramble(std::span<BYTE> bytes);

// The byte-at-a-time definition that Descramble must agree with.
void DescrambleReference(std::span<BYTE> bytes);

} // namespace decoder
