#pragma once
// The scan of a write: baseline (one interleaved scan, optional restart
// markers, an early stop after any MCU) or progressive (the whole image
// transformed into a coefficient buffer, then coded scan by scan with tables
// built for each scan).

#include "tv/jpeg/codec.h"

namespace tv::jpeg {

// Both write the frame header, the scan(s) and EOI, and flush. The baseline
// write returns 1 when the interrupt flag stopped it after an MCU.
int EncodeBaseline(JPEG_PROPERTIES& props);
int EncodeProgressive(JPEG_PROPERTIES& props);

} // namespace tv::jpeg
