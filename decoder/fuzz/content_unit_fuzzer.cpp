// Content unit element lists from arbitrary bytes.

#include "decoder/contentunit.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    DWORD delay = 0;
    decoder::ParseContentElements(std::span<const BYTE>(data, size), 0x123456789ull, 40000.0, delay);
    return 0;
}
