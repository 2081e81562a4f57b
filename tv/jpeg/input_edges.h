#pragma once
// The plain edge routines of the specialised MCU routines: one MCU cut by the
// image's right or bottom edge, validWidth x validHeight real pixels.

#include "tv/jpeg/input.h"

namespace tv::jpeg::edge {

extern const EdgeRoutine Rgb1x1;
extern const EdgeRoutine Bgr1x1;
extern const EdgeRoutine Rgb2x2;
extern const EdgeRoutine Bgr2x2;
extern const EdgeRoutine Rgb2x1;
extern const EdgeRoutine Bgr2x1;
extern const EdgeRoutine RgbaInverted1x1;
extern const EdgeRoutine RgbaInverted2x2;
extern const EdgeRoutine RgbaInverted2x1;
extern const EdgeRoutine Copy4;
extern const EdgeRoutine Copy3;
extern const EdgeRoutine Copy3_2x2;
extern const EdgeRoutine Copy3_2x1;
extern const EdgeRoutine Packed2x1;
extern const EdgeRoutine Grey;

} // namespace tv::jpeg::edge
