// Streams written by a peer encoder (libjpeg-turbo) decode to exactly the
// quantised coefficients the peer reads back, and to pixels within a small
// bound of the peer's own decoding.

#include "decode_support.h"
#include "oracle.h"

#include <gtest/gtest.h>

#include <string>

namespace tv::jpeg::tests {
namespace {

// A stream for the peer's encoder to write: a test name, the picture size, 3 or 1 channels, and
// the encoder options.
struct PeerStream {
    const char* name;
    int width;
    int height;
    int channels;
    PeerEncodeOptions options;
};

std::vector<PeerStream> PeerStreams()
{
    // Arguments that are left out default to sequential scans, no restarts and quality 75.
    auto options = [](int h, int v, bool progressive = false, int restart = 0, int quality = 75) {
        PeerEncodeOptions o;
        o.lumaH = h;
        o.lumaV = v;
        o.progressive = progressive;
        o.restartInterval = restart;
        o.quality = quality;
        return o;
    };
    auto separate = [&](int h, int v) {
        PeerEncodeOptions o = options(h, v);
        o.componentByComponent = true;
        return o;
    };
    // Covers three luma samplings, odd sizes with partial MCUs, restarts, progressive and
    // non-interleaved scans, and both ends of the quality range.
    return {
        {"baseline 4:2:0", 64, 48, 3, options(2, 2)},
        {"baseline 4:2:2", 64, 48, 3, options(2, 1)},
        {"baseline 4:4:4", 64, 48, 3, options(1, 1)},
        {"grey", 64, 48, 1, options(1, 1)},
        {"odd size 4:2:0", 37, 29, 3, options(2, 2)},
        {"odd size 4:2:2", 37, 29, 3, options(2, 1)},
        {"odd size grey", 37, 29, 1, options(1, 1)},
        {"one pixel", 1, 1, 3, options(2, 2)},
        {"restart intervals", 83, 61, 3, options(2, 2, false, 3)},
        {"restart every MCU", 40, 40, 3, options(2, 1, false, 1)},
        {"progressive 4:2:0", 83, 61, 3, options(2, 2, true)},
        {"progressive 4:4:4", 50, 30, 3, options(1, 1, true)},
        {"progressive grey", 45, 37, 1, options(1, 1, true)},
        {"progressive with restarts", 83, 61, 3, options(2, 2, true, 2)},
        {"component by component", 83, 61, 3, separate(2, 2)},
        {"component by component 4:2:2", 83, 61, 3, separate(2, 1)},
        {"quality 100", 40, 24, 3, options(2, 2, false, 0, 100)},
        {"quality 5", 40, 24, 3, options(2, 2, false, 0, 5)},
    };
}

class PeerStreamTest : public ::testing::TestWithParam<PeerStream> {
protected:
    std::vector<BYTE> Encode() const
    {
        const PeerStream& s = GetParam();
        // Seed 7 makes both tests encode the same picture for a given stream.
        const std::vector<BYTE> picture = MakePicture(s.width, s.height, s.channels, 7);
        return EncodeWithPeer(picture, s.width, s.height, s.channels, s.options);
    }
};

TEST_P(PeerStreamTest, DecodesToThePeersCoefficients)
{
    const std::vector<BYTE> jpeg = Encode();
    ASSERT_FALSE(jpeg.empty());
    const OracleImage peer = ReadCoefficients(jpeg);
    ASSERT_TRUE(peer.ok) << peer.error;
    // Our decoder is given the peer's block grid, so both sides fill arrays of the same shape.
    std::vector<int> across, down;
    for (const OracleComponent& c : peer.componentInfo) {
        across.push_back(c.blocksAcross);
        down.push_back(c.blocksDown);
    }
    // Processor classes 0 and 6 must both give the peer's coefficients.
    for (int processorClass : {0, 6}) {
        SCOPED_TRACE("class " + std::to_string(processorClass));
        const DecodedCoefficients ours = DecodeCoefficients(jpeg, across, down, processorClass);
        ASSERT_EQ(ours.result, 0) << JpegErrorText(ours.result);
        ASSERT_EQ(ours.components.size(), peer.componentInfo.size());
        for (std::size_t c = 0; c < ours.components.size(); ++c) {
            const std::vector<std::int16_t>& theirs = peer.componentInfo[c].coefficients;
            ASSERT_EQ(ours.components[c].size(), theirs.size());
            for (std::size_t i = 0; i < theirs.size(); ++i)
                ASSERT_EQ(ours.components[c][i], theirs[i]) << "component " << c << " block " << i / 64 << " coefficient " << i % 64;
        }
    }
}

// The bound covers the two integer transforms and the two colour
// conversions, which round differently.
constexpr int kPixelBound = 3;

TEST_P(PeerStreamTest, DecodesToPixelsNearThePeers)
{
    const PeerStream& s = GetParam();
    const std::vector<BYTE> jpeg = Encode();
    const bool grey = s.channels == 1;
    for (bool smoothing : {false, true}) {
        SCOPED_TRACE(smoothing ? "smoothing" : "repeated chroma");
        // smoothing turns on the peer's fancy upsampling, so both sides either interpolate chroma
        // or repeat it.
        const OracleImage peer = DecodePixels(jpeg, grey ? OracleOutput::Grey : OracleOutput::Rgb, smoothing);
        ASSERT_TRUE(peer.ok) << peer.error;
        DecodeRequest request;
        request.pixelColor = grey ? JPEG_COLOR_GREY : JPEG_COLOR_RGB;
        request.pixelChannels = grey ? 1 : 3;
        request.smoothing = smoothing ? 1 : 0;
        request.processorClass = 0;
        const DecodeResult ours = DecodeBuffer(jpeg, request);
        ASSERT_EQ(ours.result, 0) << JpegErrorText(ours.result);
        // The sizes are asserted first so that the pixel comparison lines up.
        ASSERT_EQ(ours.width, peer.width);
        ASSERT_EQ(ours.height, peer.height);
        EXPECT_LE(LargestDifference(ours.pixels, peer.pixels), kPixelBound);
    }
}

INSTANTIATE_TEST_SUITE_P(Streams, PeerStreamTest, ::testing::ValuesIn(PeerStreams()),
                         [](const ::testing::TestParamInfo<PeerStream>& param) {
                             // Parameter names may hold only letters, digits and underscores, so
                             // "baseline 4:2:0" becomes "baseline_4_2_0".
                             std::string name = param.param.name;
                             for (char& c : name) {
                                 if (!std::isalnum(static_cast<unsigned char>(c)))
                                     c = '_';
                             }
                             return name;
                         });

} // namespace
} // namespace tv::jpeg::tests
