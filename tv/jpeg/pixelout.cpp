/*
 * Turns decoded MCU samples into the caller's pixels. SelectOutputRoutine runs once per image: it
 * picks a fast-path code and a routine, records both in the decoder state, and puts
 * SpecialisedMcu, GenericMcu or null into the routine table's DecoderMcu slot. SpecialisedMcu
 * clips each MCU to the output window that MakeOutputTarget built. A whole MCU goes through the
 * table's block kernel, and a cut one through the PlainRect instance for its code. GenericMcu and
 * OutputUnit write each component into its channel, by replication or with the smoothing filter
 * that reads the decoder's line buffers, and then convert colours in place. ConvertImageInPlace
 * does the same conversion for the whole window once decoding component by component has finished.
 */
#include "tv/jpeg/pixelout.h"

#include "tv/jpeg/sampling.h"
#include "tv/jpeg/state.h"

#include <algorithm>
#include <cstdlib>

namespace tv::jpeg {

// Returns the all-zero rectangle when there is no overlap. A zero-width result such as left ==
// right is kept, and IsEmpty rejects it. For example, {0,0,16,16} and {10,4,20,8} give
// {10,4,16,8}.
JPEG_RECT RectIntersect(const JPEG_RECT& a, const JPEG_RECT& b)
{
    const JPEG_RECT r{std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right),
                      std::min(a.bottom, b.bottom)};
    if (r.left > r.right || r.top > r.bottom)
        return {};
    return r;
}

bool RectEqual(const JPEG_RECT& a, const JPEG_RECT& b)
{
    return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

bool RectDiffers(const JPEG_RECT& a, const JPEG_RECT& b)
{
    return !RectEqual(a, b);
}

// The all-zero "no overlap" rectangle is returned unchanged so it stays recognisable. OutputUnit
// passes negated offsets to move a rectangle back to image coordinates.
JPEG_RECT RectOffset(const JPEG_RECT& r, LONG x, LONG y)
{
    if (RectEqual(r, JPEG_RECT{}))
        return r;
    return {r.left - x, r.top - y, r.right - x, r.bottom - y};
}

namespace {

// True when the rectangle has no width or no height, so a rectangle that only touches the window
// counts as empty.
bool IsEmpty(const JPEG_RECT& r)
{
    return r.left >= r.right || r.top >= r.bottom;
}

// The MCU of each specialised code: its size, and how many luminance (and
// fourth-component) blocks it holds across and down.
struct KernelShape {
    int width;
    int height;
    int lumaAcross;
    int lumaDown;
};

// The 16x16 codes are the ones SelectOutputRoutine picks for the Y2x2 patterns, and the 16x8 codes
// the ones it picks for Y2x1.
constexpr KernelShape ShapeOf(int code)
{
    switch (code) {
    case 3: case 4: case 8: case 11: case 16:
        return {16, 16, 2, 2};
    case 5: case 6: case 9: case 12: case 17: case 19:
        return {16, 8, 2, 1};
    default:
        return {8, 8, 1, 1};
    }
}

// Grey (code 0) takes 1 byte. The packed pairs (code 19) take 2. The RGBA and four-byte copy codes
// 7 to 14 take 4, and every other code takes 3.
constexpr int BytesPerPixelOf(int code)
{
    switch (code) {
    case 0:
        return 1;
    case 19:
        return 2;
    case 7: case 8: case 9: case 10: case 11: case 12: case 13: case 14:
        return 4;
    default:
        return 3;
    }
}

// Keeps only the low 8 bits, so a sample outside 0..255 wraps instead of being clamped.
inline BYTE LowByte(int sample)
{
    return static_cast<BYTE>(sample & 0xFF);
}

// The pixels of the rectangle (MCU coordinates) of a specialised code, with
// the plain formulas; first is the rectangle's first pixel. For the packed
// code, oddStart says that the first pixel takes the pair's Cr byte.
template <int kCode>
void PlainRect(const McuSamples& s, BYTE* first, std::ptrdiff_t pitch, const JPEG_RECT& r, bool oddStart)
{
    constexpr KernelShape kShape = ShapeOf(kCode);
    constexpr int kBytes = BytesPerPixelOf(kCode);
    // Sixteen-wide or sixteen-high MCUs have one chroma sample per two pixels in that direction,
    // hence the shift by 1.
    constexpr int kChromaShiftX = kShape.width == 16 ? 1 : 0;
    constexpr int kChromaShiftY = kShape.height == 16 ? 1 : 0;
    for (int y = r.top; y < r.bottom; ++y) {
        BYTE* p = first + static_cast<std::ptrdiff_t>(y - r.top) * pitch;
        for (int x = r.left; x < r.right; ++x, p += kBytes) {
            // Picks the luma block in row-major order inside the MCU, then the sample inside it.
            // For code 3 at x=9, y=10 this is block 1*2+1 = 3, and the index is 3*64 + 2*8 + 1 =
            // 209.
            const int lumaIndex = ((y >> 3) * kShape.lumaAcross + (x >> 3)) * 64 + (y & 7) * 8 + (x & 7);
            const int lumaSample = s.y[lumaIndex];
            // Grey output clamps the luma and skips the chroma reads entirely.
            if constexpr (kCode == 0) {
                p[0] = static_cast<BYTE>(ClampSample(lumaSample));
                continue;
            }
            // Chroma is a single 8x8 block per MCU. For code 3 at x=9, y=10 the index is 5*8 + 4 =
            // 44.
            const int chromaIndex = (y >> kChromaShiftY) * 8 + (x >> kChromaShiftX);
            const int cb = s.cb[chromaIndex];
            const int cr = s.cr[chromaIndex];
            if constexpr (kCode == 19) {
                p[0] = LowByte(lumaSample);
                // Columns alternate Cb and Cr, counted from the rectangle's first column and
                // shifted by one when oddStart is set. With r.left = 3 and oddStart false, x=3
                // takes Cb and x=4 takes Cr.
                p[1] = LowByte(((x - r.left + (oddStart ? 1 : 0)) & 1) == 0 ? cb : cr);
            } else if constexpr (kCode == 13 || kCode == 14 || kCode == 15 || kCode == 16 || kCode == 17) {
                p[0] = LowByte(lumaSample);
                p[1] = LowByte(cb);
                p[2] = LowByte(cr);
                if constexpr (kCode == 13)
                    p[3] = 255;
                if constexpr (kCode == 14)
                    p[3] = LowByte(s.a[chromaIndex]);
            } else {
                const int red = RedOf(lumaSample, cr);
                const int green = GreenOf(lumaSample, cb, cr);
                const int blue = BlueOf(lumaSample, cb);
                // Codes 2, 4 and 6 store blue first. Codes 10 to 12 store each colour as 255 minus
                // its value and take the fourth byte from the fourth component at the luma index.
                if constexpr (kCode == 2 || kCode == 4 || kCode == 6) {
                    p[0] = static_cast<BYTE>(blue);
                    p[1] = static_cast<BYTE>(green);
                    p[2] = static_cast<BYTE>(red);
                } else if constexpr (kCode == 10 || kCode == 11 || kCode == 12) {
                    p[0] = static_cast<BYTE>(255 - red);
                    p[1] = static_cast<BYTE>(255 - green);
                    p[2] = static_cast<BYTE>(255 - blue);
                    p[3] = LowByte(s.a[lumaIndex]);
                } else {
                    p[0] = static_cast<BYTE>(red);
                    p[1] = static_cast<BYTE>(green);
                    p[2] = static_cast<BYTE>(blue);
                    if constexpr (kCode == 7 || kCode == 8 || kCode == 9)
                        p[3] = 255;
                }
            }
        }
    }
}

// The whole-MCU form, which is PlainRect over the full shape with no odd start.
template <int kCode>
void PlainKernel(const McuSamples& samples, BYTE* destination, std::ptrdiff_t pitch)
{
    constexpr KernelShape kShape = ShapeOf(kCode);
    PlainRect<kCode>(samples, destination, pitch, JPEG_RECT{0, 0, kShape.width, kShape.height}, false);
}

using ClippedRoutine = void (*)(const McuSamples&, BYTE*, std::ptrdiff_t, const JPEG_RECT&, bool);

// Expands the code pack so that entry i of the array is the routine for the i-th code of the
// sequence.
template <int... kCodes>
constexpr std::array<ClippedRoutine, kDecoderKernelCount> MakeClippedTable(std::integer_sequence<int, kCodes...>)
{
    return {PlainRect<kCodes>...};
}

template <int... kCodes>
constexpr std::array<DecoderColourKernel, kDecoderKernelCount> MakeKernelTable(std::integer_sequence<int, kCodes...>)
{
    return {PlainKernel<kCodes>...};
}

// Code 18 has no routine of its own; its entries repeat code 17's shape and
// are never chosen.
constexpr std::array<ClippedRoutine, kDecoderKernelCount> kClipped =
    MakeClippedTable(std::integer_sequence<int, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 17, 19>{});
// PlainDecoderKernel hands out entries from this table.
constexpr std::array<DecoderColourKernel, kDecoderKernelCount> kPlainKernels =
    MakeKernelTable(std::integer_sequence<int, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 17, 19>{});

// The unit buffer holds component 0's H*V blocks first, then one Cb block, one Cr block, and then
// the fourth component. With 2x2 sampling, Cb starts at 256, Cr at 320 and the fourth at 384.
McuSamples SamplesOf(const JPEG_PROPERTIES& props, const std::int16_t* samples)
{
    const DWORD lumaBlocks = props.ComponentTable[0].HorizontalFactor * props.ComponentTable[0].VerticalFactor;
    const std::int16_t* cb = samples + 64 * lumaBlocks;
    return {samples, cb, cb + 64, cb + 128};
}

// Places value v of the frame component in the pixel's channels.
struct ChannelPlan {
    int channel[4] = {-1, -1, -1, -1};  // per frame component; -1: not placed
    bool greyToColour = false;          // one component into the first three channels
    bool packed = false;                // YCbCr pairs
    bool opaqueFourth = false;          // 255 into the fourth channel
};

ChannelPlan PlanChannels(const JPEG_PROPERTIES& props)
{
    // YCbCr output returns early with only packed set, so no channel is mapped and OutputUnit uses
    // the frame index directly.
    ChannelPlan plan;
    const int channels = static_cast<int>(props.PixelChannels);
    if (props.PixelColor == JPEG_COLOR_YCBCR) {
        plan.packed = true;
        return plan;
    }
    // One component into three or more channels is written to all of the first three.
    if (props.Components == 1 && channels >= 3) {
        plan.greyToColour = true;
    } else {
        const bool reversed = props.JpegColor == JPEG_COLOR_RGB && props.PixelColor == JPEG_COLOR_BGR;
        for (int c = 0; c < static_cast<int>(props.Components) && c < 4; ++c) {
            // RGB data into BGR pixels swaps the first three components (0 to 2, 1 to 1, 2 to 0).
            // Components beyond the pixel's channel count get -1 and are dropped.
            const int channel = reversed && c < 3 ? 2 - c : c;
            plan.channel[c] = channel < channels ? channel : -1;
        }
    }
    // Computed for the grey case as well, so a grey image in four-channel RGBA_INVERTED output
    // also gets an opaque fourth byte.
    plan.opaqueFourth = props.PixelColor == JPEG_COLOR_RGBA_INVERTED && channels == 4 && props.Components < 4;
    return plan;
}

// The generic conversion of one pixel's first three bytes, read as Y, Cb, Cr.
void ConvertPixel(BYTE* p, DWORD pixelColor, bool invert)
{
    // Uses the same red and blue formulas as RedOf and BlueOf, with GenericGreenOf for green.
    // Y=100 with Cb=Cr=128 gives 100 in all three channels, because each offset shifts down to 0.
    const int y = p[0], cb = p[1], cr = p[2];
    int red = ClampSample(y + ((359 * cr - 45813) >> 8));
    int green = GenericGreenOf(y, cb, cr);
    int blue = ClampSample(y + ((454 * cb - 57937) >> 8));
    if (invert) {
        red = 255 - red;
        green = 255 - green;
        blue = 255 - blue;
    }
    if (pixelColor == JPEG_COLOR_BGR)
        std::swap(red, blue);
    p[0] = static_cast<BYTE>(red);
    p[1] = static_cast<BYTE>(green);
    p[2] = static_cast<BYTE>(blue);
}

// Only three-channel or wider RGB, BGR and RGBA_INVERTED outputs are converted after placement,
// and only when the decoder flagged that a conversion is needed.
bool ConvertsInPlace(const JPEG_PROPERTIES& props, const DecoderState& decoder)
{
    const DWORD color = props.PixelColor;
    return decoder.conversionRequired && props.PixelChannels >= 3 &&
           (color == JPEG_COLOR_RGB || color == JPEG_COLOR_BGR || color == JPEG_COLOR_RGBA_INVERTED);
}

// Converts the window pixels of the rectangle (image coordinates).
void ConvertRect(const JPEG_PROPERTIES& props, const OutputTarget& target, const JPEG_RECT& r, bool bottomUp)
{
    // Four-component images are inverted, as the specialised codes 10 to 12 do.
    const bool invert = props.Components == 4;
    for (LONG i = 0; i < r.bottom - r.top; ++i) {
        // Each pixel is converted on its own, so bottomUp changes only the order in which rows are
        // written.
        const LONG y = bottomUp ? r.bottom - 1 - i : r.top + i;
        // Pixel addresses are measured from the window's top-left, which is the pixel that
        // target.origin points to.
        BYTE* p = target.origin + static_cast<std::ptrdiff_t>(y - target.top) * target.pitch +
                  static_cast<std::ptrdiff_t>(r.left - target.left) * target.bytesPerPixel;
        for (LONG x = r.left; x < r.right; ++x, p += target.bytesPerPixel)
            ConvertPixel(p, props.PixelColor, invert);
    }
}

// One component's sample at image pixel (x, y) of a unit, by replication.
inline int ReplicatedSample(const JPEG_PROPERTIES& props, const UnitComponent& c, const std::int16_t* samples,
                            DWORD column, DWORD row, LONG x, LONG y)
{
    const int unitWidth = c.blocksAcross * c.blockSamples;
    const int unitHeight = c.blocksDown * c.blockSamples;
    // Maps the image pixel to this component's sample grid, then subtracts the unit's first
    // sample. With Hmax=2, hEff=1, a unit 8 samples wide, column 1 and x=21, this gives 21/2 - 8 =
    // 2.
    int sx = static_cast<int>(static_cast<std::int64_t>(x) * c.hEff / static_cast<std::int64_t>(props.Hmax) -
                              static_cast<std::int64_t>(column) * unitWidth);
    int sy = static_cast<int>(static_cast<std::int64_t>(y) * c.vEff / static_cast<std::int64_t>(props.Vmax) -
                              static_cast<std::int64_t>(row) * unitHeight);
    // Keeps edge pixels that round outside the unit on its last sample.
    sx = std::clamp(sx, 0, unitWidth - 1);
    sy = std::clamp(sy, 0, unitHeight - 1);
    const int block = c.firstBlock + (sy / c.blockSamples) * c.blocksAcross + sx / c.blockSamples;
    // Block rows are always 8 apart, even when a reduced scale leaves fewer than 8 samples per
    // block row.
    return samples[block * 64 + (sy % c.blockSamples) * 8 + sx % c.blockSamples];
}

// Samples of a component around the unit being put out with smoothing, from
// the smoothing line buffers; coordinates outside the decoded samples are
// taken from the nearest inside.
class CNeighbourSamples {
public:
    // Bounds the reachable samples to the decoded units, cut to the samples that cover image
    // content at this scale.
    CNeighbourSamples(const JPEG_PROPERTIES& props, const DecoderState& decoder, const UnitComponent& c)
        : m_decoder(decoder), m_component(c)
    {
        const UnitLayout& layout = decoder.unit;
        const int unitWidth = c.blocksAcross * c.blockSamples;
        const int unitHeight = c.blocksDown * c.blockSamples;
        // The samples that hold image content: the image at the decoding
        // scale, in this component's sampling.
        const std::int64_t imageWidth = (static_cast<std::int64_t>(props.Width) + decoder.scale - 1) / decoder.scale;
        const std::int64_t imageHeight = (static_cast<std::int64_t>(props.Height) + decoder.scale - 1) / decoder.scale;
        // Rounds up, so Width 100 at scale 1 with hEff 1 and Hmax 2 gives 50 valid samples.
        // Decoding that reaches 56 then clamps at sample 49.
        const std::int64_t validWidth = (imageWidth * c.hEff + props.Hmax - 1) / props.Hmax;
        const std::int64_t validHeight = (imageHeight * c.vEff + props.Vmax - 1) / props.Vmax;
        m_left = static_cast<std::int64_t>(decoder.decodedFirstColumn) * unitWidth;
        m_top = static_cast<std::int64_t>(decoder.decodedFirstRow) * unitHeight;
        m_right = std::min<std::int64_t>(static_cast<std::int64_t>(decoder.decodedEndColumn) * unitWidth, validWidth) - 1;
        m_bottom = std::min<std::int64_t>(static_cast<std::int64_t>(decoder.decodedEndRow) * unitHeight, validHeight) - 1;
        // Keeps the bounds in order when no valid sample lies inside the decoded range.
        m_right = std::max(m_right, m_left);
        m_bottom = std::max(m_bottom, m_top);
        m_unitWidth = unitWidth;
        m_unitHeight = unitHeight;
        // Each slot of a line buffer holds one unit's blocks.
        m_slotSize = static_cast<std::size_t>(layout.blockCount) * 64;
    }

    int At(std::int64_t sx, std::int64_t sy) const
    {
        sx = std::clamp(sx, m_left, m_right);
        sy = std::clamp(sy, m_top, m_bottom);
        const std::int64_t unitColumn = sx / m_unitWidth;
        const std::int64_t unitRow = sy / m_unitHeight;
        const std::vector<std::int16_t>* line = &m_decoder.lines[1];
        // Takes the buffer that holds the unit row, and falls back to the middle buffer when none
        // holds it.
        for (int i = 0; i < 3; ++i) {
            if (m_decoder.lineRow[i] == unitRow)
                line = &m_decoder.lines[i];
        }
        // Slots are shifted by one, so slot 0 sits left of column 0.
        const std::size_t slot = static_cast<std::size_t>(unitColumn + 1);
        // A slot beyond the buffer reads as the mid value 128.
        if ((slot + 1) * m_slotSize > line->size())
            return 128;
        const int lx = static_cast<int>(sx - unitColumn * m_unitWidth);
        const int ly = static_cast<int>(sy - unitRow * m_unitHeight);
        const int block = m_component.firstBlock + (ly / m_component.blockSamples) * m_component.blocksAcross +
                          lx / m_component.blockSamples;
        return (*line)[slot * m_slotSize + static_cast<std::size_t>(block) * 64 +
                       static_cast<std::size_t>((ly % m_component.blockSamples) * 8 + lx % m_component.blockSamples)];
    }

private:
    const DecoderState& m_decoder;
    const UnitComponent& m_component;
    std::int64_t m_left = 0, m_top = 0, m_right = 0, m_bottom = 0;
    int m_unitWidth = 8, m_unitHeight = 8;
    std::size_t m_slotSize = 64;
};

// Which filter the component takes: 1 for chroma at half the horizontal
// resolution, 2 at half both ways, 0 for replication.
int SmoothingOf(const JPEG_PROPERTIES& props, const DecoderState& decoder, const UnitComponent& c)
{
    // Only half-width chroma with more than one sample per block row is filtered. Scale 1 is not
    // required for that case.
    if (!decoder.smoothing || c.blockSamples == 1 || static_cast<DWORD>(2 * c.hEff) != props.Hmax)
        return 0;
    if (static_cast<DWORD>(c.vEff) == props.Vmax)
        return 1;
    // The two-way filter additionally needs full scale. Any other layout falls back to
    // replication.
    if (static_cast<DWORD>(2 * c.vEff) == props.Vmax && decoder.scale == 1)
        return 2;
    return 0;
}

// x and y are image pixels, and x>>1 is the chroma column. Each pixel takes 3/4 of its own sample
// plus 1/4 of the neighbour on its side: left pixels look to the sample before, right pixels to
// the sample after.
int SmoothedSample(const CNeighbourSamples& neighbours, int filter, LONG x, LONG y)
{
    const std::int64_t sx = x >> 1;
    const bool right = (x & 1) != 0;
    const std::int64_t side = right ? sx + 1 : sx - 1;
    if (filter == 1) {
        const std::int64_t sy = y;
        const int c = neighbours.At(sx, sy);
        // The rounding bias alternates, +1 on left pixels and +2 on right. A sample of 100 with a
        // neighbour of 104 gives (300+104+2)>>2 = 101 for the right pixel.
        return right ? (3 * c + neighbours.At(side, sy) + 2) >> 2 : (3 * c + neighbours.At(side, sy) + 1) >> 2;
    }
    const std::int64_t sy = y >> 1;
    const std::int64_t vertical = (y & 1) != 0 ? sy + 1 : sy - 1;
    const int near = 3 * neighbours.At(sx, sy) + neighbours.At(sx, vertical);
    const int far = 3 * neighbours.At(side, sy) + neighbours.At(side, vertical);
    // Uses weights 9, 3, 3 and 1 out of 16. Samples 100, 108, 104 and 112 give near 408 and far
    // 424, and (1224+424+8)>>4 = 103 for a left pixel.
    return (3 * near + far + (right ? 7 : 8)) >> 4;
}

} // namespace

DecoderColourKernel PlainDecoderKernel(int code)
{
    // Indexes the table without a check, so code must be below kDecoderKernelCount.
    return kPlainKernels[static_cast<std::size_t>(code)];
}

int ClipMcuToOutput(const OutputTarget& target, LONG x, LONG y, int width, int height, ClippedMcu& clipped)
{
    const JPEG_RECT mcu{x, y, x + width, y + height};
    const JPEG_RECT window{target.left, target.top, target.right, target.bottom};
    const JPEG_RECT visible = RectIntersect(mcu, window);
    // A missing pixel buffer and an MCU wholly outside the window both count as "skip this MCU".
    if (target.origin == nullptr || IsEmpty(visible))
        return JPEG_E_INVALID_PROPERTIES;
    // Converts the visible part to MCU coordinates. An MCU at x=16 with a visible image span of
    // 16..32 gives 0..16.
    clipped.visible = RectOffset(visible, x, y);
    const std::ptrdiff_t column = visible.left - target.left;
    // With window left 10 and 3 bytes per pixel, that MCU starts at column 6, so first is origin +
    // 18 on the visible top row.
    clipped.first = target.origin + column * target.bytesPerPixel + static_cast<std::ptrdiff_t>(visible.top - target.top) * target.pitch;
    clipped.bytesToRowEnd = target.rowBytes - column * target.bytesPerPixel;
    return 0;
}

OutputTarget MakeOutputTarget(const JPEG_PROPERTIES& props, const DecoderState& decoder, const JPEG_RECT* region)
{
    OutputTarget target;
    // Without a pixel buffer the target keeps a null origin, and ClipMcuToOutput then rejects
    // every MCU.
    if (props.PixelData == nullptr || props.PixelWidth == 0 || props.PixelHeight == 0)
        return target;
    // The image size at the decoding scale, rounded up, so Width 1001 at scale 8 is 126.
    const LONG imageWidth = static_cast<LONG>((props.Width + static_cast<DWORD>(decoder.scale) - 1) / static_cast<DWORD>(decoder.scale));
    const LONG imageHeight = static_cast<LONG>((props.Height + static_cast<DWORD>(decoder.scale) - 1) / static_cast<DWORD>(decoder.scale));
    const LONG rows = std::abs(props.PixelHeight);
    const std::ptrdiff_t pitch = props.PixelPitch;
    target.bytesPerPixel = static_cast<int>(props.PixelChannels);
    target.rowBytes = static_cast<std::ptrdiff_t>(props.PixelWidth) * props.PixelChannels;
    target.pitch = pitch;
    target.origin = props.PixelData;
    // A negative pitch makes the last row in memory the window's top row, so rows run upward.
    if (pitch < 0)
        target.origin = props.PixelData + (-pitch) * static_cast<std::ptrdiff_t>(rows - 1);
    // A region is cut to the image, and its top-left becomes the buffer's first pixel.
    if (region != nullptr) {
        target.left = std::max<LONG>(region->left, 0);
        target.top = std::max<LONG>(region->top, 0);
        target.right = std::min<LONG>(region->right, imageWidth);
        target.bottom = std::min<LONG>(region->bottom, imageHeight);
    } else {
        target.right = imageWidth;
        target.bottom = imageHeight;
    }
    // The window also cannot exceed the buffer's own width and rows.
    target.right = static_cast<LONG>(std::min<std::int64_t>(target.right, static_cast<std::int64_t>(target.left) + props.PixelWidth));
    target.bottom = static_cast<LONG>(std::min<std::int64_t>(target.bottom, static_cast<std::int64_t>(target.top) + rows));
    // Collapses an inverted window to an empty one instead of a negative size.
    if (target.right < target.left)
        target.right = target.left;
    if (target.bottom < target.top)
        target.bottom = target.top;
    return target;
}

void SelectOutputRoutine(JPEG_PROPERTIES& props, DecoderState& decoder, DWORD interleaveMode)
{
    const DWORD n = props.Components;
    const DWORD channels = props.PixelChannels;
    const DWORD out = props.PixelColor;
    const DWORD smoothing = props.SmoothUpsampling;
    const SamplingPattern pattern = PatternOf(props);
    // True when no progressive scan has been counted.
    const bool firstScans = decoder.progressiveScans == 0;

    OutputRoutine routine = OutputRoutine::None;
    int code = 0;
    auto specialised = [&](int c) {
        code = c;
        routine = OutputRoutine::Specialised;
    };
    // With smoothing the specialised routines give way to the generic one.
    auto specialisedUnlessSmoothing = [&](int c) {
        // Smoothing 0 keeps the specialised code. Smoothing 1 moves to the generic interleaved
        // routine. Any other value leaves the routine None.
        if (smoothing == 0)
            specialised(c);
        else if (smoothing == 1)
            routine = OutputRoutine::GenericInterleaved;
    };

    // With interleave mode 1 and no progressive scans counted, every layout uses GenericMcu:
    // SinglePacked for YCbCr output, the interleaved routine otherwise.
    if (interleaveMode == 1 && firstScans) {
        routine = out == JPEG_COLOR_YCBCR ? OutputRoutine::SinglePacked : OutputRoutine::GenericInterleaved;
    } else if (decoder.conversionRequired && decoder.upsamplingRequired) {
        if (n == 3 && channels == 3 && (out == JPEG_COLOR_RGB || out == JPEG_COLOR_BGR)) {
            const bool rgb = out == JPEG_COLOR_RGB;
            if (pattern == SamplingPattern::Y2x2)
                specialisedUnlessSmoothing(rgb ? 3 : 4);
            else if (pattern == SamplingPattern::Y2x1)
                specialisedUnlessSmoothing(rgb ? 5 : 6);
            else
                routine = OutputRoutine::GenericInterleaved;
        } else if (n == 3 && channels == 4 && out == JPEG_COLOR_RGBA_INVERTED) {
            if (pattern == SamplingPattern::Y2x2)
                specialisedUnlessSmoothing(8);
            else if (pattern == SamplingPattern::Y2x1)
                specialisedUnlessSmoothing(9);
            else
                routine = OutputRoutine::GenericInterleaved;
        } else if (n == 4 && channels == 4 && out == JPEG_COLOR_RGBA_INVERTED) {
            if (pattern == SamplingPattern::Y2x1Alpha2x1)
                specialisedUnlessSmoothing(12);
            else if (pattern == SamplingPattern::Y2x2Alpha2x2)
                specialisedUnlessSmoothing(11);
            else
                routine = OutputRoutine::GenericInterleaved;
        }
    } else if (decoder.conversionRequired) {
        if (n == 3 && channels == 3 && out == JPEG_COLOR_RGB)
            specialised(1);
        else if (n == 3 && channels == 3 && out == JPEG_COLOR_BGR)
            specialised(2);
        else if (n == 3 && channels == 4 && out == JPEG_COLOR_RGBA_INVERTED)
            specialised(7);
        else if (n == 4 && channels == 4 && out == JPEG_COLOR_RGBA_INVERTED)
            specialised(10);
    } else if (decoder.upsamplingRequired) {
        // Up-sampling without conversion keeps YCbCr. BGR output is excluded from the specialised
        // codes 16 and 17.
        const bool sampledThree = n == 3 && channels == 3 && out != JPEG_COLOR_BGR &&
                                  (pattern == SamplingPattern::Y2x2 || pattern == SamplingPattern::Y2x1);
        if (sampledThree) {
            code = pattern == SamplingPattern::Y2x2 ? 16 : 17;
            if (smoothing == 0)
                routine = OutputRoutine::Specialised;
            else if (smoothing == 1)
                routine = OutputRoutine::GenericInterleaved;
        } else if (n == 3 && (channels == 1 || channels == 3 || channels == 4)) {
            routine = OutputRoutine::GenericInterleaved;
        } else if (n == 4 && (channels == 3 || channels == 4)) {
            routine = OutputRoutine::GenericInterleaved;
        }
    } else {
        // Neither step is needed: samples are copied as they are, through code 0, the copy codes,
        // or the generic copying routine.
        if (n == 1 && channels == 1) {
            specialised(0);
        } else if (n == 1 || n == 2 || (n == 3 && channels == 1) || (n == 3 && channels == 3 && out == JPEG_COLOR_BGR) ||
                   (n == 3 && channels == 4 && out != JPEG_COLOR_RGBA_INVERTED) || (n == 4 && channels == 3)) {
            routine = OutputRoutine::GenericCopying;
        } else if (n == 3 && channels == 2) {
            // Packed pairs need 2x1 sampling. Any other pattern leaves None.
            if (pattern == SamplingPattern::Y2x1)
                specialised(19);
        } else if (n == 3 && channels == 3) {
            // The copy kernel takes 1x1 MCUs; YCbCr kept as it is may be
            // sampled 2x1 and is placed component by component instead.
            if (pattern == SamplingPattern::All1x1)
                specialised(15);
            else
                routine = OutputRoutine::GenericCopying;
        } else if (n == 3 && channels == 4) {
            specialised(13);
        } else if (n == 4 && channels == 4) {
            // The copy kernel takes 1x1 MCUs.
            if (pattern == SamplingPattern::All1x1)
                specialised(14);
            else
                routine = OutputRoutine::GenericCopying;
        }
    }
    // Stores the code in both the decoder and the record's FastCode. Every routine other than
    // Specialised and None, SinglePacked included, uses GenericMcu.
    decoder.routine = routine;
    decoder.outputCode = static_cast<DWORD>(code);
    props.FastCode = static_cast<DWORD>(code);
    JPEG_ROUTINES& routines = props.State->m_routines;
    if (routine == OutputRoutine::Specialised)
        routines.DecoderMcu = SpecialisedMcu;
    else if (routine == OutputRoutine::None)
        routines.DecoderMcu = nullptr;
    else
        routines.DecoderMcu = GenericMcu;
}

int SpecialisedMcu(JPEG_PROPERTIES& props, DWORD column, DWORD row)
{
    const DecoderState& decoder = props.State->m_decoder;
    const int code = static_cast<int>(decoder.outputCode);
    const KernelShape shape = ShapeOf(code);
    ClippedMcu clipped;
    // The MCU's image origin follows from its grid position and the fixed shape of its code.
    const LONG x = static_cast<LONG>(column) * shape.width;
    const LONG y = static_cast<LONG>(row) * shape.height;
    // An MCU outside the window is skipped without an error.
    if (ClipMcuToOutput(decoder.target, x, y, shape.width, shape.height, clipped) != 0)
        return 0;
    const McuSamples samples = SamplesOf(props, decoder.unitSamples);
    // Packed pairs follow the window's columns: an MCU that starts on an odd
    // one takes the plain routine.
    const bool oddStart = ((x + clipped.visible.left - decoder.target.left) & 1) != 0 && code == 19;
    // Whole MCUs use the routine table's kernel for the code, which need not be the plain one,
    // while clipped MCUs always use PlainRect.
    if (RectEqual(clipped.visible, JPEG_RECT{0, 0, shape.width, shape.height}) && !oddStart)
        props.State->m_routines.DecoderKernels[code](samples, clipped.first, decoder.target.pitch);
    else
        kClipped[static_cast<std::size_t>(code)](samples, clipped.first, decoder.target.pitch, clipped.visible, oddStart);
    return 0;
}

int GenericMcu(JPEG_PROPERTIES& props, DWORD column, DWORD row)
{
    const DecoderState& decoder = props.State->m_decoder;
    // Full-size generic output reads the unit from the decoder's MCU sample buffer.
    OutputUnit(props, decoder, decoder.unitSamples, column, row);
    return 0;
}

// Scales component 0's sample extent up by Hmax/hEff, rounding up. With 8 samples, hEff 1 and Hmax
// 2, column 1 covers pixels 16 to 32.
JPEG_RECT UnitPixels(const JPEG_PROPERTIES& props, const UnitLayout& layout, DWORD column, DWORD row)
{
    const UnitComponent& c = layout.components[0];
    auto edge = [](std::int64_t unit, int samples, DWORD max, int eff) {
        return static_cast<LONG>((unit * samples * static_cast<std::int64_t>(max) + eff - 1) / eff);
    };
    const int unitWidth = c.blocksAcross * c.blockSamples;
    const int unitHeight = c.blocksDown * c.blockSamples;
    return {edge(column, unitWidth, props.Hmax, c.hEff), edge(row, unitHeight, props.Vmax, c.vEff),
            edge(static_cast<std::int64_t>(column) + 1, unitWidth, props.Hmax, c.hEff),
            edge(static_cast<std::int64_t>(row) + 1, unitHeight, props.Vmax, c.vEff)};
}

void OutputUnit(const JPEG_PROPERTIES& props, const DecoderState& decoder, const std::int16_t* samples, DWORD column,
                DWORD row)
{
    const OutputTarget& target = decoder.target;
    const UnitLayout& layout = decoder.unit;
    const JPEG_RECT pixels = UnitPixels(props, layout, column, row);
    ClippedMcu clipped;
    if (ClipMcuToOutput(target, pixels.left, pixels.top, pixels.right - pixels.left, pixels.bottom - pixels.top,
                        clipped) != 0)
        return;
    // Moves the clipped rectangle back to image coordinates, which is what the sample functions
    // and pixelAt expect.
    const JPEG_RECT visible = RectOffset(clipped.visible, -pixels.left, -pixels.top);
    const ChannelPlan plan = PlanChannels(props);
    const int bytes = target.bytesPerPixel;
    auto pixelAt = [&](LONG x, LONG y) {
        return target.origin + static_cast<std::ptrdiff_t>(y - target.top) * target.pitch +
               static_cast<std::ptrdiff_t>(x - target.left) * bytes;
    };

    for (int i = 0; i < layout.componentCount; ++i) {
        const UnitComponent& c = layout.components[static_cast<std::size_t>(i)];
        const DWORD f = c.frameIndex;
        int channel = -1;
        if (plan.packed) {
            // Packed output takes only the first three frame components.
            if (f > 2)
                continue;
        } else if (!plan.greyToColour) {
            channel = plan.channel[f];
            if (channel < 0)
                continue;
        }
        const int filter = SmoothingOf(props, decoder, c);
        // Built once per component per unit, since its bounds depend on the component's sampling.
        const CNeighbourSamples neighbours(props, decoder, c);
        for (LONG y = visible.top; y < visible.bottom; ++y) {
            BYTE* p = pixelAt(visible.left, y);
            for (LONG x = visible.left; x < visible.right; ++x, p += bytes) {
                const int value = filter != 0 ? SmoothedSample(neighbours, filter, x, y)
                                              : ReplicatedSample(props, c, samples, column, row, x, y);
                const BYTE b = LowByte(value);
                if (plan.packed) {
                    // Parity is measured from the window's left edge. Y goes to byte 0, Cb to byte
                    // 1 on even columns and Cr to byte 1 on odd ones. One-byte pixels get only Y.
                    const bool even = ((x - target.left) & 1) == 0;
                    if (f == 0)
                        p[0] = b;
                    else if (bytes > 1 && (f == 1) == even)
                        p[1] = b;
                } else if (plan.greyToColour) {
                    p[0] = p[1] = p[2] = b;
                } else {
                    p[channel] = b;
                }
            }
        }
    }
    // Runs after every component has been placed, so it also overwrites any fourth byte written
    // above.
    if (plan.opaqueFourth) {
        for (LONG y = visible.top; y < visible.bottom; ++y) {
            BYTE* p = pixelAt(visible.left, y);
            for (LONG x = visible.left; x < visible.right; ++x, p += bytes)
                p[3] = 255;
        }
    }
    // Converting needs Y, Cb and Cr in place, so only units carrying all components convert here.
    // Other images wait for ConvertImageInPlace.
    if (layout.allComponents && ConvertsInPlace(props, decoder))
        ConvertRect(props, target, visible, false);
}

void ConvertImageInPlace(const JPEG_PROPERTIES& props, const DecoderState& decoder, const OutputTarget& target)
{
    // Fewer than three components leave nothing to convert.
    if (!ConvertsInPlace(props, decoder) || props.Components < 3 || target.origin == nullptr)
        return;
    ConvertRect(props, target, JPEG_RECT{target.left, target.top, target.right, target.bottom}, true);
}

} // namespace tv::jpeg
