#pragma once
// A peer decoder for tests: libjpeg-turbo reads what the encoder wrote, and
// the tests compare its pixels and its quantised coefficients with ours.

#include <cstdint>
#include <string>
#include <vector>

namespace tv::jpeg::tests {

struct OracleComponent {
    int id = 0;
    int horizontalFactor = 0;
    int verticalFactor = 0;
    int quantTable = 0;
    int blocksAcross = 0;
    int blocksDown = 0;
    std::vector<std::int16_t> coefficients;  // blocksAcross x blocksDown blocks, 64 each, natural order
};

struct OracleImage {
    bool ok = false;
    std::string error;
    std::vector<std::string> warnings;
    int width = 0;
    int height = 0;
    int components = 0;
    bool progressive = false;
    bool sawJfif = false;
    bool sawAdobe = false;
    int adobeTransform = -1;
    std::vector<OracleComponent> componentInfo;
    std::vector<std::uint8_t> pixels;  // in the asked colour space
    int pixelChannels = 0;
};

// Reads the quantised coefficients.
OracleImage ReadCoefficients(const std::vector<std::uint8_t>& jpeg);

// Decodes to pixels: RGB (3 channels), grey (1) or as the components stand
// when raw is set; with the accurate integer transform, chroma interpolated
// (fancy) or repeated, at 1/scale of the size.
enum class OracleOutput { Rgb, Grey, Raw };
OracleImage DecodePixels(const std::vector<std::uint8_t>& jpeg, OracleOutput output, bool fancyUpsampling = true,
                         int scale = 1);

// The peer's own encoder: RGB (3) or grey (1) pixels, 2x2 chroma sampling.
std::vector<std::uint8_t> EncodeWithPeer(const std::vector<std::uint8_t>& pixels, int width, int height, int channels,
                                         int quality);

struct PeerEncodeOptions {
    int quality = 75;
    int lumaH = 2;  // the first component's factors; the others are 1x1
    int lumaV = 2;
    bool progressive = false;
    int restartInterval = 0;  // in MCUs
    bool optimise = false;
    bool componentByComponent = false;  // one sequential scan a component
};
std::vector<std::uint8_t> EncodeWithPeer(const std::vector<std::uint8_t>& pixels, int width, int height, int channels,
                                         const PeerEncodeOptions& options);

} // namespace tv::jpeg::tests
