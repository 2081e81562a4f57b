// Encodes the same 720 x 480 BGR picture at quality 75 with the codec and
// with libjpeg-turbo, and reports both times and their ratio.

#include "still.h"
#include "tv/jpeg/codec.h"

#include <cstdlib>
#include <jpeglib.h>

namespace {

using jpegbench::kHeight;
using jpegbench::kQuality;
using jpegbench::kWidth;
using jpegbench::Picture;

void Codec(benchmark::State& state)
{
    const std::vector<BYTE>& picture = Picture();
    // The output is sized like the input picture, 1,036,800 bytes.
    std::vector<BYTE> out(picture.size());
    // Holds the last iteration's encoded size, reported as the bytes counter.
    DWORD size = 0;
    for (auto _ : state) {
        JPEG_PARAMS params{};
        if (JpegInit(&params) != 0)
            state.SkipWithError("JpegInit failed");
        params.PixelData = const_cast<BYTE*>(picture.data());
        params.PixelWidth = params.JpegWidth = kWidth;
        params.PixelHeight = -kHeight;
        params.JpegHeight = kHeight;
        params.JpegBuffer = out.data();
        params.JpegSize = static_cast<DWORD>(out.size());
        params.Quality = kQuality;
        if (JpegWrite(&params, JPEG_WRITE_IMAGE_BUFFER) != 0)
            state.SkipWithError("JpegWrite failed");
        // After JpegWrite, JpegSize holds the number of bytes written.
        size = params.JpegSize;
        JpegFree(&params);
    }
    state.counters["bytes"] = size;
}

void LibjpegTurbo(benchmark::State& state)
{
    const std::vector<BYTE>& picture = Picture();
    unsigned long size = 0;
    for (auto _ : state) {
        jpeg_compress_struct info{};
        jpeg_error_mgr errors{};
        info.err = jpeg_std_error(&errors);
        jpeg_create_compress(&info);
        // jpeg_mem_dest allocates the output itself and updates out and size; the buffer is
        // released with free at the end of each iteration.
        unsigned char* out = nullptr;
        size = 0;
        jpeg_mem_dest(&info, &out, &size);
        info.image_width = kWidth;
        info.image_height = kHeight;
        info.input_components = 3;
        info.in_color_space = JCS_EXT_BGR;
        // libjpeg requires in_color_space to be set before jpeg_set_defaults, which picks its
        // settings from it.
        jpeg_set_defaults(&info);
        // TRUE limits quantization values to the baseline range.
        jpeg_set_quality(&info, kQuality, TRUE);
        jpeg_start_compress(&info, TRUE);
        while (info.next_scanline < info.image_height) {
            // Bottom-up rows, as the codec reads them for the TV control.
            JSAMPROW row = const_cast<JSAMPROW>(picture.data()) +
                           static_cast<std::size_t>(kHeight - 1 - info.next_scanline) * kWidth * 3;
            jpeg_write_scanlines(&info, &row, 1);
        }
        jpeg_finish_compress(&info);
        jpeg_destroy_compress(&info);
        std::free(out);
    }
    state.counters["bytes"] = static_cast<double>(size);
}

BENCHMARK(Codec)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(LibjpegTurbo)->Unit(benchmark::kMillisecond)->MinTime(1.0);

} // namespace

int main(int argc, char** argv)
{
    return jpegbench::RunAndCompare(argc, argv, "720x480 BGR, quality 75", "1.5 or less");
}
