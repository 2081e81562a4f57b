#pragma once
// The routine table: every block operation of the codec is reached through it,
// so that one encoder runs the plain routines on any processor and the SIMD
// twins where the processor class allows. One table belongs to each parameter
// block; JpegInit fills it and JpegFree releases it.

#include "tv/jpeg/codec.h"
#include "tv/jpeg/huffdecode.h"
#include "tv/jpeg/idct.h"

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

// The decoder's MCU routine: writes the MCU at (column, row) of the image.
using DecoderMcuRoutine = int (*)(JPEG_PROPERTIES& props, DWORD column, DWORD row);
// The samples of one decoded MCU: the first luminance block (the others
// follow it), the chroma blocks and the fourth component's first block.
struct McuSamples {
    const std::int16_t* y;
    const std::int16_t* cb;
    const std::int16_t* cr;
    const std::int16_t* a;
};
// One full MCU from its samples to the pixel at destination (its top-left).
using DecoderColourKernel = void (*)(const McuSamples& samples, BYTE* destination, std::ptrdiff_t pitch);
// The decoder's output fast-path codes run from 0 (the grey copier) to 19.
constexpr int kDecoderKernelCount = 20;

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
    // Inverse transforms by kind, at 8x8, 4x4, 2x2 and 1x1; the scan decoder
    // puts the kind in use into the active slots.
    tv::jpeg::InverseDctRoutine IdctKind0[4];
    tv::jpeg::InverseDctRoutine IdctKind1[4];
    tv::jpeg::InverseDctRoutine ActiveIdct[4];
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
    // The decoder's output stage: its MCU routine, chosen for each image,
    // and the block kernels by fast-path code.
    tv::jpeg::DecoderMcuRoutine DecoderMcu;
    tv::jpeg::DecoderColourKernel DecoderKernels[tv::jpeg::kDecoderKernelCount];

    tv::jpeg::BlockCoderRoutine BlockCoder;
    tv::jpeg::DecodeBlockRoutine DecodeBlock;
    tv::jpeg::DecodeBlockRoutine DecodeBlockDcOnly;

    tv::jpeg::QuantiseRoutine QuantiseKind0;
    tv::jpeg::QuantiseRoutine QuantiseKind1;
    tv::jpeg::QuantiseRoutine ActiveQuantise;  // set like ActiveForwardDct
    tv::jpeg::DequantiseRoutine DequantiseKind0;
    tv::jpeg::DequantiseRoutine DequantiseKind1;
    tv::jpeg::DequantiseRoutine ActiveDequantise;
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
// The decoder's: inverse transform, dequantiser and colour kernels.
void FillSimdDecoderRoutines(JPEG_ROUTINES& table);
bool HaveSimdRoutines();

} // namespace tv::jpeg
