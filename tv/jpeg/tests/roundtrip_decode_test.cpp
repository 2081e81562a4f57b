// The encoder's own streams read back: the decoder finds exactly the
// coefficients the encoder coded, and every output layout gives the picture
// back within the loss of the coding.

#include "decode_support.h"
#include "tv/jpeg/testhooks.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace tv::jpeg::tests {
namespace {

// Neither 46 nor 35 is a multiple of 8, so every component ends in a partly filled column and row
// of blocks; 46 = 5 × 8 + 6.
constexpr int kWidth = 46;  // even: packed pairs are whole
constexpr int kHeight = 35;

// Smooth colours: what chroma sampling and quantisation lose stays small.
std::vector<BYTE> SmoothRgb()
{
    // Three bytes per pixel in R, G, B order, row by row: 46 × 35 × 3 = 4830 bytes. The size_t
    // cast keeps the product out of int arithmetic.
    std::vector<BYTE> rgb(static_cast<std::size_t>(kWidth) * kHeight * 3);
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            BYTE* p = &rgb[(static_cast<std::size_t>(y) * kWidth + x) * 3];
            // Each channel stays well inside 0..255 (red and green 38..218, blue 68..188), so the
            // casts never wrap. Red changes only across, green only down and blue along the
            // diagonal.
            p[0] = static_cast<BYTE>(128 + 90 * std::sin(x * 0.05));
            p[1] = static_cast<BYTE>(128 + 90 * std::cos(y * 0.06));
            p[2] = static_cast<BYTE>(128 + 60 * std::sin((x + y) * 0.04));
        }
    }
    return rgb;
}

BYTE Luma(const BYTE* rgb)
{
    // The fixed-point weights add to 256, and the added 128 rounds to nearest before the shift.
    // White gives (256 × 255 + 128) >> 8 = 255, the largest possible result, so the value always
    // fits a BYTE.
    return static_cast<BYTE>((77 * rgb[0] + 150 * rgb[1] + 29 * rgb[2] + 128) >> 8);
}

enum class Pixels { Rgb, Bgr, Grey, OpaqueRgba, InvertedRgba, PackedYcbcr, AsTheyAre };

struct PixelLayout {
    DWORD color;
    DWORD channels;
};

// Gives each test layout the codec colour constant and the bytes per pixel. OpaqueRgba and
// InvertedRgba share one layout and differ only in their contents. PackedYcbcr counts 2 bytes per
// pixel: Y plus one alternating chroma byte.
PixelLayout LayoutOf(Pixels pixels)
{
    switch (pixels) {
    case Pixels::Rgb:
        return {JPEG_COLOR_RGB, 3};
    case Pixels::Bgr:
        return {JPEG_COLOR_BGR, 3};
    case Pixels::Grey:
        return {JPEG_COLOR_GREY, 1};
    case Pixels::OpaqueRgba:
    case Pixels::InvertedRgba:
        return {JPEG_COLOR_RGBA_INVERTED, 4};
    case Pixels::PackedYcbcr:
        return {JPEG_COLOR_YCBCR, 2};
    case Pixels::AsTheyAre:
        return {JPEG_COLOR_OTHER, 3};
    }
    // Reached only by a value outside the enumerators; the result has zero channels.
    return {};
}

// The picture in a layout: RGBA as the codec keeps it, colours inverted and
// a varying fourth byte; packed pairs of Y, Cb, Y, Cr; as-they-are bytes are
// the RGB bytes.
std::vector<BYTE> InLayout(const std::vector<BYTE>& rgb, Pixels pixels)
{
    const PixelLayout layout = LayoutOf(pixels);
    // Sized by the layout's channel count, so the packed layout takes 46 × 35 × 2 bytes and grey
    // takes 46 × 35.
    std::vector<BYTE> out(static_cast<std::size_t>(kWidth) * kHeight * layout.channels);
    for (std::size_t i = 0; i < static_cast<std::size_t>(kWidth) * kHeight; ++i) {
        const BYTE* p = &rgb[i * 3];
        BYTE* q = &out[i * layout.channels];
        switch (pixels) {
        case Pixels::Rgb:
        case Pixels::AsTheyAre:
            q[0] = p[0], q[1] = p[1], q[2] = p[2];
            break;
        case Pixels::Bgr:
            q[0] = p[2], q[1] = p[1], q[2] = p[0];
            break;
        case Pixels::Grey:
            q[0] = Luma(p);
            break;
        case Pixels::OpaqueRgba:
            q[0] = p[0], q[1] = p[1], q[2] = p[2], q[3] = 255;
            break;
        case Pixels::InvertedRgba:
            q[0] = static_cast<BYTE>(255 - p[0]), q[1] = static_cast<BYTE>(255 - p[1]), q[2] = static_cast<BYTE>(255 - p[2]);
            // The fourth byte changes with column and row and wraps through the cast; x = 45, y =
            // 34 gives 135 + 68 = 203.
            q[3] = static_cast<BYTE>(3 * (i % kWidth) + 2 * (i / kWidth));
            break;
        case Pixels::PackedYcbcr: {
            // Clearing the low bit makes both pixels of a pair take their chroma from the pair's
            // first pixel. Because kWidth is even, the parity of i matches the parity of x, so a
            // pair never straddles two rows.
            const std::size_t pair = i & ~std::size_t{1};
            const BYTE* first = &rgb[pair * 3];
            q[0] = Luma(p);
            // Even pixels carry Cb and odd pixels carry Cr, each offset by 128 and computed from
            // the first pixel of the pair with weights on a 256 scale.
            q[1] = static_cast<BYTE>(i % 2 == 0 ? 128 + ((-43 * first[0] - 85 * first[1] + 128 * first[2]) >> 8)
                                                : 128 + ((128 * first[0] - 107 * first[1] - 21 * first[2]) >> 8));
            break;
        }
        }
    }
    return out;
}

// One case: a name, the layout written, the stream's colour and channel count, its sampling, the
// layouts read back, and the largest byte difference allowed against the source.
struct RoundTrip {
    const char* what;
    Pixels in;
    DWORD jpegColor;
    DWORD jpegChannels;
    DWORD sampling;
    std::vector<Pixels> out;
    int bound;
};

// Bounds follow the sampling: 8 for full-resolution chroma, 12 when chroma is halved, 10 for
// YCbCrA at 1x1, and 6 for grey, which has no colour conversion.
std::vector<RoundTrip> RoundTrips()
{
    return {
        {"still", Pixels::Bgr, JPEG_COLOR_YCBCR, 3, JPEG_SAMPLING_2X2_1X1_1X1,
         {Pixels::Bgr, Pixels::Rgb, Pixels::OpaqueRgba}, 12},
        {"2x1", Pixels::Rgb, JPEG_COLOR_YCBCR, 3, JPEG_SAMPLING_2X1_1X1_1X1,
         {Pixels::Rgb, Pixels::Bgr, Pixels::OpaqueRgba}, 12},
        {"1x1", Pixels::Rgb, JPEG_COLOR_YCBCR, 3, JPEG_SAMPLING_ALL_1X1, {Pixels::Rgb, Pixels::Bgr, Pixels::OpaqueRgba}, 8},
        {"grey", Pixels::Grey, JPEG_COLOR_GREY, 1, JPEG_SAMPLING_ALL_1X1, {Pixels::Grey}, 6},
        {"RGB stream", Pixels::Rgb, JPEG_COLOR_RGB, 3, JPEG_SAMPLING_ALL_1X1, {Pixels::Rgb, Pixels::Bgr, Pixels::OpaqueRgba}, 8},
        {"RGBA stream", Pixels::InvertedRgba, JPEG_COLOR_RGBA_INVERTED, 4, JPEG_SAMPLING_ALL_1X1, {Pixels::InvertedRgba}, 8},
        {"YCbCrA 1x1", Pixels::InvertedRgba, JPEG_COLOR_YCBCRA, 4, JPEG_SAMPLING_ALL_1X1, {Pixels::InvertedRgba}, 10},
        {"YCbCrA 2x2", Pixels::InvertedRgba, JPEG_COLOR_YCBCRA, 4, JPEG_SAMPLING_2X2_1X1_1X1_2X2, {Pixels::InvertedRgba}, 12},
        {"YCbCrA 2x1", Pixels::InvertedRgba, JPEG_COLOR_YCBCRA, 4, JPEG_SAMPLING_2X1_1X1_1X1_2X1, {Pixels::InvertedRgba}, 12},
        {"packed YCbCr", Pixels::PackedYcbcr, JPEG_COLOR_YCBCR, 3, JPEG_SAMPLING_2X1_1X1_1X1, {Pixels::PackedYcbcr}, 8},
        {"as they are", Pixels::AsTheyAre, JPEG_COLOR_OTHER, 3, JPEG_SAMPLING_ALL_1X1, {Pixels::AsTheyAre}, 8},
    };
}

class RoundTripTest : public ::testing::TestWithParam<RoundTrip> {};

TEST_P(RoundTripTest, ReadsBackTheCoefficientsAndThePicture)
{
    const RoundTrip& trip = GetParam();
    const std::vector<BYTE> rgb = SmoothRgb();
    EncodeRequest request;
    request.width = kWidth;
    request.height = kHeight;
    request.pixelColor = LayoutOf(trip.in).color;
    request.pixelChannels = LayoutOf(trip.in).channels;
    request.pixelSampling = JPEG_PIXELS_INTERLEAVED;
    // The request keeps 2 channels from LayoutOf for the packed layout until this branch changes
    // it.
    if (trip.in == Pixels::PackedYcbcr) {
        // A write takes the pairs as three channels sampled 2.
        request.pixelChannels = 3;
        request.pixelSampling = JPEG_PIXELS_PACKED_YCBCR;
    }
    request.jpegColor = trip.jpegColor;
    request.jpegChannels = trip.jpegChannels;
    request.sampling = trip.sampling;
    // Quality is the same in every combination, so each bound holds only at 95.
    request.quality = 95;
    // Each case is coded four times, as baseline and progressive, each with transform kind 1 and
    // then 0. The request is reused, so only these two fields change between passes.
    for (bool progressive : {false, true}) {
        for (DWORD kind : {1u, 0u}) {
            SCOPED_TRACE(std::string(progressive ? "progressive" : "baseline") + " kind " + std::to_string(kind));
            request.progressive = progressive;
            request.transformKind = kind;
            // The source is laid out again in each pass, and the encoder also returns the
            // coefficients it coded, which are compared below.
            const EncodeResult encoded = EncodeToBuffer(InLayout(rgb, trip.in), request);
            ASSERT_EQ(encoded.result, 0) << JpegErrorText(encoded.result);

            // The coefficients, block by block.
            std::vector<int> across, down;
            {
                // Only the stream's parameters are read here, to learn the components and their
                // sampling factors.
                CParams params;
                params->JpegBuffer = const_cast<BYTE*>(encoded.jpeg.data());
                params->JpegSize = static_cast<DWORD>(encoded.jpeg.size());
                ASSERT_EQ(JpegRead(params.get(), JPEG_READ_PARAMS_BUFFER), 0);
                const JPEG_PROPERTIES& props = params->Properties;
                // The blocks that hold the image (T.81 A.2.4): a progressive
                // scan of one component codes no others.
                for (DWORD c = 0; c < props.Components; ++c) {
                    const JPEG_FRAME_COMPONENT& f = props.ComponentTable[c];
                    // Component size is ceil(image size × factor / max factor). For 2x2 luma with
                    // 1x1 chroma, chroma is ceil(46/2) = 23 wide, so 3 blocks, and ceil(35/2) = 18
                    // high, so 3 blocks; luma is 6 blocks by 5.
                    const DWORD width = (kWidth * f.HorizontalFactor + props.Hmax - 1) / props.Hmax;
                    const DWORD height = (kHeight * f.VerticalFactor + props.Vmax - 1) / props.Vmax;
                    across.push_back(static_cast<int>((width + 7) / 8));
                    down.push_back(static_cast<int>((height + 7) / 8));
                }
            }
            // Decoded coefficients come per component as row-major blocks of 64, which is why a
            // block is found at (by × across + bx) × 64.
            const DecodedCoefficients read = DecodeCoefficients(encoded.jpeg, across, down);
            ASSERT_EQ(read.result, 0);
            for (std::size_t c = 0; c < read.components.size(); ++c) {
                for (int by = 0; by < down[c]; ++by) {
                    for (int bx = 0; bx < across[c]; ++bx) {
                        // A null pointer means the encoder kept no block at that position, and the
                        // test stops there.
                        const std::int16_t* coded = encoded.coefficients.At(static_cast<int>(c), static_cast<DWORD>(bx), static_cast<DWORD>(by));
                        ASSERT_NE(coded, nullptr);
                        const std::int16_t* decoded = &read.components[c][(static_cast<std::size_t>(by) * across[c] + bx) * 64];
                        // Entropy coding is lossless, so every decoded coefficient must equal the
                        // coded one exactly, whatever the scan order.
                        for (int k = 0; k < 64; ++k)
                            ASSERT_EQ(decoded[k], coded[k]) << "component " << c << " block " << bx << "," << by << " coefficient " << k;
                    }
                }
            }

            // Every output layout is decoded from the same stream and compared with the original
            // picture in that layout, not with what was coded.
            for (Pixels out : trip.out) {
                SCOPED_TRACE("out " + std::to_string(static_cast<int>(out)));
                DecodeRequest decode;
                decode.pixelColor = LayoutOf(out).color;
                decode.pixelChannels = LayoutOf(out).channels;
                decode.transformKind = kind;
                if (out == Pixels::AsTheyAre)
                    decode.jpegColor = JPEG_COLOR_OTHER;  // a JFIF stream reads as YCbCr unless told
                // Decoding uses the same transform kind as the encoding.
                const DecodeResult ours = DecodeBuffer(encoded.jpeg, decode);
                ASSERT_EQ(ours.result, 0) << JpegErrorText(ours.result);
                EXPECT_LE(LargestDifference(ours.pixels, InLayout(rgb, out)), trip.bound);
            }
        }
    }
}

// A test name may hold only letters, digits and underscores, so other characters become
// underscores; "YCbCrA 2x2" becomes "YCbCrA_2x2".
INSTANTIATE_TEST_SUITE_P(Layouts, RoundTripTest, ::testing::ValuesIn(RoundTrips()),
                         [](const ::testing::TestParamInfo<RoundTrip>& param) {
                             std::string name = param.param.what;
                             for (char& c : name) {
                                 if (!std::isalnum(static_cast<unsigned char>(c)))
                                     c = '_';
                             }
                             return name;
                         });

// A grey stream into colour pixels: the sample in each colour byte.
TEST(GreyStreams, FillEveryColourByte)
{
    EncodeRequest request;
    request.width = kWidth;
    request.height = kHeight;
    request.pixelColor = request.jpegColor = JPEG_COLOR_GREY;
    request.pixelChannels = request.jpegChannels = 1;
    request.sampling = JPEG_SAMPLING_ALL_1X1;
    const EncodeResult encoded = EncodeToBuffer(InLayout(SmoothRgb(), Pixels::Grey), request);
    ASSERT_EQ(encoded.result, 0);
    DecodeRequest decode;
    decode.pixelColor = JPEG_COLOR_GREY;
    decode.pixelChannels = 1;
    // The grey read is the reference that each colour layout is checked against.
    const DecodeResult grey = DecodeBuffer(encoded.jpeg, decode);
    // Each pair gives a colour constant and its bytes per pixel. The colour read must copy the
    // grey sample into its first three bytes.
    for (auto [color, channels] : {std::pair{JPEG_COLOR_RGB, 3}, std::pair{JPEG_COLOR_BGR, 3}, std::pair{JPEG_COLOR_RGBA_INVERTED, 4}}) {
        decode.pixelColor = color;
        decode.pixelChannels = static_cast<DWORD>(channels);
        const DecodeResult colour = DecodeBuffer(encoded.jpeg, decode);
        ASSERT_EQ(colour.result, 0);
        for (std::size_t i = 0; i < grey.pixels.size(); ++i) {
            for (int c = 0; c < 3; ++c)
                ASSERT_EQ(colour.pixels[i * channels + c], grey.pixels[i]) << i;
            if (channels == 4) {
                // The fourth byte of the four-byte layout must be 255 for every pixel.
                ASSERT_EQ(colour.pixels[i * 4 + 3], 255);
            }
        }
    }
}

// The processor classes differ only in the red and blue rounding of whole
// MCUs: by one at most.
TEST(ProcessorClasses, ReadTheSamePictureWithinOne)
{
    EncodeRequest request;
    request.width = kWidth;
    request.height = kHeight;
    // Every request field other than the size keeps its default.
    const EncodeResult encoded = EncodeToBuffer(MakePicture(kWidth, kHeight, 3, 5), request);
    DecodeRequest decode;
    // Class 0 is the reference that the other classes are measured against.
    decode.processorClass = 0;
    const DecodeResult plain = DecodeBuffer(encoded.jpeg, decode);
    for (int processorClass : {3, 5, 6}) {
        decode.processorClass = processorClass;
        const DecodeResult other = DecodeBuffer(encoded.jpeg, decode);
        ASSERT_EQ(other.result, 0);
        // A difference of at most one in any byte is allowed.
        EXPECT_LE(LargestDifference(other.pixels, plain.pixels), 1) << processorClass;
    }
}

// A block that read a progressive image still reads a baseline one right
// after (and its writes have turned progressive, as a progressive read
// makes them).
TEST(BlockReuse, AProgressiveReadLeavesLaterReadsRight)
{
    EncodeRequest request;
    request.width = kWidth;
    request.height = kHeight;
    request.progressive = true;
    const std::vector<BYTE> picture = MakePicture(kWidth, kHeight, 3, 6);
    const EncodeResult progressive = EncodeToBuffer(picture, request);
    request.progressive = false;
    const EncodeResult baseline = EncodeToBuffer(picture, request);
    const DecodeResult expected = DecodeBuffer(baseline.jpeg);
    ASSERT_EQ(expected.result, 0);

    // One block and one pixel buffer serve both reads, so anything left over from the first read
    // could show up in the second.
    CParams params;
    std::vector<BYTE> pixels(expected.pixels.size());
    params->PixelData = pixels.data();
    params->PixelWidth = kWidth;
    params->PixelHeight = kHeight;
    params->PixelColor = JPEG_COLOR_RGB;
    // The progressive stream is read first and the baseline stream second; only the second read's
    // pixels remain in the buffer.
    for (const std::vector<BYTE>* jpeg : {&progressive.jpeg, &baseline.jpeg}) {
        params->JpegBuffer = const_cast<BYTE*>(jpeg->data());
        params->JpegSize = static_cast<DWORD>(jpeg->size());
        ASSERT_EQ(JpegRead(params.get(), JPEG_READ_IMAGE_BUFFER), 0);
    }
    // The baseline read through the reused block must match a fresh decode byte for byte.
    EXPECT_EQ(pixels, expected.pixels);

    // The output buffer is far larger than the 4830 raw bytes of the picture.
    std::vector<BYTE> out(100000);
    AimAt(params.get(), picture, kWidth, kHeight, out);
    params->PixelColor = JPEG_COLOR_BGR;
    ASSERT_EQ(JpegWrite(params.get(), JPEG_WRITE_IMAGE_BUFFER), 0);
    // FF C2 is the JPEG start-of-frame marker for progressive DCT; finding it shows that the write
    // produced a progressive frame.
    bool sof2 = false;
    // The scan covers only the JpegSize bytes reported by the write, and it stops one byte early
    // so that out[i + 1] stays inside them.
    for (std::size_t i = 0; i + 1 < params->JpegSize; ++i)
        sof2 = sof2 || (out[i] == 0xFF && out[i + 1] == 0xC2);
    EXPECT_TRUE(sof2);
}

} // namespace
} // namespace tv::jpeg::tests
