/*
 * Writes a JPEG frame either as one baseline scan or as a fixed series of progressive scans. Both
 * paths fill the shared MCU buffer in CJpegState through PrepareMcu, either from caller-supplied
 * raw blocks or from the table's EncoderMcu routine, and then transform and quantise it.
 * EncodeBaseline codes each MCU at once with BlockCoder. It keeps its position, DC predictors and
 * restart count in m_scan, so a call stopped through props.Interrupt resumes where it left off,
 * and a failure discards that state. EncodeProgressive first stores every quantised MCU in a
 * CCoefficientImage, then codes each scripted scan twice: a counting pass builds optimal Huffman
 * tables and a second pass writes the bits.
 */
#include "tv/jpeg/encoder.h"

#include "tv/jpeg/headers.h"
#include "tv/jpeg/input.h"
#include "tv/jpeg/state.h"
#include "tv/jpeg/tables.h"
#include "tv/jpeg/testhooks.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace tv::jpeg {

namespace {

// Where each block of the MCU sample buffer belongs: its component and its
// place among that component's blocks of the MCU.
struct McuBlock {
    int component;
    int column;
    int row;
};

// Blocks are listed component by component, and within a component row by row; firstBlock[c] is
// the index of component c's first block. Example: factors 2x2, 1x1, 1x1 give count 6 and
// firstBlock {0, 4, 5}.
struct McuLayout {
    McuBlock blocks[kMaxMcuBlocks];
    int count = 0;
    int firstBlock[4] = {};
};

McuLayout LayoutOf(const JPEG_PROPERTIES& props)
{
    McuLayout layout;
    for (DWORD c = 0; c < props.Components; ++c) {
        const JPEG_FRAME_COMPONENT& component = props.ComponentTable[c];
        layout.firstBlock[c] = layout.count;
        for (DWORD row = 0; row < component.VerticalFactor; ++row)
            for (DWORD column = 0; column < component.HorizontalFactor; ++column)
                layout.blocks[layout.count++] = {static_cast<int>(c), static_cast<int>(column), static_cast<int>(row)};
    }
    return layout;
}

// Every component's tables must exist before the first MCU.
int CheckComponentTables(const JPEG_PROPERTIES& props, bool needHuffmanTables)
{
    // needHuffmanTables is false for progressive output, whose tables are built per scan;
    // selectors above 3 are rejected before they index the tables.
    const EncoderTables& tables = props.State->m_tables;
    for (DWORD c = 0; c < props.Components; ++c) {
        if (needHuffmanTables) {
            DWORD dc = props.DcTable[c], ac = props.AcTable[c];
            if (dc > 3 || ac > 3 || !tables.dc[dc].present || !tables.ac[ac].present)
                return JPEG_E_NO_HUFFMAN_TABLE;
        }
        DWORD quant = props.ComponentTable[c].QuantTable;
        if (quant > 3 || !tables.quantPresent[quant])
            return JPEG_E_NO_QUANT_TABLE;
    }
    return 0;
}

// The caller's blocks of one MCU in place of pixels. Samples are kept to
// 0..255 and coefficients to what an 8-bit baseline stream can code.
bool CopyRawBlocks(const JPEG_PROPERTIES& props, DWORD column, DWORD row, const McuLayout& layout, std::int16_t* mcu)
{
    const JPEG_RAW_SAMPLES& raw = *props.RawSamples;
    // Raw blocks are stored MCU after MCU in row order, layout.count blocks of 64 values each.
    // Example: McusAcross 10, count 6, MCU (3, 2) starts at block (2*10+3)*6 = 138.
    const std::size_t first = (static_cast<std::size_t>(row) * props.McusAcross + column) * layout.count;
    const SHORT* source = raw.Blocks + first * 64;
    for (int i = 0; i < layout.count * 64; ++i) {
        int value = source[i];
        // Samples are level-shifted to -128..127 for the DCT; coefficients are taken as already
        // quantised, with only the DC term (every 64th value) allowed to reach -1024.
        if (raw.Samples)
            value = std::clamp(value, 0, 255) - 128;
        else if (i % 64 == 0)
            value = std::clamp(value, -1024, 1023);
        else
            value = std::clamp(value, -1023, 1023);
        mcu[i] = static_cast<std::int16_t>(value);
    }
    // True tells PrepareMcu to skip the forward DCT and quantisation.
    return raw.Samples == 0;
}

// Fills the MCU sample buffer and leaves quantised coefficients in it.
void PrepareMcu(JPEG_PROPERTIES& props, DWORD column, DWORD row, const McuLayout& layout)
{
    CJpegState& state = *props.State;
    std::int16_t* mcu = state.m_mcu.data();
    bool quantised = false;
    if (props.RawSamples != nullptr)
        quantised = CopyRawBlocks(props, column, row, layout, mcu);
    else
        state.m_routines.EncoderMcu(props, column, row);
    if (!quantised) {
        const JPEG_ROUTINES& routines = state.m_routines;
        for (int b = 0; b < layout.count; ++b) {
            std::int16_t* block = mcu + b * 64;
            // Each block is quantised with the prescaled table of its own component's QuantTable.
            routines.ActiveForwardDct(block);
            routines.ActiveQuantise(block,
                                    state.m_tables.prescaled[props.ComponentTable[layout.blocks[b].component].QuantTable].data());
        }
    }
    if (state.m_coefficientSink != nullptr) {
        for (int b = 0; b < layout.count; ++b) {
            const McuBlock& where = layout.blocks[b];
            const JPEG_FRAME_COMPONENT& component = props.ComponentTable[where.component];
            // Sink coordinates are in the component's block grid: with HorizontalFactor 2, MCU
            // column 3 and inner column 1 give block column 7.
            state.m_coefficientSink->Block(where.component, column * component.HorizontalFactor + where.column,
                                           row * component.VerticalFactor + where.row, mcu + b * 64);
        }
    }
}

// Checks shared by both writers before the first MCU.
int PrepareScanInput(JPEG_PROPERTIES& props, const McuLayout& layout, bool needHuffmanTables)
{
    if (int result = CheckComponentTables(props, needHuffmanTables); result != 0)
        return result;
    if (props.RawSamples != nullptr) {
        // Raw input must hold layout.count blocks for every MCU; pixel input instead needs an
        // EncoderMcu routine in the table.
        const std::size_t needed = static_cast<std::size_t>(props.McuCount) * layout.count;
        if (props.RawSamples->Blocks == nullptr || props.RawSamples->BlockCount < needed)
            return JPEG_E_INVALID_PROPERTIES;
        return 0;
    }
    if (props.State->m_routines.EncoderMcu == nullptr)
        return JPEG_E_INVALID_ENCODER;
    return 0;
}

int WriteRestartMarker(OutputState& out, DWORD markerIndex)
{
    // Markers cycle through RST0..RST7 (0xD0..0xD7): marker index 9 writes 0xD1.
    const DWORD m = markerIndex % 8;
    if (m > 7)
        return JPEG_E_BAD_RST_MARKER;
    return WriteMarker(out, static_cast<BYTE>(0xD0 + m));
}

} // namespace

int EncodeBaseline(JPEG_PROPERTIES& props)
{
    CJpegState& state = *props.State;
    OutputState& out = state.m_output;
    const JPEG_ROUTINES& routines = state.m_routines;
    const McuLayout layout = LayoutOf(props);

    // Any failure drops the scan state, so the next call starts again with the headers.
    auto fail = [&](int result) {
        state.m_scan.reset();
        return result;
    };

    // No scan state means a fresh image: the headers go out once, and a resumed call skips
    // straight to the MCU loop.
    if (!state.m_scan) {
        state.m_scan = std::make_unique<BaselineScan>();
        SegmentBytes bytes;
        AppendFrameHeader(bytes, props, false);
        AppendRestartInterval(bytes, props);
        AppendBaselineScanHeader(bytes, props);
        if (int result = WriteSegmentBytes(props, bytes); result != 0)
            return fail(result);
        if (int result = FlushOutput(out); result != 0)
            return fail(result);
        if (props.RawSamples == nullptr) {
            if (int result = SelectEncoderFastPath(props); result != 0)
                return fail(result);
        }
    }
    if (int result = PrepareScanInput(props, layout, true); result != 0)
        return fail(result);

    BaselineScan& scan = *state.m_scan;
    const EncoderTables& tables = state.m_tables;
    const std::int16_t* mcu = state.m_mcu.data();
    for (DWORD row = scan.nextRow; row < props.McusDown; ++row) {
        // Only the first row of a resumed call starts at nextColumn; later rows start at 0.
        for (DWORD column = row == scan.nextRow ? scan.nextColumn : 0; column < props.McusAcross; ++column) {
            PrepareMcu(props, column, row, layout);
            for (int b = 0; b < layout.count; ++b) {
                const int c = layout.blocks[b].component;
                int result = routines.BlockCoder(out, tables.dc[props.DcTable[c]], tables.ac[props.AcTable[c]],
                                                  scan.predictors[c], mcu + b * 64);
                if (result != 0)
                    return fail(result);
            }
            // After RestartInterval MCUs a restart marker is written and the DC predictors return
            // to 0, as a decoder resets them at each marker.
            if (props.RestartInterval != 0 && ++scan.mcuCounter == props.RestartInterval) {
                scan.mcuCounter = 0;
                if (int result = WriteRestartMarker(out, scan.restartMarkers++); result != 0)
                    return fail(result);
                scan.predictors.fill(0);
            }
            // An interrupt stops after the current MCU. Region records that MCU, and
            // nextRow/nextColumn the one after it, wrapping to the next row. Example: McusAcross
            // 10, stopping at column 9 of row 4 resumes at column 0 of row 5.
            if (props.Interrupt) {
                props.Region.right = static_cast<LONG>(column);
                props.Region.bottom = static_cast<LONG>(row);
                scan.nextColumn = column + 1;
                scan.nextRow = row;
                if (scan.nextColumn == props.McusAcross) {
                    scan.nextColumn = 0;
                    scan.nextRow = row + 1;
                }
                props.Interrupt = 0;
                return JPEG_INTERRUPT_SUCCESS;
            }
        }
    }
    // 0xD9 is the EOI marker; the scan state is cleared first, so a later call writes a new image.
    state.m_scan.reset();
    if (int result = WriteMarker(out, 0xD9); result != 0)
        return result;
    return FlushOutput(out);
}

namespace {

struct ScriptedScan {
    int componentCount;
    int components[4];
    int ss, se, ah, al;
};

// Each entry is one scan: dc() codes the DC of all components interleaved, ac() one component's
// band ss..se, and ah/al give the successive-approximation bit positions. Combinations of
// component count and colour not listed return an empty script.
std::vector<ScriptedScan> ScanScript(const JPEG_PROPERTIES& props)
{
    auto dc = [&](int ah, int al) {
        ScriptedScan scan{static_cast<int>(props.Components), {0, 1, 2, 3}, 0, 0, ah, al};
        return scan;
    };
    auto ac = [](int component, int ss, int se, int ah, int al) {
        return ScriptedScan{1, {component, 0, 0, 0}, ss, se, ah, al};
    };
    const DWORD n = props.Components;
    const DWORD color = props.JpegColor;
    // Grey: DC with its low bit held back, bands 1..5 and 6..63 without their two low bits, then
    // refinement of AC bit 1, the last DC bit and AC bit 0.
    if (n == 1 && color == JPEG_COLOR_GREY)
        return {dc(0, 1), ac(0, 1, 5, 0, 2), ac(0, 6, 63, 0, 2), ac(0, 1, 63, 2, 1), dc(1, 0), ac(0, 1, 63, 1, 0)};
    if (n == 2 && color == JPEG_COLOR_OTHER)
        return {dc(0, 0), ac(0, 1, 5, 0, 0), ac(1, 1, 5, 0, 0), ac(0, 6, 63, 0, 0), ac(1, 6, 63, 0, 0)};
    if (n == 3 && color == JPEG_COLOR_YCBCR)
        return {dc(0, 1),          ac(0, 1, 5, 0, 2),  ac(2, 1, 63, 0, 1), ac(1, 1, 63, 0, 1),
                ac(0, 6, 63, 0, 2), ac(0, 1, 63, 2, 1), dc(1, 0),           ac(2, 1, 63, 1, 0),
                ac(1, 1, 63, 1, 0), ac(0, 1, 63, 1, 0)};
    if (n == 3 && (color == JPEG_COLOR_RGB || color == JPEG_COLOR_OTHER))
        return {dc(0, 1),          ac(0, 1, 5, 0, 0),  ac(1, 1, 5, 0, 0),  ac(2, 1, 5, 0, 0),
                dc(1, 0),          ac(0, 6, 63, 0, 0), ac(1, 6, 63, 0, 0), ac(2, 6, 63, 0, 0)};
    if (n == 4 && color == JPEG_COLOR_YCBCRA)
        return {dc(0, 1),          ac(0, 1, 5, 0, 2),  ac(2, 1, 63, 0, 1), ac(1, 1, 63, 0, 1),
                ac(3, 1, 63, 0, 0), ac(0, 6, 63, 0, 2), ac(0, 1, 63, 2, 1), dc(1, 0),
                ac(2, 1, 63, 1, 0), ac(1, 1, 63, 1, 0), ac(0, 1, 63, 1, 0)};
    if (n == 4 && (color == JPEG_COLOR_RGBA_INVERTED || color == JPEG_COLOR_OTHER))
        return {dc(0, 1),          ac(0, 1, 5, 0, 0),  ac(1, 1, 5, 0, 0),  ac(2, 1, 5, 0, 0),  ac(3, 1, 5, 0, 0),
                dc(1, 0),          ac(0, 6, 63, 0, 0), ac(1, 6, 63, 0, 0), ac(2, 6, 63, 0, 0), ac(3, 6, 63, 0, 0)};
    return {};
}

using Frequencies = std::array<std::uint32_t, 257>;

// The coefficient buffer of a progressive write: every block of every MCU,
// in MCU order, quantised.
class CCoefficientImage {
public:
    // m_props and m_layout are kept by reference, so both must outlive the image.
    CCoefficientImage(const JPEG_PROPERTIES& props, const McuLayout& layout)
        : m_props(props), m_layout(layout),
          m_blocks(static_cast<std::size_t>(props.McuCount) * layout.count * 64)
    {
    }

    std::int16_t* Mcu(DWORD column, DWORD row)
    {
        return m_blocks.data() + (static_cast<std::size_t>(row) * m_props.McusAcross + column) * m_layout.count * 64;
    }

    // Block (blockColumn, blockRow) of a component's block grid.
    const std::int16_t* Block(int component, DWORD blockColumn, DWORD blockRow)
    {
        // Example: with factors 2x2, block (5, 3) lies in MCU (2, 1) at inner index (3%2)*2 + 5%2
        // = 3, that is block firstBlock[component]+3 of that MCU.
        const JPEG_FRAME_COMPONENT& c = m_props.ComponentTable[component];
        const DWORD column = blockColumn / c.HorizontalFactor;
        const DWORD row = blockRow / c.VerticalFactor;
        const DWORD inner = (blockRow % c.VerticalFactor) * c.HorizontalFactor + blockColumn % c.HorizontalFactor;
        return Mcu(column, row) + (m_layout.firstBlock[component] + inner) * 64;
    }

    // The blocks a component really has (a scan of that component alone
    // codes these, not the MCU padding).
    DWORD BlocksAcross(int component) const
    {
        const DWORD h = m_props.ComponentTable[component].HorizontalFactor;
        // The component's width in samples is Width*h/Hmax rounded up, then counted in 8-sample
        // blocks rounded up: Width 17 with h equal to Hmax gives 3 blocks.
        const DWORD width = (m_props.Width * h + m_props.Hmax - 1) / m_props.Hmax;
        return (width + 7) / 8;
    }
    DWORD BlocksDown(int component) const
    {
        const DWORD v = m_props.ComponentTable[component].VerticalFactor;
        const DWORD height = (m_props.Height * v + m_props.Vmax - 1) / m_props.Vmax;
        return (height + 7) / 8;
    }

private:
    const JPEG_PROPERTIES& m_props;
    const McuLayout& m_layout;
    std::vector<std::int16_t> m_blocks;
};

// Codes one progressive scan, or with kCounting counts its symbols instead:
// both passes make the same symbol stream.
template <bool kCounting>
class CProgressiveScanCoder {
public:
    CProgressiveScanCoder(OutputState& out, const ScriptedScan& scan, Frequencies* frequencies,
                          const HuffmanEncodingTable* tables)
        : m_out(out), m_scan(scan), m_frequencies(frequencies), m_tables(tables)
    {
    }

    // A restart marker follows every interval-th unit (an MCU in interleaved scans, a block
    // otherwise) but never the last unit: interval 4 over 8 units writes one marker, after unit 4.
    // m_error, set only by the writing pass, stops both loops.
    int Run(const JPEG_PROPERTIES& props, CCoefficientImage& image, const McuLayout& layout)
    {
        const DWORD interval = props.RestartInterval;
        DWORD unitsInInterval = 0;
        DWORD markers = 0;
        auto afterUnit = [&](bool last) {
            if (interval == 0 || ++unitsInInterval < interval || last)
                return;
            unitsInInterval = 0;
            Restart(markers++);
        };
        // Interleaved scans walk whole MCUs, padding blocks included; single-component scans walk
        // only the component's own block grid.
        if (m_scan.componentCount > 1) {
            for (DWORD row = 0; row < props.McusDown && m_error == 0; ++row) {
                for (DWORD column = 0; column < props.McusAcross && m_error == 0; ++column) {
                    const std::int16_t* mcu = image.Mcu(column, row);
                    for (int b = 0; b < layout.count; ++b)
                        CodeBlock(mcu + b * 64, layout.blocks[b].component);
                    afterUnit(row + 1 == props.McusDown && column + 1 == props.McusAcross);
                }
            }
        } else {
            const int component = m_scan.components[0];
            const DWORD across = image.BlocksAcross(component);
            const DWORD down = image.BlocksDown(component);
            for (DWORD row = 0; row < down && m_error == 0; ++row) {
                for (DWORD column = 0; column < across && m_error == 0; ++column) {
                    CodeBlock(image.Block(component, column, row), component);
                    afterUnit(row + 1 == down && column + 1 == across);
                }
            }
        }
        FlushEobRun();
        return m_error;
    }

private:
    void CodeBlock(const std::int16_t* block, int component)
    {
        // ss 0 marks a DC scan, and ah 0 a first pass over that band rather than a refinement.
        if (m_scan.ss == 0)
            m_scan.ah == 0 ? DcFirst(block, component) : DcRefine(block);
        else
            m_scan.ah == 0 ? AcFirst(block) : AcRefine(block);
    }

    void Symbol(int table, int symbol)
    {
        // Table 0 serves component 0 in DC scans and every AC scan; table 1 serves the DC of the
        // other components.
        if constexpr (kCounting) {
            ++m_frequencies[table][symbol];
        } else {
            if (m_error != 0)
                return;
            const HuffmanEncodingTable& t = m_tables[table];
            // A symbol with code size 0 has no code in the built table, so the scan stops with an
            // error.
            if (t.size[symbol] == 0)
                m_error = JPEG_E_BAD_HUFFMAN_TABLE;
            else
                m_error = WriteBitsPlain(m_out, t.code[symbol], t.size[symbol]);
        }
    }

    void Bits(std::uint32_t bits, int count)
    {
        if constexpr (!kCounting) {
            if (m_error == 0 && count != 0)
                m_error = WriteBitsPlain(m_out, bits, count);
        }
    }

    void EmitBufferedBits(std::vector<BYTE>& bits)
    {
        for (BYTE bit : bits)
            Bits(bit, 1);
        bits.clear();
    }

    void FlushEobRun()
    {
        if (m_eobRun == 0)
            return;
        // An EOB run r is coded as symbol n<<4, with n the floor of log2 r, followed by n bits of
        // r. Example: r = 300 takes the second branch, kFloorLog2[1] + 8 = 8, giving symbol 0x80.
        const int n = m_eobRun < 256 ? kFloorLog2[m_eobRun] : kFloorLog2[m_eobRun >> 8] + 8;
        Symbol(0, n << 4);
        Bits(static_cast<std::uint32_t>(m_eobRun), n);
        m_eobRun = 0;
        // Correction bits of the run's blocks follow the EOB symbol, in the order those blocks
        // were coded.
        EmitBufferedBits(m_eobBits);
    }

    void Restart(DWORD markerIndex)
    {
        // An EOB run must not span a restart marker, so it is flushed first; the DC predictors
        // then restart at 0.
        FlushEobRun();
        if constexpr (!kCounting) {
            if (m_error == 0)
                m_error = WriteRestartMarker(m_out, markerIndex);
        }
        m_predictors.fill(0);
    }

    void DcFirst(const std::int16_t* block, int component)
    {
        // The arithmetic shift applies the point transform: block[0] -37 with al 1 gives -19, and
        // against predictor 5 the difference -24 has size 5.
        const int value = block[0] >> m_scan.al;
        const int diff = value - m_predictors[component];
        m_predictors[component] = value;
        const int size = MagnitudeBits(static_cast<unsigned>(std::abs(diff)));
        Symbol(component == 0 ? 0 : 1, size);
        Bits(ValueBits(diff), size);
    }

    void DcRefine(const std::int16_t* block)
    {
        // A DC refinement is just bit al of the DC value, with no Huffman symbol.
        Bits(static_cast<std::uint32_t>(block[0] >> m_scan.al) & 1, 1);
    }

    void AcFirst(const std::int16_t* block)
    {
        int run = 0;
        for (int k = m_scan.ss; k <= m_scan.se; ++k) {
            int v = block[kZigzagToNatural[k]];
            int magnitude;
            std::uint32_t bits;
            // A negative value shifts its absolute value, so it rounds toward zero, and sends the
            // low size bits of the one's complement: -6 gives magnitude 6, size 3, bits 001.
            if (v < 0) {
                magnitude = -v >> m_scan.al;
                bits = ~static_cast<std::uint32_t>(magnitude);
            } else {
                magnitude = v >> m_scan.al;
                bits = static_cast<std::uint32_t>(magnitude);
            }
            if (magnitude == 0) {
                ++run;
                continue;
            }
            // A nonzero coefficient ends any EOB run pending from earlier blocks; a run of more
            // than 15 zeros needs ZRL (0xF0) symbols first.
            FlushEobRun();
            while (run > 15) {
                Symbol(0, 0xF0);
                run -= 16;
            }
            const int size = MagnitudeBits(static_cast<unsigned>(magnitude));
            Symbol(0, (run << 4) + size);
            Bits(bits, size);
            run = 0;
        }
        // Trailing zeros make the block part of the EOB run, which is flushed at 0x7FFF, the
        // longest run an EOB symbol can code.
        if (run > 0 && ++m_eobRun == kLongestEobRun)
            FlushEobRun();
    }

    void AcRefine(const std::int16_t* block)
    {
        int magnitudes[64];
        int lastNewlyNonzero = -1;
        for (int k = m_scan.ss; k <= m_scan.se; ++k) {
            // After the shift, magnitude 1 marks a coefficient that becomes nonzero in this scan
            // and larger magnitudes one already nonzero; the last newly nonzero position bounds
            // where ZRL symbols are still needed.
            magnitudes[k] = std::abs(static_cast<int>(block[kZigzagToNatural[k]])) >> m_scan.al;
            if (magnitudes[k] == 1)
                lastNewlyNonzero = k;
        }
        int run = 0;
        for (int k = m_scan.ss; k <= m_scan.se; ++k) {
            const int magnitude = magnitudes[k];
            if (magnitude == 0) {
                ++run;
                continue;
            }
            // Past the last newly nonzero coefficient, zero runs are left to the EOB run instead
            // of ZRL symbols.
            while (run > 15 && k <= lastNewlyNonzero) {
                FlushEobRun();
                Symbol(0, 0xF0);
                run -= 16;
                EmitBufferedBits(m_blockBits);
            }
            // Correction bits are buffered because they are sent after the next symbol that codes
            // this block's run.
            if (magnitude > 1) {
                // Already nonzero from an earlier scan: one correction bit.
                m_blockBits.push_back(static_cast<BYTE>(magnitude & 1));
                continue;
            }
            FlushEobRun();
            // A newly nonzero coefficient is always size 1: symbol (run<<4)+1, then a sign bit of
            // 1 for positive, then the buffered correction bits it passed over.
            Symbol(0, (run << 4) + 1);
            Bits(block[kZigzagToNatural[k]] < 0 ? 0 : 1, 1);
            EmitBufferedBits(m_blockBits);
            run = 0;
        }
        // A block left with zeros or unsent correction bits joins the EOB run; its bits move to
        // m_eobBits, which is flushed at the run limit or once more than kMostBufferedBits bits
        // are pending.
        if (run > 0 || !m_blockBits.empty()) {
            ++m_eobRun;
            m_eobBits.insert(m_eobBits.end(), m_blockBits.begin(), m_blockBits.end());
            m_blockBits.clear();
            if (m_eobRun == kLongestEobRun || m_eobBits.size() > kMostBufferedBits)
                FlushEobRun();
        }
    }

    static constexpr int kLongestEobRun = 0x7FFF;
    static constexpr std::size_t kMostBufferedBits = 937;

    OutputState& m_out;
    const ScriptedScan& m_scan;
    Frequencies* m_frequencies;
    const HuffmanEncodingTable* m_tables;
    std::array<int, 4> m_predictors{};
    int m_eobRun = 0;
    std::vector<BYTE> m_eobBits;
    std::vector<BYTE> m_blockBits;
    int m_error = 0;
};

void AppendProgressiveScanHeader(SegmentBytes& bytes, const ScriptedScan& scan)
{
    bytes.push_back(0xFF);
    bytes.push_back(0xDA);
    // The length counts itself, Ns, two bytes per component, and Ss, Se and Ah/Al: 6 + 2*Ns, for
    // example 12 for three components.
    const unsigned length = 6 + 2 * static_cast<unsigned>(scan.componentCount);
    bytes.push_back(static_cast<BYTE>(length >> 8));
    bytes.push_back(static_cast<BYTE>(length));
    bytes.push_back(static_cast<BYTE>(scan.componentCount));
    for (int i = 0; i < scan.componentCount; ++i) {
        const int component = scan.components[i];
        bytes.push_back(static_cast<BYTE>(component));
        const int table = component == 0 ? 0 : 1;
        // DC scans name their table in the high nibble (the DC selector), AC scans in the low
        // nibble.
        bytes.push_back(static_cast<BYTE>(scan.ss == 0 ? table << 4 : table));
    }
    bytes.push_back(static_cast<BYTE>(scan.ss));
    bytes.push_back(static_cast<BYTE>(scan.se));
    bytes.push_back(static_cast<BYTE>(scan.ah << 4 | scan.al));
}

int EncodeProgressiveScan(JPEG_PROPERTIES& props, CCoefficientImage& image, const McuLayout& layout,
                          const ScriptedScan& scan)
{
    OutputState& out = props.State->m_output;
    SegmentBytes bytes;
    HuffmanEncodingTable tables[2];
    // DC refinement sends only raw bits, so it needs neither a counting pass nor tables.
    const bool refiningDc = scan.ss == 0 && scan.ah != 0;
    if (!refiningDc) {
        Frequencies frequencies[2] = {};
        CProgressiveScanCoder<true> counter(out, scan, frequencies, nullptr);
        if (int result = counter.Run(props, image, layout); result != 0)
            return result;
        // An interleaved DC scan builds two tables (component 0 and the rest), other scans one. AC
        // tables are class 1, numbered 0 for component 0 and 1 otherwise, but always land in
        // tables[0], which the coder's table 0 reads.
        const int tableCount = scan.ss == 0 && scan.componentCount > 1 ? 2 : 1;
        for (int t = 0; t < tableCount; ++t) {
            const HuffmanSpecification spec = BuildOptimalTable(frequencies[t]);
            const int number = scan.ss == 0 ? t : (scan.components[0] == 0 ? 0 : 1);
            if (int result = AppendHuffmanTable(bytes, scan.ss == 0 ? 0 : 1, number, spec); result != 0)
                return result;
            if (int result = DeriveEncodingTable(spec.counts.data(), spec.values.data(), tables[t]); result != 0)
                return result;
        }
    }
    // The table definitions go out in the same segment bytes, ahead of the SOS header.
    AppendProgressiveScanHeader(bytes, scan);
    if (int result = WriteSegmentBytes(props, bytes); result != 0)
        return result;
    CProgressiveScanCoder<false> coder(out, scan, nullptr, tables);
    if (int result = coder.Run(props, image, layout); result != 0)
        return result;
    return CompletePendingByte(out);
}

} // namespace

int EncodeProgressive(JPEG_PROPERTIES& props)
{
    CJpegState& state = *props.State;
    OutputState& out = state.m_output;
    const McuLayout layout = LayoutOf(props);
    const std::vector<ScriptedScan> script = ScanScript(props);
    if (script.empty())
        return JPEG_E_INVALID_PROPERTIES;

    // The coefficient image holds the whole frame, McuCount*layout.count blocks, since each scan
    // revisits every block.
    CCoefficientImage image(props, layout);
    SegmentBytes bytes;
    AppendFrameHeader(bytes, props, true);
    AppendRestartInterval(bytes, props);
    if (int result = WriteSegmentBytes(props, bytes); result != 0)
        return result;
    if (props.RawSamples == nullptr) {
        if (int result = SelectEncoderFastPath(props); result != 0)
            return result;
    }
    if (int result = PrepareScanInput(props, layout, false); result != 0)
        return result;

    // All MCUs are prepared and quantised before any scan is written; this path never checks
    // props.Interrupt.
    for (DWORD row = 0; row < props.McusDown; ++row) {
        for (DWORD column = 0; column < props.McusAcross; ++column) {
            PrepareMcu(props, column, row, layout);
            std::copy_n(state.m_mcu.data(), layout.count * 64, image.Mcu(column, row));
        }
    }
    for (const ScriptedScan& scan : script) {
        if (int result = EncodeProgressiveScan(props, image, layout, scan); result != 0)
            return result;
    }
    if (int result = WriteMarker(out, 0xD9); result != 0)
        return result;
    state.m_headerPending = true;
    return FlushOutput(out);
}

} // namespace tv::jpeg
