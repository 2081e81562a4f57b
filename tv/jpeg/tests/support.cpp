/*
 * Test helpers for the codec: seeded pictures, a recorder for coded coefficient blocks, pixel
 * layouts built from a request, and an encode into memory. EncodeToBuffer lays the picture out
 * with LayOut, opens a CParams, installs the test hooks, fills the parameter block from the
 * request and calls JpegWrite. CParams ties JpegInit to construction and JpegFree to destruction,
 * so every exit path frees the block once.
 */
#include "support.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace tv::jpeg::tests {

std::vector<BYTE> MakePicture(int width, int height, int channels, unsigned seed)
{
    std::vector<BYTE> picture(static_cast<std::size_t>(width) * height * channels);
    // The seed is multiplied and offset before the per-sample generator steps, so the noise
    // depends on the seed and repeats for the same seed.
    unsigned state = seed * 2654435761u + 12345u;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            for (int c = 0; c < channels; ++c) {
                state = state * 1103515245u + 12345u;
                // Bits 16 and up of the state, taken modulo 25 and shifted by 12, give noise in
                // -12..12.
                const int noise = static_cast<int>((state >> 16) % 25) - 12;
                double value = 128 + 80 * std::sin(x * 0.09 + c * 1.3 + seed) * std::cos(y * 0.06 - c * 0.7);
                // Tiles of 11x13 pixels, offset by channel, get +60 on every fifth diagonal. With
                // a base of 48..208 and the noise, a sample can reach 280, so the clamp below is
                // needed.
                if ((x / 11 + y / 13 + c) % 5 == 0)
                    value += 60;  // hard edges
                picture[(static_cast<std::size_t>(y) * width + x) * channels + c] =
                    static_cast<BYTE>(std::clamp(static_cast<int>(value) + noise, 0, 255));
            }
        }
    }
    return picture;
}

void CRecordedCoefficients::Block(int component, DWORD blockColumn, DWORD blockRow, const std::int16_t* coefficients)
{
    // operator[] inserts a zeroed block for a new key, and a second call for the same key
    // overwrites it. The memcpy always takes 64 values (128 bytes) from coefficients.
    std::array<std::int16_t, 64>& block = m_blocks[{component, blockColumn, blockRow}];
    std::memcpy(block.data(), coefficients, sizeof block);
}

const std::int16_t* CRecordedCoefficients::At(int component, DWORD blockColumn, DWORD blockRow) const
{
    auto found = m_blocks.find({component, blockColumn, blockRow});
    return found == m_blocks.end() ? nullptr : found->second.data();
}

std::size_t CRecordedCoefficients::BlockCount() const
{
    return m_blocks.size();
}

std::vector<BYTE> LayOut(const std::vector<BYTE>& picture, const EncodeRequest& request)
{
    // Packed YCbCr takes 2 bytes per pixel whatever the channel count; other layouts take one byte
    // per channel. For example, width 16 with 3 channels and 4 pad bytes gives rowBytes 48 and
    // pitch 52.
    const std::size_t bytesPerPixel = request.pixelSampling == JPEG_PIXELS_PACKED_YCBCR ? 2 : request.pixelChannels;
    const std::size_t rowBytes = request.width * bytesPerPixel;
    const std::size_t pitch = rowBytes + request.padBytes;
    // Only rowBytes of each row are copied, so the pad bytes keep the 0xEE fill. The picture must
    // hold rowBytes * height bytes.
    std::vector<BYTE> pixels(pitch * request.height, 0xEE);
    for (int y = 0; y < request.height; ++y) {
        // Bottom-up puts the picture's top row in the last memory row, which matches the negative
        // PixelHeight set in EncodeToBuffer.
        const int memoryRow = request.bottomUp ? request.height - 1 - y : y;
        std::memcpy(pixels.data() + pitch * memoryRow, picture.data() + rowBytes * y, rowBytes);
    }
    return pixels;
}

EncodeResult EncodeToBuffer(const std::vector<BYTE>& picture, const EncodeRequest& request)
{
    EncodeResult encoded;
    std::vector<BYTE> pixels = LayOut(picture, request);
    CParams params;
    // On a failed init the result carries that code with no JPEG bytes. The CParams destructor
    // still runs Free.
    if (params.initResult() != 0) {
        encoded.result = params.initResult();
        return encoded;
    }
    // A negative class keeps whatever processor class the codec detected.
    if (request.processorClass >= 0)
        testing::SetProcessorClass(params.get(), static_cast<DWORD>(request.processorClass));
    // Blocks coded during JpegWrite go into the recorder held by the returned result.
    testing::SetCoefficientSink(params.get(), &encoded.coefficients);
    testing::SetProgressive(params.get(), request.progressive);
    params->PixelData = pixels.data();
    params->PixelWidth = static_cast<DWORD>(request.width);
    params->PixelHeight = request.bottomUp ? -request.height : request.height;
    params->PixelPadBytes = request.padBytes;
    params->PixelColor = request.pixelColor;
    params->PixelChannels = request.pixelChannels;
    params->PixelSampling = request.pixelSampling;
    params->JpegWidth = static_cast<DWORD>(request.width);
    params->JpegHeight = static_cast<DWORD>(request.height);
    params->JpegColor = request.jpegColor;
    params->JpegChannels = request.jpegChannels;
    params->JpegSampling = request.sampling;
    params->Quality = request.quality;
    params->Properties.RestartInterval = request.restartInterval;
    params->Properties.TransformKind = request.transformKind;
    // The buffer gets 8 bytes per pixel plus 100000. A 16x16 request gets 102048 bytes.
    std::vector<BYTE> buffer(static_cast<std::size_t>(request.width) * request.height * 8 + 100000);
    params->JpegBuffer = buffer.data();
    params->JpegSize = static_cast<DWORD>(buffer.size());
    encoded.result = JpegWrite(params.get(), JPEG_WRITE_IMAGE_BUFFER);
    // JpegSize goes in as the buffer capacity and is read back as the byte count to keep. The
    // bytes are copied only when the write returned 0.
    if (encoded.result == 0)
        encoded.jpeg.assign(buffer.begin(), buffer.begin() + params->JpegSize);
    return encoded;
}

void AimAt(JPEG_PARAMS* params, const std::vector<BYTE>& pixels, int width, int height, std::vector<BYTE>& out)
{
    // Only the pointers and sizes change. Colour, channels, pad bytes and sampling stay as the
    // block already has them, and the positive height means top-down rows.
    params->PixelData = const_cast<BYTE*>(pixels.data());
    params->PixelWidth = params->JpegWidth = static_cast<DWORD>(width);
    params->PixelHeight = height;
    params->JpegHeight = static_cast<DWORD>(height);
    params->JpegBuffer = out.data();
    params->JpegSize = static_cast<DWORD>(out.size());
}

// m_params is declared before m_init, so it is zeroed by its member initialiser before JpegInit
// receives it.
CParams::CParams() : m_init(JpegInit(&m_params))
{
}

CParams::~CParams()
{
    Free();
}

int CParams::Free()
{
    // A second Free, including the destructor's call after an explicit one, returns 0 without
    // calling JpegFree again.
    if (m_freed)
        return 0;
    m_freed = true;
    return JpegFree(&m_params);
}

} // namespace tv::jpeg::tests
