// jpegtool as a program: its command line, its results and its messages.

#include "platform/testing/testing.h"

#include <gtest/gtest.h>

#include <csetjmp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <jpeglib.h>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The outcome of one run: exit code (-1 if the process did not exit normally) and everything
// written to stderr. Stdout is not captured.
struct ToolRun {
    int exitCode = -1;
    std::string errors;
};

// Runs the built binary through the shell with the arguments appended unquoted. Stderr goes to a
// file under TestRoot, which each run overwrites, so errors always belong to the last run.
ToolRun RunTool(const std::string& arguments)
{
    const fs::path errorFile = platform::testing::TestRoot() / "stderr.txt";
    const std::string command =
        (platform::testing::BinFolder() / "jpegtool").string() + " " + arguments + " 2>" + errorFile.string();
    ToolRun run;
    const int status = std::system(command.c_str());
    // A run ended by a signal gives -1, so a crash never matches an expected 0, 1 or 2.
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::ifstream in(errorFile);
    run.errors.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return run;
}

// The header carries a comment line, so every encode also checks that the reader skips comments.
// Pixel bytes follow a fixed pattern, e.g. i = 100 gives (700 + 1) & 0xFF = 189.
fs::path WritePicture(const std::string& name, const std::string& magic, int width, int height, int channels)
{
    const fs::path path = platform::testing::TestRoot() / name;
    std::ofstream out(path, std::ios::binary);
    out << magic << "\n# a comment\n" << width << " " << height << "\n255\n";
    for (int i = 0; i < width * height * channels; ++i)
        out.put(static_cast<char>((i * 7 + i / 97) & 0xFF));
    return path;
}

// What libjpeg reports about the tool's output; ok is true only if the whole decode finished
// without error_exit.
struct PeerHeader {
    bool ok = false;
    int width = 0, height = 0, components = 0;
    unsigned restartInterval = 0;
    int warnings = 0;
};

// base comes first so that the jpeg_error_mgr pointer libjpeg passes back can be cast to the
// enclosing PeerErrors.
struct PeerErrors {
    jpeg_error_mgr base;
    std::jmp_buf jump;
};

// Replaces libjpeg's default error_exit, which ends the process, with a jump back into DecodeAll.
// A bad file then fails the test instead of killing it.
void OnPeerError(j_common_ptr info)
{
    std::longjmp(reinterpret_cast<PeerErrors*>(info->err)->jump, 1);
}

// setjmp returns 0 while arming and nonzero when OnPeerError jumps, leaving header only partly
// filled. Every scanline is read so libjpeg parses all the compressed data, not just the markers.
bool DecodeAll(jpeg_decompress_struct& info, PeerErrors& errors, const std::vector<unsigned char>& bytes, PeerHeader& header)
{
    if (setjmp(errors.jump) != 0)
        return false;
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, bytes.data(), static_cast<unsigned long>(bytes.size()));
    jpeg_read_header(&info, TRUE);
    jpeg_start_decompress(&info);
    header.width = static_cast<int>(info.output_width);
    header.height = static_cast<int>(info.output_height);
    header.components = info.num_components;
    header.restartInterval = info.restart_interval;
    // One reused row of width*components samples, e.g. 123*3 = 369.
    std::vector<unsigned char> row(static_cast<std::size_t>(info.output_width) * info.output_components);
    while (info.output_scanline < info.output_height) {
        JSAMPROW rows[1] = {row.data()};
        jpeg_read_scanlines(&info, rows, 1);
    }
    jpeg_finish_decompress(&info);
    return true;
}

PeerHeader ReadWithPeer(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    const std::vector<unsigned char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    PeerHeader header;
    jpeg_decompress_struct info{};
    PeerErrors errors{};
    // The error manager must be in place before DecodeAll creates the decompress object.
    info.err = jpeg_std_error(&errors.base);
    errors.base.error_exit = OnPeerError;
    header.ok = DecodeAll(info, errors, bytes, header);
    // Warnings, such as for corrupt data, are counted even when the decode succeeds. The destroy
    // below runs on both paths.
    header.warnings = static_cast<int>(errors.base.num_warnings);
    jpeg_destroy_decompress(&info);
    return header;
}

TEST(Jpegtool, EncodesAColourPicture)
{
    const fs::path input = WritePicture("in.ppm", "P6", 123, 45, 3);
    const fs::path output = platform::testing::TestRoot() / "out.jpg";
    const ToolRun run = RunTool("encode " + input.string() + " " + output.string() + " --quality 90 --restart 4");
    ASSERT_EQ(run.exitCode, 0) << run.errors;
    const PeerHeader peer = ReadWithPeer(output);
    ASSERT_TRUE(peer.ok);
    EXPECT_EQ(peer.width, 123);
    EXPECT_EQ(peer.height, 45);
    EXPECT_EQ(peer.components, 3);
    // The restart interval comes from the DRI marker in the output, which shows --restart reached
    // the encoder.
    EXPECT_EQ(peer.restartInterval, 4u);
    EXPECT_EQ(peer.warnings, 0);
}

TEST(Jpegtool, EncodesAGreyPicture)
{
    const fs::path input = WritePicture("in.pgm", "P5", 20, 30, 1);
    const fs::path output = platform::testing::TestRoot() / "out.jpg";
    ASSERT_EQ(RunTool("encode " + input.string() + " " + output.string()).exitCode, 0);
    const PeerHeader peer = ReadWithPeer(output);
    ASSERT_TRUE(peer.ok);
    EXPECT_EQ(peer.components, 1);
}

TEST(Jpegtool, ReportsTheCodecsErrorText)
{
    const fs::path input = WritePicture("in.ppm", "P6", 8, 8, 3);
    // The "missing" directory is never created, so the tool cannot open its output file.
    const fs::path output = platform::testing::TestRoot() / "missing" / "out.jpg";
    const ToolRun run = RunTool("encode " + input.string() + " " + output.string());
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.errors.find("Invalid file name"), std::string::npos) << run.errors;
}

// Unreadable inputs must exit with 1 and print something; misused command lines must exit with 2.
TEST(Jpegtool, RefusesBadPicturesAndCommandLines)
{
    const fs::path root = platform::testing::TestRoot();
    const fs::path output = root / "out.jpg";
    {
        std::ofstream truncated(root / "short.ppm", std::ios::binary);
        // A 4 by 4 P6 needs 48 pixel bytes; only 3 follow the header.
        truncated << "P6\n4 4\n255\nabc";
        std::ofstream text(root / "text.ppm");
        text << "P3\n1 1\n255\n1 2 3\n";
        std::ofstream deep(root / "deep.ppm", std::ios::binary);
        // A maximum of 65535 means 16-bit samples, which the reader refuses.
        deep << "P6\n1 1\n65535\n123456";
    }
    for (const char* name : {"short.ppm", "text.ppm", "deep.ppm", "absent.ppm"}) {
        const ToolRun run = RunTool("encode " + (root / name).string() + " " + output.string());
        EXPECT_EQ(run.exitCode, 1) << name;
        EXPECT_FALSE(run.errors.empty()) << name;
    }
    // None of the failed runs may leave an output file behind.
    EXPECT_FALSE(fs::exists(output));
    const fs::path input = WritePicture("in.ppm", "P6", 8, 8, 3);
    // Covers too few arguments, quality 0, a missing option value, a negative restart interval and
    // an unknown command.
    for (const std::string& arguments : {std::string("encode"), "encode " + input.string(),
                                         "encode " + input.string() + " " + output.string() + " --quality 0",
                                         "encode " + input.string() + " " + output.string() + " --quality",
                                         "encode " + input.string() + " " + output.string() + " --restart -1",
                                         "squash " + input.string() + " " + output.string()}) {
        EXPECT_EQ(RunTool(arguments).exitCode, 2) << arguments;
    }
}

std::vector<unsigned char> ReadBytes(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A picture written, encoded and decoded again comes back close, at full
// size and scaled.
TEST(Jpegtool, DecodesToAPictureAtEachScale)
{
    const fs::path root = platform::testing::TestRoot();
    const fs::path input = root / "in.ppm";
    {
        std::ofstream out(input, std::ios::binary);
        out << "P6\n37 29\n255\n";
        // A gradient with R = 4x (0..144), G = 6y (0..168) and B = 100. Every value fits a byte,
        // so nothing wraps.
        for (int y = 0; y < 29; ++y)
            for (int x = 0; x < 37; ++x)
                out << static_cast<char>(4 * x) << static_cast<char>(6 * y) << static_cast<char>(100);
    }
    const fs::path jpeg = root / "out.jpg";
    ASSERT_EQ(RunTool("encode " + input.string() + " " + jpeg.string() + " --quality 95").exitCode, 0);
    const std::vector<unsigned char> original = ReadBytes(input);
    const struct {
        const char* scale;
        const char* header;
    } cases[] = {{"", "P6\n37 29\n255\n"}, {" --scale 2", "P6\n19 15\n255\n"}, {" --scale 4", "P6\n10 8\n255\n"},
                 {" --scale 8", "P6\n5 4\n255\n"}};
    for (const auto& c : cases) {
        const fs::path back = root / "back.ppm";
        const ToolRun run = RunTool("decode " + jpeg.string() + " " + back.string() + c.scale);
        ASSERT_EQ(run.exitCode, 0) << c.scale << run.errors;
        const std::vector<unsigned char> decoded = ReadBytes(back);
        const std::string header(c.header);
        ASSERT_GT(decoded.size(), header.size());
        EXPECT_EQ(std::string(decoded.begin(), decoded.begin() + static_cast<std::ptrdiff_t>(header.size())), header);
        // Only the full-size output is compared byte by byte. Its header has the same length as
        // the input's, so index i lines up. Quality 95 keeps each sample within 8.
        if (*c.scale == '\0') {
            ASSERT_EQ(decoded.size(), original.size());
            for (std::size_t i = header.size(); i < decoded.size(); ++i)
                EXPECT_NEAR(decoded[i], original[i], 8) << i;
        }
    }
}

TEST(Jpegtool, DecodesAGreyPictureToPgm)
{
    const fs::path input = WritePicture("in.pgm", "P5", 20, 30, 1);
    const fs::path jpeg = platform::testing::TestRoot() / "out.jpg";
    const fs::path back = platform::testing::TestRoot() / "back.pgm";
    ASSERT_EQ(RunTool("encode " + input.string() + " " + jpeg.string()).exitCode, 0);
    ASSERT_EQ(RunTool("decode " + jpeg.string() + " " + back.string()).exitCode, 0);
    const std::vector<unsigned char> decoded = ReadBytes(back);
    const std::string header = "P5\n20 30\n255\n";
    ASSERT_GE(decoded.size(), header.size());
    EXPECT_EQ(std::string(decoded.begin(), decoded.begin() + static_cast<std::ptrdiff_t>(header.size())), header);
    // A grey JPEG must come back as P5 with exactly 20*30 = 600 sample bytes.
    EXPECT_EQ(decoded.size(), header.size() + 20 * 30);
}

TEST(Jpegtool, RefusesWhatItCannotDecode)
{
    const fs::path root = platform::testing::TestRoot();
    {
        std::ofstream notJpeg(root / "text.jpg");
        // "hello" has no JPEG start marker, so decoding must fail with "Not JPEG".
        notJpeg << "hello";
    }
    const fs::path back = root / "back.ppm";
    ToolRun run = RunTool("decode " + (root / "text.jpg").string() + " " + back.string());
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.errors.find("Not JPEG"), std::string::npos) << run.errors;
    run = RunTool("decode " + (root / "absent.jpg").string() + " " + back.string());
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.errors.find("Invalid file name"), std::string::npos) << run.errors;
    // Neither failed decode may create the output picture.
    EXPECT_FALSE(fs::exists(back));
    // text.jpg would fail with exit 1 if read, so exit 2 here shows the options are checked before
    // the input is opened.
    for (const char* scale : {" --scale 3", " --scale 16", " --scale", " --size 2"})
        EXPECT_EQ(RunTool("decode " + (root / "text.jpg").string() + " " + back.string() + scale).exitCode, 2) << scale;
}

} // namespace
