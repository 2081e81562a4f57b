#pragma once
// The decoder's output stage: decoded MCUs (16-bit samples 0..255 in 8x8
// blocks, MCU order) into the caller's pixels. Whole MCUs of the common
// layouts go through a block kernel of the routine table; MCUs cut by the
// image's edge or the region of interest through the plain clipped routine;
// every other layout, and the reduced scales, through the generic routine,
// which places each component in its channel (up-sampled by replication, or
// with the smoothing filter) and converts the colours in place.

#include "tv/jpeg/codec.h"
#include "tv/jpeg/decoder.h"
#include "tv/jpeg/routines.h"

#include <cstddef>
#include <cstdint>

namespace tv::jpeg {

JPEG_RECT RectIntersect(const JPEG_RECT& a, const JPEG_RECT& b);
bool RectEqual(const JPEG_RECT& a, const JPEG_RECT& b);
bool RectDiffers(const JPEG_RECT& a, const JPEG_RECT& b);
JPEG_RECT RectOffset(const JPEG_RECT& r, LONG x, LONG y);

// The part of the MCU whose top-left image pixel is (x, y) that lands in the
// output window: 0 with its first pixel's address and the visible rectangle
// in MCU coordinates, or -8 when nothing of it does (the MCU is skipped).
struct ClippedMcu {
    BYTE* first = nullptr;
    JPEG_RECT visible{};
    std::ptrdiff_t bytesToRowEnd = 0;
};
int ClipMcuToOutput(const OutputTarget& target, LONG x, LONG y, int width, int height, ClippedMcu& clipped);

// Chooses the output routine and fast-path code for the image (the last step
// of SetupDecoder); OutputRoutine::None when the layout has no routine.
void SelectOutputRoutine(JPEG_PROPERTIES& props, DecoderState& decoder, DWORD interleaveMode);

// The MCU routines of the decoder's fast-path slot: the specialised one (a
// block kernel by fast-path code) and the generic one.
int SpecialisedMcu(JPEG_PROPERTIES& props, DWORD column, DWORD row);
int GenericMcu(JPEG_PROPERTIES& props, DWORD column, DWORD row);

// The output window for this call, from the record.
OutputTarget MakeOutputTarget(const JPEG_PROPERTIES& props, const DecoderState& decoder, const JPEG_RECT* region);

// The image pixels the unit at (column, row) covers.
JPEG_RECT UnitPixels(const JPEG_PROPERTIES& props, const UnitLayout& layout, DWORD column, DWORD row);

// The generic output of one unit whose samples are in the MCU sample buffer
// (OutputMcu at the reduced scales, the generic MCU routine at full size).
// With smoothing, neighbouring samples come from the smoothing line buffers.
void OutputUnit(const JPEG_PROPERTIES& props, const DecoderState& decoder, const std::int16_t* samples, DWORD column,
                DWORD row);

// Converts the window's pixels from YCbCr to the output colours in place,
// after an image decoded component by component.
void ConvertImageInPlace(const JPEG_PROPERTIES& props, const DecoderState& decoder, const OutputTarget& target);

// The plain block kernels by fast-path code (the plain routine table's).
DecoderColourKernel PlainDecoderKernel(int code);

// The colour formulas of the specialised routines (samples 0..255).
inline int ClampSample(int v)
{
    return v < 0 ? 0 : v > 255 ? 255 : v;
}
inline int RedOf(int y, int cr)
{
    return ClampSample(y + ((359 * cr - 45813) >> 8));
}
inline int GreenOf(int y, int cb, int cr)
{
    return ClampSample(y - ((183 * cr + 88 * cb - 34806) >> 8));
}
inline int BlueOf(int y, int cb)
{
    return ClampSample(y + ((454 * cb - 57937) >> 8));
}
// The generic conversion's green.
inline int GenericGreenOf(int y, int cb, int cr)
{
    return ClampSample(y + ((34806 - 88 * cb - 183 * cr) >> 8));
}

} // namespace tv::jpeg
