// The selector of the encoder's input stage and its MCU routines: the
// specialised ones, which hand full MCUs to a colour kernel of the routine
// table and cut MCUs to a plain edge routine, and the generic ones for every
// other layout the codec accepts.

#include "tv/jpeg/input.h"

#include "tv/jpeg/input_edges.h"
#include "tv/jpeg/sampling.h"
#include "tv/jpeg/state.h"

namespace tv::jpeg {

namespace {

// The valid width and height of the MCU at (column, row): less than the MCU
// only in the last column or row of an image whose size is not a multiple.
void ValidSize(const JPEG_PROPERTIES& props, DWORD column, DWORD row, int mcuWidth, int mcuHeight,
               int& validWidth, int& validHeight)
{
    // Starts from the full MCU and cuts it only in the last column or row when the image size
    // leaves a remainder. For example, a width of 100 with 16-pixel MCUs gives 100 % 16 = 4 valid
    // columns in the last MCU, while a width of 96 leaves all 16.
    validWidth = mcuWidth;
    validHeight = mcuHeight;
    if (column + 1 == props.McusAcross && props.Width % static_cast<DWORD>(mcuWidth) != 0)
        validWidth = static_cast<int>(props.Width % static_cast<DWORD>(mcuWidth));
    if (row + 1 == props.McusDown && props.Height % static_cast<DWORD>(mcuHeight) != 0)
        validHeight = static_cast<int>(props.Height % static_cast<DWORD>(mcuHeight));
}

// Finds the MCU's top-left pixel as top plus whole MCU rows times the signed pitch, plus whole
// MCUs across times the bytes per pixel. A negative pitch therefore walks upwards from a bottom-up
// top row. For example, row 2 with 16-row MCUs and pitch -300 gives an offset of -9600.
const BYTE* McuSource(const InputStage& input, DWORD column, DWORD row)
{
    return input.top + static_cast<std::ptrdiff_t>(row) * input.mcuHeight * input.pitch +
           static_cast<std::ptrdiff_t>(column) * input.mcuWidth * input.bytesPerPixel;
}

// Runs the routine chosen for the specialised fast-path codes and fills the state's MCU buffer for
// one MCU; it always returns 0.
int SpecialisedMcu(JPEG_PROPERTIES& props, DWORD column, DWORD row)
{
    CJpegState& state = *props.State;
    const InputStage& input = state.m_input;
    const BYTE* source = McuSource(input, column, row);
    int validWidth, validHeight;
    ValidSize(props, column, row, input.mcuWidth, input.mcuHeight, validWidth, validHeight);
    // Only a complete MCU goes to the colour kernel, which reads mcuWidth x mcuHeight pixels
    // unchecked; a cut MCU goes to the edge routine, which reads only the real pixels.
    if (validWidth == input.mcuWidth && validHeight == input.mcuHeight)
        input.kernel(source, input.pitch, state.m_mcu.data());
    else
        input.edge(source, input.pitch, validWidth, validHeight, state.m_mcu.data());
    return 0;
}

// The generic routines: the pixels of the MCU are gathered into full
// resolution planes (edges repeated), then each component is taken from its
// plane, averaged over the pixels that one of its samples covers.
int GenericMcu(JPEG_PROPERTIES& props, DWORD column, DWORD row)
{
    CJpegState& state = *props.State;
    const InputStage& input = state.m_input;
    // The MCU size comes from the frame's largest factors, the same values the selector's generic
    // lambda stores in the input stage.
    const int hmax = static_cast<int>(props.Hmax);
    const int vmax = static_cast<int>(props.Vmax);
    const int mcuWidth = 8 * hmax;
    const int mcuHeight = 8 * vmax;
    const BYTE* source = McuSource(input, column, row);
    int validWidth, validHeight;
    ValidSize(props, column, row, mcuWidth, mcuHeight, validWidth, validHeight);

    const int channels = static_cast<int>(props.PixelChannels);
    const int components = static_cast<int>(props.Components);
    // reversed marks BGR pixels written as an RGB JPEG, so channels 0 and 2 are swapped. inverted
    // makes the Converting path use 255 minus each average for any pixel colour other than RGB.
    const bool reversed = props.PixelColor == JPEG_COLOR_BGR && props.JpegColor == JPEG_COLOR_RGB;
    const bool inverted = props.PixelColor != JPEG_COLOR_RGB;

    // Which channel feeds plane p; a channel the pixels do not have reads as
    // the neutral 128.
    int planeChannel[4] = {0, 1, 2, 3};
    // For one luminance component from BGR pixels, plane 0 must hold red and plane 2 blue, because
    // the Luminance formula takes its arguments as (r, g, b).
    if (input.generic == GenericInput::Luminance && props.PixelColor == JPEG_COLOR_BGR) {
        planeChannel[0] = 2;
        planeChannel[2] = 0;
    }
    if ((input.generic == GenericInput::Sampling || input.generic == GenericInput::Copying) && reversed) {
        planeChannel[0] = 2;
        planeChannel[2] = 0;
    }
    // Converting and Luminance always gather three planes (R, G, B) whatever the component count.
    // The other kinds gather one plane per component.
    const int planeCount = input.generic == GenericInput::Converting || input.generic == GenericInput::Luminance
                               ? 3
                               : components;

    // The planes live on the stack and are uninitialised. Only the valid pixels are written in the
    // loop below; RepeatEdges fills the rest before anything reads them.
    McuPlanes planes[4];
    for (int y = 0; y < validHeight; ++y) {
        const BYTE* pixel = source + y * input.pitch;
        for (int x = 0; x < validWidth; ++x, pixel += input.bytesPerPixel) {
            for (int p = 0; p < planeCount; ++p)
                planes[p][y][x] = planeChannel[p] < channels ? pixel[planeChannel[p]] : 128;
        }
    }
    RepeatEdges(planes, planeCount, validWidth, validHeight, mcuWidth, mcuHeight);

    std::int16_t* out = state.m_mcu.data();
    // Blocks go out component after component, each component as hc x vc blocks in raster order,
    // with out advancing 64 samples per block.
    for (int c = 0; c < components; ++c) {
        const JPEG_FRAME_COMPONENT& component = props.ComponentTable[c];
        const int hc = static_cast<int>(component.HorizontalFactor);
        const int vc = static_cast<int>(component.VerticalFactor);
        // sx and sy are the pixels per sample. With Hmax 2 and a chroma factor of 1, sx is 2, and
        // a 2x2-sampled component averages count = 4 pixels.
        const int sx = hmax / hc;
        const int sy = vmax / vc;
        const int count = sx * sy;
        for (int by = 0; by < vc; ++by) {
            for (int bx = 0; bx < hc; ++bx, out += 64) {
                for (int r = 0; r < 8; ++r) {
                    for (int col = 0; col < 8; ++col) {
                        // The top-left pixel of the sample's area. For example, block bx 1, column
                        // 3 and sx 1 give x0 = 11.
                        const int x0 = (bx * 8 + col) * sx;
                        const int y0 = (by * 8 + r) * sy;
                        // Averages of the raw 0..255 values over the covered pixels.
                        auto average = [&](int p) {
                            int sum = 0;
                            for (int dy = 0; dy < sy; ++dy)
                                for (int dx = 0; dx < sx; ++dx)
                                    sum += planes[p][y0 + dy][x0 + dx];
                            // Rounded division by count: four pixels summing to 510 give (510 + 2)
                            // / 4 = 127.
                            return (sum + count / 2) / count;
                        };
                        int value = 0;
                        switch (input.generic) {
                        case GenericInput::Converting: {
                            // Colour is averaged before conversion, so a chroma sample comes from
                            // the mean R, G and B of its area. Luminance, with sx and sy of 1,
                            // uses the single pixel.
                            int red = average(0), green = average(1), blue = average(2);
                            if (inverted) {
                                red = 255 - red;
                                green = 255 - green;
                                blue = 255 - blue;
                            }
                            value = c == 0   ? Luminance(red, green, blue)
                                    : c == 1 ? ChromaBlue(red, green, blue)
                                             : ChromaRed(red, green, blue);
                            break;
                        }
                        case GenericInput::Luminance: {
                            // Reads the one pixel at the area's top-left and does not average.
                            int red = planes[0][y0][x0], green = planes[1][y0][x0], blue = planes[2][y0][x0];
                            value = c == 0   ? Luminance(red, green, blue)
                                    : c == 1 ? ChromaBlue(red, green, blue)
                                             : ChromaRed(red, green, blue);
                            break;
                        }
                        case GenericInput::Sampling:
                            // Averages each component's own plane and then applies the level
                            // shift.
                            value = average(c) - 128;
                            break;
                        case GenericInput::Copying:
                        case GenericInput::None:
                            // Takes the sample at the area's top-left and applies only the level
                            // shift.
                            value = planes[c][y0][x0] - 128;
                            break;
                        }
                        out[r * 8 + col] = static_cast<std::int16_t>(value);
                    }
                }
            }
        }
    }
    return 0;
}

} // namespace

// Clears the previous choice, sets FastCode and the routine table's MCU slot, and fills the input
// stage with the sizes the chosen MCU routine reads.
int SelectEncoderFastPath(JPEG_PROPERTIES& props)
{
    CJpegState& state = *props.State;
    JPEG_ROUTINES& routines = state.m_routines;
    InputStage& input = state.m_input;
    const BYTE* top = input.top;
    const std::ptrdiff_t pitch = input.pitch;
    // Resets the input stage to defaults but keeps the caller's top row and pitch, which McuSource
    // needs and which nothing below sets.
    input = InputStage{};
    input.top = top;
    input.pitch = pitch;
    routines.EncoderMcu = nullptr;
    props.FastCode = 0;
    // With a nonzero interleave mode, neither routine is chosen: the slot stays empty and 0 is
    // returned.
    if (props.InterleaveMode != 0)
        return 0;

    const DWORD components = props.Components;
    const DWORD channels = props.PixelChannels;
    const DWORD inputColor = props.PixelColor;
    const bool packed = props.PixelSampling == JPEG_PIXELS_PACKED_YCBCR;
    const SamplingPattern pattern = PatternOf(props);

    auto specialised = [&](DWORD code, EncoderColourKernel kernel, EdgeRoutine edge, int width, int height) {
        props.FastCode = code;
        input.kernel = kernel;
        input.edge = edge;
        input.mcuWidth = width;
        input.mcuHeight = height;
        // Packed pixels (code 18) take two bytes each; every other code reads one byte per pixel
        // channel.
        input.bytesPerPixel = code == 18 ? 2 : static_cast<int>(channels);
        routines.EncoderMcu = SpecialisedMcu;
    };
    auto generic = [&](GenericInput kind) {
        props.FastCode = 0;
        input.generic = kind;
        input.mcuWidth = static_cast<int>(8 * props.Hmax);
        input.mcuHeight = static_cast<int>(8 * props.Vmax);
        input.bytesPerPixel = static_cast<int>(channels);
        routines.EncoderMcu = GenericMcu;
    };

    // Conversion together with down-sampling: only the component, colour and pattern combinations
    // below get a routine. Any other combination leaves the slot empty.
    if (props.ConvertColor && props.Resample) {
        if (components < 1 || components > 255)
            return JPEG_E_COMP;
        if (components == 3 && inputColor == JPEG_COLOR_RGB && channels == 3) {
            if (pattern == SamplingPattern::Y2x2)
                specialised(3, routines.Rgb2x2, edge::Rgb2x2, 16, 16);
            else if (pattern == SamplingPattern::Y2x1)
                specialised(5, routines.Rgb2x1, edge::Rgb2x1, 16, 8);
        } else if (components == 3 && inputColor == JPEG_COLOR_RGB && channels == 4) {
            // Four-channel RGB has no specialised kernel, so the generic converting routine
            // handles the two sampling patterns it accepts.
            if (pattern == SamplingPattern::Y2x2 || pattern == SamplingPattern::Y2x1)
                generic(GenericInput::Converting);
        } else if (components == 3 && inputColor == JPEG_COLOR_BGR && channels == 3) {
            if (pattern == SamplingPattern::Y2x2)
                specialised(4, routines.Bgr2x2, edge::Bgr2x2, 16, 16);
            else if (pattern == SamplingPattern::Y2x1)
                specialised(6, routines.Bgr2x1, edge::Bgr2x1, 16, 8);
        } else if (components == 4 && inputColor == JPEG_COLOR_RGBA_INVERTED && channels == 4) {
            if (pattern == SamplingPattern::Y2x2Alpha2x2)
                specialised(11, routines.RgbaInverted2x2, edge::RgbaInverted2x2, 16, 16);
            else if (pattern == SamplingPattern::Y2x1Alpha2x1)
                specialised(12, routines.RgbaInverted2x1, edge::RgbaInverted2x1, 16, 8);
        }
    } else if (props.Resample) {
        // Down-sampling without conversion: every layout except three channels into three
        // components from non-BGR pixels uses the generic averaging routine. The exception gets a
        // specialised copy for Y2x2 or Y2x1 and nothing for other patterns.
        if (components != 3 || channels != 3 || inputColor == JPEG_COLOR_BGR) {
            generic(GenericInput::Sampling);
        } else if (pattern == SamplingPattern::Y2x2) {
            specialised(16, routines.Copy3_2x2, edge::Copy3_2x2, 16, 16);
        } else if (pattern == SamplingPattern::Y2x1) {
            // Packed pixels exist only for the 2x1 pattern, which has its own two-bytes-per-pixel
            // routine.
            if (packed)
                specialised(18, routines.Packed2x1, edge::Packed2x1, 16, 8);
            else
                specialised(17, routines.Copy3_2x1, edge::Copy3_2x1, 16, 8);
        }
    } else if (props.ConvertColor) {
        // Conversion at full resolution: three-channel pixels can also become a single luminance
        // component through the generic routine.
        if (components == 1 && channels == 3) {
            generic(GenericInput::Luminance);
        } else if (components == 3 && channels == 3) {
            if (inputColor == JPEG_COLOR_RGB)
                specialised(1, routines.Rgb1x1, edge::Rgb1x1, 8, 8);
            else if (inputColor == JPEG_COLOR_BGR)
                specialised(2, routines.Bgr1x1, edge::Bgr1x1, 8, 8);
        } else if (components == 3 && channels == 4) {
            generic(GenericInput::Converting);
        } else if (components == 4 && channels == 4 && inputColor == JPEG_COLOR_RGBA_INVERTED) {
            specialised(10, routines.RgbaInverted1x1, edge::RgbaInverted1x1, 8, 8);
        }
    } else {
        // No conversion and no down-sampling: channels are copied with the level shift. The
        // specialised copies handle only layouts whose channel count equals the component count.
        if (components == 1 && inputColor == JPEG_COLOR_GREY && props.JpegColor == JPEG_COLOR_GREY) {
            if (channels == 1)
                specialised(20, routines.Grey, edge::Grey, 8, 8);
            else
                generic(GenericInput::Copying);
        } else if (components == 3 && channels == 1 && props.JpegColor == JPEG_COLOR_YCBCR) {
            generic(GenericInput::Copying);
        } else if (components == 3 && channels == 3) {
            if (inputColor == JPEG_COLOR_BGR)
                generic(GenericInput::Copying);
            else
                specialised(15, routines.Copy3, edge::Copy3, 8, 8);
        } else if (components == 3 && channels == 4) {
            generic(GenericInput::Copying);
        } else if (components == 4) {
            if (channels == 4)
                specialised(14, routines.Copy4, edge::Copy4, 8, 8);
            else
                generic(GenericInput::Copying);
        } else if (inputColor == JPEG_COLOR_OTHER && props.JpegColor == JPEG_COLOR_OTHER) {
            generic(GenericInput::Copying);
        }
    }

    // Packed pixels are two bytes a pixel: only their own routine reads them.
    if ((packed && props.FastCode != 18) || (!packed && props.PixelSampling != JPEG_PIXELS_INTERLEAVED)) {
        routines.EncoderMcu = nullptr;
        props.FastCode = 0;
    }
    // Returns 0 even when no routine was chosen; the caller must check the MCU slot.
    return 0;
}

} // namespace tv::jpeg
