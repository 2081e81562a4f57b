#pragma once
// Netpbm pictures: binary PPM (P6, RGB) and PGM (P5, grey), 8 bits a sample.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace jpegtool {

struct Picture {
    int width = 0;
    int height = 0;
    int channels = 0;  // 3 RGB, 1 grey
    std::vector<std::uint8_t> pixels;  // rows top-down, no padding
};

// Reads a picture; on failure returns false with a reason.
bool ReadNetpbm(const std::filesystem::path& path, Picture& picture, std::string& error);

// Writes P6 for three channels, P5 for one.
bool WriteNetpbm(const std::filesystem::path& path, const Picture& picture, std::string& error);

} // namespace jpegtool
