// Every stream the encoder writes is read by a peer decoder (libjpeg-turbo):
// it must decode without a warning, and the quantised coefficients the peer
// reads back must be the encoder's own, exactly.

#include "oracle.h"
#include "support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace tv::jpeg::tests {
namespace {

// The text for SCOPED_TRACE, so a failure names the whole request; colours and sampling show as
// raw numbers.
std::string Describe(const EncodeRequest& r)
{
    return std::to_string(r.width) + "x" + std::to_string(r.height) + " pixel " + std::to_string(r.pixelColor) + "/" +
           std::to_string(r.pixelChannels) + (r.pixelSampling ? " packed" : "") + " jpeg " +
           std::to_string(r.jpegColor) + "/" + std::to_string(r.jpegChannels) + " sampling " +
           std::to_string(r.sampling) + " q" + std::to_string(r.quality) + " restart " +
           std::to_string(r.restartInterval) + " kind " + std::to_string(r.transformKind) +
           (r.progressive ? " progressive" : "") + (r.bottomUp ? " bottom-up" : "") + " class " +
           std::to_string(r.processorClass);
}

int PictureChannels(const EncodeRequest& r)
{
    // Packed YCbCr input is built with 2 bytes a pixel whatever pixelChannels says; every other
    // layout uses pixelChannels bytes.
    return r.pixelSampling == JPEG_PIXELS_PACKED_YCBCR ? 2 : static_cast<int>(r.pixelChannels);
}

// Encodes, lets the peer read the coefficients and compares them.
void ExpectPeerReadsOurCoefficients(const EncodeRequest& request, unsigned seed = 1)
{
    SCOPED_TRACE(Describe(request));
    const std::vector<BYTE> picture = MakePicture(request.width, request.height, PictureChannels(request), seed);
    EncodeResult encoded = EncodeToBuffer(picture, request);
    // ASSERT returns only from this helper, so the later requests in the caller's loop still run.
    ASSERT_EQ(encoded.result, 0) << JpegErrorText(encoded.result);
    OracleImage peer = ReadCoefficients(encoded.jpeg);
    ASSERT_TRUE(peer.ok) << peer.error;
    // Any warning from the peer fails the test, but the coefficients are still compared.
    for (const std::string& warning : peer.warnings)
        ADD_FAILURE() << "peer warning: " << warning;
    EXPECT_EQ(peer.width, request.width);
    EXPECT_EQ(peer.height, request.height);
    EXPECT_EQ(peer.components, static_cast<int>(request.jpegChannels));
    EXPECT_EQ(peer.progressive, request.progressive);
    // The loop walks the peer's block grid, so At must give a block for every block the peer has;
    // our blocks outside that grid are not compared.
    for (int c = 0; c < peer.components; ++c) {
        const OracleComponent& component = peer.componentInfo[c];
        for (int row = 0; row < component.blocksDown; ++row) {
            for (int column = 0; column < component.blocksAcross; ++column) {
                const std::int16_t* ours = encoded.coefficients.At(c, static_cast<DWORD>(column), static_cast<DWORD>(row));
                ASSERT_NE(ours, nullptr) << "component " << c << " block " << column << "," << row;
                const std::int16_t* theirs =
                    &component.coefficients[(static_cast<std::size_t>(row) * component.blocksAcross + column) * 64];
                for (int k = 0; k < 64; ++k) {
                    // Both sides hold quantised values, so they must match exactly, and the first
                    // mismatch ends the helper.
                    ASSERT_EQ(ours[k], theirs[k])
                        << "component " << c << " block " << column << "," << row << " coefficient " << k;
                }
            }
        }
    }
}

EncodeRequest Layout(DWORD pixelColor, DWORD pixelChannels, DWORD jpegColor, DWORD jpegChannels, DWORD sampling)
{
    EncodeRequest r;
    // 37x29 is not a multiple of 8 or 16, so every layout has partial blocks and partial MCUs on
    // the right and bottom edges.
    r.width = 37;
    r.height = 29;
    r.pixelColor = pixelColor;
    r.pixelChannels = pixelChannels;
    r.jpegColor = jpegColor;
    r.jpegChannels = jpegChannels;
    r.sampling = sampling;
    return r;
}

// Every input layout, colour space and sampling code the checks accept.
std::vector<EncodeRequest> AllLayouts()
{
    std::vector<EncodeRequest> layouts;
    // Three-component frames are tried with sampling codes 0, 1 and 2, four-component frames with
    // 0, 3 and 4, and the one- and two-component frames with 0 only.
    for (DWORD sampling : {0u, 1u, 2u}) {
        layouts.push_back(Layout(JPEG_COLOR_BGR, 3, JPEG_COLOR_YCBCR, 3, sampling));
        layouts.push_back(Layout(JPEG_COLOR_RGB, 3, JPEG_COLOR_YCBCR, 3, sampling));
        layouts.push_back(Layout(JPEG_COLOR_RGB, 4, JPEG_COLOR_YCBCR, 3, sampling));
        layouts.push_back(Layout(JPEG_COLOR_GREY, 1, JPEG_COLOR_YCBCR, 3, sampling));
        layouts.push_back(Layout(JPEG_COLOR_BGR, 3, JPEG_COLOR_RGB, 3, sampling));
        layouts.push_back(Layout(JPEG_COLOR_RGB, 3, JPEG_COLOR_RGB, 3, sampling));
        layouts.push_back(Layout(JPEG_COLOR_YCBCR, 3, JPEG_COLOR_YCBCR, 3, sampling));
        layouts.push_back(Layout(JPEG_COLOR_OTHER, 3, JPEG_COLOR_OTHER, 3, sampling));
    }
    for (DWORD sampling : {0u, 3u, 4u}) {
        layouts.push_back(Layout(JPEG_COLOR_RGBA_INVERTED, 4, JPEG_COLOR_RGBA_INVERTED, 4, sampling));
        layouts.push_back(Layout(JPEG_COLOR_RGBA_INVERTED, 4, JPEG_COLOR_YCBCRA, 4, sampling));
        layouts.push_back(Layout(JPEG_COLOR_OTHER, 4, JPEG_COLOR_OTHER, 4, sampling));
    }
    layouts.push_back(Layout(JPEG_COLOR_GREY, 1, JPEG_COLOR_GREY, 1, 0));
    layouts.push_back(Layout(JPEG_COLOR_RGB, 3, JPEG_COLOR_GREY, 1, 0));
    layouts.push_back(Layout(JPEG_COLOR_BGR, 3, JPEG_COLOR_GREY, 1, 0));
    layouts.push_back(Layout(JPEG_COLOR_OTHER, 1, JPEG_COLOR_OTHER, 1, 0));
    // Five bytes a pixel in, and fewer components written to the frame.
    layouts.push_back(Layout(JPEG_COLOR_OTHER, 5, JPEG_COLOR_OTHER, 2, 0));
    layouts.push_back(Layout(JPEG_COLOR_OTHER, 5, JPEG_COLOR_OTHER, 4, 0));
    EncodeRequest packed = Layout(JPEG_COLOR_YCBCR, 3, JPEG_COLOR_YCBCR, 3, 0);
    packed.pixelSampling = JPEG_PIXELS_PACKED_YCBCR;
    // An even width, so the packed pixels form whole pairs sharing their chroma.
    packed.width = 38;
    layouts.push_back(packed);
    return layouts;
}

TEST(PeerDecoder, ReadsEveryLayout)
{
    for (const EncodeRequest& layout : AllLayouts())
        ExpectPeerReadsOurCoefficients(layout);
}

TEST(PeerDecoder, ReadsEverySizeFromOnePixelUp)
{
    // The sizes fall on either side of 8 and 16, the block and the 2x2 MCU sizes, along with 1x1
    // and thin strips.
    for (auto [width, height] : {std::pair{1, 1}, {2, 3}, {7, 1}, {8, 8}, {9, 9}, {15, 16}, {16, 16}, {17, 17},
                                 {31, 33}, {64, 48}, {100, 7}, {3, 70}}) {
        for (DWORD sampling : {0u, 1u, 2u}) {
            EncodeRequest r;
            r.width = width;
            r.height = height;
            r.sampling = sampling;
            ExpectPeerReadsOurCoefficients(r);
        }
    }
}

TEST(PeerDecoder, ReadsBottomUpRowsAndPaddedRows)
{
    EncodeRequest r;
    r.width = 45;
    r.height = 22;
    r.bottomUp = true;
    // Three runs: bottom-up, then bottom-up with 3 pad bytes a row, then top-down with the pad
    // bytes.
    ExpectPeerReadsOurCoefficients(r);
    r.padBytes = 3;
    ExpectPeerReadsOurCoefficients(r);
    r.bottomUp = false;
    ExpectPeerReadsOurCoefficients(r);
}

TEST(PeerDecoder, ReadsEveryQuality)
{
    for (DWORD quality = 1; quality <= 100; ++quality) {
        EncodeRequest r;
        r.width = 40;
        r.height = 24;
        r.quality = quality;
        // The quality is also the picture seed, so each quality encodes a different picture.
        ExpectPeerReadsOurCoefficients(r, quality);
    }
    EncodeRequest grey = Layout(JPEG_COLOR_GREY, 1, JPEG_COLOR_GREY, 1, 0);
    // 0 and 101 lie outside 1 to 100, yet each must still encode with result 0 and be read back.
    for (DWORD quality : {0u, 1u, 100u, 101u}) {
        grey.quality = quality;
        ExpectPeerReadsOurCoefficients(grey);
    }
}

TEST(PeerDecoder, ReadsRestartIntervals)
{
    for (DWORD interval : {1u, 2u, 3u, 7u, 10u, 11u}) {
        EncodeRequest r;
        r.width = 80;
        // There are 10 MCUs, so intervals 3 and 7 leave a short last interval, 10 gives exactly
        // one interval and 11 is more than the MCU count. In the grey frame each MCU is one block,
        // so the same size gives 10 x 4 = 40 MCUs.
        r.height = 32;  // 5 x 2 = 10 MCUs
        r.restartInterval = interval;
        ExpectPeerReadsOurCoefficients(r);
        EncodeRequest grey = Layout(JPEG_COLOR_GREY, 1, JPEG_COLOR_GREY, 1, 0);
        grey.restartInterval = interval;
        ExpectPeerReadsOurCoefficients(grey);
    }
}

TEST(PeerDecoder, ReadsTheScaledTransform)
{
    for (DWORD quality : {1u, 50u, 75u, 100u}) {
        EncodeRequest r;
        r.width = 33;
        r.height = 20;
        r.quality = quality;
        r.transformKind = 0;
        ExpectPeerReadsOurCoefficients(r);
    }
}

TEST(PeerDecoder, ReadsProgressiveStreams)
{
    std::vector<EncodeRequest> frames = {
        Layout(JPEG_COLOR_GREY, 1, JPEG_COLOR_GREY, 1, 0),
        Layout(JPEG_COLOR_OTHER, 5, JPEG_COLOR_OTHER, 2, 0),
        Layout(JPEG_COLOR_BGR, 3, JPEG_COLOR_YCBCR, 3, 0),
        Layout(JPEG_COLOR_BGR, 3, JPEG_COLOR_YCBCR, 3, 1),
        Layout(JPEG_COLOR_BGR, 3, JPEG_COLOR_YCBCR, 3, 2),
        Layout(JPEG_COLOR_RGB, 3, JPEG_COLOR_RGB, 3, 0),
        Layout(JPEG_COLOR_OTHER, 3, JPEG_COLOR_OTHER, 3, 1),
        Layout(JPEG_COLOR_RGBA_INVERTED, 4, JPEG_COLOR_YCBCRA, 4, 3),
        Layout(JPEG_COLOR_RGBA_INVERTED, 4, JPEG_COLOR_RGBA_INVERTED, 4, 0),
        Layout(JPEG_COLOR_OTHER, 4, JPEG_COLOR_OTHER, 4, 4),
    };
    // frame is a copy, so the size and restart changes below never reach the next layout. The 1x1
    // and 130x67 runs keep quality 100 from the last pass of the quality loop.
    for (EncodeRequest frame : frames) {
        frame.progressive = true;
        for (DWORD quality : {1u, 50u, 95u, 100u}) {
            frame.quality = quality;
            ExpectPeerReadsOurCoefficients(frame);
        }
        frame.width = 1;
        frame.height = 1;
        ExpectPeerReadsOurCoefficients(frame);
        // 130x67 gives partial MCUs on both edges and several restart intervals with an interval
        // of 3.
        frame.width = 130;
        frame.height = 67;
        frame.restartInterval = 3;
        ExpectPeerReadsOurCoefficients(frame);
    }
}

// Large flat areas give long runs of empty blocks in the progressive scans.
TEST(PeerDecoder, ReadsLongEndOfBandRuns)
{
    EncodeRequest r = Layout(JPEG_COLOR_GREY, 1, JPEG_COLOR_GREY, 1, 0);
    r.progressive = true;
    r.width = 1600;
    r.height = 1200;
    // 1600x1200 is 30000 blocks of 8x8, all flat at 90 except the one holding pixel 12345, at row
    // 7, column 1145.
    std::vector<BYTE> flat(static_cast<std::size_t>(r.width) * r.height, 90);
    flat[12345] = 255;
    EncodeResult encoded = EncodeToBuffer(flat, r);
    ASSERT_EQ(encoded.result, 0);
    OracleImage peer = DecodePixels(encoded.jpeg, OracleOutput::Grey);
    ASSERT_TRUE(peer.ok) << peer.error;
    EXPECT_TRUE(peer.warnings.empty());
    // Pixel 0 is far from the bright pixel, so it must decode to exactly 90.
    EXPECT_EQ(peer.pixels[0], 90);
}

// b must be at least as long as a, since only a.size() bounds the loop. The result is
// 10*log10(255^2/mse), so an mse of 65.025 gives 30 dB; equal inputs return 99 instead of dividing
// by zero.
double Psnr(const std::vector<BYTE>& a, const std::vector<BYTE>& b)
{
    double sum = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        sum += (a[i] - b[i]) * (a[i] - b[i]);
    const double mse = sum / static_cast<double>(a.size());
    return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

TEST(PeerDecoder, DecodedPixelsAreCloseToTheInput)
{
    // One row per quality, giving the PSNR in dB that the colour and the grey decodes must each
    // exceed.
    struct Bound {
        DWORD quality;
        double colourDb;
        double greyDb;
    };
    // The colour picture's chroma noise is lost to 2x2 chroma sampling, which
    // caps its figures.
    const Bound bounds[] = {{1, 18, 21.5},   {10, 21.5, 26.5}, {25, 23.5, 28.5}, {50, 24.5, 29.5},
                            {75, 25.5, 31.5}, {90, 26.5, 35.5}, {100, 27.5, 55}};
    const int width = 96, height = 64;
    const std::vector<BYTE> rgb = MakePicture(width, height, 3, 7);
    // The test encodes bgr with a default request and compares the peer's RGB output with rgb, so
    // a default request reads its pixels blue first.
    std::vector<BYTE> bgr = rgb;
    for (std::size_t i = 0; i < bgr.size(); i += 3)
        std::swap(bgr[i], bgr[i + 2]);
    const std::vector<BYTE> grey = MakePicture(width, height, 1, 7);
    for (const Bound& bound : bounds) {
        EncodeRequest colour;
        colour.width = width;
        colour.height = height;
        colour.quality = bound.quality;
        EncodeResult encoded = EncodeToBuffer(bgr, colour);
        ASSERT_EQ(encoded.result, 0);
        OracleImage decoded = DecodePixels(encoded.jpeg, OracleOutput::Rgb);
        ASSERT_TRUE(decoded.ok) << decoded.error;
        const double colourDb = Psnr(decoded.pixels, rgb);
        EXPECT_GT(colourDb, bound.colourDb) << "quality " << bound.quality;
        // No worse than the peer's own encoder at the same quality.
        OracleImage peerDecoded = DecodePixels(EncodeWithPeer(rgb, width, height, 3, bound.quality), OracleOutput::Rgb);
        ASSERT_TRUE(peerDecoded.ok) << peerDecoded.error;
        // Ours may fall at most 0.3 dB below what the peer's own encoder reaches at the same
        // quality.
        EXPECT_GT(colourDb, Psnr(peerDecoded.pixels, rgb) - 0.3) << "quality " << bound.quality;

        EncodeRequest mono = Layout(JPEG_COLOR_GREY, 1, JPEG_COLOR_GREY, 1, 0);
        mono.width = width;
        mono.height = height;
        mono.quality = bound.quality;
        encoded = EncodeToBuffer(grey, mono);
        ASSERT_EQ(encoded.result, 0);
        decoded = DecodePixels(encoded.jpeg, OracleOutput::Grey);
        ASSERT_TRUE(decoded.ok) << decoded.error;
        const double greyDb = Psnr(decoded.pixels, grey);
        EXPECT_GT(greyDb, bound.greyDb) << "quality " << bound.quality;
        // The same check for grey: the peer encodes one channel, and both streams decode to grey.
        peerDecoded = DecodePixels(EncodeWithPeer(grey, width, height, 1, bound.quality), OracleOutput::Grey);
        ASSERT_TRUE(peerDecoded.ok) << peerDecoded.error;
        EXPECT_GT(greyDb, Psnr(peerDecoded.pixels, grey) - 0.3) << "quality " << bound.quality;
    }
}

} // namespace
} // namespace tv::jpeg::tests
