#pragma once
// The plain edge routines of the specialised MCU routines: one MCU cut by the
// image's right or bottom edge, validWidth x validHeight real pixels.

#include "tv/jpeg/codec.h"

#include <cstddef>
#include <cstdint>

namespace tv::jpeg::edge {

void Rgb1x1(const BYTE* source, std::ptrdiff_t pitch, int validWidth, int validHeight, std::int16_t* mcu);
void Bgr1x1(const BYTE* source, std::ptrdiff_t pitch, int validWidth, int validHeight, std::int16_t* mcu);
void Rgb2x2(const BYTE* source, std::ptrdiff_t pitch, int validWidth, int validHeight, std::int16_t* mcu);
void Bgr2x2(const BYTE* source, std::ptrdiff_t pitch, int validWidth, int validHeight, std::int16_t* mcu);
void Rgb2x1(const BYTE* source, std::ptrdiff_t pitch, int validWidth, int validHeight, std::int16_t* mcu);
void Bgr2x1(const BYTE* source, std::ptrdiff_t pitch, int validWidth, int validHeight, std::int16_t* mcu);
void RgbaInverted1x1(const BYTE* source, std::ptrdiff_t pitch, int validWidth, int validHeight, std::int16_t* mcu);
void RgbaInverted2x2(const BYTE* source, std::ptrdiff_t pitch, int validWidth, int validHeight, std::int16_t* mcu);
void RgbaInverted2x1(const BYTE* source, std::ptrdiff_t pitch, int validWidth, int validHeight, std::int16_t* mcu);
void Copy4(const BYTE* source, std::ptrdiff_t pitch, int validWidth, int validHeight, std::int16_t* mcu);
void Copy3(const BYTE* source, std::ptrdiff_t pitch, int validWidth, int validHeight, std::int16_t* mcu);
void Copy3_2x2(const BYTE* source, std::ptrdiff_t pitch, int validWidth, int validHeight, std::int16_t* mcu);
void Copy3_2x1(const BYTE* source, std::ptrdiff_t pitch, int validWidth, int validHeight, std::int16_t* mcu);
void Packed2x1(const BYTE* source, std::ptrdiff_t pitch, int validWidth, int validHeight, std::int16_t* mcu);
void Grey(const BYTE* source, std::ptrdiff_t pitch, int validWidth, int validHeight, std::int16_t* mcu);

} // namespace tv::jpeg::edge
