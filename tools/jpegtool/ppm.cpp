/*
 * Reads and writes binary Netpbm pictures as a Picture. ReadNetpbm loads the whole file and checks
 * the P6/P5 magic. It then takes width, height and maximum from ReadHeaderNumber, which skips
 * blanks and comments. Finally it copies exactly width*height*channels bytes that follow one
 * separator byte. WriteNetpbm writes the matching header and then the pixel bytes unchanged.
 */
#include "ppm.h"

#include <cctype>
#include <fstream>
#include <iterator>

namespace jpegtool {

namespace {

// Keeps each side within int, so the casts into Picture's width and height cannot narrow.
constexpr long kLargestSide = 65535;

// A header number after blanks and "#" comments; -1 when there is none.
long ReadHeaderNumber(const std::vector<std::uint8_t>& bytes, std::size_t& at)
{
    // Alternates between skipping whitespace and skipping comment lines until neither comes next.
    // A comment stops at its '\n', which the next pass skips as whitespace; for example "  # c\n
    // 12" ends at '1'.
    for (;;) {
        while (at < bytes.size() && std::isspace(bytes[at]))
            ++at;
        if (at < bytes.size() && bytes[at] == '#') {
            while (at < bytes.size() && bytes[at] != '\n')
                ++at;
            continue;
        }
        break;
    }
    long value = 0;
    std::size_t digits = 0;
    // Stops after nine digits so the value stays below 10^9; any further digits are left for the
    // next call.
    while (at < bytes.size() && std::isdigit(bytes[at]) && digits < 9) {
        value = value * 10 + (bytes[at++] - '0');
        ++digits;
    }
    // A '-' or any other non-digit yields -1, which every size check rejects.
    return digits == 0 ? -1 : value;
}

} // namespace

bool ReadNetpbm(const std::filesystem::path& path, Picture& picture, std::string& error)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot open " + path.string();
        return false;
    }
    const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // Only P6 (three channels) and P5 (one) pass; text formats such as P3 fail here.
    if (bytes.size() < 2 || bytes[0] != 'P' || (bytes[1] != '6' && bytes[1] != '5')) {
        error = path.string() + " is no binary PPM or PGM picture";
        return false;
    }
    std::size_t at = 2;
    const long width = ReadHeaderNumber(bytes, at);
    const long height = ReadHeaderNumber(bytes, at);
    const long maximum = ReadHeaderNumber(bytes, at);
    // Samples must be 8-bit (maximum exactly 255), and one whitespace byte must end the header.
    // Only that one byte is skipped, because the first pixel may itself look like whitespace.
    if (width < 1 || height < 1 || width > kLargestSide || height > kLargestSide || maximum != 255 ||
        at >= bytes.size() || !std::isspace(bytes[at])) {
        error = path.string() + ": a header of 1..65535 by 1..65535 samples of 8 bits is needed";
        return false;
    }
    ++at;
    picture.width = static_cast<int>(width);
    picture.height = static_cast<int>(height);
    picture.channels = bytes[1] == '6' ? 3 : 1;
    // For example, 123 by 45 with 3 channels gives 16605 bytes.
    const std::size_t size = static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * picture.channels;
    // The header check left at below bytes.size(), so the subtraction cannot wrap. Any bytes after
    // the last pixel are ignored.
    if (bytes.size() - at < size) {
        error = path.string() + " ends before its last pixel";
        return false;
    }
    picture.pixels.assign(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                          bytes.begin() + static_cast<std::ptrdiff_t>(at + size));
    return true;
}

bool WriteNetpbm(const std::filesystem::path& path, const Picture& picture, std::string& error)
{
    std::ofstream out(path, std::ios::binary);
    // Every channel count other than 3 is written as P5. A file that fails to open shows up only
    // through the stream state checked below.
    out << (picture.channels == 3 ? "P6\n" : "P5\n") << picture.width << ' ' << picture.height << "\n255\n";
    out.write(reinterpret_cast<const char*>(picture.pixels.data()), static_cast<std::streamsize>(picture.pixels.size()));
    if (!out) {
        error = "cannot write " + path.string();
        return false;
    }
    return true;
}

} // namespace jpegtool
