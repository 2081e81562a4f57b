// Replays the inputs that made the read fuzzer find faults: each must now be
// read (or refused) cleanly, and the plain and processor-specific decoders
// must agree on it.

#include "tv/jpeg/fuzz/read_harness.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace tv::jpeg::tests {
namespace {

namespace fs = std::filesystem;

TEST(FuzzCorpus, EveryFoundInputIsReadCleanly)
{
    const fs::path folder = fs::path(VARNICK_JPEG_CORPUS);
    ASSERT_TRUE(fs::is_directory(folder)) << folder;
    int inputs = 0;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
        std::ifstream in(entry.path(), std::ios::binary);
        const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        EXPECT_TRUE(fuzz::ExerciseReader(bytes.data(), bytes.size())) << entry.path().filename();
        ++inputs;
    }
    EXPECT_GT(inputs, 0);
}

} // namespace
} // namespace tv::jpeg::tests
