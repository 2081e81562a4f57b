#pragma once
// Reading streams with the codec, for the decoder's tests.

#include "support.h"

#include <cstdint>
#include <vector>

namespace tv::jpeg::tests {

struct DecodeRequest {
    int mode = JPEG_READ_IMAGE_BUFFER;
    DWORD pixelColor = JPEG_COLOR_RGB;
    DWORD pixelChannels = 3;
    DWORD smoothing = 0;
    DWORD transformKind = 1;
    int processorClass = -1;  // -1: as detected
    bool bottomUp = false;
    JPEG_RECT region{};
    DWORD jpegColor = 0;  // 0: as the parameter read reports it
};

struct DecodeResult {
    int headerResult = 0;
    int result = 0;
    int width = 0;   // of the pixels asked for (the image at the scale, or the region)
    int height = 0;
    DWORD jpegColor = 0;
    DWORD jpegChannels = 0;
    DWORD jpegSampling = 0;
    std::vector<BYTE> pixels;  // top-down rows, no padding
};

// Reads the parameters (mode 1), then the pixels with the request.
DecodeResult DecodeBuffer(const std::vector<BYTE>& jpeg, const DecodeRequest& request = {});

// The quantised coefficients through the raw sample record: per component,
// blocksAcross x blocksDown blocks in natural order, as the peer lists them.
struct DecodedCoefficients {
    int result = 0;
    std::vector<std::vector<std::int16_t>> components;
};
DecodedCoefficients DecodeCoefficients(const std::vector<BYTE>& jpeg, const std::vector<int>& blocksAcross,
                                       const std::vector<int>& blocksDown, int processorClass = -1);

// The largest difference of two equally long byte runs.
int LargestDifference(const std::vector<BYTE>& a, const std::vector<BYTE>& b);

} // namespace tv::jpeg::tests
