// The encoder's input stage: what the MCU sample buffer holds, edge MCUs and
// the choice of routine.

#include "support.h"
#include "tv/jpeg/input.h"
#include "tv/jpeg/input_edges.h"
#include "tv/jpeg/routines.h"

#include <gtest/gtest.h>

namespace tv::jpeg::tests {
namespace {

TEST(InputStage, WhiteBgrGivesTopLuminanceAndNeutralChroma)
{
    // Sixteen rows of 16 BGR pixels at 48 bytes a row, all 255.
    const std::vector<BYTE> white(16 * 16 * 3, 255);
    // Processor classes 0 and 6 each get their own routine table and must fill the buffer in the
    // same way.
    for (DWORD processorClass : {0u, 6u}) {
        JPEG_ROUTINES table{};
        FillRoutineTable(table, processorClass);
        alignas(32) std::int16_t mcu[6 * 64];
        table.Bgr2x2(white.data(), 48, mcu);
        // The first 256 samples are the four 8 × 8 luminance blocks of a 2 × 2 MCU, and the last
        // 128 are the two chroma blocks; white comes out as 255 − 128 = 127 and the chroma as 0.
        for (int i = 0; i < 256; ++i)
            ASSERT_EQ(mcu[i], 127) << i;
        for (int i = 256; i < 384; ++i)
            ASSERT_EQ(mcu[i], 0) << i;
    }
}

TEST(InputStage, AnEdgeMcuRepeatsTheLastRealPixel)
{
    // One real pixel: every sample of the MCU is that pixel's.
    const BYTE bgr[3] = {10, 200, 90};
    alignas(32) std::int16_t mcu[6 * 64];
    // With a stride of 3 and one real pixel, only those three bytes are read; the helpers take the
    // channels in R, G, B order, the reverse of the bytes.
    edge::Bgr2x2(bgr, 3, 1, 1, mcu);
    for (int i = 0; i < 256; ++i)
        ASSERT_EQ(mcu[i], Luminance(90, 200, 10));
    for (int i = 0; i < 64; ++i) {
        ASSERT_EQ(mcu[256 + i], ChromaBlue(90, 200, 10));
        ASSERT_EQ(mcu[320 + i], ChromaRed(90, 200, 10));
    }
}

// A 17 x 17 grey picture whose column 16 is 200 and row 16 is 50: the MCUs
// beyond the edge repeat them, so their blocks hold nothing but DC.
TEST(InputStage, TheRightAndBottomMcusRepeatTheLastColumnAndRow)
{
    // One byte per pixel and 17 to a row, so pixel (x, y) is at y × 17 + x; row 16 is written
    // last, so its corner also holds 50.
    std::vector<BYTE> picture = MakePicture(17, 17, 1);
    for (int y = 0; y < 17; ++y)
        picture[y * 17 + 16] = 200;
    for (int x = 0; x < 17; ++x)
        picture[16 * 17 + x] = 50;
    EncodeRequest request;
    request.width = request.height = 17;
    request.pixelColor = request.jpegColor = JPEG_COLOR_GREY;
    request.pixelChannels = request.jpegChannels = 1;
    // Sampling 0 with one component gives 8 × 8 blocks, so 17 pixels need 3 blocks a side, 9 in
    // all.
    request.sampling = 0;
    request.quality = 100;
    const EncodeResult encoded = EncodeToBuffer(picture, request);
    ASSERT_EQ(encoded.result, 0);
    EXPECT_EQ(encoded.coefficients.BlockCount(), 9u);
    // The block right of the last full column of blocks covers only picture column 16, repeated,
    // and the block below the last full row covers only row 16.
    const std::int16_t* right = encoded.coefficients.At(0, 2, 0);
    const std::int16_t* bottom = encoded.coefficients.At(0, 0, 2);
    ASSERT_NE(right, nullptr);
    ASSERT_NE(bottom, nullptr);
    // A flat block of value v has DC 8 × (v − 128) and no AC, so 200 gives 576 and 50 gives −624.
    EXPECT_EQ(right[0], 8 * (200 - 128));
    EXPECT_EQ(bottom[0], 8 * (50 - 128));
    for (int k = 1; k < 64; ++k) {
        EXPECT_EQ(right[k], 0) << k;
        EXPECT_EQ(bottom[k], 0) << k;
    }
}

TEST(InputStage, TheSelectorPicksTheRoutineForTheLayout)
{
    // Each case gives a pixel layout, a JPEG layout and the FastCode that a write records for that
    // pair.
    struct Case {
        DWORD pixelColor, pixelChannels, jpegColor, jpegChannels, sampling, pixelSampling;
        DWORD fastCode;
    };
    const Case cases[] = {
        {JPEG_COLOR_BGR, 3, JPEG_COLOR_YCBCR, 3, 1, 0, 4},
        {JPEG_COLOR_RGB, 3, JPEG_COLOR_YCBCR, 3, 1, 0, 3},
        {JPEG_COLOR_RGB, 3, JPEG_COLOR_YCBCR, 3, 2, 0, 5},
        {JPEG_COLOR_BGR, 3, JPEG_COLOR_YCBCR, 3, 2, 0, 6},
        {JPEG_COLOR_RGB, 3, JPEG_COLOR_YCBCR, 3, 0, 0, 1},
        {JPEG_COLOR_BGR, 3, JPEG_COLOR_YCBCR, 3, 0, 0, 2},
        {JPEG_COLOR_RGB, 4, JPEG_COLOR_YCBCR, 3, 0, 0, 0},
        {JPEG_COLOR_RGBA_INVERTED, 4, JPEG_COLOR_YCBCRA, 4, 0, 0, 10},
        {JPEG_COLOR_RGBA_INVERTED, 4, JPEG_COLOR_YCBCRA, 4, 3, 0, 11},
        {JPEG_COLOR_RGBA_INVERTED, 4, JPEG_COLOR_YCBCRA, 4, 4, 0, 12},
        {JPEG_COLOR_RGBA_INVERTED, 4, JPEG_COLOR_RGBA_INVERTED, 4, 0, 0, 14},
        {JPEG_COLOR_RGB, 3, JPEG_COLOR_RGB, 3, 0, 0, 15},
        {JPEG_COLOR_BGR, 3, JPEG_COLOR_RGB, 3, 0, 0, 0},
        {JPEG_COLOR_YCBCR, 3, JPEG_COLOR_YCBCR, 3, 1, 0, 16},
        {JPEG_COLOR_YCBCR, 3, JPEG_COLOR_YCBCR, 3, 2, 0, 17},
        {JPEG_COLOR_YCBCR, 3, JPEG_COLOR_YCBCR, 3, 0, 2, 18},
        {JPEG_COLOR_GREY, 1, JPEG_COLOR_GREY, 1, 0, 0, 20},
    };
    for (const Case& c : cases) {
        // The picture is 16 × 16 with as many bytes per pixel as the case has channels, and every
        // case must also write successfully.
        const std::vector<BYTE> picture = MakePicture(16, 16, static_cast<int>(c.pixelChannels));
        CParams params;
        std::vector<BYTE> out(20000);
        AimAt(params.get(), picture, 16, 16, out);
        params->PixelColor = c.pixelColor;
        params->PixelChannels = c.pixelChannels;
        params->PixelSampling = c.pixelSampling;
        params->JpegColor = c.jpegColor;
        params->JpegChannels = c.jpegChannels;
        params->JpegSampling = c.sampling;
        EXPECT_EQ(JpegWrite(params.get(), JPEG_WRITE_IMAGE_BUFFER), 0);
        EXPECT_EQ(params->Properties.FastCode, c.fastCode)
            << c.pixelColor << "/" << c.pixelChannels << " to " << c.jpegColor << "/" << c.jpegChannels << " sampling "
            << c.sampling;
    }
}

TEST(InputStage, TheSelectorRefusesAComponentCountOutsideTheRange)
{
    CParams params;
    JPEG_PROPERTIES& props = params->Properties;
    props.ConvertColor = props.Resample = 1;
    props.Components = 0;
    EXPECT_EQ(SelectEncoderFastPath(props), JPEG_E_COMP);
    props.Components = 256;
    EXPECT_EQ(SelectEncoderFastPath(props), JPEG_E_COMP);
}

} // namespace
} // namespace tv::jpeg::tests
