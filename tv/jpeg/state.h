#pragma once
// What the codec allocates for one parameter block: the routine table, the
// component table, the output file and buffers, the tables prepared for a
// write, and the scan in progress. JpegInit creates it, JpegFree destroys it;
// JPEG_PROPERTIES points to it.

#include "tv/jpeg/codec.h"
#include "tv/jpeg/decoder.h"
#include "tv/jpeg/file.h"
#include "tv/jpeg/huffman.h"
#include "tv/jpeg/input.h"
#include "tv/jpeg/output.h"
#include "tv/jpeg/routines.h"

#include <array>
#include <cstdint>
#include <memory>

namespace tv::jpeg {

class CCoefficientSink;

// The tables a write prepares from the slots of JPEG_PROPERTIES.
struct EncoderTables {
    std::array<std::array<std::uint16_t, 64>, 4> scaled{};  // quality scaled, zig-zag order (DQT)
    std::array<bool, 4> quantPresent{};
    alignas(16) std::array<std::array<std::uint16_t, 64>, 4> prescaled{};  // reciprocals, natural order
    std::array<HuffmanEncodingTable, 4> dc{};
    std::array<HuffmanEncodingTable, 4> ac{};
};

// The baseline scan in progress; it outlives a call that stopped early.
struct BaselineScan {
    DWORD nextColumn = 0;
    DWORD nextRow = 0;
    DWORD mcuCounter = 0;  // MCUs since the last restart marker
    DWORD restartMarkers = 0;
    std::array<int, 4> predictors{};
};

class CJpegState {
public:
    JPEG_ROUTINES m_routines{};
    std::array<JPEG_FRAME_COMPONENT, 4> m_components{};

    // Raised by the reader at every progressive scan, cleared only by
    // JpegInit; while it is nonzero the writer writes progressive JPEG.
    DWORD m_progressiveScanCounter = 0;
    // Set by JpegInit, by the header, table and thumbnail reads and by a
    // progressive write: the reader's next frame header is awaited.
    bool m_headerPending = true;

    std::unique_ptr<COutputFile> m_file;
    OutputState m_output;
    alignas(32) std::array<BYTE, 4096> m_fileBuffer{};
    alignas(32) std::array<std::int16_t, kMaxMcuBlocks * 64> m_mcu{};

    EncoderTables m_tables;
    InputStage m_input;
    std::unique_ptr<BaselineScan> m_scan;  // the scan in progress
    LONG m_scanMode = -1;                  // the write mode that began it

    DecoderState m_decoder;

    CCoefficientSink* m_coefficientSink = nullptr;  // tests only
};

} // namespace tv::jpeg
