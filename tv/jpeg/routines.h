#pragma once
// The routine table: every block operation of the codec is reached through it,
// so that one encoder runs the plain routines on any processor and the SIMD
// twins where the processor class allows. One table belongs to each parameter
// block; JpegInit fills it and JpegFree releases it.

#include "tv/jpeg/codec.h"

#include <cstddef>
#include <cstdint>

namespace tv::jpeg {

struct OutputState;
struct HuffmanEncodingTable;

using EndOfProcessingRoutine = void (*)();
using ForwardDctRoutine = void (*)(std::int16_t* block);
using QuantiseRoutine = void (*)(std::int16_t* block, const std::uint16_t* reciprocals);
using OutputStartRoutine = void (*)(OutputState& out, BYTE* buffer, std::size_t size);
using WriteBytesRoutine = int (*)(const BYTE* bytes, std::size_t count, OutputState& out);
using EncoderMcuRoutine = int (*)(JPEG_PROPERTIES& props, DWORD column, DWORD row);
// One full MCU from the top-left pixel at source into the MCU sample buffer.
using EncoderColourKernel = void (*)(const BYTE* source, std::ptrdiff_t pitch, std::int16_t* mcu);
using BlockCoderRoutine = int (*)(OutputState& out, const HuffmanEncodingTable& dc,
                                  const HuffmanEncodingTable& ac, int& predictor,
                                  const std::int16_t* block);

// The processor classes: 0 to 2 take the plain routines, 3 to 6 the SIMD twins.
constexpr DWORD kProcessorClassCount = 7;
constexpr DWORD kFirstSimdClass = 3;

} // namespace tv::jpeg

struct JPEG_ROUTINES {
    // The size of the last SOS segment read, its marker included; the reader
    // steps back by it.
    DWORD SosSegmentSize;

    tv::jpeg::EndOfProcessingRoutine EndOfProcessing;
    tv::jpeg::ForwardDctRoutine ForwardDctKind0;
    tv::jpeg::ForwardDctRoutine ForwardDctKind1;
    // The decoder's inverse transforms go here.
    tv::jpeg::ForwardDctRoutine ActiveForwardDct;  // set when the headers are written

    tv::jpeg::OutputStartRoutine OutputStart;
    tv::jpeg::WriteBytesRoutine WriteBytes;

    tv::jpeg::EncoderMcuRoutine EncoderMcu;  // chosen by SelectEncoderFastPath
    tv::jpeg::EncoderColourKernel Rgb1x1;
    tv::jpeg::EncoderColourKernel Bgr1x1;
    tv::jpeg::EncoderColourKernel Rgb2x2;
    tv::jpeg::EncoderColourKernel Bgr2x2;
    tv::jpeg::EncoderColourKernel Rgb2x1;
    tv::jpeg::EncoderColourKernel Bgr2x1;
    tv::jpeg::EncoderColourKernel RgbaInverted1x1;
    tv::jpeg::EncoderColourKernel RgbaInverted2x2;
    tv::jpeg::EncoderColourKernel RgbaInverted2x1;
    tv::jpeg::EncoderColourKernel Copy4;
    tv::jpeg::EncoderColourKernel Copy3;
    tv::jpeg::EncoderColourKernel Copy3_2x2;
    tv::jpeg::EncoderColourKernel Copy3_2x1;
    tv::jpeg::EncoderColourKernel Packed2x1;
    tv::jpeg::EncoderColourKernel Grey;
    // The decoder's output-stage kernels go here.

    tv::jpeg::BlockCoderRoutine BlockCoder;
    // The decoder's Huffman block decoders go here.

    tv::jpeg::QuantiseRoutine QuantiseKind0;
    tv::jpeg::QuantiseRoutine QuantiseKind1;
    tv::jpeg::QuantiseRoutine ActiveQuantise;  // set like ActiveForwardDct
    // The decoder's dequantisers go here.
};

namespace tv::jpeg {

// What CPUID tells of the processor; twelve blanks and zeros when it cannot
// be asked.
struct ProcessorRecord {
    DWORD brandIndex = 0;
    DWORD type = 0;
    DWORD family = 0;
    DWORD model = 0;
    DWORD stepping = 0;
    DWORD features = 0;  // leaf 1, EDX
    char vendor[13] = "            ";
};

constexpr DWORD kFeatureTimeStampCounter = 1u << 4;
constexpr DWORD kFeatureMmx = 1u << 23;
constexpr DWORD kFeatureSse = 1u << 25;
constexpr DWORD kFeatureSse2 = 1u << 26;

ProcessorRecord DetectProcessor();

// The class for a processor record, or the option when it is 0..6.
DWORD DetermineProcessorClass(const ProcessorRecord& processor, LONG useCpuOption);

// The registry value "USECPU" under HKLM "Software\CORVANTA\Varnick\3.0\JpegCodec",
// -1 when the key or the value is missing.
LONG ReadUseCpuOption();

// Fills every slot for the class; the active slots start as the kind-0 ones.
void FillRoutineTable(JPEG_ROUTINES& table, DWORD processorClass);

// The SIMD twins, where the build has them (else the plain routines).
void FillSimdRoutines(JPEG_ROUTINES& table, DWORD processorClass);
bool HaveSimdRoutines();

} // namespace tv::jpeg
