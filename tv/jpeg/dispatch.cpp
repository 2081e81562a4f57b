// Processor detection and the filling of the routine table.

#include "tv/jpeg/routines.h"

#include "tv/jpeg/huffman.h"
#include "tv/jpeg/input.h"
#include "tv/jpeg/output.h"
#include "tv/jpeg/pixelout.h"
#include "tv/jpeg/transform.h"

#if defined(__i386__) || defined(__x86_64__)
#include <cpuid.h>
#endif

#include <cstring>

namespace tv::jpeg {

namespace {

// Does nothing; FillRoutineTable stores it in EndOfProcessing so that slot holds a callable
// routine after the plain fill.
void NothingToEnd()
{
}

} // namespace

namespace {

ProcessorRecord AskProcessor()
{
    // A default-constructed record is returned unchanged when CPUID is unavailable or the build
    // targets anything other than x86.
    ProcessorRecord record;
#if defined(__i386__) || defined(__x86_64__)
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    // __get_cpuid returns 0 when CPUID or the requested leaf is unsupported; leaf 0 leaves the
    // highest standard leaf in eax.
    if (__get_cpuid(0, &eax, &ebx, &ecx, &edx) == 0)
        return record;
    const unsigned maximumLeaf = eax;
    // The 12-character vendor string is spread over ebx, edx and ecx in that order, so vendor
    // needs room for 13 chars with the terminator.
    std::memcpy(record.vendor, &ebx, 4);
    std::memcpy(record.vendor + 4, &edx, 4);
    std::memcpy(record.vendor + 8, &ecx, 4);
    record.vendor[12] = '\0';
    if (maximumLeaf > 0 && __get_cpuid(1, &eax, &ebx, &ecx, &edx) != 0) {
        // Leaf 1 eax packs stepping (bits 0-3), model (4-7), family (8-11) and type (12-13); only
        // these base fields are read, so family stays in 0..15; edx carries the feature flags.
        record.brandIndex = ebx & 0xFF;
        record.type = (eax >> 12) & 0x3;
        record.family = (eax >> 8) & 0xF;
        record.model = (eax >> 4) & 0xF;
        record.stepping = eax & 0xF;
        record.features = edx;
    }
#endif
    return record;
}

} // namespace

ProcessorRecord DetectProcessor()
{
    // The processor does not change while the program runs, and CPUID is
    // slow under a hypervisor: ask it once.
    static const ProcessorRecord record = AskProcessor();
    return record;
}

DWORD DetermineProcessorClass(const ProcessorRecord& processor, LONG useCpuOption)
{
    // A useCpuOption in 0..kProcessorClassCount-1 forces that class; a negative or too-large value
    // falls through to detection.
    if (useCpuOption >= 0 && useCpuOption < static_cast<LONG>(kProcessorClassCount))
        return static_cast<DWORD>(useCpuOption);
    const bool mmx = (processor.features & kFeatureMmx) != 0;
    const bool sse = (processor.features & kFeatureSse) != 0;
    const bool sse2 = (processor.features & kFeatureSse2) != 0;
    // Example: family 6 with MMX and SSE gives class 5 and without MMX 2; family 15 without SSE2,
    // and any unlisted family, give 0.
    switch (processor.family) {
    case 5:
        return mmx ? 3 : 1;
    case 6:
        if (!mmx)
            return 2;
        return sse ? 5 : 4;
    case 15:
        return sse2 ? 6 : 0;
    default:
        return 0;
    }
}

void FillRoutineTable(JPEG_ROUTINES& table, DWORD processorClass)
{
    // Value-initialising first clears every slot, so routines left by an earlier fill for another
    // class do not survive.
    table = JPEG_ROUTINES{};
    table.EndOfProcessing = NothingToEnd;
    table.ForwardDctKind0 = ForwardDctKind0;
    table.ForwardDctKind1 = ForwardDctKind1;
    table.QuantiseKind0 = QuantiseKind0;
    table.QuantiseKind1 = QuantiseKind1;
    // The forward path starts on the Kind0 variants, while the inverse path (ActiveIdct,
    // ActiveDequantise) starts on Kind1.
    table.ActiveForwardDct = ForwardDctKind0;
    table.ActiveQuantise = QuantiseKind0;
    table.OutputStart = OutputStart;
    table.WriteBytes = WriteBytes;
    table.Rgb1x1 = plain::Rgb1x1;
    table.Bgr1x1 = plain::Bgr1x1;
    table.Rgb2x2 = plain::Rgb2x2;
    table.Bgr2x2 = plain::Bgr2x2;
    table.Rgb2x1 = plain::Rgb2x1;
    table.Bgr2x1 = plain::Bgr2x1;
    table.RgbaInverted1x1 = plain::RgbaInverted1x1;
    table.RgbaInverted2x2 = plain::RgbaInverted2x2;
    table.RgbaInverted2x1 = plain::RgbaInverted2x1;
    table.Copy4 = plain::Copy4;
    table.Copy3 = plain::Copy3;
    table.Copy3_2x2 = plain::Copy3_2x2;
    table.Copy3_2x1 = plain::Copy3_2x1;
    table.Packed2x1 = plain::Packed2x1;
    table.Grey = plain::Grey;
    table.BlockCoder = EncodeBlockPlain;

    table.IdctKind0[0] = IdctKind0_8x8;
    table.IdctKind0[1] = IdctKind0_4x4;
    table.IdctKind0[2] = IdctKind0_2x2;
    table.IdctKind0[3] = IdctKind0_1x1;
    table.IdctKind1[0] = IdctKind1_8x8;
    table.IdctKind1[1] = IdctKind1_4x4;
    table.IdctKind1[2] = IdctKind1_2x2;
    table.IdctKind1[3] = IdctKind1_1x1;
    for (int i = 0; i < 4; ++i)
        table.ActiveIdct[i] = table.IdctKind1[i];
    table.DequantiseKind0 = DequantiseKind0;
    table.DequantiseKind1 = DequantiseKind1;
    table.ActiveDequantise = DequantiseKind1;
    table.DecodeBlock = DecodeBlockPlain;
    table.DecodeBlockDcOnly = DecodeBlockDcOnlyPlain;
    for (int code = 0; code < kDecoderKernelCount; ++code)
        table.DecoderKernels[code] = PlainDecoderKernel(code);
    // Plain routines fill every slot first; FillSimdRoutines runs only for classes from
    // kFirstSimdClass up and may overwrite them.
    if (processorClass >= kFirstSimdClass && processorClass < kProcessorClassCount)
        FillSimdRoutines(table, processorClass);
}

} // namespace tv::jpeg
