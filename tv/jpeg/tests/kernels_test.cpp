// The processor classes: how the class is chosen, and that every routine a
// class selects gives exactly what the plain routine gives.

#include "support.h"
#include "platform/registry/registry.h"
#include "tv/jpeg/huffman.h"
#include "tv/jpeg/input.h"
#include "tv/jpeg/output.h"
#include "tv/jpeg/routines.h"
#include "tv/jpeg/tables.h"
#include "tv/jpeg/transform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

namespace tv::jpeg::tests {
namespace {

TEST(ProcessorClass, FollowsFamilyAndFeatures)
{
    struct Case {
        DWORD family;
        DWORD features;
        DWORD expected;
    };
    const Case cases[] = {
        {5, 0, 1},
        {5, kFeatureMmx, 3},
        {6, 0, 2},
        {6, kFeatureSse, 2},
        {6, kFeatureMmx, 4},
        {6, kFeatureMmx | kFeatureSse, 5},
        {6, kFeatureMmx | kFeatureSse | kFeatureSse2, 5},
        {15, kFeatureMmx | kFeatureSse, 0},
        {15, kFeatureMmx | kFeatureSse | kFeatureSse2, 6},
        {4, kFeatureMmx | kFeatureSse | kFeatureSse2, 0},
        {0, 0, 0},
    };
    for (const Case& c : cases) {
        ProcessorRecord record;
        record.family = c.family;
        record.features = c.features;
        // Each row pins the expected class for one family and feature mix. With family 5 the class
        // is 1, or 3 with MMX. With family 6 it is 2 without MMX (SSE alone changes nothing), 4
        // with MMX only, and 5 with MMX and SSE whether or not SSE2 is set. Family 15 gives 6 only
        // when SSE2 joins MMX and SSE, and 0 otherwise. Families 4 and 0 give 0 even with every
        // feature. The option of -1 keeps detection in charge.
        EXPECT_EQ(DetermineProcessorClass(record, -1), c.expected) << "family " << c.family;
    }
}

// The record alone would give class 5, so any result other than 5 shows the option took over.
TEST(ProcessorClass, OptionFrom0To6WinsAndOtherValuesAreIgnored)
{
    ProcessorRecord record;
    record.family = 6;
    record.features = kFeatureMmx | kFeatureSse;
    for (LONG option = 0; option <= 6; ++option)
        EXPECT_EQ(DetermineProcessorClass(record, option), static_cast<DWORD>(option));
    // Out-of-range options, just above 6, negative, or far above, all fall back to the detected 5
    // rather than being clamped.
    EXPECT_EQ(DetermineProcessorClass(record, 7), 5u);
    EXPECT_EQ(DetermineProcessorClass(record, -1), 5u);
    EXPECT_EQ(DetermineProcessorClass(record, 0x7FFF0000), 5u);
}

// "USECPU" under HKLM Software\CORVANTA\Varnick\3.0\JpegCodec: its first
// four bytes, whatever its type, pin the class when they say 0 to 6.
TEST(ProcessorClass, TheRegistryOptionPinsTheClass)
{
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\CORVANTA\\Varnick\\3.0\\JpegCodec", 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    // The class detection gives with no option is what every rejected registry value must fall
    // back to.
    const DWORD detected = DetermineProcessorClass(DetectProcessor(), -1);
    // Writes USECPU with the given type and bytes, then builds a fresh CParams and reports the
    // class it settled on. So the test relies on each CParams taking up the value as it stands
    // when it is constructed.
    auto classWith = [&](DWORD type, std::vector<BYTE> data) {
        EXPECT_EQ(RegSetValueExA(key, "USECPU", 0, type, data.data(), static_cast<DWORD>(data.size())), ERROR_SUCCESS);
        CParams params;
        return params->Properties.ProcessorClass;
    };
    EXPECT_EQ(classWith(REG_DWORD, {0, 0, 0, 0}), 0u);
    EXPECT_EQ(classWith(REG_DWORD, {6, 0, 0, 0}), 6u);
    EXPECT_EQ(classWith(REG_BINARY, {3, 0, 0, 0}), 3u);
    // 7 is outside 0..6, so detection wins, as with option 7 in the test above.
    EXPECT_EQ(classWith(REG_DWORD, {7, 0, 0, 0}), detected);
    // All 0xFF bytes make the value -1 when read as a signed 32-bit number, which is no class.
    EXPECT_EQ(classWith(REG_DWORD, {0xFF, 0xFF, 0xFF, 0xFF}), detected);
    EXPECT_EQ(classWith(REG_SZ, {'5', 0}), detected);  // '5', 0 over -1 is no class
    EXPECT_EQ(classWith(REG_QWORD, {2, 0, 0, 0, 0, 0, 0, 0}), detected);  // too long to read

    // The class decides the table: the plain routines for 0 on any processor.
    classWith(REG_DWORD, {0, 0, 0, 0});
    {
        // A new CParams is needed so the class-0 value just written is read, and the routine table
        // is checked on it.
        CParams params;
        EXPECT_EQ(params->Properties.Routines->BlockCoder, &EncodeBlockPlain);
        EXPECT_EQ(params->Properties.Routines->Bgr2x2, plain::Bgr2x2);
    }
    // Once the key is gone, a new CParams must return to plain detection, so no class-0 setting
    // leaks into later tests.
    RegCloseKey(key);
    ASSERT_EQ(RegDeleteTreeA(HKEY_LOCAL_MACHINE, "Software\\CORVANTA\\Varnick\\3.0\\JpegCodec"), ERROR_SUCCESS);
    CParams params;
    EXPECT_EQ(params->Properties.ProcessorClass, detected);
}

TEST(ProcessorClass, DetectionFillsTheVendorText)
{
    const ProcessorRecord record = DetectProcessor();
    // std::string stops at the first NUL, so this checks for exactly 12 non-NUL characters
    // followed by a terminator.
    EXPECT_EQ(std::string(record.vendor).size(), 12u);
}

// The table is value-initialised, so any slot FillRoutineTable leaves alone stays null and would
// crash when called rather than run stale code.
JPEG_ROUTINES TableFor(DWORD processorClass)
{
    JPEG_ROUTINES table{};
    FillRoutineTable(table, processorClass);
    return table;
}

// One colour kernel under test: its slot in the routine table, and the MCU size in pixels with its
// bytes per pixel, which set how much input the kernel reads.
struct KernelSlot {
    const char* name;
    // A pointer to member, so the same loop can call the slot from both the plain table and a
    // class's table.
    EncoderColourKernel JPEG_ROUTINES::*slot;
    int bytesPerPixel;
    int width;
    int height;
};

const KernelSlot kKernels[] = {
    {"Rgb1x1", &JPEG_ROUTINES::Rgb1x1, 3, 8, 8},
    {"Bgr1x1", &JPEG_ROUTINES::Bgr1x1, 3, 8, 8},
    {"Rgb2x2", &JPEG_ROUTINES::Rgb2x2, 3, 16, 16},
    {"Bgr2x2", &JPEG_ROUTINES::Bgr2x2, 3, 16, 16},
    {"Rgb2x1", &JPEG_ROUTINES::Rgb2x1, 3, 16, 8},
    {"Bgr2x1", &JPEG_ROUTINES::Bgr2x1, 3, 16, 8},
    {"RgbaInverted1x1", &JPEG_ROUTINES::RgbaInverted1x1, 4, 8, 8},
    {"RgbaInverted2x2", &JPEG_ROUTINES::RgbaInverted2x2, 4, 16, 16},
    {"RgbaInverted2x1", &JPEG_ROUTINES::RgbaInverted2x1, 4, 16, 8},
    {"Copy4", &JPEG_ROUTINES::Copy4, 4, 8, 8},
    {"Copy3", &JPEG_ROUTINES::Copy3, 3, 8, 8},
    {"Copy3_2x2", &JPEG_ROUTINES::Copy3_2x2, 3, 16, 16},
    {"Copy3_2x1", &JPEG_ROUTINES::Copy3_2x1, 3, 16, 8},
    {"Packed2x1", &JPEG_ROUTINES::Packed2x1, 2, 16, 8},
    {"Grey", &JPEG_ROUTINES::Grey, 1, 8, 8},
};

// Pixels that are random, all 0, all 255, or alternate between the two.
std::vector<BYTE> KernelInput(int pattern, std::size_t size, std::mt19937& random)
{
    std::vector<BYTE> pixels(size);
    for (std::size_t i = 0; i < size; ++i) {
        switch (pattern) {
        case 0:
            pixels[i] = static_cast<BYTE>(random());
            break;
        case 1:
            pixels[i] = 0;
            break;
        case 2:
            pixels[i] = 255;
            break;
        default:
            // The value flips every 3 bytes, and its phase shifts again every 97 bytes. For
            // example, i = 0..2 give 0 and i = 3..5 give 255, while i = 97 gives 97/3 + 1 = 33,
            // which is odd, so 255.
            pixels[i] = (i / 3 + i / 97) % 2 ? 255 : 0;
            break;
        }
    }
    return pixels;
}

TEST(ProcessorClass, EveryColourKernelMatchesThePlainOne)
{
    const JPEG_ROUTINES plain = TableFor(0);
    std::mt19937 random(5);
    for (DWORD processorClass = 0; processorClass < kProcessorClassCount; ++processorClass) {
        const JPEG_ROUTINES table = TableFor(processorClass);
        for (const KernelSlot& kernel : kKernels) {
            // Patterns 0 to 3 pick the input kind. Patterns 4 to 7 reuse the alternating input but
            // with wider pitches.
            for (int pattern = 0; pattern < 8; ++pattern) {
                // The MCU ends exactly at the end of the pixels, so a kernel
                // that read beyond its MCU would be caught by the sanitizer.
                const std::ptrdiff_t pitch = kernel.width * kernel.bytesPerPixel + pattern * 5;
                // Only the last row is cut to its useful bytes. For example, Rgb2x2 at pattern 2
                // has pitch 48 + 10 = 58, so size is 58 * 15 + 48 = 918.
                const std::size_t size = static_cast<std::size_t>(pitch) * (kernel.height - 1) + kernel.width * kernel.bytesPerPixel;
                const std::vector<BYTE> pixels = KernelInput(std::min(pattern, 3), size, random);
                // Both outputs start zeroed, so blocks a kernel does not write compare equal as
                // zeros, and only written values can differ.
                alignas(32) std::int16_t expected[kMaxMcuBlocks * 64] = {};
                alignas(32) std::int16_t actual[kMaxMcuBlocks * 64] = {};
                (plain.*kernel.slot)(pixels.data(), pitch, expected);
                (table.*kernel.slot)(pixels.data(), pitch, actual);
                ASSERT_TRUE(std::equal(std::begin(expected), std::end(expected), std::begin(actual)))
                    << kernel.name << " class " << processorClass << " pattern " << pattern;
            }
        }
    }
}

// Level-shifted samples as the input stage gives them: any block spans at
// most 255 (luminance -128..127, chroma -127..128).
std::vector<std::array<std::int16_t, 64>> SampleBlocks()
{
    std::vector<std::array<std::int16_t, 64>> blocks;
    std::mt19937 random(9);
    // -128 gives luminance samples -128..127 and -127 gives chroma samples -127..128. Adding
    // random() % 256 keeps each block within that span of 255.
    for (int low : {-128, -127}) {
        for (int i = 0; i < 300; ++i) {
            std::array<std::int16_t, 64> block;
            for (auto& v : block)
                v = static_cast<std::int16_t>(low + static_cast<int>(random() % 256));
            blocks.push_back(block);
        }
        // Extremes: every pattern of rows and columns at the two ends.
        for (unsigned pattern = 0; pattern < 256; ++pattern) {
            std::array<std::int16_t, 64> rows, columns, checker;
            for (int k = 0; k < 64; ++k) {
                // Each of the 8 pattern bits sets one whole row (k / 8) or one whole column (k %
                // 8) to the high end. The checker block XORs the row and column bits. That gives 3
                // × 256 blocks per range, on top of the 300 random ones.
                rows[k] = static_cast<std::int16_t>((pattern >> (k / 8)) & 1 ? low + 255 : low);
                columns[k] = static_cast<std::int16_t>((pattern >> (k % 8)) & 1 ? low + 255 : low);
                checker[k] = static_cast<std::int16_t>(((pattern >> (k / 8)) ^ (pattern >> (k % 8))) & 1 ? low + 255 : low);
            }
            blocks.push_back(rows);
            blocks.push_back(columns);
            blocks.push_back(checker);
        }
    }
    return blocks;
}

TEST(ProcessorClass, TransformsAndQuantisersMatchThePlainOnes)
{
    const JPEG_ROUTINES plain = TableFor(0);
    const auto blocks = SampleBlocks();
    // One list of prescaled tables per transform kind: 6 qualities × 2 default tables gives 12
    // entries per kind.
    std::vector<std::array<std::uint16_t, 64>> reciprocals[2];
    for (DWORD quality : {1u, 10u, 50u, 75u, 99u, 100u}) {
        for (DWORD kind : {0u, 1u}) {
            reciprocals[kind].push_back(PrescaleQuantTable(ScaleQuantTable(kDefaultLuminanceQuant.data(), quality), kind));
            reciprocals[kind].push_back(PrescaleQuantTable(ScaleQuantTable(kDefaultChrominanceQuant.data(), quality), kind));
        }
    }
    for (DWORD processorClass = 0; processorClass < kProcessorClassCount; ++processorClass) {
        const JPEG_ROUTINES table = TableFor(processorClass);
        for (DWORD kind : {0u, 1u}) {
            const ForwardDctRoutine JPEG_ROUTINES::*dct = kind ? &JPEG_ROUTINES::ForwardDctKind1 : &JPEG_ROUTINES::ForwardDctKind0;
            const QuantiseRoutine JPEG_ROUTINES::*quantise = kind ? &JPEG_ROUTINES::QuantiseKind1 : &JPEG_ROUTINES::QuantiseKind0;
            for (std::size_t b = 0; b < blocks.size(); ++b) {
                // The transform works in place, and the quantiser then runs on its output. So the
                // quantiser check only means something once the transform check above has passed.
                std::array<std::int16_t, 64> expected = blocks[b], actual = blocks[b];
                (plain.*dct)(expected.data());
                (table.*dct)(actual.data());
                ASSERT_EQ(expected, actual) << "transform kind " << kind << " class " << processorClass << " block " << b;
                // Blocks cycle through the 12 tables, so every table meets random and extreme
                // blocks alike.
                const auto& r = reciprocals[kind][b % reciprocals[kind].size()];
                (plain.*quantise)(expected.data(), r.data());
                (table.*quantise)(actual.data(), r.data());
                ASSERT_EQ(expected, actual) << "quantiser kind " << kind << " class " << processorClass << " block " << b;
            }
        }
    }
}

TEST(ProcessorClass, QuantisersMatchOverTheWholeCoefficientRange)
{
    const JPEG_ROUTINES plain = TableFor(0);
    // Only class 6 is compared here, against plain, over arbitrary 16-bit coefficients rather than
    // level-shifted samples.
    const JPEG_ROUTINES simd = TableFor(6);
    std::mt19937 random(3);
    for (int round = 0; round < 2000; ++round) {
        std::array<std::int16_t, 64> coefficients;
        std::array<std::uint16_t, 64> reciprocals;
        for (int k = 0; k < 64; ++k) {
            coefficients[k] = static_cast<std::int16_t>(random());
            reciprocals[k] = static_cast<std::uint16_t>(1 + random() % 32768);
        }
        // Forces the extreme pairing in every round: the most negative coefficient with the
        // largest reciprocal the kind-1 input is given.
        coefficients[0] = -32768;
        reciprocals[0] = 32768;
        for (auto quantise : {&JPEG_ROUTINES::QuantiseKind1}) {
            auto expected = coefficients, actual = coefficients;
            (plain.*quantise)(expected.data(), reciprocals.data());
            (simd.*quantise)(actual.data(), reciprocals.data());
            ASSERT_EQ(expected, actual);
        }
        // The kind-0 quantiser sees reciprocals 0..32767 only; for example, 32768 becomes 0 and 1
        // stays 1.
        for (auto& r : reciprocals)
            r = static_cast<std::uint16_t>(r % 32768);
        auto expected = coefficients, actual = coefficients;
        plain.QuantiseKind0(expected.data(), reciprocals.data());
        simd.QuantiseKind0(actual.data(), reciprocals.data());
        ASSERT_EQ(expected, actual);
    }
}

// What a run of one block coder left behind: its last status, the bytes written, and the DC
// predictor after each block.
struct CodedBlocks {
    int result = 0;
    std::vector<BYTE> bytes;
    std::vector<int> predictors;
};

// Codes the blocks into a buffer of the given size with one block coder.
CodedBlocks CodeBlocks(BlockCoderRoutine coder, const std::vector<std::array<std::int16_t, 64>>& blocks,
                       std::size_t bufferSize)
{
    HuffmanEncodingTable dc, ac;
    DeriveEncodingTable(kDcLuminanceCounts.data(), kDcLuminanceValues.data(), dc);
    DeriveEncodingTable(kAcLuminanceCounts.data(), kAcLuminanceValues.data(), ac);
    std::vector<BYTE> buffer(bufferSize);
    OutputState out;
    OutputStart(out, buffer.data(), buffer.size());
    CodedBlocks coded;
    // The predictor carries over from block to block, so each DC value is coded relative to the
    // one before. Recording it after every block checks that the coders agree on it, not just on
    // the bytes.
    int predictor = 0;
    for (const auto& block : blocks) {
        coded.result = coder(out, dc, ac, predictor, block.data());
        coded.predictors.push_back(predictor);
        // Coding stops at the first failure, and the flush is skipped then. The bytes kept are
        // only those the output state counts as written.
        if (coded.result != 0)
            break;
    }
    if (coded.result == 0)
        coded.result = FlushOutput(out);
    coded.bytes.assign(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(out.written));
    return coded;
}

std::vector<std::array<std::int16_t, 64>> CoefficientBlocks()
{
    std::vector<std::array<std::int16_t, 64>> blocks;
    std::mt19937 random(11);
    for (int i = 0; i < 400; ++i) {
        std::array<std::int16_t, 64> block{};
        // Each coefficient is nonzero with chance density/64, so blocks range from empty to full.
        // Magnitudes are 1..1023 with a random sign.
        const int density = static_cast<int>(random() % 65);
        for (int k = 0; k < 64; ++k) {
            if (static_cast<int>(random() % 64) < density) {
                const int magnitude = static_cast<int>(random() % 1023) + 1;
                block[k] = static_cast<std::int16_t>(random() % 2 ? magnitude : -magnitude);
            }
        }
        // A nonzero last coefficient leaves no trailing zeros for the coder to cut short.
        if (i % 7 == 0)
            block[63] = 5;  // no EOB
        // Runs after the line above, so a block where i is a multiple of both 7 and 11 (including
        // i = 0) ends up all zero.
        if (i % 11 == 0)
            block = {};  // DC difference 0, everything zero
        blocks.push_back(block);
    }
    // Codes of all ones: long runs of 0xFF bytes that need stuffing.
    std::array<std::int16_t, 64> ones{};
    for (int k = 0; k < 64; ++k)
        ones[k] = static_cast<std::int16_t>(k % 2 ? -1023 : 1023);
    blocks.push_back(ones);
    return blocks;
}

TEST(ProcessorClass, EveryBlockCoderWritesThePlainBytes)
{
    const auto blocks = CoefficientBlocks();
    const CodedBlocks expected = CodeBlocks(EncodeBlockPlain, blocks, 1 << 20);
    ASSERT_EQ(expected.result, 0);
    for (DWORD processorClass = 0; processorClass < kProcessorClassCount; ++processorClass) {
        // Every class's coder must match plain, with a buffer large enough that nothing should
        // fail.
        const CodedBlocks actual = CodeBlocks(TableFor(processorClass).BlockCoder, blocks, 1 << 20);
        EXPECT_EQ(actual.result, 0);
        EXPECT_EQ(actual.bytes, expected.bytes) << "class " << processorClass;
        EXPECT_EQ(actual.predictors, expected.predictors) << "class " << processorClass;
    }
    // A buffer that runs out: every coder stops at the same byte.
    for (std::size_t size : {expected.bytes.size() - 1, expected.bytes.size() / 2, std::size_t{3000}}) {
        const CodedBlocks plain = CodeBlocks(EncodeBlockPlain, blocks, size);
        const CodedBlocks gathered = CodeBlocks(EncodeBlockGathered, blocks, size);
        EXPECT_EQ(plain.result, JPEG_E_OUTPUT_BUFFER_TOO_SMALL);
        EXPECT_EQ(gathered.result, plain.result);
        EXPECT_EQ(gathered.bytes, plain.bytes);
    }
}

TEST(ProcessorClass, EveryClassWritesTheSameStream)
{
    const std::vector<BYTE> bgr = MakePicture(53, 41, 3, 4);
    const std::vector<BYTE> rgba = MakePicture(53, 41, 4, 4);
    const std::vector<BYTE> grey = MakePicture(53, 41, 1, 4);
    // The packed picture is 54 wide, one more than the others, matching the width the packed
    // request uses below.
    const std::vector<BYTE> packed = MakePicture(54, 41, 2, 4);
    for (DWORD sampling : {0u, 1u, 2u}) {
        for (DWORD kind : {0u, 1u}) {
            for (bool progressive : {false, true}) {
                std::vector<std::pair<EncodeRequest, const std::vector<BYTE>*>> requests;
                EncodeRequest request;
                request.width = 53;
                request.height = 41;
                request.sampling = sampling;
                request.transformKind = kind;
                request.progressive = progressive;
                request.quality = 90;
                requests.emplace_back(request, &bgr);
                // The later requests are copied from this RGB request and override what they need.
                // Only the first request keeps the default pixel colour.
                request.pixelColor = JPEG_COLOR_RGB;
                requests.emplace_back(request, &bgr);
                EncodeRequest inverted = request;
                inverted.pixelColor = JPEG_COLOR_RGBA_INVERTED;
                inverted.pixelChannels = 4;
                inverted.jpegColor = JPEG_COLOR_YCBCRA;
                inverted.jpegChannels = 4;
                // Sampling 0 stays 0, while 1 and 2 become 3 and 4 for the four-channel stream.
                inverted.sampling = sampling == 0 ? 0 : sampling + 2;
                requests.emplace_back(inverted, &rgba);
                EncodeRequest mono = request;
                mono.pixelColor = mono.jpegColor = JPEG_COLOR_GREY;
                mono.pixelChannels = mono.jpegChannels = 1;
                mono.sampling = 0;
                requests.emplace_back(mono, &grey);
                // The packed input is only encoded as a baseline stream, never a progressive one.
                if (!progressive) {
                    EncodeRequest pairs = request;
                    pairs.width = 54;
                    pairs.pixelColor = JPEG_COLOR_YCBCR;
                    pairs.pixelSampling = JPEG_PIXELS_PACKED_YCBCR;
                    requests.emplace_back(pairs, &packed);
                }
                for (auto& [r, picture] : requests) {
                    // Class 0 encodes the reference stream. Classes 1 to 6 must each reproduce it
                    // byte for byte.
                    r.processorClass = 0;
                    const EncodeResult expected = EncodeToBuffer(*picture, r);
                    ASSERT_EQ(expected.result, 0);
                    for (int processorClass = 1; processorClass < 7; ++processorClass) {
                        r.processorClass = processorClass;
                        const EncodeResult actual = EncodeToBuffer(*picture, r);
                        ASSERT_EQ(actual.result, 0);
                        EXPECT_EQ(actual.jpeg, expected.jpeg)
                            << "class " << processorClass << " colour " << r.pixelColor << " sampling " << r.sampling
                            << " kind " << kind << (progressive ? " progressive" : "");
                    }
                }
            }
        }
    }
}

} // namespace
} // namespace tv::jpeg::tests
