#pragma once
// What the decoder keeps for one parameter block between the calls of a
// read: the input stream and file, the tables read from DQT and DHT, the
// header fields, the scan in progress, the progressive coefficient buffer,
// the row index of region reads and the smoothing line buffers.

#include "tv/jpeg/codec.h"
#include "tv/jpeg/huffdecode.h"
#include "tv/jpeg/readstream.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace tv::jpeg {

// Four components sampled up to 4x4 each.
constexpr int kMaxDecoderMcuBlocks = 64;
// MCU rows of the tallest image: 65535 lines of eight.
constexpr std::size_t kRowIndexEntries = 8192;

struct DecoderScanComponent {
    DWORD frameIndex = 0;  // into the frame's component table
    DWORD horizontalFactor = 1;
    DWORD verticalFactor = 1;
    DWORD dcTable = 0;
    DWORD acTable = 0;
    DWORD quantTable = 0;
};

// Where the stream stood at the start of an MCU row of a scan.
struct RowIndexEntry {
    bool known = false;
    std::uint64_t position = 0;
    std::array<std::int16_t, 4> predictions{};
    std::uint64_t bits = 0;
    int bitCount = 0;
    int pendingMarker = 0;
};

// The scan in progress; it outlives a call that stopped early.
struct DecoderScan {
    int componentCount = 0;
    std::array<DecoderScanComponent, 4> components{};
    int ss = 0, se = 63, ah = 0, al = 0;
    DWORD restartInterval = 0;
    bool progressive = false;  // counted as a progressive scan

    // The next step of an incremental decode (the output grid includes the
    // lag's extra column and row).
    DWORD nextColumn = 0;
    DWORD nextRow = 0;
    std::array<std::int16_t, 4> predictions{};
    bool stoppedIncrementally = false;
    bool decodedByRegion = false;  // the stream stands wherever the last region ended
    RowIndexEntry start;           // where the scan's data begins
};

// Where the output pixels go. The window [left, right) x [top, bottom) is in
// image pixels at the decoding scale: the whole image, or the region of
// interest, cut to the caller's pixels.
struct OutputTarget {
    BYTE* origin = nullptr;       // the window's top-left pixel
    std::ptrdiff_t pitch = 0;     // signed: bottom-up rows have a negative pitch
    int bytesPerPixel = 0;
    std::ptrdiff_t rowBytes = 0;  // bytes of pixels in a row; nothing is written past them
    LONG left = 0, top = 0, right = 0, bottom = 0;
};

// A unit of output: an MCU of an interleaved scan or of the progressive
// coefficient buffer, or one block of a single-component scan.
struct UnitComponent {
    DWORD frameIndex = 0;
    int firstBlock = 0;    // in the unit's samples
    int blocksAcross = 1;  // in the unit
    int blocksDown = 1;
    int blockSamples = 8;  // samples along a block's side after the transform
    int hEff = 1;          // the factors that place those samples against Hmax, Vmax
    int vEff = 1;
};

struct UnitLayout {
    int componentCount = 0;
    std::array<UnitComponent, 4> components{};
    int blockCount = 0;
    std::array<std::uint8_t, kMaxDecoderMcuBlocks> blockComponent{};  // unit component of each block
    DWORD unitsAcross = 0;
    DWORD unitsDown = 0;
    bool allComponents = false;  // the unit holds every component of the frame
};

// The routine the output stage chose for whole MCUs at full size.
enum class OutputRoutine {
    None,               // no routine for this layout: a pixel read fails before its first MCU
    Specialised,        // a block kernel by fast-path code (0: the grey copier)
    GenericInterleaved, // components placed (up-sampled), and converted in place where needed
    GenericCopying,     // components placed in their channels as they are
    SinglePacked,       // one component of a component-by-component image into packed YCbCr
};

struct DecoderState {
    InputStream stream;
    std::unique_ptr<CInputFile> file;
    std::uint64_t fileOffset = 0;   // where the next read of the open file begins
    std::uint64_t endPosition = 0;  // where the last read stopped; all ones: at the stream's position
    bool imageFinished = false;     // the last read went through to the image's end
    bool regionRequested = false;

    // Tables.
    std::array<std::array<std::uint16_t, 64>, 4> quantZigzag{};  // as DQT gave them
    std::array<std::array<std::uint16_t, 64>, 4> quantPrepared{};
    std::array<bool, 4> quantPresent{};
    DWORD quantPreparedKind = 1;
    std::array<HuffmanDecodingTable, 4> dcTables{};
    std::array<HuffmanDecodingTable, 4> acTables{};
    DWORD restartInterval = 0;

    // Header fields.
    bool jfifFound = false;
    bool adobeFound = false;
    BYTE adobeTransform = 0;
    bool frameTaken = false;       // a frame header has been read for this block
    bool scanSeenThisRead = false; // a later frame header in the same read is refused

    // The image being decoded.
    DWORD progressiveScans = 0;  // this image's scans counted as progressive
    DWORD dcCoverage = 0;
    DWORD acCoverage = 0;
    bool coefficientsPending = false;  // progressive scans not yet put out
    std::unique_ptr<DecoderScan> scan;
    std::vector<std::int16_t> coefficients;  // progressive: every block of every MCU
    std::vector<RowIndexEntry> rowIndex;

    // Output.
    OutputRoutine routine = OutputRoutine::None;
    DWORD outputCode = 0;
    bool conversionRequired = false;
    bool upsamplingRequired = false;
    int scale = 1;
    OutputTarget target;
    UnitLayout unit;
    const std::int16_t* unitSamples = nullptr;  // the samples the MCU routine puts out

    // Smoothing up-sampling: the output runs a unit column (and row) behind
    // the decoding so that the filter can see the neighbours. The filter
    // takes samples outside the decoded units (or the image) from the
    // nearest inside.
    bool smoothing = false;
    int lagColumns = 0;
    int lagRows = 0;
    DWORD decodedFirstColumn = 0, decodedEndColumn = 0, decodedFirstRow = 0, decodedEndRow = 0;

    // Smoothing line buffers: three MCU rows of samples, each with a guard
    // slot on either side.
    std::array<std::vector<std::int16_t>, 3> lines;
    std::array<std::int64_t, 3> lineRow{-1, -1, -1};

    alignas(32) std::array<std::int16_t, kMaxDecoderMcuBlocks * 64> mcu{};
};

} // namespace tv::jpeg
