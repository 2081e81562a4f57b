// libFuzzer entry: every way of reading arbitrary bytes as a JPEG stream.

#include "tv/jpeg/fuzz/read_harness.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (!tv::jpeg::fuzz::ExerciseReader(data, size))
        __builtin_trap();
    return 0;
}
