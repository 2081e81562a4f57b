#pragma once
// Pictures and encodes shared by the codec's tests.

#include "tv/jpeg/codec.h"
#include "tv/jpeg/testhooks.h"

#include <array>
#include <cstdint>
#include <map>
#include <tuple>
#include <vector>

namespace tv::jpeg::tests {

// A picture with smooth gradients, edges and some noise, the same for a seed.
std::vector<BYTE> MakePicture(int width, int height, int channels, unsigned seed = 1);

// The quantised coefficients the encoder coded, per component block grid.
class CRecordedCoefficients : public CCoefficientSink {
public:
    void Block(int component, DWORD blockColumn, DWORD blockRow, const std::int16_t* coefficients) override;
    // Null when that block was never coded.
    const std::int16_t* At(int component, DWORD blockColumn, DWORD blockRow) const;
    std::size_t BlockCount() const;

private:
    std::map<std::tuple<int, DWORD, DWORD>, std::array<std::int16_t, 64>> m_blocks;
};

struct EncodeRequest {
    int width = 16;
    int height = 16;
    bool bottomUp = false;     // negative PixelHeight
    DWORD pixelColor = JPEG_COLOR_BGR;
    DWORD pixelChannels = 3;
    DWORD pixelSampling = JPEG_PIXELS_INTERLEAVED;
    DWORD padBytes = 0;
    DWORD jpegColor = JPEG_COLOR_YCBCR;
    DWORD jpegChannels = 3;
    DWORD sampling = JPEG_SAMPLING_2X2_1X1_1X1;
    DWORD quality = 75;
    DWORD restartInterval = 0;
    DWORD transformKind = 1;
    bool progressive = false;
    int processorClass = -1;   // -1: as detected
};

struct EncodeResult {
    int result = 0;
    std::vector<BYTE> jpeg;
    CRecordedCoefficients coefficients;
};

// The pixels laid out as the request says (rows of width pixels plus the
// pad bytes), from a top-down picture.
std::vector<BYTE> LayOut(const std::vector<BYTE>& picture, const EncodeRequest& request);

// Encodes the top-down picture into a buffer (mode 9).
EncodeResult EncodeToBuffer(const std::vector<BYTE>& picture, const EncodeRequest& request);

// Points the block at top-down pixels (width x height) and at an output
// buffer, so that a write of mode 9 in the block's layout can go.
void AimAt(JPEG_PARAMS* params, const std::vector<BYTE>& pixels, int width, int height, std::vector<BYTE>& out);

// A parameter block that is initialised on construction and freed on
// destruction.
class CParams {
public:
    CParams();
    ~CParams();
    CParams(const CParams&) = delete;
    CParams& operator=(const CParams&) = delete;

    JPEG_PARAMS* operator->() { return &m_params; }
    JPEG_PARAMS* get() { return &m_params; }
    int initResult() const { return m_init; }
    int Free();

private:
    JPEG_PARAMS m_params{};
    int m_init;
    bool m_freed = false;
};

} // namespace tv::jpeg::tests
