/*
 * Encodes a flat grey 64x48 three-channel picture into a 100000-byte memory buffer. It checks that
 * init, write and free each return zero and that the returned JpegSize is over 600 bytes.
 */
#include "tv/jpeg/codec.h"

#include <gtest/gtest.h>
#include <vector>

TEST(Smoke, WritesBuffer)
{
    JPEG_PARAMS params{};
    ASSERT_EQ(JpegInit(&params), 0);
    std::vector<BYTE> pixels(64 * 48 * 3, 100);
    std::vector<BYTE> out(100000);
    params.PixelData = pixels.data();
    params.PixelWidth = 64;
    params.PixelHeight = 48;
    params.JpegWidth = 64;
    params.JpegHeight = 48;
    params.JpegBuffer = out.data();
    params.JpegSize = static_cast<DWORD>(out.size());
    EXPECT_EQ(JpegWrite(&params, JPEG_WRITE_IMAGE_BUFFER), 0);
    EXPECT_GT(params.JpegSize, 600u);
    EXPECT_EQ(JpegFree(&params), 0);
}
