// The plain colour kernels of the encoder's input stage and the edge routines
// for MCUs that the image's right or bottom edge cuts. The plain kernels are
// the reference that every SIMD twin must match exactly.

#include "tv/jpeg/input.h"
#include "tv/jpeg/input_edges.h"

namespace tv::jpeg {

namespace {

// Reads R, G and B of a pixel laid out with the given byte offsets; the
// inverted four-channel layout stores 255 minus each colour value.
template <int kR, int kG, int kB, int kStride, bool kInverted>
struct ColourPixel {
    // kBytes is the pixel stride in bytes: 3 for RGB and BGR, 4 for the inverted four-channel
    // layout.
    static constexpr int kBytes = kStride;
    static void Read(const BYTE* p, int& r, int& g, int& b)
    {
        r = p[kR];
        g = p[kG];
        b = p[kB];
        // Only the colour values are inverted; the fourth byte is read by the callers as it
        // stands.
        if constexpr (kInverted) {
            r = 255 - r;
            g = 255 - g;
            b = 255 - b;
        }
    }
};

using RgbPixel = ColourPixel<0, 1, 2, 3, false>;
using BgrPixel = ColourPixel<2, 1, 0, 3, false>;
using RgbaInvertedPixel = ColourPixel<0, 1, 2, 4, true>;

// Writes one 8x8 MCU with Y at 0, Cb at 64, Cr at 128 and, when kAlpha is set, the fourth byte
// level shifted at 192.
template <class Pixel, bool kAlpha>
void Convert1x1(const BYTE* source, std::ptrdiff_t pitch, std::int16_t* mcu)
{
    std::int16_t* y = mcu;
    std::int16_t* cb = mcu + 64;
    std::int16_t* cr = mcu + 128;
    std::int16_t* a = mcu + 192;
    for (int row = 0; row < 8; ++row) {
        const BYTE* p = source + row * pitch;
        for (int x = 0; x < 8; ++x, p += Pixel::kBytes) {
            int r, g, b;
            Pixel::Read(p, r, g, b);
            int i = row * 8 + x;
            y[i] = static_cast<std::int16_t>(Luminance(r, g, b));
            cb[i] = static_cast<std::int16_t>(ChromaBlue(r, g, b));
            cr[i] = static_cast<std::int16_t>(ChromaRed(r, g, b));
            if constexpr (kAlpha)
                a[i] = static_cast<std::int16_t>(p[3] - 128);
        }
    }
}

// A 16 x 8 area: two luminance blocks side by side (and two alpha blocks),
// and chroma from the sums over pairs (kRows 1) or squares (kRows 2) of
// pixels, 8 / kRows chroma rows.
template <class Pixel, bool kAlpha, int kRows>
void ConvertSampledArea(const BYTE* source, std::ptrdiff_t pitch, std::int16_t* y, std::int16_t* cb,
                        std::int16_t* cr, std::int16_t* a)
{
    // Chroma is computed from sums of 2 or 4 pixels, so the shift grows by 1 or 2 beyond the
    // formula's 8 and divides by the count in the same step. For example, four pixels of r = g = b
    // = 200 give (0 + 512) >> 10 = 0 for Cb.
    constexpr int kShift = kRows == 1 ? 9 : 10;
    constexpr int kRound = 1 << (kShift - 1);
    for (int chromaRow = 0; chromaRow < 8 / kRows; ++chromaRow) {
        for (int column = 0; column < 8; ++column) {
            int sr = 0, sg = 0, sb = 0;
            for (int dy = 0; dy < kRows; ++dy) {
                const int row = chromaRow * kRows + dy;
                // p points at the first pixel of the horizontal pair that column covers.
                const BYTE* p = source + row * pitch + column * 2 * Pixel::kBytes;
                for (int dx = 0; dx < 2; ++dx, p += Pixel::kBytes) {
                    const int x = column * 2 + dx;
                    int r, g, b;
                    Pixel::Read(p, r, g, b);
                    // x >> 3 picks the left or right luminance block, 64 samples apart. For
                    // example, x = 11 on row 3 lands at 64 + 24 + 3 = 91.
                    const int i = (x >> 3) * 64 + row * 8 + (x & 7);
                    y[i] = static_cast<std::int16_t>(Luminance(r, g, b));
                    if constexpr (kAlpha)
                        a[i] = static_cast<std::int16_t>(p[3] - 128);
                    sr += r;
                    sg += g;
                    sb += b;
                }
            }
            // The same coefficients as ChromaBlue and ChromaRed, applied to the sums, so each sum
            // is rounded once instead of rounding each pixel's chroma.
            cb[chromaRow * 8 + column] = static_cast<std::int16_t>((-43 * sr - 85 * sg + 128 * sb + kRound) >> kShift);
            cr[chromaRow * 8 + column] = static_cast<std::int16_t>((128 * sr - 107 * sg - 21 * sb + kRound) >> kShift);
        }
    }
}

// 16 x 8 pixels: two luminance blocks and chroma from horizontal pairs.
template <class Pixel, bool kAlpha>
void Convert2x1(const BYTE* source, std::ptrdiff_t pitch, std::int16_t* mcu)
{
    // The 2x1 MCU layout: Y blocks at 0 and 64, Cb at 128, Cr at 192, and alpha blocks at 256 and
    // 320.
    ConvertSampledArea<Pixel, kAlpha, 1>(source, pitch, mcu, mcu + 128, mcu + 192, mcu + 256);
}

// 16 x 16 pixels in two halves of 16 x 8, two pixel rows a step.
template <class Pixel, bool kAlpha>
void Convert2x2(const BYTE* source, std::ptrdiff_t pitch, std::int16_t* mcu)
{
    // The 2x2 MCU is ten blocks (kMaxMcuBlocks): four Y blocks, Cb at 256, Cr at 320 and four
    // alpha blocks from 384. The lower half starts eight pixel rows down, fills the lower two Y
    // blocks at 128 and chroma rows 4..7 (offset 32), and fills the lower alpha blocks.
    std::int16_t* alpha = mcu + 384;
    ConvertSampledArea<Pixel, kAlpha, 2>(source, pitch, mcu, mcu + 256, mcu + 320, alpha);
    ConvertSampledArea<Pixel, kAlpha, 2>(source + 8 * pitch, pitch, mcu + 128, mcu + 256 + 32, mcu + 320 + 32,
                                         alpha + 128);
}

// Splits interleaved bytes into one block per component, with the level shift only.
template <int kComponents>
void CopyComponents(const BYTE* source, std::ptrdiff_t pitch, std::int16_t* mcu)
{
    for (int row = 0; row < 8; ++row) {
        const BYTE* p = source + row * pitch;
        for (int x = 0; x < 8; ++x, p += kComponents) {
            for (int c = 0; c < kComponents; ++c)
                mcu[c * 64 + row * 8 + x] = static_cast<std::int16_t>(p[c] - 128);
        }
    }
}

// Byte 0 of each pixel fills four Y blocks, indexed (row >> 3) * 2 + (x >> 3). Bytes 1 and 2 are
// averaged over 2x2 squares into blocks 4 and 5. For example, 100, 101, 102 and 103 give (406 + 2)
// >> 2 = 102, stored as -26.
void CopyThree2x2(const BYTE* source, std::ptrdiff_t pitch, std::int16_t* mcu)
{
    for (int row = 0; row < 16; ++row) {
        const BYTE* p = source + row * pitch;
        for (int x = 0; x < 16; ++x)
            mcu[((row >> 3) * 2 + (x >> 3)) * 64 + (row & 7) * 8 + (x & 7)] = static_cast<std::int16_t>(p[x * 3] - 128);
    }
    for (int row = 0; row < 8; ++row) {
        const BYTE* upper = source + 2 * row * pitch;
        const BYTE* lower = upper + pitch;
        for (int x = 0; x < 8; ++x) {
            for (int c = 1; c < 3; ++c) {
                int sum = upper[6 * x + c] + upper[6 * x + 3 + c] + lower[6 * x + c] + lower[6 * x + 3 + c];
                mcu[(3 + c) * 64 + row * 8 + x] = static_cast<std::int16_t>(((sum + 2) >> 2) - 128);
            }
        }
    }
}

// Y fills blocks 0 and 1, and bytes 1 and 2 are averaged over horizontal pairs into blocks 2 and
// 3.
void CopyThree2x1(const BYTE* source, std::ptrdiff_t pitch, std::int16_t* mcu)
{
    for (int row = 0; row < 8; ++row) {
        const BYTE* p = source + row * pitch;
        for (int x = 0; x < 16; ++x)
            mcu[(x >> 3) * 64 + row * 8 + (x & 7)] = static_cast<std::int16_t>(p[x * 3] - 128);
        for (int x = 0; x < 8; ++x) {
            for (int c = 1; c < 3; ++c) {
                int sum = p[6 * x + c] + p[6 * x + 3 + c];
                mcu[(1 + c) * 64 + row * 8 + x] = static_cast<std::int16_t>(((sum + 1) >> 1) - 128);
            }
        }
    }
}

// Each pixel is two bytes, with its luminance at byte 2x. Each four-byte pixel pair holds one Cb
// at byte 1 and one Cr at byte 3, which go to blocks 2 and 3 as they are, without averaging.
void CopyPacked2x1(const BYTE* source, std::ptrdiff_t pitch, std::int16_t* mcu)
{
    for (int row = 0; row < 8; ++row) {
        const BYTE* p = source + row * pitch;
        for (int x = 0; x < 16; ++x)
            mcu[(x >> 3) * 64 + row * 8 + (x & 7)] = static_cast<std::int16_t>(p[2 * x] - 128);
        for (int pair = 0; pair < 8; ++pair) {
            mcu[128 + row * 8 + pair] = static_cast<std::int16_t>(p[4 * pair + 1] - 128);
            mcu[192 + row * 8 + pair] = static_cast<std::int16_t>(p[4 * pair + 3] - 128);
        }
    }
}

} // namespace

namespace plain {

const EncoderColourKernel Rgb1x1 = Convert1x1<RgbPixel, false>;
const EncoderColourKernel Bgr1x1 = Convert1x1<BgrPixel, false>;
const EncoderColourKernel Rgb2x2 = Convert2x2<RgbPixel, false>;
const EncoderColourKernel Bgr2x2 = Convert2x2<BgrPixel, false>;
const EncoderColourKernel Rgb2x1 = Convert2x1<RgbPixel, false>;
const EncoderColourKernel Bgr2x1 = Convert2x1<BgrPixel, false>;
const EncoderColourKernel RgbaInverted1x1 = Convert1x1<RgbaInvertedPixel, true>;
const EncoderColourKernel RgbaInverted2x2 = Convert2x2<RgbaInvertedPixel, true>;
const EncoderColourKernel RgbaInverted2x1 = Convert2x1<RgbaInvertedPixel, true>;
const EncoderColourKernel Copy4 = CopyComponents<4>;
const EncoderColourKernel Copy3 = CopyComponents<3>;
const EncoderColourKernel Copy3_2x2 = CopyThree2x2;
const EncoderColourKernel Copy3_2x1 = CopyThree2x1;
const EncoderColourKernel Packed2x1 = CopyPacked2x1;
const EncoderColourKernel Grey = CopyComponents<1>;

} // namespace plain

namespace {

// The per-pixel values of an edge MCU: up to four components, level shifted,
// chroma with the 1x1 formulas.
template <class Pixel, bool kAlpha>
struct ConvertedPixel {
    // Edge MCUs convert each pixel with the per-pixel formulas. EdgeMcu averages the rounded
    // chroma values afterwards.
    static void Read(const BYTE* row, int x, int* values)
    {
        const BYTE* p = row + x * Pixel::kBytes;
        int r, g, b;
        Pixel::Read(p, r, g, b);
        values[0] = Luminance(r, g, b);
        values[1] = ChromaBlue(r, g, b);
        values[2] = ChromaRed(r, g, b);
        if constexpr (kAlpha)
            values[3] = p[3] - 128;
    }
};

template <int kComponents>
struct CopiedPixel {
    // Reads kComponents interleaved bytes of pixel x, level shifted.
    static void Read(const BYTE* row, int x, int* values)
    {
        for (int c = 0; c < kComponents; ++c)
            values[c] = row[x * kComponents + c] - 128;
    }
};

// x / 2 selects the four-byte pair, so both pixels of a pair carry the same chroma and averaging a
// pair returns that value.
struct PackedPixel {
    static void Read(const BYTE* row, int x, int* values)
    {
        values[0] = row[2 * x] - 128;
        values[1] = row[4 * (x / 2) + 1] - 128;
        values[2] = row[4 * (x / 2) + 3] - 128;
    }
};

// Converts the real pixels at full resolution, repeats the last real sample
// of each row and the last real row, then writes the blocks, averaging the
// chroma of pairs and squares.
template <class PixelReader, int kComponents, int kHmax, int kVmax, bool kFourthFull>
void EdgeMcu(const BYTE* source, std::ptrdiff_t pitch, int validWidth, int validHeight, std::int16_t* mcu)
{
    // One full-resolution plane per component on the stack. Only the valid area is written here,
    // and RepeatEdges completes the rest.
    McuPlanes planes[kComponents];
    for (int y = 0; y < validHeight; ++y) {
        const BYTE* row = source + y * pitch;
        for (int x = 0; x < validWidth; ++x) {
            // Zeroed, so a reader that fills fewer than four values leaves defined data.
            int values[4] = {};
            PixelReader::Read(row, x, values);
            for (int c = 0; c < kComponents; ++c)
                planes[c][y][x] = values[c];
        }
    }
    // Extends the real pixels to the full MCU of 8 * kHmax by 8 * kVmax so the averaging below
    // reads only filled cells.
    RepeatEdges(planes, kComponents, validWidth, validHeight, 8 * kHmax, 8 * kVmax);

    std::int16_t* out = mcu;
    for (int c = 0; c < kComponents; ++c) {
        // Component 0, and component 3 when kFourthFull is set, keep full resolution as kHmax x
        // kVmax blocks. The other components become one averaged block each.
        bool full = c == 0 || (c == 3 && kFourthFull);
        if (full) {
            for (int by = 0; by < kVmax; ++by) {
                for (int bx = 0; bx < kHmax; ++bx, out += 64) {
                    for (int r = 0; r < 8; ++r) {
                        for (int col = 0; col < 8; ++col)
                            out[r * 8 + col] = static_cast<std::int16_t>(planes[c][by * 8 + r][bx * 8 + col]);
                    }
                }
            }
            continue;
        }
        for (int r = 0; r < 8; ++r) {
            for (int col = 0; col < 8; ++col) {
                int value;
                if constexpr (kHmax == 1 && kVmax == 1) {
                    value = planes[c][r][col];
                } else if constexpr (kVmax == 1) {
                    // Rounded mean of a horizontal pair. The shift rounds down even for negative
                    // sums: -3 and -2 give (-5 + 1) >> 1 = -2.
                    value = (planes[c][r][2 * col] + planes[c][r][2 * col + 1] + 1) >> 1;
                } else {
                    // Rounded mean of a 2x2 square, with +2 before the shift by 2.
                    value = (planes[c][2 * r][2 * col] + planes[c][2 * r][2 * col + 1] +
                             planes[c][2 * r + 1][2 * col] + planes[c][2 * r + 1][2 * col + 1] + 2) >> 2;
                }
                out[r * 8 + col] = static_cast<std::int16_t>(value);
            }
        }
        // Steps past the one sub-sampled block of this component.
        out += 64;
    }
}

} // namespace

namespace edge {

// Each instantiation fixes the reader, the component count, the largest factors and whether the
// fourth component is at full resolution, matching the MCU layout of the plain kernel with the
// same name.
const EdgeRoutine Rgb1x1 = EdgeMcu<ConvertedPixel<RgbPixel, false>, 3, 1, 1, false>;
const EdgeRoutine Bgr1x1 = EdgeMcu<ConvertedPixel<BgrPixel, false>, 3, 1, 1, false>;
const EdgeRoutine Rgb2x2 = EdgeMcu<ConvertedPixel<RgbPixel, false>, 3, 2, 2, false>;
const EdgeRoutine Bgr2x2 = EdgeMcu<ConvertedPixel<BgrPixel, false>, 3, 2, 2, false>;
const EdgeRoutine Rgb2x1 = EdgeMcu<ConvertedPixel<RgbPixel, false>, 3, 2, 1, false>;
const EdgeRoutine Bgr2x1 = EdgeMcu<ConvertedPixel<BgrPixel, false>, 3, 2, 1, false>;
const EdgeRoutine RgbaInverted1x1 = EdgeMcu<ConvertedPixel<RgbaInvertedPixel, true>, 4, 1, 1, true>;
const EdgeRoutine RgbaInverted2x2 = EdgeMcu<ConvertedPixel<RgbaInvertedPixel, true>, 4, 2, 2, true>;
const EdgeRoutine RgbaInverted2x1 = EdgeMcu<ConvertedPixel<RgbaInvertedPixel, true>, 4, 2, 1, true>;
const EdgeRoutine Copy4 = EdgeMcu<CopiedPixel<4>, 4, 1, 1, true>;
const EdgeRoutine Copy3 = EdgeMcu<CopiedPixel<3>, 3, 1, 1, false>;
const EdgeRoutine Copy3_2x2 = EdgeMcu<CopiedPixel<3>, 3, 2, 2, false>;
const EdgeRoutine Copy3_2x1 = EdgeMcu<CopiedPixel<3>, 3, 2, 1, false>;
const EdgeRoutine Packed2x1 = EdgeMcu<PackedPixel, 3, 2, 1, false>;
const EdgeRoutine Grey = EdgeMcu<CopiedPixel<1>, 1, 1, 1, false>;

} // namespace edge

// Extends each valid row rightwards first, then copies the last valid row, now full width,
// downwards, so the corner takes the last real pixel. It expects validWidth and validHeight of at
// least 1, which ValidSize gives.
void RepeatEdges(McuPlanes* planes, int planeCount, int validWidth, int validHeight, int width, int height)
{
    for (int p = 0; p < planeCount; ++p) {
        for (int y = 0; y < validHeight; ++y) {
            for (int x = validWidth; x < width; ++x)
                planes[p][y][x] = planes[p][y][validWidth - 1];
        }
        for (int y = validHeight; y < height; ++y) {
            for (int x = 0; x < width; ++x)
                planes[p][y][x] = planes[p][validHeight - 1][x];
        }
    }
}

} // namespace tv::jpeg
