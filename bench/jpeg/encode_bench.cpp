// Encodes the same 720 x 480 BGR picture at quality 75 with the codec and
// with libjpeg-turbo, and reports both times and their ratio.

#include "tv/jpeg/codec.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <jpeglib.h>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr int kWidth = 720;
constexpr int kHeight = 480;
constexpr int kQuality = 75;

// A picture like a video frame: smooth shading, edges, texture and a little
// noise.
const std::vector<BYTE>& Picture()
{
    static const std::vector<BYTE> picture = [] {
        std::vector<BYTE> pixels(static_cast<std::size_t>(kWidth) * kHeight * 3);
        unsigned state = 1;
        for (int y = 0; y < kHeight; ++y) {
            for (int x = 0; x < kWidth; ++x) {
                for (int c = 0; c < 3; ++c) {
                    state = state * 1103515245u + 12345u;
                    double v = 110 + 70 * std::sin(x * 0.013 + c) * std::cos(y * 0.021 - c * 0.5);
                    v += 25 * std::sin((x + y) * 0.31 + c);  // texture
                    if (((x / 90) + (y / 60)) % 3 == 0)
                        v += 40;  // edges
                    v += static_cast<int>((state >> 16) % 9) - 4;
                    pixels[(static_cast<std::size_t>(y) * kWidth + x) * 3 + c] =
                        static_cast<BYTE>(std::clamp(static_cast<int>(v), 0, 255));
                }
            }
        }
        return pixels;
    }();
    return picture;
}

void Codec(benchmark::State& state)
{
    const std::vector<BYTE>& picture = Picture();
    std::vector<BYTE> out(picture.size());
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
        unsigned char* out = nullptr;
        size = 0;
        jpeg_mem_dest(&info, &out, &size);
        info.image_width = kWidth;
        info.image_height = kHeight;
        info.input_components = 3;
        info.in_color_space = JCS_EXT_BGR;
        jpeg_set_defaults(&info);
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

// Keeps each benchmark's time per iteration for the ratio.
class CRatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs)
            m_milliseconds[run.run_name.function_name] = run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }

    std::map<std::string, double> m_milliseconds;
};

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    CRatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto codec = reporter.m_milliseconds.find("Codec");
    const auto peer = reporter.m_milliseconds.find("LibjpegTurbo");
    if (codec != reporter.m_milliseconds.end() && peer != reporter.m_milliseconds.end() && peer->second > 0) {
        std::printf("720x480 BGR, quality 75: codec %.3f ms, libjpeg-turbo %.3f ms, ratio %.2f (goal 1.5 or less)\n",
                    codec->second, peer->second, codec->second / peer->second);
    }
    benchmark::Shutdown();
    return 0;
}
