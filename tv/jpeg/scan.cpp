/*
 * Decodes one scan of a frame into pixels or into the caller's coefficient record. DecodeScan
 * picks the transform kind, scale, region and smoothing. PlanScan then lays out a unit, which is
 * an MCU or one block of a non-interleaved scan, with its components in frame order and its tables
 * in scan order. Sequential scans go unit by unit through DecodeSequentialScan, which can stop
 * after each unit and resume, or through DecodeSequentialRegion, which reaches a region through a
 * per-row index of stream states. Progressive scans fill the coefficient buffer, which
 * PutOutCoefficients turns into output once every component is complete; CUnitWalk's line buffers
 * let smoothed output run a unit behind decoding.
 */
#include "tv/jpeg/scan.h"

#include "tv/jpeg/huffdecode.h"
#include "tv/jpeg/idct.h"
#include "tv/jpeg/pixelout.h"
#include "tv/jpeg/routines.h"
#include "tv/jpeg/state.h"
#include "tv/jpeg/tables.h"

#include <algorithm>
#include <cstring>

namespace tv::jpeg {

namespace {

// Sub-sampled, and every component sampled alike both ways, 1x1 or 2x2: at
// the reduced scales the 1x1 components are transformed one size larger and
// then need no up-sampling.
bool SameSampling(const JPEG_PROPERTIES& props)
{
    // Example: Y 2x2 with Cb and Cr 1x1 passes. Y 2x1 fails because its factors differ, and a
    // frame of only 1x1 components fails at this first test.
    if (props.Hmax == 1 && props.Vmax == 1)
        return false;
    for (DWORD i = 0; i < props.Components; ++i) {
        const JPEG_FRAME_COMPONENT& c = props.ComponentTable[i];
        if (c.HorizontalFactor != c.VerticalFactor || c.HorizontalFactor > 2)
            return false;
    }
    return true;
}

// Blocks of 8, 4 and 2 samples take slots 0 to 2. A 1-sample block, or any other size, takes the
// 1x1 slot.
int IdctSlotOf(int samples)
{
    switch (samples) {
    case 8:
        return 0;
    case 4:
        return 1;
    case 2:
        return 2;
    default:
        return 3;
    }
}

// The first block of each frame component in a frame MCU.
std::array<int, 4> FrameFirstBlocks(const JPEG_PROPERTIES& props)
{
    // Each component's first block is the running total of H times V before it: Y 2x2, Cb 1x1 and
    // Cr 1x1 give 0, 4 and 5. Entries past the component count stay 0.
    std::array<int, 4> first{};
    int block = 0;
    for (DWORD i = 0; i < props.Components && i < 4; ++i) {
        first[i] = block;
        block += static_cast<int>(props.ComponentTable[i].HorizontalFactor * props.ComponentTable[i].VerticalFactor);
    }
    return first;
}

DWORD CeilDiv(std::uint64_t a, std::uint64_t b)
{
    // Rounds up, so b must not be 0; the sum is taken in 64 bits but the result is cut to 32.
    return static_cast<DWORD>((a + b - 1) / b);
}

// Blocks of a component across and down the image (T.81 A.2).
DWORD ComponentBlocksAcross(const JPEG_PROPERTIES& props, DWORD h)
{
    // Example: width 100, h 1 and Hmax 2 give ceil(100/2) = 50 samples, and ceil(50/8) = 7 blocks.
    return CeilDiv(CeilDiv(static_cast<std::uint64_t>(props.Width) * h, props.Hmax), 8);
}
DWORD ComponentBlocksDown(const JPEG_PROPERTIES& props, DWORD v)
{
    return CeilDiv(CeilDiv(static_cast<std::uint64_t>(props.Height) * v, props.Vmax), 8);
}

// What a scan decodes into each unit: its components in the unit (frame
// order) and, in scan order, where their blocks go and their tables.
struct ScanPart {
    int unitComponent = 0;
    const HuffmanDecodingTable* dc = nullptr;
    const HuffmanDecodingTable* ac = nullptr;
    const std::uint16_t* quant = nullptr;
};

struct ScanPlan {
    UnitLayout layout;
    std::array<ScanPart, 4> parts{};
    int partCount = 0;
    bool single = false;
    std::array<int, 4> frameFirstBlocks{};
};

// Each scan component goes into the unit in frame order, while its tables go into parts at its
// scan position. DecodeUnit can therefore follow the stream's order, and the predictions stay
// indexed by scan position. A non-interleaved scan has one block per unit and as many units as the
// component has blocks; an interleaved scan uses the frame's MCU grid.
ScanPlan PlanScan(const JPEG_PROPERTIES& props, const DecoderState& decoder, const DecoderScan& scan)
{
    ScanPlan plan;
    plan.single = scan.componentCount == 1;
    plan.frameFirstBlocks = FrameFirstBlocks(props);
    const bool sameSampling = SameSampling(props);
    // A block's output size at the chosen scale: 8, 4, 2 or 1 samples.
    const int blockSize = 8 / decoder.scale;

    // The unit keeps the components in frame order, whatever the scan's.
    std::array<int, 4> order{0, 1, 2, 3};
    // An insertion sort of scan positions by frame index; afterwards order[i] is the scan position
    // of the i-th component in frame order.
    for (int i = 1; i < scan.componentCount; ++i) {
        for (int j = i; j > 0 && scan.components[static_cast<std::size_t>(order[j])].frameIndex <
                                     scan.components[static_cast<std::size_t>(order[j - 1])].frameIndex;
             --j)
            std::swap(order[j], order[j - 1]);
    }
    UnitLayout& layout = plan.layout;
    int block = 0;
    for (int i = 0; i < scan.componentCount; ++i) {
        const DecoderScanComponent& sc = scan.components[order[i]];
        UnitComponent& uc = layout.components[i];
        const int h = static_cast<int>(sc.horizontalFactor), v = static_cast<int>(sc.verticalFactor);
        // At a reduced scale with SameSampling, a 1x1 component is transformed at twice the block
        // size and treated as sampled at Hmax by Vmax, so it needs no up-sampling. Example: at
        // scale 2 with Y 2x2 and chroma 1x1, Y blocks give 4 samples and chroma blocks give 8,
        // with hEff and vEff of 2.
        const bool larger = sameSampling && h * v == 1 && decoder.scale > 1;
        uc.frameIndex = sc.frameIndex;
        uc.firstBlock = block;
        uc.blocksAcross = plan.single ? 1 : h;
        uc.blocksDown = plan.single ? 1 : v;
        uc.blockSamples = larger ? 2 * blockSize : blockSize;
        uc.hEff = larger ? static_cast<int>(props.Hmax) : h;
        uc.vEff = larger ? static_cast<int>(props.Vmax) : v;
        // Records which unit component owns each block; Finish, FrameBlockIndex and RegionUnits
        // look blocks up through this map.
        for (int b = 0; b < uc.blocksAcross * uc.blocksDown; ++b)
            layout.blockComponent[static_cast<std::size_t>(block + b)] = static_cast<std::uint8_t>(i);
        block += uc.blocksAcross * uc.blocksDown;

        ScanPart& part = plan.parts[static_cast<std::size_t>(order[i])];
        part.unitComponent = i;
        part.dc = &decoder.dcTables[sc.dcTable];
        part.ac = &decoder.acTables[sc.acTable];
        part.quant = decoder.quantPrepared[sc.quantTable].data();
    }
    layout.componentCount = scan.componentCount;
    layout.blockCount = block;
    plan.partCount = scan.componentCount;
    layout.allComponents = static_cast<DWORD>(scan.componentCount) == props.Components;
    if (plan.single) {
        layout.unitsAcross = ComponentBlocksAcross(props, scan.components[0].horizontalFactor);
        layout.unitsDown = ComponentBlocksDown(props, scan.components[0].verticalFactor);
    } else {
        layout.unitsAcross = props.McusPerRow;
        layout.unitsDown = props.McusDown;
    }
    return plan;
}

// The plan of the progressive output: frame MCUs of every component.
ScanPlan PlanFrame(const JPEG_PROPERTIES& props, const DecoderState& decoder)
{
    // Lists every frame component in frame order with its own factors, so PlanScan yields the full
    // interleaved MCU layout. The entropy table indices are 0 because the output reads only the
    // layout and the quantisation tables, and QuantTable & 3 keeps the index within the four
    // prepared tables.
    DecoderScan all;
    all.componentCount = static_cast<int>(props.Components);
    for (DWORD i = 0; i < props.Components; ++i) {
        const JPEG_FRAME_COMPONENT& c = props.ComponentTable[i];
        all.components[i] = {i, c.HorizontalFactor, c.VerticalFactor, 0, 0, c.QuantTable & 3};
    }
    return PlanScan(props, decoder, all);
}

// Where block b of the unit at (column, row) of a scan lies among the
// frame's blocks (MCU order, as the raw sample record and the progressive
// coefficient buffer keep them).
std::size_t FrameBlockIndex(const JPEG_PROPERTIES& props, const ScanPlan& plan, DWORD column, DWORD row, int b)
{
    const UnitComponent& uc = plan.layout.components[plan.layout.blockComponent[static_cast<std::size_t>(b)]];
    const JPEG_FRAME_COMPONENT& fc = props.ComponentTable[uc.frameIndex];
    const int inUnit = b - uc.firstBlock;
    DWORD blockColumn, blockRow;
    // A non-interleaved unit is already one block of the component's grid. An interleaved unit's
    // block lies at the unit's column and row times the factors, plus its place inside the unit.
    if (plan.single) {
        blockColumn = column;
        blockRow = row;
    } else {
        blockColumn = column * fc.HorizontalFactor + static_cast<DWORD>(inUnit % uc.blocksAcross);
        blockRow = row * fc.VerticalFactor + static_cast<DWORD>(inUnit / uc.blocksAcross);
    }
    // The grid position is turned back into its frame MCU and its place inside that MCU. Example
    // with 6 blocks per MCU (Y 2x2, chroma 1x1): a Y grid block at column 3, row 1 lies in MCU (1,
    // 0) with inner 1*2+1 = 3, giving index 1*6+0+3 = 9.
    const DWORD mcuColumn = blockColumn / fc.HorizontalFactor;
    const DWORD mcuRow = blockRow / fc.VerticalFactor;
    const DWORD inner = (blockRow % fc.VerticalFactor) * fc.HorizontalFactor + blockColumn % fc.HorizontalFactor;
    return (static_cast<std::size_t>(mcuRow) * props.McusPerRow + mcuColumn) * BlocksPerMcu(props) +
           static_cast<std::size_t>(plan.frameFirstBlocks[uc.frameIndex]) + inner;
}

bool WantsCoefficients(const JPEG_PROPERTIES& props)
{
    // A raw-sample record whose Samples is 0 asks for the decoded coefficients instead of pixels;
    // they are handed over before dequantisation.
    return props.RawSamples != nullptr && props.RawSamples->Samples == 0;
}

void CopyToRawRecord(const JPEG_PROPERTIES& props, const ScanPlan& plan, DWORD column, DWORD row,
                     const std::int16_t* samples)
{
    const JPEG_RAW_SAMPLES& raw = *props.RawSamples;
    for (int b = 0; b < plan.layout.blockCount; ++b) {
        const std::size_t index = FrameBlockIndex(props, plan, column, row, b);
        // A block whose index falls past the record's BlockCount is dropped rather than written.
        if (index < raw.BlockCount)
            std::memcpy(raw.Blocks + index * 64, samples + b * 64, 64 * sizeof *samples);
    }
}

// The walk over the units of a scan or of the coefficient buffer: decoded
// units are transformed and put out, with smoothing a column (and row)
// behind, in the lag's extra column and row the remaining ones.
class CUnitWalk {
public:
    CUnitWalk(JPEG_PROPERTIES& props, DecoderState& decoder, const ScanPlan& plan)
        : m_props(props), m_decoder(decoder), m_plan(plan), m_routines(props.State->m_routines)
    {
    }

    void SetRange(DWORD firstColumn, DWORD endColumn, DWORD firstRow, DWORD endRow)
    {
        // Unit coordinates with exclusive ends; PutLagged puts out only lagged positions inside
        // this range.
        m_decoder.decodedFirstColumn = firstColumn;
        m_decoder.decodedEndColumn = endColumn;
        m_decoder.decodedFirstRow = firstRow;
        m_decoder.decodedEndRow = endRow;
    }

    // Starts the line buffer of a unit row.
    void BeginRow(DWORD row)
    {
        if (!m_decoder.smoothing)
            return;
        // There are three line buffers, keyed by unit row. The one with the lowest row number,
        // which is -1 when unused, is taken over for the new row.
        int oldest = 0;
        for (int i = 1; i < 3; ++i) {
            if (m_decoder.lineRow[i] < m_decoder.lineRow[oldest])
                oldest = i;
        }
        m_decoder.lineRow[oldest] = row;
    }

    // The unit at (column, row) is in the MCU sample buffer, dequantised.
    void Finish(DWORD column, DWORD row)
    {
        std::int16_t* samples = m_decoder.mcu.data();
        const UnitLayout& layout = m_plan.layout;
        for (int b = 0; b < layout.blockCount; ++b) {
            const UnitComponent& c = layout.components[layout.blockComponent[static_cast<std::size_t>(b)]];
            // Each block is inverse-transformed in place at its component's output size.
            m_routines.ActiveIdct[IdctSlotOf(c.blockSamples)](samples + b * 64);
        }
        if (!m_decoder.smoothing) {
            Put(samples, column, row);
            return;
        }
        // With smoothing, the unit is stored in its row's line buffer and the unit a lag behind is
        // put out, so the filter sees neighbours that have already been decoded.
        std::int16_t* slot = Slot(row, column);
        if (slot != nullptr)
            std::memcpy(slot, samples, static_cast<std::size_t>(layout.blockCount) * 64 * sizeof *samples);
        PutLagged(column, row);
    }

    // The lag's output at a step that decodes nothing: returns whether a
    // unit was put out.
    bool PutLagged(DWORD column, DWORD row)
    {
        if (!m_decoder.smoothing)
            return false;
        // With a lag of one column and one row, finishing unit (5, 3) puts out unit (4, 2). Lagged
        // positions before or past the decoded range put out nothing.
        const std::int64_t c = static_cast<std::int64_t>(column) - m_decoder.lagColumns;
        const std::int64_t r = static_cast<std::int64_t>(row) - m_decoder.lagRows;
        if (c < m_decoder.decodedFirstColumn || r < m_decoder.decodedFirstRow || c >= m_decoder.decodedEndColumn ||
            r >= m_decoder.decodedEndRow)
            return false;
        const std::int16_t* slot = Slot(static_cast<DWORD>(r), static_cast<DWORD>(c));
        if (slot != nullptr)
            Put(slot, static_cast<DWORD>(c), static_cast<DWORD>(r));
        // True whenever the lagged position is in range, even when its row no longer has a line
        // buffer and nothing is written.
        return true;
    }

private:
    std::int16_t* Slot(DWORD row, DWORD column)
    {
        // A column's slot sits one unit in from the buffer's start, because PrepareLines leaves a
        // unit of margin at each end. The result is null when the row has no buffer or the slot
        // would overrun it.
        for (int i = 0; i < 3; ++i) {
            if (m_decoder.lineRow[i] == row) {
                const std::size_t size = static_cast<std::size_t>(m_plan.layout.blockCount) * 64;
                const std::size_t offset = (static_cast<std::size_t>(column) + 1) * size;
                if (offset + size <= m_decoder.lines[i].size())
                    return m_decoder.lines[i].data() + offset;
            }
        }
        return nullptr;
    }

    void Put(const std::int16_t* samples, DWORD column, DWORD row)
    {
        m_decoder.unitSamples = samples;
        // At full scale the image's MCU routine reads the samples through unitSamples; at other
        // scales, or when no such routine is set, OutputUnit writes the unit.
        if (m_decoder.scale == 1 && m_routines.DecoderMcu != nullptr)
            m_routines.DecoderMcu(m_props, column, row);
        else
            OutputUnit(m_props, m_decoder, samples, column, row);
    }

    JPEG_PROPERTIES& m_props;
    DecoderState& m_decoder;
    const ScanPlan& m_plan;
    const JPEG_ROUTINES& m_routines;
};

void PrepareLines(DecoderState& decoder, const UnitLayout& layout)
{
    // lineRow is reset even without smoothing, but the buffers are filled only with it.
    decoder.lineRow = {-1, -1, -1};
    if (!decoder.smoothing)
        return;
    // Example: 40 units across with 6 blocks each give 42 * 6 * 64 = 16128 samples per line, each
    // starting at 128.
    const std::size_t size = (static_cast<std::size_t>(layout.unitsAcross) + 2) * static_cast<std::size_t>(layout.blockCount) * 64;
    for (std::vector<std::int16_t>& line : decoder.lines)
        line.assign(size, 128);
}

// Decodes the blocks of the unit at the stream: all coefficients, or the DC
// only (to keep the predictions and the stream position).
int DecodeUnit(JPEG_PROPERTIES& props, DecoderState& decoder, const ScanPlan& plan, DecoderScan& scan, bool full)
{
    const JPEG_ROUTINES& routines = props.State->m_routines;
    // Parts are walked in scan order, as the stream codes them, and each block is written at its
    // frame-order place in the MCU sample buffer. Only a negative result stops the unit.
    const DecodeBlockRoutine decode = full ? routines.DecodeBlock : routines.DecodeBlockDcOnly;
    for (int p = 0; p < plan.partCount; ++p) {
        const ScanPart& part = plan.parts[static_cast<std::size_t>(p)];
        const UnitComponent& uc = plan.layout.components[static_cast<std::size_t>(part.unitComponent)];
        for (int b = 0; b < uc.blocksAcross * uc.blocksDown; ++b) {
            std::int16_t* block = decoder.mcu.data() + (uc.firstBlock + b) * 64;
            if (int result = decode(decoder.stream, *part.dc, *part.ac, scan.predictions[static_cast<std::size_t>(p)], block);
                result < 0)
                return result;
        }
    }
    return 0;
}

void DequantiseUnit(const JPEG_PROPERTIES& props, DecoderState& decoder, const ScanPlan& plan)
{
    const JPEG_ROUTINES& routines = props.State->m_routines;
    for (int p = 0; p < plan.partCount; ++p) {
        const ScanPart& part = plan.parts[static_cast<std::size_t>(p)];
        const UnitComponent& uc = plan.layout.components[static_cast<std::size_t>(part.unitComponent)];
        for (int b = 0; b < uc.blocksAcross * uc.blocksDown; ++b)
            routines.ActiveDequantise(decoder.mcu.data() + (uc.firstBlock + b) * 64, part.quant);
    }
}

RowIndexEntry CurrentRowState(const DecoderState& decoder, const DecoderScan& scan)
{
    // Captures what is needed to resume decoding here: the byte position, the DC predictions, and
    // the bit reader's accumulator, bit count and pending marker. Bits already in the accumulator
    // came from bytes before the recorded position, so they must be restored along with it.
    RowIndexEntry entry;
    entry.known = true;
    entry.position = decoder.stream.Position();
    entry.predictions = scan.predictions;
    entry.bits = decoder.stream.bits;
    entry.bitCount = decoder.stream.bitCount;
    entry.pendingMarker = decoder.stream.pendingMarker;
    return entry;
}

void SaveRowState(DecoderState& decoder, const DecoderScan& scan, DWORD row)
{
    // Only the first state recorded for a row is kept, and rows past the end of the index are not
    // recorded.
    if (row < decoder.rowIndex.size() && !decoder.rowIndex[row].known)
        decoder.rowIndex[row] = CurrentRowState(decoder, scan);
}

int RestoreRowState(DecoderState& decoder, DecoderScan& scan, const RowIndexEntry& entry)
{
    // For file input the seek empties the window, so decoding refills from the recorded byte while
    // the restored accumulator supplies the bits it held.
    if (int result = StreamSeek(decoder.stream, entry.position); result != 0)
        return result;
    scan.predictions = entry.predictions;
    decoder.stream.bits = entry.bits;
    decoder.stream.bitCount = entry.bitCount;
    decoder.stream.pendingMarker = entry.pendingMarker;
    return 0;
}

int DecodeSequentialScan(JPEG_PROPERTIES& props, DecoderState& decoder, DecoderScan& scan, const ScanPlan& plan)
{
    const UnitLayout& layout = plan.layout;
    const DWORD across = layout.unitsAcross, down = layout.unitsDown;
    const std::uint64_t units = static_cast<std::uint64_t>(across) * down;
    const bool raw = WantsCoefficients(props);
    const bool incremental = props.Interrupt != 0;
    CUnitWalk walk(props, decoder, plan);
    walk.SetRange(0, across, 0, down);

    if (scan.decodedByRegion) {
        // A region read left the stream elsewhere: start the scan again.
        if (int result = RestoreRowState(decoder, scan, scan.start); result != 0)
            return result;
        scan.nextColumn = scan.nextRow = 0;
        scan.decodedByRegion = false;
    }
    // The loop runs a lag column and a lag row past the image, so PutLagged can put out the last
    // lagged units.
    const DWORD endColumn = across + static_cast<DWORD>(decoder.lagColumns);
    const DWORD endRow = down + static_cast<DWORD>(decoder.lagRows);
    for (DWORD row = scan.nextRow; row < endRow; ++row) {
        // A resumed read starts its first row at the saved column and every later row at 0.
        for (DWORD column = row == scan.nextRow ? scan.nextColumn : 0; column < endColumn; ++column) {
            bool putOut;
            if (row < down && column < across) {
                if (column == 0)
                    walk.BeginRow(row);
                if (int result = DecodeUnit(props, decoder, plan, scan, true); result < 0)
                    return result;
                if (int result = ProcessRestart(decoder.stream, scan.predictions, scan.restartInterval, across, units,
                                                column, row);
                    result < 0)
                    return result;
                if (raw) {
                    CopyToRawRecord(props, plan, column, row, decoder.mcu.data());
                    putOut = true;
                } else {
                    DequantiseUnit(props, decoder, plan);
                    walk.Finish(column, row);
                    // With smoothing, nothing counts as put out until the lag has been passed.
                    putOut = !decoder.smoothing || (column >= static_cast<DWORD>(decoder.lagColumns) &&
                                                    row >= static_cast<DWORD>(decoder.lagRows));
                }
            } else {
                putOut = walk.PutLagged(column, row);
            }
            const bool last = row + 1 == endRow && column + 1 == endColumn;
            // An interruptible read stops after each unit that is put out, except the last. It
            // saves the next position, wrapping to the start of the next row, and reports the
            // put-out unit's lag-corrected coordinates in Region. DecodeScan then resumes there
            // without clearing the line buffers.
            if (incremental && putOut && !last) {
                scan.nextColumn = column + 1;
                scan.nextRow = row;
                if (scan.nextColumn == endColumn) {
                    scan.nextColumn = 0;
                    scan.nextRow = row + 1;
                }
                scan.stoppedIncrementally = true;
                const LONG reportedColumn = static_cast<LONG>(column) - decoder.lagColumns;
                const LONG reportedRow = static_cast<LONG>(row) - decoder.lagRows;
                props.Region = {reportedColumn, reportedRow, reportedColumn, reportedRow};
                return JPEG_INTERRUPT_SUCCESS;
            }
        }
    }
    // Once the scan is finished, the resume point returns to its start.
    scan.nextColumn = scan.nextRow = 0;
    scan.stoppedIncrementally = false;
    return 0;
}

// The units of the plan that hold the region's pixels (and, with smoothing,
// one more all round so that the filter sees the true neighbours).
struct UnitRange {
    DWORD firstColumn, endColumn, firstRow, endRow;
};

UnitRange RegionUnits(const JPEG_PROPERTIES& props, const DecoderState& decoder, const UnitLayout& layout)
{
    const OutputTarget& t = decoder.target;
    const UnitComponent& c = layout.components[0];
    // Converts an output pixel to a unit index. Example, Y 2x2 at scale 1: the unit is 16 samples
    // wide with hEff 2, so pixel 40 gives 40*2/(2*16) = 2; a non-interleaved chroma scan (8
    // samples, hEff 1) also gives 40/(2*8) = 2.
    auto unitOf = [](std::int64_t pixel, int samples, DWORD max, int eff) {
        return static_cast<DWORD>(pixel * eff / (static_cast<std::int64_t>(max) * samples));
    };
    const int unitWidth = c.blocksAcross * c.blockSamples;
    const int unitHeight = c.blocksDown * c.blockSamples;
    UnitRange range{0, 0, 0, 0};
    // An empty or inverted target yields an empty range, so the caller decodes nothing.
    if (t.right <= t.left || t.bottom <= t.top)
        return range;
    range.firstColumn = std::min(unitOf(t.left, unitWidth, props.Hmax, c.hEff), layout.unitsAcross);
    range.endColumn = std::min(unitOf(t.right - 1, unitWidth, props.Hmax, c.hEff) + 1, layout.unitsAcross);
    range.firstRow = std::min(unitOf(t.top, unitHeight, props.Vmax, c.vEff), layout.unitsDown);
    range.endRow = std::min(unitOf(t.bottom - 1, unitHeight, props.Vmax, c.vEff) + 1, layout.unitsDown);
    // One more unit on each side, clamped to the grid, so the filter of the edge units sees real
    // neighbours.
    if (decoder.smoothing) {
        range.firstColumn = range.firstColumn > 0 ? range.firstColumn - 1 : 0;
        range.firstRow = range.firstRow > 0 ? range.firstRow - 1 : 0;
        range.endColumn = std::min(range.endColumn + 1, layout.unitsAcross);
        range.endRow = std::min(range.endRow + 1, layout.unitsDown);
    }
    return range;
}

int DecodeSequentialRegion(JPEG_PROPERTIES& props, DecoderState& decoder, DecoderScan& scan, const ScanPlan& plan)
{
    const UnitLayout& layout = plan.layout;
    const DWORD across = layout.unitsAcross;
    const std::uint64_t units = static_cast<std::uint64_t>(across) * layout.unitsDown;
    const bool raw = WantsCoefficients(props);
    const UnitRange range = RegionUnits(props, decoder, layout);
    CUnitWalk walk(props, decoder, plan);
    walk.SetRange(range.firstColumn, range.endColumn, range.firstRow, range.endRow);
    // Marks the stream as moved, so a later whole-image read restarts from the scan's start.
    scan.decodedByRegion = true;
    scan.nextColumn = scan.nextRow = 0;

    // Any restart failure becomes JPEG_E_BAD_RST_MARKER, and in skip any decoding failure becomes
    // JPEG_E_DATA.
    auto restart = [&](DWORD column, DWORD row) {
        return ProcessRestart(decoder.stream, scan.predictions, scan.restartInterval, across, units, column, row) < 0
                   ? JPEG_E_BAD_RST_MARKER
                   : 0;
    };
    // Units outside the region are decoded for their DC only, which keeps the predictions, the
    // stream position and the restart counting in step.
    auto skip = [&](DWORD from, DWORD to, DWORD row) {
        for (DWORD column = from; column < to; ++column) {
            if (DecodeUnit(props, decoder, plan, scan, false) < 0)
                return JPEG_E_DATA;
            if (int result = restart(column, row); result != 0)
                return result;
        }
        return 0;
    };

    if (range.firstRow < range.endRow && range.firstColumn < range.endColumn) {
        // From the nearest row whose start is known, rows above the region
        // are decoded for their DC predictions only.
        if (!decoder.rowIndex[0].known)
            decoder.rowIndex[0] = scan.start;
        // Starts at the nearest row at or above the region whose state is known, capped at the
        // index's last entry; row 0 is always known because it was seeded just above.
        DWORD start = std::min<DWORD>(range.firstRow, static_cast<DWORD>(decoder.rowIndex.size() - 1));
        while (start > 0 && !decoder.rowIndex[start].known)
            --start;
        if (int result = RestoreRowState(decoder, scan, decoder.rowIndex[start]); result != 0)
            return result;
        // Each skipped row records its start, so later region reads can begin closer.
        for (DWORD row = start; row < range.firstRow; ++row) {
            SaveRowState(decoder, scan, row);
            if (int result = skip(0, across, row); result != 0)
                return result;
        }
        const DWORD lagRows = static_cast<DWORD>(decoder.lagRows);
        const DWORD lagColumns = static_cast<DWORD>(decoder.lagColumns);
        // Region rows skip the units to the left, decode the region, put out the lagged last
        // column and skip to the row's end. The lag rows after the region only put out.
        for (DWORD row = range.firstRow; row < range.endRow + lagRows; ++row) {
            if (row >= range.endRow) {
                for (DWORD column = range.firstColumn; column < range.endColumn + lagColumns; ++column)
                    walk.PutLagged(column, row);
                continue;
            }
            SaveRowState(decoder, scan, row);
            walk.BeginRow(row);
            if (int result = skip(0, range.firstColumn, row); result != 0)
                return result;
            for (DWORD column = range.firstColumn; column < range.endColumn; ++column) {
                if (DecodeUnit(props, decoder, plan, scan, true) < 0)
                    return JPEG_E_DATA;
                if (int result = restart(column, row); result != 0)
                    return result;
                if (raw) {
                    CopyToRawRecord(props, plan, column, row, decoder.mcu.data());
                } else {
                    DequantiseUnit(props, decoder, plan);
                    walk.Finish(column, row);
                }
            }
            if (lagColumns != 0)
                walk.PutLagged(range.endColumn, row);
            if (int result = skip(range.endColumn, across, row); result != 0)
                return result;
        }
        // Records the row below the region, so a later region further down can start there.
        if (range.endRow < layout.unitsDown)
            SaveRowState(decoder, scan, range.endRow);
    }
    props.State->m_routines.EndOfProcessing();
    const bool complete = decoder.acCoverage >= props.Components || props.InterleaveMode != 1;
    return complete ? JPEG_ROI_SUCCESS : 0;
}

// The coefficient buffer's block b of the unit at (column, row).
std::int16_t* CoefficientBlock(const JPEG_PROPERTIES& props, DecoderState& decoder, const ScanPlan& plan, DWORD column,
                               DWORD row, int b)
{
    const std::size_t index = FrameBlockIndex(props, plan, column, row, b);
    // Null when the block would lie past the coefficient buffer.
    if ((index + 1) * 64 > decoder.coefficients.size())
        return nullptr;
    return decoder.coefficients.data() + index * 64;
}

int DecodeProgressiveScan(JPEG_PROPERTIES& props, DecoderState& decoder, DecoderScan& scan, const ScanPlan& plan)
{
    // A scan starting at coefficient 0 is a DC scan.
    const bool dcScan = scan.ss == 0;
    if (!dcScan && scan.componentCount != 1)
        return JPEG_E_DATA;  // an AC scan codes one component
    const UnitLayout& layout = plan.layout;
    const DWORD across = layout.unitsAcross, down = layout.unitsDown;
    const std::uint64_t units = static_cast<std::uint64_t>(across) * down;
    InputStream& stream = decoder.stream;
    for (DWORD row = 0; row < down; ++row) {
        for (DWORD column = 0; column < across; ++column) {
            for (int p = 0; p < plan.partCount; ++p) {
                const ScanPart& part = plan.parts[static_cast<std::size_t>(p)];
                const UnitComponent& uc = plan.layout.components[static_cast<std::size_t>(part.unitComponent)];
                for (int b = 0; b < uc.blocksAcross * uc.blocksDown; ++b) {
                    std::int16_t* block = CoefficientBlock(props, decoder, plan, column, row, uc.firstBlock + b);
                    if (block == nullptr)
                        return JPEG_E_INTERNAL;
                    int result;
                    // The decoder follows the scan kind: a DC first pass uses the DC table and
                    // prediction, a DC refinement uses no table, and AC first passes and
                    // refinements cover ss to se. Every kind works at bit position al.
                    if (dcScan && scan.ah == 0)
                        result = DecodeDcFirst(stream, *part.dc, block, scan.predictions[static_cast<std::size_t>(p)], scan.al);
                    else if (dcScan)
                        result = DecodeDcRefine(stream, block, scan.al);
                    else if (scan.ah == 0)
                        result = DecodeAcFirst(stream, block, *part.ac, scan.ss, scan.se, scan.al);
                    else
                        result = DecodeAcRefine(stream, block, *part.ac, scan.ss, scan.se, scan.al);
                    if (result < 0)
                        return result;
                }
            }
            if (ProcessRestart(stream, scan.predictions, scan.restartInterval, across, units, column, row) < 0)
                return JPEG_E_BAD_RST_MARKER;
        }
    }
    // A DC scan with ss = se = 0 at al 0 completes the DC of each of its components, and an AC
    // scan ending at 63 at al 0 counts one component. Once both counts reach the component count
    // the buffer is put out; until then coefficientsPending marks coefficients not yet put out.
    if (scan.ss == 0 && scan.se == 0 && scan.al == 0)
        decoder.dcCoverage += static_cast<DWORD>(scan.componentCount);
    else if (scan.se == 63 && scan.al == 0)
        decoder.acCoverage += 1;
    decoder.coefficientsPending = true;
    if (decoder.dcCoverage >= props.Components && decoder.acCoverage >= props.Components)
        return PutOutCoefficients(props, decoder);
    return 0;
}

} // namespace

DWORD BlocksPerMcu(const JPEG_PROPERTIES& props)
{
    // Example: Y 2x2, Cb 1x1 and Cr 1x1 give 6; components past the fourth are not counted.
    DWORD blocks = 0;
    for (DWORD i = 0; i < props.Components && i < 4; ++i)
        blocks += props.ComponentTable[i].HorizontalFactor * props.ComponentTable[i].VerticalFactor;
    return blocks;
}

int ScaleOfMode(LONG mode)
{
    switch (mode) {
    case JPEG_READ_HALF_FILE:
    case JPEG_READ_HALF_BUFFER:
        return 2;
    case JPEG_READ_QUARTER_FILE:
    case JPEG_READ_QUARTER_BUFFER:
        return 4;
    case JPEG_READ_EIGHTH_FILE:
    case JPEG_READ_EIGHTH_BUFFER:
        return 8;
    // Every other mode decodes at full size.
    default:
        return 1;
    }
}

int PutOutCoefficients(JPEG_PROPERTIES& props, DecoderState& decoder)
{
    // Cleared first, so it is false whatever the outcome.
    decoder.coefficientsPending = false;
    const ScanPlan plan = PlanFrame(props, decoder);
    const UnitLayout& layout = plan.layout;
    const std::size_t unitBlocks = static_cast<std::size_t>(layout.blockCount);
    if (WantsCoefficients(props)) {
        const JPEG_RAW_SAMPLES& raw = *props.RawSamples;
        // Copies no more than the record's BlockCount blocks, as decoded and not dequantised.
        const std::size_t count = std::min(raw.BlockCount, decoder.coefficients.size() / 64);
        std::memcpy(raw.Blocks, decoder.coefficients.data(), count * 64 * sizeof(std::int16_t));
        return 0;
    }
    decoder.unit = layout;
    PrepareLines(decoder, layout);
    // A target that falls short of the scaled image on any side is a region. Example: at scale 2 a
    // right of 50 covers 100 pixels, less than a width of 101, while a right of 51 covers it.
    const bool region = decoder.target.left != 0 || decoder.target.top != 0 ||
                        static_cast<DWORD>(decoder.target.right) * static_cast<DWORD>(decoder.scale) < props.Width ||
                        static_cast<DWORD>(decoder.target.bottom) * static_cast<DWORD>(decoder.scale) < props.Height;
    UnitRange range{0, layout.unitsAcross, 0, layout.unitsDown};
    if (region)
        range = RegionUnits(props, decoder, layout);
    CUnitWalk walk(props, decoder, plan);
    walk.SetRange(range.firstColumn, range.endColumn, range.firstRow, range.endRow);
    const DWORD endColumn = range.endColumn + static_cast<DWORD>(decoder.lagColumns);
    const DWORD endRow = range.endRow + static_cast<DWORD>(decoder.lagRows);
    for (DWORD row = range.firstRow; row < endRow; ++row) {
        for (DWORD column = range.firstColumn; column < endColumn; ++column) {
            if (row >= range.endRow || column >= range.endColumn) {
                walk.PutLagged(column, row);
                continue;
            }
            if (column == range.firstColumn)
                walk.BeginRow(row);
            // The unit's blocks are copied out, so the buffer keeps its quantised coefficients for
            // any later output.
            for (std::size_t b = 0; b < unitBlocks; ++b) {
                const std::int16_t* block = CoefficientBlock(props, decoder, plan, column, row, static_cast<int>(b));
                if (block == nullptr)
                    return JPEG_E_INTERNAL;
                std::memcpy(decoder.mcu.data() + b * 64, block, 64 * sizeof(std::int16_t));
            }
            for (int p = 0; p < plan.partCount; ++p) {
                const UnitComponent& uc = layout.components[static_cast<std::size_t>(plan.parts[static_cast<std::size_t>(p)].unitComponent)];
                for (int b = 0; b < uc.blocksAcross * uc.blocksDown; ++b)
                    props.State->m_routines.ActiveDequantise(decoder.mcu.data() + (uc.firstBlock + b) * 64,
                                                             plan.parts[static_cast<std::size_t>(p)].quant);
            }
            walk.Finish(column, row);
        }
    }
    return 0;
}

int DecodeScan(JPEG_PROPERTIES& props, DecoderState& decoder)
{
    DecoderScan& scan = *decoder.scan;
    JPEG_ROUTINES& routines = props.State->m_routines;
    const bool kind0 = props.TransformKind == 0;
    // The transform kind decides which inverse transforms and which dequantiser are active for
    // this scan.
    for (int i = 0; i < 4; ++i)
        routines.ActiveIdct[i] = kind0 ? routines.IdctKind0[i] : routines.IdctKind1[i];
    routines.ActiveDequantise = kind0 ? routines.DequantiseKind0 : routines.DequantiseKind1;

    decoder.scale = ScaleOfMode(props.Mode);
    // The scaled size rounds up: a width of 1001 at scale 4 gives 251.
    const LONG width = static_cast<LONG>((props.Width + static_cast<DWORD>(decoder.scale) - 1) / static_cast<DWORD>(decoder.scale));
    const LONG height = static_cast<LONG>((props.Height + static_cast<DWORD>(decoder.scale) - 1) / static_cast<DWORD>(decoder.scale));
    const JPEG_RECT& r = props.Region;
    // A resumed interruptible read is always whole. Otherwise the read is whole when the region
    // starts at or before the origin and reaches the scaled edges, where a right or bottom of 0
    // means the edge.
    const bool whole = scan.stoppedIncrementally ||
                       (r.left <= 0 && r.top <= 0 && (r.right == 0 || r.right >= width) && (r.bottom == 0 || r.bottom >= height));
    decoder.target = MakeOutputTarget(props, decoder, whole ? nullptr : &r);
    decoder.regionRequested = !whole;
    // The prepared tables are rebuilt from the zig-zag ones only when the transform kind changes.
    if (decoder.quantPreparedKind != props.TransformKind) {
        for (std::size_t t = 0; t < 4; ++t)
            decoder.quantPrepared[t] = PrepareQuantTable(decoder.quantZigzag[t], props.TransformKind);
        decoder.quantPreparedKind = props.TransformKind;
    }

    const bool raw = WantsCoefficients(props);
    if (raw) {
        // The record must hold every block of every MCU, for example McuCount times 6 for Y 2x2
        // with chroma 1x1.
        if (props.RawSamples->Blocks == nullptr ||
            props.RawSamples->BlockCount < static_cast<std::uint64_t>(props.McuCount) * BlocksPerMcu(props))
            return JPEG_E_INVALID_PROPERTIES;
    } else if (decoder.routine == OutputRoutine::None) {
        return JPEG_E_INVALID_PROPERTIES;  // no output routine for this layout
    }

    // Smoothing needs the neighbours: the output runs behind the decoding.
    decoder.smoothing = !raw && props.SmoothUpsampling == 1 && props.Hmax == 2 && props.Vmax <= 2;
    // The lag is always one column, plus one row only when Vmax is 2.
    decoder.lagColumns = decoder.smoothing ? 1 : 0;
    decoder.lagRows = decoder.smoothing && props.Vmax == 2 ? 1 : 0;

    // The row index is allocated at the first region read and then kept for later ones.
    if (!whole && decoder.rowIndex.empty())
        decoder.rowIndex.resize(kRowIndexEntries);
    // A fresh scan records where it starts, so that region reads and a
    // whole-image read after them can come back.
    if (!scan.start.known)
        scan.start = CurrentRowState(decoder, scan);

    int result;
    if (scan.progressive) {
        const ScanPlan plan = PlanScan(props, decoder, scan);
        result = DecodeProgressiveScan(props, decoder, scan, plan);
    } else {
        const ScanPlan plan = PlanScan(props, decoder, scan);
        decoder.unit = plan.layout;
        // A resumed interruptible read keeps its line buffers, which still hold the units behind
        // the lag; a region read or a fresh start clears them.
        if (!whole || (scan.nextColumn == 0 && scan.nextRow == 0))
            PrepareLines(decoder, plan.layout);
        result = whole ? DecodeSequentialScan(props, decoder, scan, plan) : DecodeSequentialRegion(props, decoder, scan, plan);
    }
    // On success, bits left in the accumulator are dropped; any other result keeps them.
    if (result == 0)
        decoder.stream.bitCount = 0;
    routines.EndOfProcessing();
    return result;
}

} // namespace tv::jpeg
