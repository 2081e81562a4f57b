// The decoder's SSE2 twins (filled in below).

#include "tv/jpeg/routines.h"

namespace tv::jpeg {

void FillSimdDecoderRoutines(JPEG_ROUTINES&)
{
}

} // namespace tv::jpeg
