#pragma once
// The marker segments the encoder writes around the entropy-coded data, and
// the tables a write prepares: the defaults where the caller gave none, the
// quality-scaled quantisation tables and their reciprocals, and the Huffman
// encoding tables.

#include "tv/jpeg/codec.h"
#include "tv/jpeg/huffman.h"

#include <vector>

namespace tv::jpeg {

// Puts the default tables into the slots the caller did not fill.
void LoadDefaultTables(JPEG_PROPERTIES& props);

// Scales, prescales and derives every table in the slots, and sets the
// routine table's active transform and quantiser for the transform kind:
// 0, -6, -7 or -8.
int PrepareEncoderTables(JPEG_PROPERTIES& props);

// The segments before the frame header for the write mode: SOI, APP0 or
// APP14, COM, DQT and DHT (modes 8 and 9: no DHT when progressive; modes 10
// and 11 end with EOI; modes 12 and 13 only SOI).
int WriteHeaders(JPEG_PROPERTIES& props, int mode, bool progressive);

// Appends segments to a byte run.
using SegmentBytes = std::vector<BYTE>;
void AppendFrameHeader(SegmentBytes& bytes, const JPEG_PROPERTIES& props, bool progressive);
void AppendRestartInterval(SegmentBytes& bytes, const JPEG_PROPERTIES& props);
void AppendBaselineScanHeader(SegmentBytes& bytes, const JPEG_PROPERTIES& props);
// DHT of one table; -6 when the segment would be too long.
int AppendHuffmanTable(SegmentBytes& bytes, int tableClass, int number, const HuffmanSpecification& spec);

// Writes a byte run through the routine table.
int WriteSegmentBytes(JPEG_PROPERTIES& props, const SegmentBytes& bytes);

} // namespace tv::jpeg
