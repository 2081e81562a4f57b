// jpegtool: the JPEG codec as a user of its parameter block sees it.
//
//   jpegtool encode IN.ppm OUT.jpg [--quality Q] [--restart N]
//   jpegtool decode IN.jpg OUT.ppm [--scale N]      (N: 1, 2, 4 or 8)
//
// Exit 0 on success; otherwise the codec's error text on stderr and exit 1
// (2 for a wrong command line).

#include "ppm.h"
#include "tv/jpeg/codec.h"

#include <charconv>
#include <exception>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Prints the usage to stderr and returns 2, the exit code for a wrong command line.
int Usage()
{
    std::fputs("usage: jpegtool encode IN.ppm OUT.jpg [--quality Q] [--restart N]\n"
               "       jpegtool decode IN.jpg OUT.ppm [--scale N]   (N: 1, 2, 4 or 8)\n",
               stderr);
    return 2;
}

// Accepts only text that is wholly a number within [lowest, highest]; "12x" or an empty string
// fails. On failure value is left untouched, so callers keep their defaults.
bool ParseNumber(std::string_view text, long lowest, long highest, DWORD& value)
{
    long number = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (error != std::errc() || end != text.data() + text.size() || number < lowest || number > highest)
        return false;
    value = static_cast<DWORD>(number);
    return true;
}

// Prints what failed together with the codec's text for result, and returns 1.
int Fail(const std::string& what, int result)
{
    std::fprintf(stderr, "jpegtool: %s: %s\n", what.c_str(), JpegErrorText(result));
    return 1;
}

// Frees the block on every way out.
class CParamsBlock {
public:
    // JpegInit's result is stored rather than thrown; callers check init() before using the block.
    CParamsBlock() : m_init(JpegInit(&m_params)) {}
    ~CParamsBlock() { JpegFree(&m_params); }
    CParamsBlock(const CParamsBlock&) = delete;
    CParamsBlock& operator=(const CParamsBlock&) = delete;
    JPEG_PARAMS* get() { return &m_params; }
    int init() const { return m_init; }

private:
    // Zero-initialised before JpegInit fills it.
    JPEG_PARAMS m_params{};
    int m_init;
};

// Reads a Netpbm picture and writes it as a JPEG file with the given quality and restart interval.
int Encode(const std::string& input, const std::string& output, DWORD quality, DWORD restart)
{
    jpegtool::Picture picture;
    std::string error;
    if (!jpegtool::ReadNetpbm(input, picture, error)) {
        std::fprintf(stderr, "jpegtool: %s\n", error.c_str());
        return 1;
    }
    CParamsBlock block;
    if (block.init() != 0)
        return Fail(output, block.init());
    JPEG_PARAMS& params = *block.get();
    // A one-channel picture is stored grey with all-1x1 sampling. Any other picture is read as RGB
    // and stored as YCbCr with JPEG_SAMPLING_2X2_1X1_1X1.
    const bool grey = picture.channels == 1;
    params.PixelData = picture.pixels.data();
    params.PixelWidth = params.JpegWidth = static_cast<DWORD>(picture.width);
    params.PixelHeight = picture.height;
    params.JpegHeight = static_cast<DWORD>(picture.height);
    params.PixelChannels = params.JpegChannels = grey ? 1 : 3;
    params.PixelColor = grey ? JPEG_COLOR_GREY : JPEG_COLOR_RGB;
    params.JpegColor = grey ? JPEG_COLOR_GREY : JPEG_COLOR_YCBCR;
    params.JpegSampling = grey ? JPEG_SAMPLING_ALL_1X1 : JPEG_SAMPLING_2X2_1X1_1X1;
    params.Quality = quality;
    // The restart interval is 0 unless --restart was given.
    params.Properties.RestartInterval = restart;
    params.JpegFile = output.c_str();
    const int result = JpegWrite(&params, JPEG_WRITE_IMAGE_FILE);
    // Only a negative result counts as a failure.
    return result < 0 ? Fail(output, result) : 0;
}

// Maps the scale to a read mode; 1, and any other value, reads the full image.
int ReadModeForScale(DWORD scale)
{
    switch (scale) {
    case 2:
        return JPEG_READ_HALF_FILE;
    case 4:
        return JPEG_READ_QUARTER_FILE;
    case 8:
        return JPEG_READ_EIGHTH_FILE;
    default:
        return JPEG_READ_IMAGE_FILE;
    }
}

// Reads the image's parameters, then its pixels at the scale: grey streams
// as PGM, every other as PPM (four-component streams come as RGBA with the
// colours inverted, and are turned back).
int Decode(const std::string& input, const std::string& output, DWORD scale)
{
    CParamsBlock block;
    if (block.init() != 0)
        return Fail(input, block.init());
    JPEG_PARAMS& params = *block.get();
    params.JpegFile = input.c_str();
    // The first pass reads only the parameters, so the pixel buffer can be sized before the pixel
    // pass.
    int result = JpegRead(&params, JPEG_READ_PARAMS_FILE);
    if (result < 0)
        return Fail(input, result);
    const bool grey = params.JpegChannels == 1;
    const bool fourComponents = params.JpegChannels == 4;
    const bool other = params.JpegColor == JPEG_COLOR_OTHER;
    // The buffer holds 1 channel for grey, 4 for four components and 3 otherwise; a
    // JPEG_COLOR_OTHER stream uses its own component count instead.
    DWORD channels = grey ? 1 : fourComponents ? 4 : 3;
    if (other)
        channels = params.JpegChannels;
    jpegtool::Picture picture;
    // Rounds up: a 100-pixel-wide image at scale 8 gives (100 + 7) / 8 = 13 pixels.
    picture.width = static_cast<int>((params.JpegWidth + scale - 1) / scale);
    picture.height = static_cast<int>((params.JpegHeight + scale - 1) / scale);
    // The output picture always has 1 or 3 channels.
    picture.channels = grey ? 1 : 3;
    std::vector<BYTE> pixels(static_cast<std::size_t>(picture.width) * picture.height * channels);
    params.PixelData = pixels.data();
    params.PixelWidth = static_cast<DWORD>(picture.width);
    params.PixelHeight = picture.height;
    params.PixelChannels = channels;
    params.PixelColor = other ? JPEG_COLOR_OTHER
                        : grey ? JPEG_COLOR_GREY
                        : fourComponents ? JPEG_COLOR_RGBA_INVERTED
                                         : JPEG_COLOR_RGB;
    result = JpegRead(&params, ReadModeForScale(scale));
    if (result < 0)
        return Fail(input, result);
    // When the buffer's channel count matches the output's, the buffer is moved over as is.
    if (channels == static_cast<DWORD>(picture.channels)) {
        picture.pixels = std::move(pixels);
    } else {
        picture.pixels.resize(static_cast<std::size_t>(picture.width) * picture.height * picture.channels);
        const bool inverted = params.PixelColor == JPEG_COLOR_RGBA_INVERTED;
        for (std::size_t i = 0; i < static_cast<std::size_t>(picture.width) * picture.height; ++i) {
            for (int c = 0; c < picture.channels; ++c) {
                // Copies each pixel's first output channels and drops any extras; a missing
                // channel becomes 0. Inverted values are flipped back, so 200 becomes 55.
                const BYTE value = c < static_cast<int>(channels) ? pixels[i * channels + c] : 0;
                picture.pixels[i * picture.channels + c] = inverted ? static_cast<BYTE>(255 - value) : value;
            }
        }
    }
    std::string error;
    if (!jpegtool::WriteNetpbm(output, picture, error)) {
        std::fprintf(stderr, "jpegtool: %s\n", error.c_str());
        return 1;
    }
    return 0;
}

int Run(const std::vector<std::string_view>& args)
{
    // At least the command, an input and an output are needed.
    if (args.size() < 3)
        return Usage();
    if (args[0] == "decode") {
        DWORD scale = 1;
        // --scale must be 1, 2, 4 or 8; any other value or argument count falls through to the
        // usage.
        if (args.size() == 5 && args[3] == "--scale" && ParseNumber(args[4], 1, 8, scale) &&
            (scale == 1 || scale == 2 || scale == 4 || scale == 8))
            return Decode(std::string(args[1]), std::string(args[2]), scale);
        return args.size() == 3 ? Decode(std::string(args[1]), std::string(args[2]), 1) : Usage();
    }
    if (args[0] != "encode")
        return Usage();
    // Defaults are quality 75 and no restart interval.
    DWORD quality = 75;
    DWORD restart = 0;
    // Options come in name and value pairs after the two paths. A name without a value, or an
    // unknown name, gives the usage, and a repeated option overrides the earlier one.
    for (std::size_t i = 3; i < args.size(); i += 2) {
        if (i + 1 >= args.size())
            return Usage();
        if (args[i] == "--quality" && ParseNumber(args[i + 1], 1, 100, quality))
            continue;
        if (args[i] == "--restart" && ParseNumber(args[i + 1], 0, 65535, restart))
            continue;
        return Usage();
    }
    return Encode(std::string(args[1]), std::string(args[2]), quality, restart);
}

} // namespace

int main(int argc, char** argv)
{
    try {
        // argv[0] is skipped, and any std::exception escaping Run is reported with exit 1.
        return Run(std::vector<std::string_view>(argv + 1, argv + argc));
    } catch (const std::exception& error) {
        std::fprintf(stderr, "jpegtool: %s\n", error.what());
        return 1;
    }
}
