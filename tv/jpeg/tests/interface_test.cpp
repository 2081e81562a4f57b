// The parameter block's life, its checks, the write modes and their results.

#include "oracle.h"
#include "support.h"

#include <gtest/gtest.h>

#include "platform/base/text.h"
#include "platform/testing/testing.h"

#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace tv::jpeg::tests {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened yields an empty vector, because the stream then gives no
// characters.
std::vector<BYTE> ReadFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// directory_iterator gives no set order, so the tests compare only against empty or one-name
// lists; a missing folder throws.
std::vector<std::string> FolderEntries(const fs::path& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    return names;
}

TEST(Lifecycle, InitSetsTheDefaultsTheTvControlReliesOn)
{
    CParams params;
    // initResult of 0 shows that the init succeeded before any default is checked.
    ASSERT_EQ(params.initResult(), 0);
    EXPECT_EQ(params->UseInnerRecord, 0u);
    EXPECT_EQ(params->PixelData, nullptr);
    EXPECT_EQ(params->PixelChannels, 3u);
    EXPECT_EQ(params->PixelColor, JPEG_COLOR_BGR);
    EXPECT_EQ(params->PixelSampling, 0u);
    EXPECT_EQ(params->JpegChannels, 3u);
    EXPECT_EQ(params->JpegColor, JPEG_COLOR_YCBCR);
    EXPECT_EQ(params->JpegSampling, JPEG_SAMPLING_2X2_1X1_1X1);
    EXPECT_EQ(params->ConvertColor, 1u);
    EXPECT_EQ(params->Resample, 1u);
    EXPECT_EQ(params->Quality, 75u);
    const JPEG_PROPERTIES& props = params->Properties;
    EXPECT_EQ(props.Mode, -1);
    EXPECT_EQ(props.TransformKind, 1u);
    EXPECT_EQ(props.Interrupt, 0u);
    EXPECT_EQ(props.RestartInterval, 0u);
    EXPECT_EQ(props.DcTable[0], 0u);
    EXPECT_EQ(props.AcTable[3], 1u);
    EXPECT_EQ(props.QuantTable[1], 1u);
    EXPECT_NE(props.Routines, nullptr);
    EXPECT_NE(props.ComponentTable, nullptr);
    EXPECT_LE(props.ProcessorClass, 6u);
    EXPECT_EQ(props.JfifVersion, 0x0101);
    EXPECT_EQ(props.JfifXDensity, 1);
    EXPECT_EQ(props.AdobeVersion, 100);
    EXPECT_EQ(props.jpeg_comment, nullptr);
    // Free returns 0 after a successful init.
    EXPECT_EQ(params.Free(), 0);
}

TEST(Lifecycle, FreeWithoutAWorkingInitIsHarmless)
{
    // A zero-filled block and a null pointer both free with status 0.
    JPEG_PARAMS zeroed{};
    EXPECT_EQ(JpegFree(&zeroed), 0);
    EXPECT_EQ(JpegFree(nullptr), 0);
    CParams params;
    EXPECT_EQ(params.Free(), 0);
    EXPECT_EQ(JpegFree(params.get()), 0);  // a second free finds nothing to release
    // After the free, the block no longer passes the property check, so the write is refused.
    EXPECT_EQ(JpegWrite(params.get(), JPEG_WRITE_IMAGE_BUFFER), JPEG_E_INVALID_PROPERTIES);
}

// Each block has its own routine table: freeing one leaves the other whole.
TEST(Lifecycle, FreeingOneBlockLeavesAnotherWorking)
{
    const std::vector<BYTE> picture = MakePicture(32, 32, 3);
    CParams first;
    CParams second;
    // The first block is freed before the second is used at all.
    EXPECT_EQ(first.Free(), 0);
    std::vector<BYTE> out(100000);
    AimAt(second.get(), picture, 32, 32, out);
    EXPECT_EQ(JpegWrite(second.get(), JPEG_WRITE_IMAGE_BUFFER), 0);
    // After a buffer write, JpegSize holds the length of the image, so only those bytes go to the
    // reading check.
    const OracleImage peer = ReadCoefficients({out.begin(), out.begin() + second->JpegSize});
    EXPECT_TRUE(peer.ok) << peer.error;
}

TEST(ErrorText, GivesTheFixedTexts)
{
    // Only the listed codes have their own texts; any other code, such as −31 or −98 between them
    // or either extreme of int, gives the same fallback text.
    const std::pair<int, const char*> cases[] = {
        {2, "ROI Success"},
        {1, "Interrupt Success"},
        {0, "Success"},
        {-1, "Exception detected"},
        {-5, "Memory error"},
        {-8, "Invalid JPEG_PROPERTIES"},
        {-10, "Invalid file name"},
        {-23, "File error"},
        {-28, "Output buffer too small"},
        {-30, "Error access to jpeg_comment buffer"},
        {-99, "Reserved"},
        {-31, "Unknown error code"},
        {-98, "Unknown error code"},
        {3, "Unknown error code"},
        {INT_MIN, "Unknown error code"},
        {INT_MAX, "Unknown error code"},
    };
    for (auto [code, text] : cases)
        EXPECT_STREQ(JpegErrorText(code), text) << code;
}

TEST(Version, GivesTheVersionRecord)
{
    // The numeric fields and both version texts are checked together, so a change to one must be
    // made in all of them.
    const JPEG_VERSION* version = JpegGetVersion();
    ASSERT_NE(version, nullptr);
    EXPECT_EQ(version->Major, 3);
    EXPECT_EQ(version->Minor, 0);
    EXPECT_EQ(version->Build, 1);
    EXPECT_STREQ(version->Version, "3.00.01");
    EXPECT_STREQ(version->InternalVersion, "[3.00.01.17]");
    EXPECT_STREQ(version->BuildDate, "Oct 15 2002");
}

// A block set up for a valid write of a 16 x 16 BGR picture into a buffer.
class CheckParams : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The pixel buffer has four bytes a pixel, more than a 16 × 16 BGR picture reads.
        ASSERT_EQ(m_params.initResult(), 0);
        AimAt(m_params.get(), m_pixels, 16, 16, m_out);
        // A file name lets the file modes pass the check.
        m_params->JpegFile = "unused.jpg";
    }

    int Check(int mode)
    {
        // Check only sets the mode and runs JpegCheckParams, so nothing is written and no file is
        // made.
        m_params->Properties.Mode = mode;
        return JpegCheckParams(m_params.get());
    }

    std::vector<BYTE> m_pixels = std::vector<BYTE>(16 * 16 * 4);
    std::vector<BYTE> m_out = std::vector<BYTE>(10000);
    // m_params is declared after the buffers it points at, so it is destroyed before them.
    CParams m_params;
};

TEST_F(CheckParams, AcceptsTheWriteTheTvControlMakes)
{
    EXPECT_EQ(Check(JPEG_WRITE_IMAGE_FILE), 0);
    EXPECT_EQ(Check(JPEG_WRITE_IMAGE_BUFFER), 0);
    // A negative height, for bottom-up rows, passes as well.
    m_params->PixelHeight = -16;
    EXPECT_EQ(Check(JPEG_WRITE_IMAGE_FILE), 0);
}

TEST_F(CheckParams, RefusesEachBadField)
{
    // what names the case in a failure message, and change edits the block before the mode is set.
    struct Case {
        const char* what;
        void (*change)(JPEG_PARAMS&);
        int mode;
        int expected;
    };
    // Each case starts from a freshly aimed block, so no change carries over to the next case. The
    // modes are raw numbers, and −8 is the code whose text is Invalid JPEG_PROPERTIES.
    const Case cases[] = {
        {"unknown mode", [](JPEG_PARAMS&) {}, 22, -8},
        {"negative mode", [](JPEG_PARAMS&) {}, -1, -8},
        {"no pixels", [](JPEG_PARAMS& p) { p.PixelData = nullptr; }, 9, -8},
        {"width 0", [](JPEG_PARAMS& p) { p.PixelWidth = 0; }, 9, -8},
        {"width 65536", [](JPEG_PARAMS& p) { p.PixelWidth = 65536; }, 9, -8},
        {"height 65536", [](JPEG_PARAMS& p) { p.PixelHeight = 65536; }, 9, -8},
        {"height -65536", [](JPEG_PARAMS& p) { p.PixelHeight = -65536; }, 9, -8},
        {"negative padding", [](JPEG_PARAMS& p) { p.PixelPadBytes = 0x80000000u; }, 9, -8},
        {"no channels", [](JPEG_PARAMS& p) { p.PixelChannels = 0; }, 9, -8},
        {"256 channels", [](JPEG_PARAMS& p) { p.PixelChannels = 256; }, 9, -8},
        {"pixel sampling 1", [](JPEG_PARAMS& p) { p.PixelSampling = 1; }, 9, -3},
        {"packed BGR", [](JPEG_PARAMS& p) { p.PixelSampling = 2; }, 9, -3},
        {"file mode without a name", [](JPEG_PARAMS& p) { p.JpegFile = nullptr; }, 8, -8},
        {"buffer mode without a buffer", [](JPEG_PARAMS& p) { p.JpegBuffer = nullptr; }, 9, -8},
        {"buffer mode of size 0", [](JPEG_PARAMS& p) { p.JpegSize = 0; }, 9, -8},
        {"no components", [](JPEG_PARAMS& p) { p.JpegChannels = 0; }, 11, -8},
        {"257 components", [](JPEG_PARAMS& p) { p.JpegChannels = 257; }, 11, -8},
        {"JPEG width 0", [](JPEG_PARAMS& p) { p.JpegWidth = 0; }, 9, -8},
        {"JPEG height 65536", [](JPEG_PARAMS& p) { p.JpegHeight = 65536; }, 9, -8},
        {"more components than channels", [](JPEG_PARAMS& p) { p.JpegColor = JPEG_COLOR_RGB; p.JpegChannels = 4; }, 9, -8},
        {"one component sampled 2x2", [](JPEG_PARAMS& p) { p.JpegColor = JPEG_COLOR_GREY; p.JpegChannels = 1; }, 9, -3},
        {"three components, code 3", [](JPEG_PARAMS& p) { p.JpegSampling = 3; }, 9, -3},
        {"four components, code 1", [](JPEG_PARAMS& p) { p.PixelColor = 5; p.PixelChannels = 4; p.JpegColor = 5; p.JpegChannels = 4; }, 9, -3},
        {"BGR to RGBA", [](JPEG_PARAMS& p) { p.JpegColor = 5; p.JpegChannels = 3; }, 9, -8},
        {"YCbCr to grey", [](JPEG_PARAMS& p) { p.PixelColor = 3; p.JpegColor = 4; p.JpegChannels = 1; p.JpegSampling = 0; }, 9, -8},
        {"other to YCbCr", [](JPEG_PARAMS& p) { p.PixelColor = 255; }, 9, -8},
        {"other, more components than channels", [](JPEG_PARAMS& p) { p.PixelColor = 255; p.JpegColor = 255; p.JpegChannels = 4; p.JpegSampling = 0; }, 9, -8},
        {"read YCbCr from a grey stream", [](JPEG_PARAMS& p) { p.JpegColor = 4; p.JpegChannels = 1; p.PixelColor = 3; }, 3, -8},
        {"thumbnail into YCbCr", [](JPEG_PARAMS& p) { p.PixelColor = 3; }, 21, -27},
        {"half-size read checks the pixels", [](JPEG_PARAMS& p) { p.PixelData = nullptr; }, 14, -8},
        {"half-size read from memory too", [](JPEG_PARAMS& p) { p.PixelWidth = 0; }, 15, -8},
        {"transform kind 2", [](JPEG_PARAMS& p) { p.Properties.TransformKind = 2; }, 9, -8},
    };
    for (const Case& c : cases) {
        CParams params;
        // The output buffer can stay small because only the check runs.
        std::vector<BYTE> pixels(16 * 16 * 4), out(1000);
        AimAt(params.get(), pixels, 16, 16, out);
        params->JpegFile = "unused.jpg";
        c.change(*params.get());
        params->Properties.Mode = c.mode;
        EXPECT_EQ(JpegCheckParams(params.get()), c.expected) << c.what;
    }
}

TEST_F(CheckParams, RawBlocksNeedNoPixelsButNotTheCoefficientBuffer)
{
    // Six blocks of 64 samples are given as raw samples, so PixelData may be null; asking for the
    // coefficient buffer as well is refused.
    std::vector<SHORT> blocks(6 * 64);
    JPEG_RAW_SAMPLES raw{1, blocks.data(), 6};
    m_params->PixelData = nullptr;
    m_params->Properties.RawSamples = &raw;
    EXPECT_EQ(Check(JPEG_WRITE_IMAGE_BUFFER), 0);
    m_params->Properties.CoefficientBuffer = 1;
    EXPECT_EQ(Check(JPEG_WRITE_IMAGE_BUFFER), -8);
}

TEST_F(CheckParams, TheInnerRecordSkipsTheChecks)
{
    // With the inner record in use, even mode 99 and null pixels pass the check with 0.
    m_params->UseInnerRecord = 1;
    m_params->PixelData = nullptr;
    EXPECT_EQ(Check(99), 0);
}

TEST_F(CheckParams, AWriteModeIsNoRead)
{
    // Mode 40 is refused just as a write mode is.
    EXPECT_EQ(JpegRead(m_params.get(), JPEG_WRITE_IMAGE_BUFFER), JPEG_E_INVALID_PROPERTIES);
    EXPECT_EQ(JpegRead(m_params.get(), 40), JPEG_E_INVALID_PROPERTIES);
}

TEST_F(CheckParams, AReadModeIsNoWrite)
{
    EXPECT_EQ(JpegWrite(m_params.get(), JPEG_READ_IMAGE_BUFFER), JPEG_E_INVALID_PROPERTIES);
}

// The JPEG image comes from the top-left of the pixels; it may not be larger.
TEST_F(CheckParams, AJpegLargerThanThePixelsIsRefused)
{
    // Sizes are compared with the magnitude of the pixel sizes, so a JPEG height of 17 is too
    // large for a picture of height −16.
    m_params->JpegWidth = 17;
    EXPECT_EQ(JpegWrite(m_params.get(), JPEG_WRITE_IMAGE_BUFFER), JPEG_E_INVALID_PROPERTIES);
    m_params->JpegWidth = 16;
    m_params->JpegHeight = 17;
    m_params->PixelHeight = -16;
    EXPECT_EQ(JpegWrite(m_params.get(), JPEG_WRITE_IMAGE_BUFFER), JPEG_E_INVALID_PROPERTIES);
    m_params->JpegHeight = 16;
    EXPECT_EQ(JpegWrite(m_params.get(), JPEG_WRITE_IMAGE_BUFFER), 0);

    // Packed pairs: an odd width still reads the pair's second pixel.
    m_params->PixelColor = m_params->JpegColor = JPEG_COLOR_YCBCR;
    m_params->PixelSampling = JPEG_PIXELS_PACKED_YCBCR;
    // With packed pairs, a width of 15 would read a 16th pixel that the picture lacks; a 16-pixel
    // picture with a 15-pixel JPEG is accepted.
    m_params->PixelWidth = m_params->JpegWidth = 15;
    EXPECT_EQ(JpegWrite(m_params.get(), JPEG_WRITE_IMAGE_BUFFER), JPEG_E_INVALID_PROPERTIES);
    m_params->PixelWidth = 16;
    m_params->JpegSize = static_cast<DWORD>(m_out.size());  // a write leaves its length there
    EXPECT_EQ(JpegWrite(m_params.get(), JPEG_WRITE_IMAGE_BUFFER), 0);
}

TEST_F(CheckParams, TheInnerRecordIsStillKeptInsideThePixels)
{
    // The first write fills the inner record that the later writes use once UseInnerRecord is set.
    ASSERT_EQ(JpegWrite(m_params.get(), JPEG_WRITE_IMAGE_BUFFER), 0);
    m_params->UseInnerRecord = 1;
    JPEG_PROPERTIES& props = m_params->Properties;
    // The record keeps its own JpegSize, which is reset to the buffer's size before the next
    // write.
    props.JpegSize = static_cast<DWORD>(m_out.size());
    EXPECT_EQ(JpegWrite(m_params.get(), JPEG_WRITE_IMAGE_BUFFER), 0);
    // Even through the inner record, the JPEG height may not exceed the 16 rows of pixels; five
    // components are refused too, and sampling code 7 gives its own error.
    props.JpegHeight = 100;
    EXPECT_EQ(JpegWrite(m_params.get(), JPEG_WRITE_IMAGE_BUFFER), JPEG_E_INVALID_PROPERTIES);
    props.JpegHeight = 16;
    props.JpegChannels = 5;
    props.JpegSampling = 0;
    EXPECT_EQ(JpegWrite(m_params.get(), JPEG_WRITE_IMAGE_BUFFER), JPEG_E_INVALID_PROPERTIES);
    props.JpegChannels = 3;
    props.JpegSampling = 7;
    EXPECT_EQ(JpegWrite(m_params.get(), JPEG_WRITE_IMAGE_BUFFER), JPEG_E_UNSUPPORTED_SUBSAMPLING);
    // A layout no input routine takes ends before the first MCU.
    props.JpegSampling = 1;
    props.PixelColor = JPEG_COLOR_RGBA_INVERTED;
    EXPECT_EQ(JpegWrite(m_params.get(), JPEG_WRITE_IMAGE_BUFFER), JPEG_E_INVALID_ENCODER);
}

TEST(Pitch, IsComputedWithoutOverflow)
{
    // One row is read, so only the pixels of the JPEG need to exist.
    std::vector<BYTE> pixels(8 * 255);
    std::vector<BYTE> out(10000);
    CParams params;
    params->PixelData = pixels.data();
    // 65535 pixels of 255 channels make 16,711,425 bytes, and the padding of 2,147,483,647 brings
    // the row to 2,164,195,072, more than a signed 32-bit value holds.
    params->PixelWidth = 65535;
    params->PixelHeight = -1;
    params->PixelChannels = 255;
    params->PixelColor = params->JpegColor = JPEG_COLOR_OTHER;
    params->PixelPadBytes = 0x7FFFFFFF;
    params->JpegChannels = 1;
    params->JpegSampling = 0;
    params->JpegWidth = 8;
    params->JpegHeight = 1;
    params->JpegBuffer = out.data();
    params->JpegSize = static_cast<DWORD>(out.size());
    EXPECT_EQ(JpegWrite(params.get(), JPEG_WRITE_IMAGE_BUFFER), 0);
    // The pitch comes out negative with the negative height.
    EXPECT_EQ(params->Properties.PixelPitch, -(65535ll * 255 + 0x7FFFFFFF));
}

TEST(RowOrder, ANegativeHeightReadsTheRowsBottomUp)
{
    const int width = 37, height = 29;
    const std::vector<BYTE> picture = MakePicture(width, height, 3, 2);
    EncodeRequest request;
    request.width = width;
    request.height = height;
    // LayOut stores the rows bottom-up for a negative height.
    request.bottomUp = true;
    const EncodeResult fromBottomUp = EncodeToBuffer(picture, request);
    request.bottomUp = false;
    const EncodeResult fromTopDown = EncodeToBuffer(picture, request);
    ASSERT_EQ(fromBottomUp.result, 0);
    // Bottom-up memory with a negative height must give the same bytes as top-down memory with a
    // positive height.
    EXPECT_EQ(fromBottomUp.jpeg, fromTopDown.jpeg);

    // The same memory with a positive height is the mirror image.
    std::vector<BYTE> reversed(picture.size());
    const std::size_t rowBytes = width * 3;
    for (int y = 0; y < height; ++y)
        std::memcpy(reversed.data() + rowBytes * y, picture.data() + rowBytes * (height - 1 - y), rowBytes);
    // This holds only for a picture that differs from its upside-down copy.
    EXPECT_NE(EncodeToBuffer(reversed, request).jpeg, fromTopDown.jpeg);
}

class FileWrite : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The folder under the test root is created for the test, and the 64 × 48 picture is read
        // bottom up through its negative height.
        m_folder = platform::testing::TestRoot() / "stills";
        fs::create_directories(m_folder);
        m_params->PixelData = m_picture.data();
        m_params->PixelWidth = m_params->JpegWidth = 64;
        m_params->PixelHeight = -48;
        m_params->JpegHeight = 48;
    }

    // The mode defaults to a whole-image file write.
    int WriteTo(const fs::path& path, int mode = JPEG_WRITE_IMAGE_FILE)
    {
        // m_name keeps the string alive, so the pointer in JpegFile stays valid after WriteTo
        // returns, until the next call.
        m_name = path.string();
        m_params->JpegFile = m_name.c_str();
        return JpegWrite(m_params.get(), mode);
    }

    fs::path m_folder;
    std::string m_name;
    std::vector<BYTE> m_picture = MakePicture(64, 48, 3);
    CParams m_params;
};

TEST_F(FileWrite, WritesTheWholeImage)
{
    const fs::path target = m_folder / "still.jpg";
    ASSERT_EQ(WriteTo(target), 0);
    const std::vector<BYTE> bytes = ReadFile(target);
    // The file holds exactly JpegSize bytes, and nothing but the image is left in the folder.
    EXPECT_EQ(bytes.size(), m_params->JpegSize);
    const OracleImage peer = ReadCoefficients(bytes);
    EXPECT_TRUE(peer.ok) << peer.error;
    EXPECT_EQ(peer.width, 64);
    EXPECT_EQ(FolderEntries(m_folder), std::vector<std::string>{"still.jpg"});
    EXPECT_EQ(m_params.Free(), 0);
}

// The name comes in the system's ANSI code page (CP932).
TEST_F(FileWrite, AJapaneseNameNamesTheFile)
{
    const std::string utf8 = (m_folder / "静止画.jpg").string();
    const std::string ansi = platform::base::Utf8ToCp932(utf8);
    // The two names must differ, or the test would not show the code-page conversion.
    ASSERT_NE(ansi, utf8);
    m_params->JpegFile = ansi.c_str();
    ASSERT_EQ(JpegWrite(m_params.get(), JPEG_WRITE_IMAGE_FILE), 0);
    EXPECT_EQ(FolderEntries(m_folder), std::vector<std::string>{"静止画.jpg"});
}

TEST_F(FileWrite, AMissingFolderIsAnInvalidName)
{
    // The write does not create the missing folder, and neither the folder's own name nor an empty
    // name is accepted.
    EXPECT_EQ(WriteTo(m_folder / "missing" / "still.jpg"), JPEG_E_INVALID_FILE_NAME);
    EXPECT_FALSE(fs::exists(m_folder / "missing"));
    EXPECT_EQ(WriteTo(m_folder), JPEG_E_INVALID_FILE_NAME);  // a folder of that name
    EXPECT_EQ(WriteTo(""), JPEG_E_INVALID_FILE_NAME);
    EXPECT_EQ(m_params.Free(), 0);
}

TEST_F(FileWrite, AFailedWriteLeavesNoFileAndKeepsAnOldOne)
{
    const fs::path target = m_folder / "still.jpg";
    {
        std::ofstream old(target);
        old << "old picture";
    }
    // Caller tables without the chrominance pair: the scan finds no table
    // for its second component after the headers went out.
    m_params->Properties.CallerHuffTables = 1;
    m_params->Properties.HuffTablePairs = 0;
    // The write fails after the headers, yet the old file keeps its text and no other entry
    // appears.
    EXPECT_EQ(WriteTo(target), JPEG_E_NO_HUFFMAN_TABLE);
    EXPECT_EQ(FolderEntries(m_folder), std::vector<std::string>{"still.jpg"});
    const std::vector<BYTE> kept = ReadFile(target);
    EXPECT_EQ(std::string(kept.begin(), kept.end()), "old picture");

    // Without an old file, the same failure leaves the folder empty.
    fs::remove(target);
    EXPECT_EQ(WriteTo(target), JPEG_E_NO_HUFFMAN_TABLE);
    EXPECT_TRUE(FolderEntries(m_folder).empty());
}

TEST_F(FileWrite, AnAbandonedInterruptedWriteLeavesNoFile)
{
    // The interrupted call returns before the image is done and no file exists yet; freeing the
    // block abandons the write.
    m_params->Properties.Interrupt = 1;
    EXPECT_EQ(WriteTo(m_folder / "still.jpg"), JPEG_INTERRUPT_SUCCESS);
    EXPECT_FALSE(fs::exists(m_folder / "still.jpg"));
    EXPECT_EQ(m_params.Free(), 0);
    EXPECT_TRUE(FolderEntries(m_folder).empty());
}

TEST_F(FileWrite, TablesAndEntropyDataMakeOneImageTogether)
{
    // Each mode leaves the length it wrote in JpegSize, which matches the size of the file.
    ASSERT_EQ(WriteTo(m_folder / "tables.jpg", JPEG_WRITE_TABLES_FILE), 0);
    const std::vector<BYTE> tables = ReadFile(m_folder / "tables.jpg");
    EXPECT_EQ(tables.size(), m_params->JpegSize);
    ASSERT_EQ(WriteTo(m_folder / "entropy.jpg", JPEG_WRITE_ENTROPY_FILE), 0);
    const std::vector<BYTE> entropy = ReadFile(m_folder / "entropy.jpg");
    EXPECT_EQ(entropy.size(), m_params->JpegSize);
    ASSERT_GE(tables.size(), 4u);
    EXPECT_EQ(tables[tables.size() - 2], 0xFF);
    EXPECT_EQ(tables[tables.size() - 1], 0xD9);
    EXPECT_EQ(entropy[2], 0xFF);
    EXPECT_EQ(entropy[3], 0xC0);  // SOF0 right after SOI

    // The tables without their EOI followed by the image without its SOI.
    std::vector<BYTE> joined(tables.begin(), tables.end() - 2);
    joined.insert(joined.end(), entropy.begin() + 2, entropy.end());
    ASSERT_EQ(WriteTo(m_folder / "whole.jpg"), 0);
    // Joining the two gives exactly the file that a whole-image write makes.
    EXPECT_EQ(joined, ReadFile(m_folder / "whole.jpg"));
}

TEST(BufferWrite, ATooSmallBufferFailsAndAnExactOneIsEnough)
{
    const std::vector<BYTE> picture = MakePicture(64, 48, 3);
    EncodeRequest request;
    request.width = 64;
    request.height = 48;
    const EncodeResult whole = EncodeToBuffer(picture, request);
    ASSERT_EQ(whole.result, 0);

    // The sizes run from the exact length down to one byte, and each gets a fresh block.
    for (std::size_t size : {whole.jpeg.size(), whole.jpeg.size() - 1, whole.jpeg.size() / 2, std::size_t{100}, std::size_t{1}}) {
        CParams params;
        std::vector<BYTE> out(size);
        AimAt(params.get(), picture, 64, 48, out);
        const int result = JpegWrite(params.get(), JPEG_WRITE_IMAGE_BUFFER);
        // An exact fit is enough and gives the same bytes.
        if (size == whole.jpeg.size()) {
            EXPECT_EQ(result, 0);
            EXPECT_EQ(out, whole.jpeg);
        } else {
            // A short buffer fails, yet JpegSize stays within it, and the bytes written so far
            // match the start of the whole image.
            EXPECT_EQ(result, JPEG_E_OUTPUT_BUFFER_TOO_SMALL) << size;
            EXPECT_LE(params->JpegSize, size);
            EXPECT_TRUE(std::equal(out.begin(), out.begin() + params->JpegSize, whole.jpeg.begin())) << size;
        }
    }
}

TEST(Interrupt, EachCallCodesOneMcuAndTheStreamIsTheSame)
{
    const int width = 40, height = 20;  // 3 x 2 MCUs of 16 x 16
    const std::vector<BYTE> picture = MakePicture(width, height, 3);
    EncodeRequest request;
    request.width = width;
    request.height = height;
    request.restartInterval = 2;
    // The uninterrupted write with restart interval 2 gives the bytes that the interrupted write
    // must match.
    const EncodeResult whole = EncodeToBuffer(picture, request);
    ASSERT_EQ(whole.result, 0);

    CParams params;
    std::vector<BYTE> out(100000);
    AimAt(params.get(), picture, width, height, out);
    params->Properties.RestartInterval = 2;
    // After each call, Region gives the right and bottom edges of the MCU just coded, clipped to
    // the picture: the third MCU ends at 40, not 48, and the second row ends at 20, not 32.
    const LONG expectedRight[] = {16, 32, 40, 16, 32};
    const LONG expectedBottom[] = {16, 16, 16, 20, 20};
    for (int mcu = 0; mcu < 5; ++mcu) {
        // Each call clears Interrupt, so it is set again before every call.
        params->Properties.Interrupt = 1;
        ASSERT_EQ(JpegWrite(params.get(), JPEG_WRITE_IMAGE_BUFFER), JPEG_INTERRUPT_SUCCESS) << mcu;
        EXPECT_EQ(params->Properties.Interrupt, 0u);
        EXPECT_EQ(params->Properties.Region.right, expectedRight[mcu]) << mcu;
        EXPECT_EQ(params->Properties.Region.bottom, expectedBottom[mcu]) << mcu;
        params->Properties.Region = {};
    }
    // Five interrupted calls code five of the six MCUs; this call, with Interrupt at 0, codes the
    // rest and completes the stream.
    ASSERT_EQ(JpegWrite(params.get(), JPEG_WRITE_IMAGE_BUFFER), 0);
    EXPECT_EQ(std::vector<BYTE>(out.begin(), out.begin() + params->JpegSize), whole.jpeg);

    // Another mode cannot take a stopped write over.
    params->Properties.Interrupt = 1;
    // Each call is given the buffer's full size again, because a write leaves its length in
    // JpegSize.
    params->JpegSize = static_cast<DWORD>(out.size());
    ASSERT_EQ(JpegWrite(params.get(), JPEG_WRITE_IMAGE_BUFFER), JPEG_INTERRUPT_SUCCESS);
    params->JpegSize = static_cast<DWORD>(out.size());
    // While the write is stopped, the entropy mode is refused.
    EXPECT_EQ(JpegWrite(params.get(), JPEG_WRITE_ENTROPY_BUFFER), JPEG_E_INVALID_PROPERTIES);
    params->JpegSize = static_cast<DWORD>(out.size());
    EXPECT_EQ(JpegWrite(params.get(), JPEG_WRITE_IMAGE_BUFFER), 0);  // begins afresh
    EXPECT_EQ(std::vector<BYTE>(out.begin(), out.begin() + params->JpegSize), whole.jpeg);
}

} // namespace
} // namespace tv::jpeg::tests
