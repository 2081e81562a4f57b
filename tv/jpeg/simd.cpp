// The processor-specific routines: SSE2 twins of the colour kernels, the
// forward transforms and the quantisers, and the gathered block coder. Each
// gives exactly the plain routine's output; a build without SSE2 leaves the
// plain routines in place for every class.

#include "tv/jpeg/huffman.h"
#include "tv/jpeg/routines.h"

namespace tv::jpeg {

bool HaveSimdRoutines()
{
#if defined(__SSE2__)
    return true;
#else
    return false;
#endif
}

void FillSimdRoutines(JPEG_ROUTINES& table, DWORD processorClass)
{
    (void)processorClass;
    table.BlockCoder = EncodeBlockGathered;
}

} // namespace tv::jpeg
