/*
 * Runs the decoder through each of its read paths on fuzzer input. ExerciseReader uses the first
 * byte to pick a path and passes the remaining bytes on as the stream. Each path owns a CBlock,
 * which initialises and frees the parameter block and sets its processor class. Most paths read
 * the header first and size their pixel buffer from the dimensions it reports. Only the
 * coefficient comparison returns a verdict; the other paths exist so that the sanitizers can watch
 * the code they run.
 */
#include "tv/jpeg/fuzz/read_harness.h"

#include "tv/jpeg/codec.h"
#include "tv/jpeg/testhooks.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace tv::jpeg::fuzz {

namespace {

// Pictures beyond this are not decoded: the fuzzer looks for faults, not
// for the memory a huge frame header asks for.
constexpr std::uint64_t kLargestPicture = 1u << 18;

class CBlock {
public:
    explicit CBlock(DWORD processorClass)
    {
        // The processor class is set only when initialisation succeeded. ok() reports that result,
        // and each path checks it before calling JpegRead.
        m_init = JpegInit(&m_params);
        if (m_init == 0)
            testing::SetProcessorClass(&m_params, processorClass);
    }
    ~CBlock() { JpegFree(&m_params); }
    CBlock(const CBlock&) = delete;
    CBlock& operator=(const CBlock&) = delete;

    JPEG_PARAMS& operator*() { return m_params; }
    bool ok() const { return m_init == 0; }

private:
    JPEG_PARAMS m_params{};
    int m_init;
};

bool ReadHeader(JPEG_PARAMS& params, const std::uint8_t* data, std::size_t size)
{
    params.JpegBuffer = const_cast<BYTE*>(data);
    params.JpegSize = static_cast<DWORD>(size);
    if (JpegRead(&params, JPEG_READ_PARAMS_BUFFER) != 0)
        return false;
    // The product is taken in 64 bits, so two large DWORD dimensions cannot overflow it. A picture
    // with zero pixels, or with more than 2^18 = 262144 pixels, is refused before any buffer is
    // sized from it.
    const std::uint64_t pixels = static_cast<std::uint64_t>(params.JpegWidth) * params.JpegHeight;
    return pixels != 0 && pixels <= kLargestPicture;
}

// The quantised coefficients as the decoder of a processor class reads them.
std::vector<SHORT> Coefficients(const std::uint8_t* data, std::size_t size, DWORD processorClass, int& result)
{
    CBlock block(processorClass);
    std::vector<SHORT> blocks;
    result = -1;
    if (!block.ok() || !ReadHeader(*block, data, size))
        return blocks;
    JPEG_PARAMS& params = *block;
    const JPEG_PROPERTIES& props = params.Properties;
    std::size_t perMcu = 0;
    // perMcu is the sum of H×V over the components. For example, 4:2:0 YCbCr gives 2×2 + 1 + 1 = 6
    // blocks per MCU.
    for (DWORD c = 0; c < props.Components; ++c)
        perMcu += props.ComponentTable[c].HorizontalFactor * props.ComponentTable[c].VerticalFactor;
    const std::size_t count = static_cast<std::size_t>(props.McusPerRow) * props.McusDown * perMcu;
    // Each block holds 64 coefficients. The buffer starts zero-filled, so any block that neither
    // decoder writes compares equal.
    blocks.assign(count * 64, 0);
    JPEG_RAW_SAMPLES raw{0, blocks.data(), count};
    // The pointer refers to the local raw, so it is cleared after the read and the block does not
    // keep it.
    params.Properties.RawSamples = &raw;
    params.PixelColor = params.JpegColor = JPEG_COLOR_OTHER;
    params.PixelChannels = params.JpegChannels;
    result = JpegRead(&params, JPEG_READ_IMAGE_BUFFER);
    params.Properties.RawSamples = nullptr;
    return blocks;
}

void ReadPixels(std::uint8_t choice, const std::uint8_t* data, std::size_t size)
{
    // Bit 0 picks processor class 6 or 0. Bits 1–2 pick the scale. Bit 3 forces an output from
    // kOutputs, chosen by bits 4–5. Bit 5 also sets smoothing, bit 6 asks for a negative height
    // and bit 7 picks the transform kind.
    CBlock block(choice & 1 ? 6 : 0);
    if (!block.ok() || !ReadHeader(*block, data, size))
        return;
    JPEG_PARAMS& params = *block;
    static constexpr int kModes[] = {JPEG_READ_IMAGE_BUFFER, JPEG_READ_HALF_BUFFER, JPEG_READ_QUARTER_BUFFER,
                                     JPEG_READ_EIGHTH_BUFFER};
    const int mode = kModes[(choice >> 1) & 3];
    // The output the stream reports, or one of the others a read accepts.
    static constexpr DWORD kOutputs[][2] = {{JPEG_COLOR_RGB, 3}, {JPEG_COLOR_BGR, 3}, {JPEG_COLOR_RGBA_INVERTED, 4},
                                            {JPEG_COLOR_GREY, 1}};
    if ((choice >> 3) & 1) {
        params.PixelColor = kOutputs[(choice >> 4) & 3][0];
        params.PixelChannels = kOutputs[(choice >> 4) & 3][1];
    } else if (params.JpegColor == JPEG_COLOR_YCBCR && params.JpegSampling == JPEG_SAMPLING_2X1_1X1_1X1) {
        params.PixelColor = JPEG_COLOR_YCBCR;
        params.PixelChannels = 2;
    }
    // Scaled sizes round up; for example, width 100 read at an eighth gives (100 + 7) / 8 = 13.
    const int scale = mode == JPEG_READ_IMAGE_BUFFER ? 1 : mode == JPEG_READ_HALF_BUFFER ? 2 : mode == JPEG_READ_QUARTER_BUFFER ? 4 : 8;
    const DWORD width = (params.JpegWidth + scale - 1) / scale;
    const DWORD height = (params.JpegHeight + scale - 1) / scale;
    std::vector<BYTE> pixels(static_cast<std::size_t>(width) * height * params.PixelChannels + 16);
    params.PixelData = pixels.data();
    params.PixelWidth = width;
    params.PixelHeight = (choice & 0x40) ? -static_cast<LONG>(height) : static_cast<LONG>(height);
    params.Properties.SmoothUpsampling = (choice >> 5) & 1;
    params.Properties.TransformKind = (choice >> 7) & 1;
    if (JpegRead(&params, mode) < 0)
        return;
    // A second read of the same block: a region, decoded from the stream
    // already read where the first one left a scan in progress.
    params.Properties.Region = {static_cast<LONG>(width / 3), static_cast<LONG>(height / 4),
                                static_cast<LONG>(width / 3 + width / 2 + 1), static_cast<LONG>(height)};
    JpegRead(&params, mode);
}

void ReadIncrementally(const std::uint8_t* data, std::size_t size, bool smoothing)
{
    CBlock block(6);
    if (!block.ok() || !ReadHeader(*block, data, size))
        return;
    JPEG_PARAMS& params = *block;
    std::vector<BYTE> pixels(static_cast<std::size_t>(params.JpegWidth) * params.JpegHeight * params.PixelChannels);
    params.PixelData = pixels.data();
    params.PixelWidth = params.JpegWidth;
    params.PixelHeight = static_cast<LONG>(params.JpegHeight);
    params.Properties.SmoothUpsampling = smoothing ? 1 : 0;
    // Each call sets Interrupt again and clears the region. The loop stops at the first result
    // other than JPEG_INTERRUPT_SUCCESS, after at most 64 calls.
    for (int call = 0; call < 64; ++call) {
        params.Properties.Interrupt = 1;
        params.Properties.Region = {};
        if (JpegRead(&params, JPEG_READ_IMAGE_BUFFER) != JPEG_INTERRUPT_SUCCESS)
            return;
    }
}

// The stream from a file: the parameters, then the pixels going on from
// where that read stopped, through the file window.
void ReadFromFile(std::uint8_t choice, const std::uint8_t* data, std::size_t size)
{
    // mkstemp replaces the trailing XXXXXX in place. That is why name points into pattern's own
    // buffer, and that same name is handed to the reader and later removed.
    std::string pattern = (std::filesystem::temp_directory_path() / "jpeg_read_harness_XXXXXX").string();
    char* name = pattern.data();
    const int descriptor = mkstemp(name);
    if (descriptor < 0)
        return;
    // A short write skips the decode, but the file is still removed below.
    const bool written = write(descriptor, data, size) == static_cast<ssize_t>(size);
    close(descriptor);
    if (written) {
        CBlock block(choice & 1 ? 6 : 0);
        JPEG_PARAMS& params = *block;
        params.JpegFile = name;
        // Unlike ReadHeader, this check does not refuse a picture with zero pixels; it only
        // applies the upper pixel bound.
        if (block.ok() && JpegRead(&params, JPEG_READ_PARAMS_FILE) == 0 &&
            static_cast<std::uint64_t>(params.JpegWidth) * params.JpegHeight <= kLargestPicture) {
            // Here bit 1 of choice picks a half-size read and bit 0 picks the processor class.
            const int mode = choice & 2 ? JPEG_READ_HALF_FILE : JPEG_READ_IMAGE_FILE;
            const int scale = mode == JPEG_READ_HALF_FILE ? 2 : 1;
            const DWORD width = (params.JpegWidth + scale - 1) / scale;
            const DWORD height = (params.JpegHeight + scale - 1) / scale;
            std::vector<BYTE> pixels(static_cast<std::size_t>(width) * height * params.PixelChannels);
            params.PixelData = pixels.data();
            params.PixelWidth = width;
            params.PixelHeight = static_cast<LONG>(height);
            JpegRead(&params, mode);
        }
    }
    std::remove(name);
}

// The thumbnail read goes straight to the stream without reading the header, into a fixed 16×16
// RGB buffer.
void ReadThumbnail(const std::uint8_t* data, std::size_t size)
{
    CBlock block(0);
    if (!block.ok())
        return;
    JPEG_PARAMS& params = *block;
    std::vector<BYTE> pixels(16 * 16 * 3);
    params.PixelData = pixels.data();
    params.PixelWidth = 16;
    params.PixelHeight = 16;
    params.PixelColor = JPEG_COLOR_RGB;
    params.JpegBuffer = const_cast<BYTE*>(data);
    params.JpegSize = static_cast<DWORD>(size);
    JpegRead(&params, JPEG_READ_THUMBNAIL_BUFFER);
}

} // namespace

bool ExerciseReader(const std::uint8_t* data, std::size_t size)
{
    // At least one choice byte and one stream byte are needed; shorter inputs count as a pass.
    if (size < 2)
        return true;
    const std::uint8_t choice = data[0];
    ++data;
    --size;
    // The low two bits pick the path: 0 compares coefficients, 1 reads from a file or reads
    // incrementally plus a thumbnail, and 2 and 3 read pixels.
    switch (choice & 3) {
    case 0: {
        int plainResult = 0, fastResult = 0;
        const std::vector<SHORT> plain = Coefficients(data, size, 0, plainResult);
        const std::vector<SHORT> fast = Coefficients(data, size, 6, fastResult);
        // The call fails only when the result codes or any coefficient differ between class 0 and
        // class 6. A stream whose header both decoders refuse yields -1 and two empty vectors, so
        // it passes.
        return plainResult == fastResult && plain == fast;
    }
    case 1:
        if (choice & 4) {
            ReadFromFile(static_cast<std::uint8_t>(choice >> 3), data, size);
        } else {
            ReadIncrementally(data, size, (choice & 8) != 0);
            ReadThumbnail(data, size);
        }
        return true;
    default:
        ReadPixels(static_cast<std::uint8_t>(choice >> 1), data, size);
        return true;
    }
}

} // namespace tv::jpeg::fuzz
