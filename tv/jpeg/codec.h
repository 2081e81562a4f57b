#pragma once
// The still-picture JPEG codec compiled into the TV control. Its whole
// interface is one caller-owned parameter block, JPEG_PARAMS, and the entry
// points below. The caller zero-fills the block, calls JpegInit, any number of
// JpegRead and JpegWrite calls, and JpegFree once, whatever came between.
//
// Every entry returns a signed 32-bit result: 0 success, 1 and 2 early stops
// that count as success, negative values errors whose fixed English texts
// JpegErrorText gives. No exception leaves the codec.
//
// Fields that hold pointers are pointer-sized; every other field keeps the
// width of the original 32-bit block.

#include "platform/base/wintypes.h"

// Results.
constexpr int JPEG_ROI_SUCCESS = 2;
constexpr int JPEG_INTERRUPT_SUCCESS = 1;
constexpr int JPEG_SUCCESS = 0;
constexpr int JPEG_E_EXCEPTION = -1;
constexpr int JPEG_E_INVALID_ENCODER = -2;
constexpr int JPEG_E_UNSUPPORTED_SUBSAMPLING = -3;
constexpr int JPEG_E_UNSUPPORTED_BYTES_PER_PIXEL = -4;
constexpr int JPEG_E_MEMORY = -5;
constexpr int JPEG_E_BAD_HUFFMAN_TABLE = -6;
constexpr int JPEG_E_BAD_QUANT_TABLE = -7;
constexpr int JPEG_E_INVALID_PROPERTIES = -8;
constexpr int JPEG_E_CLOSE_FILE = -9;
constexpr int JPEG_E_INVALID_FILE_NAME = -10;
constexpr int JPEG_E_EOF = -11;
constexpr int JPEG_E_NOT_SUPPORTED = -12;
constexpr int JPEG_E_NOT_JPEG = -13;
constexpr int JPEG_E_COMP = -14;
constexpr int JPEG_E_SOF = -15;
constexpr int JPEG_E_DNL = -16;
constexpr int JPEG_E_NO_HUFFMAN_TABLE = -17;
constexpr int JPEG_E_NO_QUANT_TABLE = -18;
constexpr int JPEG_E_NO_FRAME = -19;
constexpr int JPEG_E_MULTIPLE_FRAMES = -20;
constexpr int JPEG_E_DATA = -21;
constexpr int JPEG_E_NO_IMAGE = -22;
constexpr int JPEG_E_FILE = -23;
constexpr int JPEG_E_INTERNAL = -24;
constexpr int JPEG_E_BAD_RST_MARKER = -25;
constexpr int JPEG_E_THUMBNAIL_TOO_SMALL = -26;
constexpr int JPEG_E_THUMBNAIL_COLOR = -27;
constexpr int JPEG_E_OUTPUT_BUFFER_TOO_SMALL = -28;
constexpr int JPEG_E_UNSUPPORTED_FRAME = -29;
constexpr int JPEG_E_COMMENT_BUFFER = -30;
constexpr int JPEG_E_RESERVED = -99;

// Modes of JpegRead and JpegWrite: even codes work on the file named by
// JpegFile, odd codes on JpegBuffer and JpegSize.
constexpr int JPEG_READ_PARAMS_FILE = 0;
constexpr int JPEG_READ_PARAMS_BUFFER = 1;
constexpr int JPEG_READ_IMAGE_FILE = 2;
constexpr int JPEG_READ_IMAGE_BUFFER = 3;
constexpr int JPEG_READ_TABLES_FILE = 4;
constexpr int JPEG_READ_TABLES_BUFFER = 5;
constexpr int JPEG_READ_ENTROPY_FILE = 6;
constexpr int JPEG_READ_ENTROPY_BUFFER = 7;
constexpr int JPEG_WRITE_IMAGE_FILE = 8;
constexpr int JPEG_WRITE_IMAGE_BUFFER = 9;
constexpr int JPEG_WRITE_TABLES_FILE = 10;
constexpr int JPEG_WRITE_TABLES_BUFFER = 11;
constexpr int JPEG_WRITE_ENTROPY_FILE = 12;
constexpr int JPEG_WRITE_ENTROPY_BUFFER = 13;
constexpr int JPEG_READ_HALF_FILE = 14;
constexpr int JPEG_READ_HALF_BUFFER = 15;
constexpr int JPEG_READ_QUARTER_FILE = 16;
constexpr int JPEG_READ_QUARTER_BUFFER = 17;
constexpr int JPEG_READ_EIGHTH_FILE = 18;
constexpr int JPEG_READ_EIGHTH_BUFFER = 19;
constexpr int JPEG_READ_THUMBNAIL_FILE = 20;
constexpr int JPEG_READ_THUMBNAIL_BUFFER = 21;

// Colour codes (PixelColor, JpegColor).
constexpr DWORD JPEG_COLOR_RGB = 1;
constexpr DWORD JPEG_COLOR_BGR = 2;
constexpr DWORD JPEG_COLOR_YCBCR = 3;
constexpr DWORD JPEG_COLOR_GREY = 4;
constexpr DWORD JPEG_COLOR_RGBA_INVERTED = 5;  // R, G, B stored as 255 minus the value, and a fourth byte
constexpr DWORD JPEG_COLOR_YCBCRA = 6;         // four components, Adobe transform 2
constexpr DWORD JPEG_COLOR_OTHER = 255;        // samples taken as they are

// Sampling codes (JpegSampling): the factors of the components in order.
constexpr DWORD JPEG_SAMPLING_ALL_1X1 = 0;
constexpr DWORD JPEG_SAMPLING_2X2_1X1_1X1 = 1;
constexpr DWORD JPEG_SAMPLING_2X1_1X1_1X1 = 2;
constexpr DWORD JPEG_SAMPLING_2X2_1X1_1X1_2X2 = 3;
constexpr DWORD JPEG_SAMPLING_2X1_1X1_1X1_2X1 = 4;
constexpr DWORD JPEG_SAMPLING_OTHER = 255;

// PixelSampling: 0 every pixel carries all channels; 2 packed pairs
// Y0, Cb, Y1, Cr (two pixels in four bytes, colour code 3 only).
constexpr DWORD JPEG_PIXELS_INTERLEAVED = 0;
constexpr DWORD JPEG_PIXELS_PACKED_YCBCR = 2;

struct JPEG_ROUTINES;  // the per-block routine table
namespace tv::jpeg {
class CJpegState;      // the codec's own allocations
}

struct JPEG_RECT {
    LONG left;
    LONG top;
    LONG right;
    LONG bottom;
};

// A quantisation table given by the caller: 64 values in zig-zag order.
struct JPEG_QUANT_SLOT {
    const BYTE* Values;
    DWORD Number;  // 0..3
};

// A Huffman table given by the caller: the 16 counts of codes of lengths 1 to
// 16 and the values in code order.
struct JPEG_HUFF_SLOT {
    const BYTE* Counts;
    const BYTE* Values;
    DWORD Class;   // 0 DC, 1 AC
    DWORD Number;  // 0..3
};

// One entry of the frame's component table (16 bytes).
struct JPEG_FRAME_COMPONENT {
    DWORD Index;
    DWORD HorizontalFactor;
    DWORD VerticalFactor;
    DWORD QuantTable;
};

// 8x8 blocks in place of pixels: for every MCU, its blocks in MCU order, 64
// values each in row order. A write takes them instead of pixels: with
// Samples nonzero the values are 8-bit samples (0..255) that are level
// shifted, transformed and quantised; with Samples 0 they are quantised
// coefficients coded as given. A read with Samples 0 stores the quantised
// coefficients it decodes there and no pixels.
struct JPEG_RAW_SAMPLES {
    DWORD Samples;
    SHORT* Blocks;
    SIZE_T BlockCount;  // blocks available at Blocks
};

// The working record. The codec keeps its copies of the public fields here;
// the fields a caller may set are the region, the transform kind, the
// interrupt flag, the smoothing flag, the table slots and their flags, the
// per-component table numbers, the restart interval, the raw sample record
// and the comment.
//
// Reading: a region that is not the whole image (all zero is) makes a read
// decode only its pixels, counted at the read's scale, into pixels that hold
// just the region; it answers 2, and a further read of the same mode with
// another region decodes that one from the stream already read. The
// interrupt flag, set before each call, makes a baseline read put out one
// MCU a call, answering 1 (the region then locates the MCU: left and top its
// column and row, right and bottom its lower right corner in pixels; the
// next call goes on whatever the region says) until the call that puts out
// the last MCU answers 0.
struct JPEG_PROPERTIES {
    LONG Mode;            // -1 after JpegInit
    JPEG_RECT Region;     // an early stop rewrites it
    DWORD TransformKind;  // 0 or 1 (1 after JpegInit)
    DWORD FastCode;       // the fast-path code of the encoder's input stage or the decoder's output stage
    DWORD Interrupt;      // nonzero: stop after the next MCU with result 1
    DWORD SmoothUpsampling;  // 1: a read interpolates sub-sampled chroma instead of repeating it

    // Copies of the public head, with the signed row distance.
    BYTE* PixelData;
    DWORD PixelWidth;
    LONG PixelHeight;
    DWORD PixelPadBytes;
    LONG_PTR PixelPitch;
    DWORD PixelChannels;
    DWORD PixelColor;
    DWORD PixelSampling;
    LPCSTR JpegFile;
    BYTE* JpegBuffer;
    DWORD JpegSize;
    DWORD JpegWidth;
    DWORD JpegHeight;
    DWORD JpegChannels;
    DWORD JpegColor;
    DWORD JpegSampling;
    DWORD ThumbWidth;
    DWORD ThumbHeight;
    DWORD ConvertColor;
    DWORD Resample;
    DWORD Quality;

    DWORD InterleaveMode;  // 0: one interleaved scan
    DWORD McusAcross;
    DWORD McusDown;

    JPEG_QUANT_SLOT QuantTables[4];
    DWORD QuantTableCount;
    JPEG_HUFF_SLOT HuffTables[8];
    DWORD HuffTablePairs;     // DC/AC pairs in use, slots 0 .. 2 * pairs - 1
    DWORD CallerQuantTables;  // nonzero: the caller's slots replace the defaults
    DWORD CallerHuffTables;
    DWORD DcTable[4];         // per component
    DWORD AcTable[4];
    DWORD QuantTable[4];

    // The frame.
    DWORD Precision;
    DWORD Width;
    DWORD Height;
    DWORD Components;
    DWORD Hmax;
    DWORD Vmax;
    DWORD McuWidth;
    DWORD McuHeight;
    DWORD McusPerRow;
    DWORD McuCount;
    JPEG_FRAME_COMPONENT* ComponentTable;  // four entries

    DWORD RestartInterval;  // MCUs between restart markers; 0 none
    DWORD CoefficientBuffer;
    JPEG_RAW_SAMPLES* RawSamples;

    JPEG_ROUTINES* Routines;
    DWORD ProcessorClass;  // 0..6

    WORD AdobeVersion;
    WORD AdobeFlags0;
    WORD AdobeFlags1;
    WORD JfifVersion;  // major * 256 + minor
    BYTE JfifDensityUnit;
    WORD JfifXDensity;
    WORD JfifYDensity;
    BYTE JfifThumbWidth;
    BYTE JfifThumbHeight;
    BYTE* jpeg_comment;
    WORD jpeg_comment_size;

    tv::jpeg::CJpegState* State;
};

struct JPEG_PARAMS {
    DWORD UseInnerRecord;  // nonzero: the caller fills Properties directly
    BYTE* PixelData;       // source of a write, destination of a read
    DWORD PixelWidth;
    LONG PixelHeight;      // negative: the first row in memory is the bottom row
    DWORD PixelPadBytes;   // bytes after each row's pixels
    DWORD PixelChannels;   // bytes a pixel
    DWORD PixelColor;
    DWORD PixelSampling;
    LPCSTR JpegFile;       // ANSI file name of the file modes
    BYTE* JpegBuffer;      // memory of the buffer modes
    DWORD JpegSize;        // buffer size; after a write, the bytes written
    DWORD JpegWidth;
    DWORD JpegHeight;
    DWORD JpegChannels;
    DWORD JpegColor;
    DWORD JpegSampling;
    DWORD ThumbWidth;
    DWORD ThumbHeight;
    DWORD ConvertColor;
    DWORD Resample;
    DWORD Quality;         // 1 to 100
    JPEG_PROPERTIES Properties;
};

struct JPEG_VERSION {
    int Major;
    int Minor;
    int Build;
    LPCSTR Version;          // "3.00.01"
    LPCSTR InternalVersion;  // "[3.00.01.17]"
    LPCSTR BuildDate;
};

int JpegInit(JPEG_PARAMS* params);
int JpegFree(JPEG_PARAMS* params);
int JpegCheckParams(JPEG_PARAMS* params);
int JpegRead(JPEG_PARAMS* params, int mode);
int JpegWrite(JPEG_PARAMS* params, int mode);
LPCSTR JpegErrorText(int code);
const JPEG_VERSION* JpegGetVersion();
