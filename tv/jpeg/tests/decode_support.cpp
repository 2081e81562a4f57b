/*
 * Helpers that drive the codec through two read calls. The first is a parameter read
 * (JPEG_READ_PARAMS_BUFFER) that fills in the frame description. The second either renders pixels
 * into a buffer the test owns or fills a raw sample record with quantised blocks. DecodeBuffer
 * sizes its buffer from the reported frame, the mode's scale and an optional region, and returns
 * rows top-down whatever their order in memory. DecodeCoefficients regroups the MCU-ordered blocks
 * into one block grid per component, and LargestDifference compares the pixel outputs of two
 * reads.
 */
#include "decode_support.h"

#include "tv/jpeg/scan.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace tv::jpeg::tests {

DecodeResult DecodeBuffer(const std::vector<BYTE>& jpeg, const DecodeRequest& request)
{
    DecodeResult decoded;
    CParams params;
    // Set before the first read, so both reads run with the refilled routine table.
    if (request.processorClass >= 0)
        testing::SetProcessorClass(params.get(), static_cast<DWORD>(request.processorClass));
    params->JpegBuffer = const_cast<BYTE*>(jpeg.data());
    params->JpegSize = static_cast<DWORD>(jpeg.size());
    decoded.headerResult = JpegRead(params.get(), JPEG_READ_PARAMS_BUFFER);
    // On a failed parameter read the pixel read is skipped, and result repeats the header's code
    // so callers can check result alone.
    if (decoded.headerResult != 0) {
        decoded.result = decoded.headerResult;
        return decoded;
    }
    if (request.jpegColor != 0)
        params->JpegColor = request.jpegColor;
    decoded.jpegColor = params->JpegColor;
    decoded.jpegChannels = params->JpegChannels;
    decoded.jpegSampling = params->JpegSampling;
    // The scaled size rounds up: a width of 300 at scale 8 gives (300 + 7) / 8 = 38 pixels.
    const int scale = ScaleOfMode(request.mode);
    int width = static_cast<int>((params->JpegWidth + scale - 1) / scale);
    int height = static_cast<int>((params->JpegHeight + scale - 1) / scale);
    const JPEG_RECT& r = request.region;
    // An all-zero region means the whole scaled image. Otherwise the size is the region's span
    // clipped to the scaled image: left 10 and right 50 on a 38-wide image give 38 - 10 = 28.
    if (r.right != 0 || r.bottom != 0) {
        width = std::min<int>(r.right, width) - std::max<int>(r.left, 0);
        height = std::min<int>(r.bottom, height) - std::max<int>(r.top, 0);
    }
    decoded.width = width;
    decoded.height = height;
    const std::size_t rowBytes = static_cast<std::size_t>(width) * request.pixelChannels;
    // Filled with 0xCD so pixels the read leaves unwritten stand out in comparisons.
    std::vector<BYTE> pixels(rowBytes * height, 0xCD);
    params->PixelData = pixels.data();
    params->PixelWidth = static_cast<DWORD>(width);
    // A negative height asks for bottom-up rows; the copy below turns them back into top-down
    // order.
    params->PixelHeight = request.bottomUp ? -height : height;
    params->PixelColor = request.pixelColor;
    params->PixelChannels = request.pixelChannels;
    params->Properties.SmoothUpsampling = request.smoothing;
    params->Properties.TransformKind = request.transformKind;
    params->Properties.Region = request.region;
    decoded.result = JpegRead(params.get(), request.mode);
    // The rows are copied even when the read failed, so partial output can still be inspected.
    decoded.pixels.resize(pixels.size());
    for (int y = 0; y < height; ++y) {
        const int memoryRow = request.bottomUp ? height - 1 - y : y;
        std::memcpy(decoded.pixels.data() + rowBytes * y, pixels.data() + rowBytes * memoryRow, rowBytes);
    }
    return decoded;
}

DecodedCoefficients DecodeCoefficients(const std::vector<BYTE>& jpeg, const std::vector<int>& blocksAcross,
                                       const std::vector<int>& blocksDown, int processorClass)
{
    DecodedCoefficients decoded;
    CParams params;
    if (processorClass >= 0)
        testing::SetProcessorClass(params.get(), static_cast<DWORD>(processorClass));
    params->JpegBuffer = const_cast<BYTE*>(jpeg.data());
    params->JpegSize = static_cast<DWORD>(jpeg.size());
    if ((decoded.result = JpegRead(params.get(), JPEG_READ_PARAMS_BUFFER)) != 0)
        return decoded;
    const JPEG_PROPERTIES& props = params->Properties;
    std::size_t blocksPerMcu = 0;
    // Blocks per MCU are the sum of h x v over the components, e.g. 2 x 2 + 1 + 1 = 6 for three
    // components sampled 2x2, 1x1, 1x1.
    for (DWORD c = 0; c < props.Components; ++c)
        blocksPerMcu += props.ComponentTable[c].HorizontalFactor * props.ComponentTable[c].VerticalFactor;
    const std::size_t mcus = static_cast<std::size_t>(props.McusPerRow) * props.McusDown;
    std::vector<SHORT> blocks(mcus * blocksPerMcu * 64);
    JPEG_RAW_SAMPLES raw{0, blocks.data(), mcus * blocksPerMcu};
    params->Properties.RawSamples = &raw;
    // No pixels are made: any layout of the stream will do.
    params->PixelColor = params->JpegColor = JPEG_COLOR_OTHER;
    params->PixelChannels = params->JpegChannels;
    if ((decoded.result = JpegRead(params.get(), JPEG_READ_IMAGE_BUFFER)) != 0)
        return decoded;

    // From MCU order to each component's block grid.
    std::size_t first = 0;
    // Only as many components as blocksAcross lists are converted, and blocksDown must be at least
    // as long. first counts the blocks of the earlier components inside each MCU.
    for (DWORD c = 0; c < props.Components && c < blocksAcross.size(); ++c) {
        const DWORD h = props.ComponentTable[c].HorizontalFactor, v = props.ComponentTable[c].VerticalFactor;
        std::vector<std::int16_t> grid(static_cast<std::size_t>(blocksAcross[c]) * blocksDown[c] * 64);
        for (int by = 0; by < blocksDown[c]; ++by) {
            for (int bx = 0; bx < blocksAcross[c]; ++bx) {
                // Block (bx, by) of a component sampled h x v lies in MCU (bx / h, by / v), at
                // slot (by % v) * h + bx % h after the earlier components' blocks. For luminance
                // at 2x2 in a 6-block MCU, bx 3 and by 1 give MCU 1 and index 1 x 6 + 0 + 2 + 1 =
                // 9.
                const std::size_t mcu = static_cast<std::size_t>(by / v) * props.McusPerRow + bx / h;
                const std::size_t index = mcu * blocksPerMcu + first + (by % v) * h + bx % h;
                std::memcpy(grid.data() + (static_cast<std::size_t>(by) * blocksAcross[c] + bx) * 64,
                            blocks.data() + index * 64, 64 * sizeof(std::int16_t));
            }
        }
        decoded.components.push_back(std::move(grid));
        first += h * v;
    }
    return decoded;
}

int LargestDifference(const std::vector<BYTE>& a, const std::vector<BYTE>& b)
{
    int largest = 0;
    // Only the common prefix of the two runs is compared. The bytes are promoted to int, so 0 -
    // 255 gives 255 rather than wrapping.
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i)
        largest = std::max(largest, std::abs(a[i] - b[i]));
    return largest;
}

} // namespace tv::jpeg::tests
