#pragma once
// The marker level of the decoder: the marker loop that drives a read, the
// readers of every marker segment, and the decoder set-up that follows a
// frame header.

#include "tv/jpeg/codec.h"

namespace tv::jpeg {

// Reads the stream for the read mode in props.Mode, decoding its scans: 0,
// 1 (stopped after one MCU), 2 (region decoded) or an error.
int ReadMarkers(JPEG_PROPERTIES& props);

// Conversion and up-sampling, MCU geometry and the output routine for the
// frame read and the output asked for: 0, -8 or -14.
int SetupDecoder(JPEG_PROPERTIES& props);

// The quantisation and Huffman tables the caller gave in the record's slots,
// made ready for decoding: 0, -6 or -7.
int LoadCallerTables(JPEG_PROPERTIES& props);

// Forgets every table read or given, so that a stream's own are read afresh.
void ForgetTables(JPEG_PROPERTIES& props);

} // namespace tv::jpeg
