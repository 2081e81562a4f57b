#pragma once
// The encoder's input stage: the caller's interleaved pixels are converted to
// the JPEG colour space, down-sampled to the frame's factors, level shifted by
// -128 and written as 16-bit samples, 8x8 block after 8x8 block, into the MCU
// sample buffer. Full MCUs go through a colour kernel of the routine table;
// MCUs cut by the image's right or bottom edge through a plain edge routine
// that repeats the last real pixel.

#include "tv/jpeg/codec.h"
#include "tv/jpeg/routines.h"

#include <cstddef>
#include <cstdint>

namespace tv::jpeg {

// The largest MCU: four components with the first and fourth sampled 2x2.
constexpr int kMaxMcuBlocks = 10;

// An MCU cut by the image's edge: validWidth x validHeight real pixels.
using EdgeRoutine = void (*)(const BYTE* source, std::ptrdiff_t pitch, int validWidth, int validHeight,
                             std::int16_t* mcu);

// What the generic routines do with the pixels (fast-path code 0).
enum class GenericInput {
    None,
    Converting,  // RGB to YCbCr; chroma from averaged R, G, B
    Sampling,    // channels as they are, averaged
    Luminance,   // one luminance component
    Copying,     // channels as they are, level shift only
};

// The input stage chosen for a write, kept in the codec's state.
struct InputStage {
    EncoderColourKernel kernel = nullptr;  // specialised routines
    EdgeRoutine edge = nullptr;
    GenericInput generic = GenericInput::None;
    int mcuWidth = 8;
    int mcuHeight = 8;
    int bytesPerPixel = 3;
    const BYTE* top = nullptr;   // the image's top row
    std::ptrdiff_t pitch = 0;    // signed row distance
};

// Picks the MCU routine for the input layout, the JPEG colour space and the
// sampling factors: writes the fast-path code and the routine table's MCU
// slot. 0, or -14 for a component count outside 1..255 where conversion and
// sampling are both wanted. Where no rule matches the slot is left empty.
int SelectEncoderFastPath(JPEG_PROPERTIES& props);

// The plain colour kernels (the plain routine table's entries).
namespace plain {
extern const EncoderColourKernel Rgb1x1;
extern const EncoderColourKernel Bgr1x1;
extern const EncoderColourKernel Rgb2x2;
extern const EncoderColourKernel Bgr2x2;
extern const EncoderColourKernel Rgb2x1;
extern const EncoderColourKernel Bgr2x1;
extern const EncoderColourKernel RgbaInverted1x1;
extern const EncoderColourKernel RgbaInverted2x2;
extern const EncoderColourKernel RgbaInverted2x1;
extern const EncoderColourKernel Copy4;
extern const EncoderColourKernel Copy3;
extern const EncoderColourKernel Copy3_2x2;
extern const EncoderColourKernel Copy3_2x1;
extern const EncoderColourKernel Packed2x1;
extern const EncoderColourKernel Grey;
} // namespace plain

// The pixels of an MCU gathered into full-resolution planes (at most 16 x 16;
// factors are 1 or 2): repeats the last real sample of each row, then the
// last real row, over the rest of the MCU.
using McuPlanes = int[16][16];
void RepeatEdges(McuPlanes* planes, int planeCount, int validWidth, int validHeight, int width, int height);

// The conversion formulas, level shift included.
inline int Luminance(int r, int g, int b)
{
    return (77 * r + 150 * g + 29 * b - 32640) >> 8;
}
inline int ChromaBlue(int r, int g, int b)
{
    return (-43 * r - 85 * g + 128 * b + 128) >> 8;
}
inline int ChromaRed(int r, int g, int b)
{
    return (128 * r - 107 * g - 21 * b + 128) >> 8;
}

} // namespace tv::jpeg
