// Decodes the same 720 x 480 stream (2x2 chroma sampling, quality 75, as the
// TV control writes its stills) with the codec and with libjpeg-turbo, each
// to BGR pixels with its own default settings, and reports both times and
// their ratio.

#include "still.h"
#include "tv/jpeg/codec.h"

#include <jpeglib.h>

namespace {

using jpegbench::kHeight;
using jpegbench::kWidth;

// A frame like a video still, written by the codec as the TV control writes
// one.
const std::vector<BYTE>& Stream()
{
    // The lambda runs on the first call only; later calls and both benchmarks share the result,
    // and because Stream() is called before each timing loop, encoding is never timed.
    static const std::vector<BYTE> stream = [] {
        std::vector<BYTE> pixels = jpegbench::Picture();
        // The output buffer is as large as the raw picture, 720 × 480 × 3 = 1,036,800 bytes.
        std::vector<BYTE> out(pixels.size());
        JPEG_PARAMS params{};
        JpegInit(&params);
        params.PixelData = pixels.data();
        params.PixelWidth = params.JpegWidth = kWidth;
        params.PixelHeight = -kHeight;
        params.JpegHeight = kHeight;
        params.JpegBuffer = out.data();
        params.JpegSize = static_cast<DWORD>(out.size());
        // On failure the stream is left empty; on success JpegWrite has left the number of bytes
        // written in JpegSize, and the vector is trimmed to it.
        if (JpegWrite(&params, JPEG_WRITE_IMAGE_BUFFER) != 0)
            out.clear();
        else
            out.resize(params.JpegSize);
        JpegFree(&params);
        return out;
    }();
    return stream;
}

void Codec(benchmark::State& state)
{
    const std::vector<BYTE>& stream = Stream();
    std::vector<BYTE> pixels(static_cast<std::size_t>(kWidth) * kHeight * 3);
    for (auto _ : state) {
        // Init and Free run inside the loop, so per-image setup counts toward the time, as create
        // and destroy do for libjpeg-turbo.
        JPEG_PARAMS params{};
        if (JpegInit(&params) != 0)
            state.SkipWithError("JpegInit failed");
        // JpegBuffer is a non-const field, so the shared stream needs a const_cast to be handed to
        // it.
        params.JpegBuffer = const_cast<BYTE*>(stream.data());
        params.JpegSize = static_cast<DWORD>(stream.size());
        params.PixelData = pixels.data();
        params.PixelWidth = kWidth;
        params.PixelHeight = kHeight;
        if (JpegRead(&params, JPEG_READ_IMAGE_BUFFER) != 0)
            state.SkipWithError("JpegRead failed");
        JpegFree(&params);
        benchmark::DoNotOptimize(pixels.data());
    }
    // Reports the size of the stream being decoded.
    state.counters["bytes"] = static_cast<double>(stream.size());
}

void LibjpegTurbo(benchmark::State& state)
{
    const std::vector<BYTE>& stream = Stream();
    std::vector<BYTE> pixels(static_cast<std::size_t>(kWidth) * kHeight * 3);
    for (auto _ : state) {
        jpeg_decompress_struct info{};
        jpeg_error_mgr errors{};
        info.err = jpeg_std_error(&errors);
        jpeg_create_decompress(&info);
        jpeg_mem_src(&info, stream.data(), static_cast<unsigned long>(stream.size()));
        jpeg_read_header(&info, TRUE);
        // JCS_EXT_BGR is a libjpeg-turbo extension that writes BGR order directly, matching the
        // codec's output format.
        info.out_color_space = JCS_EXT_BGR;
        jpeg_start_decompress(&info);
        while (info.output_scanline < info.output_height) {
            // Rows are filled top-down: scanline n starts at n × 720 × 3 bytes.
            JSAMPROW row = pixels.data() + static_cast<std::size_t>(info.output_scanline) * kWidth * 3;
            jpeg_read_scanlines(&info, &row, 1);
        }
        jpeg_finish_decompress(&info);
        jpeg_destroy_decompress(&info);
        benchmark::DoNotOptimize(pixels.data());
    }
}

// MinTime(1.0) makes each benchmark run for at least one second.
BENCHMARK(Codec)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(LibjpegTurbo)->Unit(benchmark::kMillisecond)->MinTime(1.0);

} // namespace

int main(int argc, char** argv)
{
    // The description and goal are only printed beside the ratio of the two times.
    return jpegbench::RunAndCompare(argc, argv, "720x480 2x2-sampled quality 75 to BGR", "2 or less");
}
