#pragma once
// What the JPEG benchmarks share: the TV control's still, a 720 x 480 frame
// like a video picture, and a reporter that prints the codec's time against
// libjpeg-turbo's.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace jpegbench {

constexpr int kWidth = 720;
constexpr int kHeight = 480;
constexpr int kQuality = 75;

// Smooth shading, edges, texture and a little noise, three bytes a pixel.
inline const std::vector<std::uint8_t>& Picture()
{
    static const std::vector<std::uint8_t> picture = [] {
        std::vector<std::uint8_t> pixels(static_cast<std::size_t>(kWidth) * kHeight * 3);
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
                        static_cast<std::uint8_t>(std::clamp(static_cast<int>(v), 0, 255));
                }
            }
        }
        return pixels;
    }();
    return picture;
}

// Keeps each benchmark's time per iteration for the ratio.
class CRatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs)
            m_milliseconds[run.run_name.function_name] = run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }

    // "Codec" against "LibjpegTurbo", with what was measured and the goal.
    void PrintRatio(const char* what, const char* goal) const
    {
        const auto codec = m_milliseconds.find("Codec");
        const auto peer = m_milliseconds.find("LibjpegTurbo");
        if (codec == m_milliseconds.end() || peer == m_milliseconds.end() || peer->second <= 0)
            return;
        std::printf("%s: codec %.3f ms, libjpeg-turbo %.3f ms, ratio %.2f (goal %s)\n", what, codec->second,
                    peer->second, codec->second / peer->second, goal);
    }

private:
    std::map<std::string, double> m_milliseconds;
};

// Runs the benchmarks and prints the ratio.
inline int RunAndCompare(int argc, char** argv, const char* what, const char* goal)
{
    benchmark::Initialize(&argc, argv);
    CRatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatio(what, goal);
    benchmark::Shutdown();
    return 0;
}

} // namespace jpegbench
