#pragma once
// The scan decoders: sequential or progressive, for the whole image or a
// region of interest, at full size or scaled by 1/2, 1/4 or 1/8 (the
// transform itself makes the smaller blocks). Each finished MCU is
// transformed and handed to the output stage.

#include "tv/jpeg/codec.h"
#include "tv/jpeg/decoder.h"

namespace tv::jpeg {

// The divisor of the image size for a read mode: 1, 2, 4 or 8.
int ScaleOfMode(LONG mode);

// Decodes the scan in progress (decoder.scan): 0 done, 1 stopped after one
// MCU (incremental decoding), 2 the region has been decoded, or an error.
int DecodeScan(JPEG_PROPERTIES& props, DecoderState& decoder);

// Puts the progressive coefficient buffer out (pixels, or the quantised
// coefficients into the raw sample record): 0 or an error.
int PutOutCoefficients(JPEG_PROPERTIES& props, DecoderState& decoder);

// The blocks of one MCU of the frame, all components.
DWORD BlocksPerMcu(const JPEG_PROPERTIES& props);

} // namespace tv::jpeg
