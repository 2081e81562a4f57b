// The decoder's block routines: the inverse transforms and dequantisers, and
// the colour kernels, whose processor-specific twins give exactly what each
// processor class is to give.

#include "support.h"
#include "tv/jpeg/idct.h"
#include "tv/jpeg/pixelout.h"
#include "tv/jpeg/routines.h"

#include <gtest/gtest.h>

#include <array>
#include <random>
#include <string>

namespace tv::jpeg::tests {
namespace {

// Builds a routine table for one processor class. Class 0 gives the plain routines, and class 6 is
// used throughout these tests as the processor-specific one.
JPEG_ROUTINES TableFor(DWORD processorClass)
{
    JPEG_ROUTINES table{};
    FillRoutineTable(table, processorClass);
    return table;
}

using Block = std::array<std::int16_t, 64>;

// Positions are drawn with replacement, so a block can end up with fewer distinct nonzero
// coefficients than asked for. Values lie in [-magnitude, magnitude].
Block RandomBlock(std::mt19937& random, int magnitude, int nonzero)
{
    Block block{};
    std::uniform_int_distribution<int> value(-magnitude, magnitude);
    std::uniform_int_distribution<int> position(0, 63);
    for (int i = 0; i < nonzero; ++i)
        block[static_cast<std::size_t>(position(random))] = static_cast<std::int16_t>(value(random));
    return block;
}

TEST(InverseTransform, TheSimdTransformGivesThePlainSamplesForEveryBlock)
{
    if (!HaveSimdRoutines())
        GTEST_SKIP() << "no SIMD routines in this build";
    const JPEG_ROUTINES plain = TableFor(0);
    const JPEG_ROUTINES simd = TableFor(6);
    std::mt19937 random(11);
    // Coefficients of real pictures, then the whole 16-bit range whose
    // 32-bit sums wrap, and DC-only blocks.
    for (int magnitude : {64, 1024, 4096, 32767}) {
        for (int nonzero : {1, 3, 12, 64}) {
            for (int trial = 0; trial < 300; ++trial) {
                Block block = RandomBlock(random, magnitude, nonzero);
                if (trial % 7 == 0) {
                    const std::int16_t dc = block[0];
                    block = {};
                    block[0] = dc;
                }
                Block expected = block, actual = block;
                // Both routines work in place on their own copies of the same block, so any
                // difference comes from the routines themselves. ASSERT stops at the first
                // mismatch and reports its magnitude and trial.
                plain.IdctKind1[0](expected.data());
                simd.IdctKind1[0](actual.data());
                ASSERT_EQ(actual, expected) << "magnitude " << magnitude << " trial " << trial;
            }
        }
    }
}

TEST(InverseTransform, TheSimdDequantiserGivesThePlainCoefficients)
{
    const JPEG_ROUTINES plain = TableFor(0);
    const JPEG_ROUTINES simd = TableFor(6);
    std::mt19937 random(5);
    std::uniform_int_distribution<int> q(0, 65535);
    for (int trial = 0; trial < 200; ++trial) {
        std::array<std::uint16_t, 64> table{};
        for (std::uint16_t& v : table)
            v = static_cast<std::uint16_t>(trial < 100 ? q(random) % 256 : q(random));
        Block expected = RandomBlock(random, 32767, 40), actual = expected;
        plain.DequantiseKind1(expected.data(), table.data());
        simd.DequantiseKind1(actual.data(), table.data());
        ASSERT_EQ(actual, expected);
    }
}

// A block whose only coefficient is its DC: every sample is DC / 8 + 128,
// at each size and with each family.
TEST(InverseTransform, ADcOfEightyGivesSamplesOf138AtEverySize)
{
    const JPEG_ROUTINES routines = TableFor(0);
    const std::array<std::uint16_t, 64> ones = [] {
        std::array<std::uint16_t, 64> t{};
        t.fill(1);
        return t;
    }();
    struct Case {
        DWORD kind;
        int slot;
        int size;
    };
    // Slots 0 to 3 of each family give 8, 4, 2 and 1 samples per side, read from the block's
    // top-left corner.
    for (const Case c : {Case{1, 0, 8}, Case{1, 1, 4}, Case{1, 2, 2}, Case{1, 3, 1}, Case{0, 0, 8}, Case{0, 1, 4},
                         Case{0, 2, 2}, Case{0, 3, 1}}) {
        SCOPED_TRACE("kind " + std::to_string(c.kind) + " size " + std::to_string(c.size));
        Block block{};
        block[0] = 80;
        // Kind 0 carries the scaled transform's factor in its table, so its dequantised DC (160)
        // differs from kind 1's (80). Yet both families must reach the same 138.
        const std::array<std::uint16_t, 64> table = PrepareQuantTable(ones, c.kind);
        if (c.kind == 0) {
            EXPECT_EQ(table[0], 256);  // 1 x 0.125 x 2048
            routines.DequantiseKind0(block.data(), table.data());
            EXPECT_EQ(block[0], 160);  // (80 x 256 + 64) >> 7
            routines.IdctKind0[c.slot](block.data());
        } else {
            routines.DequantiseKind1(block.data(), table.data());
            routines.IdctKind1[c.slot](block.data());
        }
        for (int y = 0; y < c.size; ++y)
            for (int x = 0; x < c.size; ++x)
                EXPECT_EQ(block[static_cast<std::size_t>(y * 8 + x)], 138) << x << "," << y;
    }
}

TEST(InverseTransform, SamplesAreClampedNotWrapped)
{
    const JPEG_ROUTINES routines = TableFor(0);
    for (int slot = 0; slot < 4; ++slot) {
        for (auto family : {routines.IdctKind0, routines.IdctKind1}) {
            Block bright{}, dark{};
            // A DC of 4000 would give 4000 / 8 + 128 = 628, and -4000 would give -372. The first
            // sample must clamp to 255 and 0, checked in every slot of both families.
            bright[0] = 4000;
            dark[0] = -4000;
            family[slot](bright.data());
            family[slot](dark.data());
            EXPECT_EQ(bright[0], 255);
            EXPECT_EQ(dark[0], 0);
        }
    }
}

// The kind-0 table scales each entry by the scaled transform's factor, kept
// in 16 bits: an entry of 255 at the largest factor leaves them.
TEST(InverseTransform, TheKindZeroTablePreparationKeepsSixteenBits)
{
    std::array<std::uint16_t, 64> zigzag{};
    zigzag.fill(1);
    zigzag[4] = 255;  // natural (1, 1), factor 0.240485
    const std::array<std::uint16_t, 64> prepared = PrepareQuantTable(zigzag, 0);
    // Zig-zag index 4 is natural index 9. The product rounds to 125591 and only its low 16 bits
    // survive, which is 60055. Kind 1 only reorders, so natural entry 9 stays 255.
    EXPECT_EQ(prepared[9], static_cast<std::uint16_t>(125591 & 0xFFFF));  // floor(255 x 0.240485 x 2048 + 0.5)
    EXPECT_EQ(prepared[63], 19);                                          // 1 x 0.009515 x 2048
    const std::array<std::uint16_t, 64> natural = PrepareQuantTable(zigzag, 1);
    EXPECT_EQ(natural[9], 255);
}

// ---- Colour kernels ----------------------------------------------------------

struct KernelShape {
    // Pixels across and down one MCU, luminance blocks per block row, and bytes per output pixel.
    // Codes not listed share the 8 x 8, three-byte default.
    int width, height, lumaAcross, bytes;
};

KernelShape ShapeFor(int code)
{
    switch (code) {
    case 0:
        return {8, 8, 1, 1};
    case 3: case 4: case 16:
        return {16, 16, 2, 3};
    case 8: case 11:
        return {16, 16, 2, 4};
    case 5: case 6: case 17:
        return {16, 8, 2, 3};
    case 9: case 12:
        return {16, 8, 2, 4};
    case 19:
        return {16, 8, 2, 2};
    case 7: case 10: case 13: case 14:
        return {8, 8, 1, 4};
    default:
        return {8, 8, 1, 3};
    }
}

int Clamp(int v)
{
    return v < 0 ? 0 : v > 255 ? 255 : v;
}

// The pixel bytes a kernel of the code must write, with the plain or the
// processor-specific rounding of red and blue.
void ExpectedPixel(int code, int x, int y, int cb, int cr, int a, bool simd, BYTE* p)
{
    // The plain rounding floors the offset-corrected product once. The processor-specific one
    // truncates the product divided by 256 and then subtracts a whole offset, so the two can
    // differ by one, as the rounding test below shows with Cr 67.
    const int red = simd ? Clamp(y + (359 * cr) / 256 - 179) : Clamp(y + ((359 * cr - 45813) >> 8));
    const int blue = simd ? Clamp(y + (454 * cb) / 256 - 227) : Clamp(y + ((454 * cb - 57937) >> 8));
    const int green = Clamp(y - ((183 * cr + 88 * cb - 34806) >> 8));
    // Codes 2, 4 and 6 write blue first, and 7 to 9 add an opaque fourth byte. Codes 10 to 12
    // invert the colours and take the fourth byte from the fourth component. Codes 13 to 17 copy
    // the samples unconverted. Code 19 writes two bytes: luminance, then Cb on even and Cr on odd
    // columns.
    switch (code) {
    case 0:
        p[0] = static_cast<BYTE>(Clamp(y));
        return;
    case 2: case 4: case 6:
        p[0] = static_cast<BYTE>(blue), p[1] = static_cast<BYTE>(green), p[2] = static_cast<BYTE>(red);
        return;
    case 7: case 8: case 9:
        p[0] = static_cast<BYTE>(red), p[1] = static_cast<BYTE>(green), p[2] = static_cast<BYTE>(blue), p[3] = 255;
        return;
    case 10: case 11: case 12:
        p[0] = static_cast<BYTE>(255 - red), p[1] = static_cast<BYTE>(255 - green), p[2] = static_cast<BYTE>(255 - blue);
        p[3] = static_cast<BYTE>(a);
        return;
    case 13: case 14: case 15: case 16: case 17:
        p[0] = static_cast<BYTE>(y), p[1] = static_cast<BYTE>(cb), p[2] = static_cast<BYTE>(cr);
        if (code == 13)
            p[3] = 255;
        if (code == 14)
            p[3] = static_cast<BYTE>(a);
        return;
    case 19:
        p[0] = static_cast<BYTE>(y), p[1] = static_cast<BYTE>(x % 2 == 0 ? cb : cr);
        return;
    default:
        p[0] = static_cast<BYTE>(red), p[1] = static_cast<BYTE>(green), p[2] = static_cast<BYTE>(blue);
        return;
    }
}

// Ten blocks: luminance (up to four), Cb, Cr, the fourth component (up to
// four, with the luminance's sampling).
struct Samples {
    std::array<std::int16_t, 64 * 10> data{};
    // Cb follows only the luminance blocks actually used, then comes Cr, then the fourth
    // component. With one luminance block, Cb starts at 64 and Cr at 128.
    McuSamples View(int lumaBlocks) const
    {
        const std::int16_t* cb = data.data() + 64 * lumaBlocks;
        return {data.data(), cb, cb + 64, cb + 128};
    }
};

std::vector<BYTE> ExpectedMcu(int code, const Samples& s, bool simd)
{
    const KernelShape shape = ShapeFor(code);
    // Block rows times blocks across: 4 luminance blocks for 16 x 16, 2 for 16 x 8 and 1 for 8 x
    // 8.
    const int lumaBlocks = shape.lumaAcross * (shape.height / 8);
    const McuSamples view = s.View(lumaBlocks);
    std::vector<BYTE> out(static_cast<std::size_t>(shape.width * shape.height * shape.bytes));
    for (int y = 0; y < shape.height; ++y) {
        for (int x = 0; x < shape.width; ++x) {
            const int luma = ((y / 8) * shape.lumaAcross + x / 8) * 64 + (y % 8) * 8 + x % 8;
            // One chroma block is stretched over the whole MCU. In a 16 x 16 MCU, pixel (13, 5)
            // takes chroma (5 x 8 / 16) x 8 + 13 x 8 / 16 = 22.
            const int chroma = (y * 8 / shape.height) * 8 + x * 8 / shape.width;
            // The fourth component has the luminance's sampling. In the 8 x 8 shapes the chroma
            // index already equals the luminance index.
            const int alpha = shape.width == 8 ? chroma : luma;
            ExpectedPixel(code, x, view.y[luma], view.cb[chroma], view.cr[chroma], view.a[alpha], simd,
                          &out[static_cast<std::size_t>((y * shape.width + x) * shape.bytes)]);
        }
    }
    return out;
}

TEST(ColourKernels, EachGivesWhatItsProcessorClassDefines)
{
    const JPEG_ROUTINES plain = TableFor(0);
    const JPEG_ROUTINES simd = TableFor(6);
    std::mt19937 random(3);
    std::uniform_int_distribution<int> sample(0, 255);
    for (int code : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 19}) {
        SCOPED_TRACE("code " + std::to_string(code));
        const KernelShape shape = ShapeFor(code);
        const std::ptrdiff_t pitch = shape.width * shape.bytes;
        const int lumaBlocks = shape.lumaAcross * (shape.height / 8);
        // The kernels that have no twin stay plain in every class.
        const bool hasTwin = HaveSimdRoutines() && code <= 12;
        // Only the colour-converting codes 1 to 12 round red and blue; grey and the unconverted
        // copies must be identical in both classes.
        const bool convertsColour = code >= 1 && code <= 12;
        for (int trial = 0; trial < 50; ++trial) {
            Samples s;
            for (std::int16_t& v : s.data)
                v = static_cast<std::int16_t>(sample(random));
            std::vector<BYTE> fromPlain(static_cast<std::size_t>(pitch * shape.height));
            std::vector<BYTE> fromSimd(fromPlain.size());
            plain.DecoderKernels[code](s.View(lumaBlocks), fromPlain.data(), pitch);
            simd.DecoderKernels[code](s.View(lumaBlocks), fromSimd.data(), pitch);
            ASSERT_EQ(fromPlain, ExpectedMcu(code, s, false));
            // The processor-specific output is held to the SIMD rounding only where a twin exists
            // and converts colour; everywhere else it must match the plain result.
            ASSERT_EQ(fromSimd, ExpectedMcu(code, s, hasTwin && convertsColour));
        }
    }
}

// Where the two roundings part: Cr 67 moves red, Cb 1 moves blue; green and
// the RGBA kernels' green agree.
TEST(ColourKernels, TheProcessorSpecificRoundingDiffersWhereItShould)
{
    if (!HaveSimdRoutines())
        GTEST_SKIP() << "no SIMD routines in this build";
    const JPEG_ROUTINES plain = TableFor(0);
    const JPEG_ROUTINES simd = TableFor(6);
    // Fills the first luminance block and the Cb and Cr blocks after it with constants, runs the
    // kernel, and returns the bytes of the top-left pixel.
    auto pixel = [](const JPEG_ROUTINES& table, int code, int y, int cb, int cr) {
        Samples s;
        for (int i = 0; i < 64; ++i) {
            s.data[static_cast<std::size_t>(i)] = static_cast<std::int16_t>(y);
            s.data[static_cast<std::size_t>(64 + i)] = static_cast<std::int16_t>(cb);
            s.data[static_cast<std::size_t>(128 + i)] = static_cast<std::int16_t>(cr);
        }
        std::vector<BYTE> out(8 * 8 * 4);
        table.DecoderKernels[code](s.View(1), out.data(), 8 * ShapeFor(code).bytes);
        return std::vector<int>(out.begin(), out.begin() + ShapeFor(code).bytes);
    };
    // With Y 100 and Cr 67, plain red is 100 + ((24053 - 45813) >> 8) = 15, and the SIMD red is
    // 100 + 93 - 179 = 14. Green uses the same formula in both.
    const std::vector<int> plainRed = pixel(plain, 1, 100, 128, 67);
    const std::vector<int> simdRed = pixel(simd, 1, 100, 128, 67);
    EXPECT_EQ(plainRed[0], simdRed[0] + 1);
    EXPECT_EQ(plainRed[1], simdRed[1]);
    // Code 2 puts blue first. With Y 240 and Cb 1, plain blue is 240 + floor(-57483 / 256) = 15,
    // and the SIMD blue is 240 + 1 - 227 = 14.
    const std::vector<int> plainBlue = pixel(plain, 2, 240, 1, 128);
    const std::vector<int> simdBlue = pixel(simd, 2, 240, 1, 128);
    EXPECT_EQ(plainBlue[0], simdBlue[0] + 1);
    // With Cb and Cr at 0, green is 100 - floor(-34806 / 256) = 100 + 136 = 236, and the inverting
    // code 10 writes 255 - 236.
    for (int code : {7, 10}) {
        EXPECT_EQ(pixel(plain, code, 100, 0, 0)[1], code == 7 ? 236 : 255 - 236);
        EXPECT_EQ(pixel(simd, code, 100, 0, 0)[1], code == 7 ? 236 : 255 - 236);
    }
    // Mid-grey: the specialised green is 129, the generic conversion's 128.
    EXPECT_EQ(pixel(plain, 1, 128, 128, 128), (std::vector<int>{128, 129, 128}));
    // The plain kernel's green at 128 is 128 - ((271 x 128 - 34806) >> 8) = 128 - (-1) = 129, one
    // above the generic conversion.
    EXPECT_EQ(GenericGreenOf(128, 128, 128), 128);
    EXPECT_EQ(RedOf(255, 255), 255);
    EXPECT_EQ(BlueOf(0, 0), 0);
}

} // namespace
} // namespace tv::jpeg::tests
