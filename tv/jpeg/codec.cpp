// The codec's entry points: the parameter block's life, its checks, the read
// and write modes and the error texts.

#include "tv/jpeg/codec.h"

#include "tv/jpeg/encoder.h"
#include "tv/jpeg/headers.h"
#include "tv/jpeg/input.h"
#include "tv/jpeg/markers.h"
#include "tv/jpeg/routines.h"
#include "tv/jpeg/sampling.h"
#include "tv/jpeg/state.h"
#include "tv/jpeg/testhooks.h"
#include "tv/jpeg/version.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <new>

using tv::jpeg::CJpegState;

namespace {

// Every even mode number is treated as a file mode and every odd one as a buffer mode.
bool IsFileMode(int mode)
{
    return mode % 2 == 0;
}

// The write modes form one contiguous range of mode numbers.
bool IsWriteMode(int mode)
{
    return mode >= JPEG_WRITE_IMAGE_FILE && mode <= JPEG_WRITE_ENTROPY_BUFFER;
}

// Modes that move pixels, or raw blocks in their place, and so need the pixel fields: modes 2, 3,
// 6 to 9 and 12 to 21.
bool IsPixelMode(int mode)
{
    return mode == 2 || mode == 3 || (mode >= 6 && mode <= 9) || (mode >= 12 && mode <= 21);
}

// Only these four write modes encode a scan. WriteWithState flushes the other write modes straight
// after their headers.
bool WritesScan(int mode)
{
    return mode == JPEG_WRITE_IMAGE_FILE || mode == JPEG_WRITE_IMAGE_BUFFER || mode == JPEG_WRITE_ENTROPY_FILE ||
           mode == JPEG_WRITE_ENTROPY_BUFFER;
}

// Bytes a pixel in memory: two for packed YCbCr pairs.
std::int64_t BytesPerPixel(DWORD pixelSampling, DWORD pixelChannels)
{
    return pixelSampling == JPEG_PIXELS_PACKED_YCBCR ? 2 : pixelChannels;
}

std::int64_t RowDistance(const JPEG_PROPERTIES& props)
{
    // For a width of 100, 3 channels and 4 pad bytes the pitch is 304. A negative PixelHeight
    // turns it into -304, and WriteWithState then starts from the last row in memory.
    std::int64_t pitch = static_cast<std::int64_t>(props.PixelWidth) * BytesPerPixel(props.PixelSampling, props.PixelChannels) +
                         static_cast<std::int64_t>(props.PixelPadBytes);
    return props.PixelHeight < 0 ? -pitch : pitch;
}

void CopyHeadIntoRecord(const JPEG_PARAMS& head, JPEG_PROPERTIES& props)
{
    props.PixelData = head.PixelData;
    props.PixelWidth = head.PixelWidth;
    props.PixelHeight = head.PixelHeight;
    props.PixelPadBytes = head.PixelPadBytes;
    props.PixelChannels = head.PixelChannels;
    props.PixelColor = head.PixelColor;
    props.PixelSampling = head.PixelSampling;
    // RowDistance reads the pixel fields of props, so this line must come after they are copied.
    props.PixelPitch = static_cast<LONG_PTR>(RowDistance(props));
    props.JpegFile = head.JpegFile;
    props.JpegBuffer = head.JpegBuffer;
    props.JpegSize = head.JpegSize;
    props.JpegWidth = head.JpegWidth;
    props.JpegHeight = head.JpegHeight;
    props.JpegChannels = head.JpegChannels;
    props.JpegColor = head.JpegColor;
    props.JpegSampling = head.JpegSampling;
    props.ThumbWidth = head.ThumbWidth;
    props.ThumbHeight = head.ThumbHeight;
    props.ConvertColor = head.ConvertColor;
    props.Resample = head.Resample;
    props.Quality = head.Quality;
}

// Decides which pixel colour and channel pairs a read may produce from the stream's colour. The
// counts must match each pair exactly, except for YCbCr pixels and JPEG_COLOR_OTHER.
bool ReadPairAllowed(DWORD jpegColor, DWORD jpegChannels, DWORD pixelColor, DWORD pixelChannels)
{
    auto out = [&](DWORD color, DWORD channels) { return pixelColor == color && pixelChannels == channels; };
    const bool rgbOut = out(JPEG_COLOR_RGB, 3) || out(JPEG_COLOR_BGR, 3);
    if (jpegColor == JPEG_COLOR_GREY && jpegChannels == 1)
        return out(JPEG_COLOR_GREY, 1) || rgbOut || out(JPEG_COLOR_RGBA_INVERTED, 4);
    if (jpegColor == JPEG_COLOR_RGB && jpegChannels == 3)
        return rgbOut || out(JPEG_COLOR_RGBA_INVERTED, 4);
    if (jpegColor == JPEG_COLOR_YCBCR && jpegChannels == 3)
        return out(JPEG_COLOR_GREY, 1) || rgbOut || out(JPEG_COLOR_RGBA_INVERTED, 4) || pixelColor == JPEG_COLOR_YCBCR;
    if ((jpegColor == JPEG_COLOR_RGBA_INVERTED || jpegColor == JPEG_COLOR_YCBCRA) && jpegChannels == 4)
        return out(JPEG_COLOR_RGBA_INVERTED, 4);
    if (jpegColor == JPEG_COLOR_OTHER)
        return pixelColor == JPEG_COLOR_OTHER;
    return false;
}

// Decides which stream colours a write may produce from the caller's pixel pair. Grey and RGB or
// BGR pixels may become YCbCr, and four-channel RGB only becomes three-channel YCbCr.
bool WritePairAllowed(DWORD pixelColor, DWORD pixelChannels, DWORD jpegColor, DWORD jpegChannels)
{
    auto to = [&](DWORD color, DWORD channels) { return jpegColor == color && jpegChannels == channels; };
    auto from = [&](DWORD color, DWORD channels) { return pixelColor == color && pixelChannels == channels; };
    if (from(JPEG_COLOR_GREY, 1))
        return to(JPEG_COLOR_GREY, 1) || to(JPEG_COLOR_YCBCR, 3);
    if (from(JPEG_COLOR_RGB, 3) || from(JPEG_COLOR_BGR, 3))
        return to(JPEG_COLOR_GREY, 1) || to(JPEG_COLOR_RGB, 3) || to(JPEG_COLOR_YCBCR, 3);
    if (from(JPEG_COLOR_RGB, 4))
        return to(JPEG_COLOR_YCBCR, 3);
    if (from(JPEG_COLOR_RGBA_INVERTED, 4))
        return to(JPEG_COLOR_RGBA_INVERTED, 4) || to(JPEG_COLOR_YCBCRA, 4);
    if (from(JPEG_COLOR_YCBCR, 3))
        return to(JPEG_COLOR_YCBCR, 3);
    if (pixelColor == JPEG_COLOR_OTHER)
        return jpegColor == JPEG_COLOR_OTHER && jpegChannels <= pixelChannels;
    return false;
}

// Three components accept any code up to JPEG_SAMPLING_2X1_1X1_1X1, and four accept three named
// codes. Every other count accepts only JPEG_SAMPLING_ALL_1X1.
bool SamplingAllowed(DWORD components, DWORD sampling)
{
    switch (components) {
    case 3:
        return sampling <= JPEG_SAMPLING_2X1_1X1_1X1;
    case 4:
        return sampling == JPEG_SAMPLING_ALL_1X1 || sampling == JPEG_SAMPLING_2X2_1X1_1X1_2X2 ||
               sampling == JPEG_SAMPLING_2X1_1X1_1X1_2X1;
    default:
        return sampling == JPEG_SAMPLING_ALL_1X1;
    }
}

// The component table for the sampling code; false when the code does not
// suit the component count.
bool BuildComponentTable(JPEG_PROPERTIES& props)
{
    const DWORD n = props.JpegChannels;
    if (n < 1 || n > 4 || !SamplingAllowed(n, props.JpegSampling))
        return false;
    // Rows are indexed by the sampling code that SamplingAllowed has just limited. Each row gives
    // the horizontal and vertical factors for up to four components, and rows three and four
    // sample the fourth component like the first.
    static constexpr DWORD kFactors[5][4][2] = {
        {{1, 1}, {1, 1}, {1, 1}, {1, 1}},
        {{2, 2}, {1, 1}, {1, 1}, {1, 1}},
        {{2, 1}, {1, 1}, {1, 1}, {1, 1}},
        {{2, 2}, {1, 1}, {1, 1}, {2, 2}},
        {{2, 1}, {1, 1}, {1, 1}, {2, 1}},
    };
    for (DWORD i = 0; i < n; ++i) {
        JPEG_FRAME_COMPONENT& component = props.ComponentTable[i];
        component.Index = i;
        component.HorizontalFactor = kFactors[props.JpegSampling][i][0];
        component.VerticalFactor = kFactors[props.JpegSampling][i][1];
        // With the caller's tables each component keeps its own table. With subsampling and colour
        // conversion, the chroma components 1 and 2 take table 1 and the others table 0, so with
        // 2x2 and four components alpha takes table 0.
        if (props.CallerQuantTables) {
            component.QuantTable = props.QuantTable[i];
        } else if (props.JpegSampling != JPEG_SAMPLING_ALL_1X1) {
            component.QuantTable = (i == 1 || i == 2) && props.ConvertColor ? 1 : 0;
        } else {
            component.QuantTable = i == 0 ? 0 : (props.ConvertColor ? 1 : props.QuantTable[i]);
        }
    }
    props.Components = n;
    return true;
}

// Derives the frame geometry from the component factors. With 2x2 sampling, a width of 100 and a
// height of 75, an MCU is 16x16, giving 7 across, 5 down and 35 in all. An InterleaveMode of 1
// keeps the MCU at 8x8.
void SetFrame(JPEG_PROPERTIES& props)
{
    props.Precision = 8;
    props.Width = props.JpegWidth;
    props.Height = props.JpegHeight;
    props.Hmax = 1;
    props.Vmax = 1;
    for (DWORD i = 0; i < props.Components; ++i) {
        props.Hmax = std::max(props.Hmax, props.ComponentTable[i].HorizontalFactor);
        props.Vmax = std::max(props.Vmax, props.ComponentTable[i].VerticalFactor);
    }
    // This overwrites any Resample value the caller set: it is true exactly when some factor
    // exceeds 1.
    props.Resample = props.Hmax != 1 || props.Vmax != 1;
    props.McuWidth = props.InterleaveMode == 1 ? 8 : 8 * props.Hmax;
    props.McuHeight = props.InterleaveMode == 1 ? 8 : 8 * props.Vmax;
    props.McusAcross = (props.Width + props.McuWidth - 1) / props.McuWidth;
    props.McusDown = (props.Height + props.McuHeight - 1) / props.McuHeight;
    props.McusPerRow = props.McusAcross;
    props.McuCount = props.McusAcross * props.McusDown;
}

// What the record must hold for the encoder to stay inside the caller's
// pixels and its own tables, also when the caller filled it directly.
int CheckRecordForWrite(const JPEG_PROPERTIES& props, int mode)
{
    // A restart interval must fit in 16 bits for every mode. The remaining checks apply only to
    // pixel modes, and only when no raw samples replace the pixels.
    if (props.RestartInterval > 0xFFFF)
        return JPEG_E_INVALID_PROPERTIES;
    if (!IsPixelMode(mode))
        return 0;
    if (props.JpegWidth < 1 || props.JpegWidth > 0xFFFF || props.JpegHeight < 1 || props.JpegHeight > 0xFFFF)
        return JPEG_E_INVALID_PROPERTIES;
    if (props.RawSamples != nullptr)
        return 0;
    if (props.PixelData == nullptr || props.PixelChannels < 1)
        return JPEG_E_INVALID_PROPERTIES;
    // The JPEG image is taken from the top-left of the pixels: it may not be
    // larger than they are.
    std::uint64_t rowPixels = props.JpegWidth;
    if (props.PixelSampling == JPEG_PIXELS_PACKED_YCBCR)
        rowPixels = (rowPixels + 1) & ~std::uint64_t{1};  // pairs share their chroma bytes
    // The sign of PixelHeight only marks the row order, so its magnitude is compared.
    const std::uint64_t rows = static_cast<std::uint64_t>(std::abs(static_cast<std::int64_t>(props.PixelHeight)));
    if (rowPixels > props.PixelWidth || props.JpegHeight > rows)
        return JPEG_E_INVALID_PROPERTIES;
    return 0;
}

// Runs one write call, which may resume a write stopped by an interrupt. It prepares the record,
// writes the headers on a fresh start, then encodes the scan, and commits the file only on full
// success.
int WriteWithState(JPEG_PARAMS& params, int mode)
{
    JPEG_PROPERTIES& props = params.Properties;
    CJpegState& state = *props.State;
    // JpegCheckParams reads the mode from the record, so the mode is stored first.
    props.Mode = mode;
    if (int result = JpegCheckParams(&params); result != 0)
        return result;
    if (!IsWriteMode(mode))
        return JPEG_E_INVALID_PROPERTIES;

    // The write's frame replaces the one a read took: a read in progress
    // cannot go on, and the next read waits for a frame header again.
    state.m_decoder.scan.reset();
    state.m_decoder.frameTaken = false;
    state.m_headerPending = true;

    // A write stopped with JPEG_INTERRUPT_SUCCESS keeps m_scan. A call in any other mode drops it
    // and its file and fails.
    if (state.m_scan && state.m_scanMode != mode) {
        // A stopped write goes on only in its own mode.
        state.m_scan.reset();
        state.m_file.reset();
        return JPEG_E_INVALID_PROPERTIES;
    }
    const bool resuming = state.m_scan != nullptr;
    // The output file is created once. A resumed write keeps writing to the file it already has.
    if (IsFileMode(mode) && !state.m_file) {
        state.m_file = tv::jpeg::COutputFile::Create(params.UseInnerRecord ? props.JpegFile : params.JpegFile);
        if (!state.m_file)
            return JPEG_E_INVALID_FILE_NAME;
    }
    // The caller's head is copied only on a fresh start and when the inner record is not used.
    // Packed YCbCr pixels written as YCbCr force 2x1 sampling.
    if (!params.UseInnerRecord && !resuming) {
        CopyHeadIntoRecord(params, props);
        if (props.PixelSampling == JPEG_PIXELS_PACKED_YCBCR && props.PixelColor == JPEG_COLOR_YCBCR &&
            props.JpegColor == JPEG_COLOR_YCBCR)
            props.JpegSampling = JPEG_SAMPLING_2X1_1X1_1X1;
    }
    // The pitch is recomputed on every call, resumes and the inner record included, with packed
    // pairs counting 2 bytes a pixel.
    props.PixelPitch = static_cast<LONG_PTR>(RowDistance(props));

    tv::jpeg::LoadDefaultTables(props);
    // Conversion is off when the stream is RGB or inverted RGBA, or the pixels are YCbCr, grey or
    // other. BGR pixels to a YCbCr stream leave it on.
    props.ConvertColor = !(props.JpegColor == JPEG_COLOR_RGB || props.JpegColor == JPEG_COLOR_RGBA_INVERTED ||
                           props.PixelColor == JPEG_COLOR_YCBCR || props.PixelColor == JPEG_COLOR_GREY ||
                           props.PixelColor == JPEG_COLOR_OTHER);
    // BuildComponentTable also refuses more than four channels. Checking here first makes the
    // error JPEG_E_INVALID_PROPERTIES instead of JPEG_E_UNSUPPORTED_SUBSAMPLING for up to 256
    // channels that JpegCheckParams lets through.
    if (props.JpegChannels > 4)
        return JPEG_E_INVALID_PROPERTIES;
    if (!BuildComponentTable(props))
        return JPEG_E_UNSUPPORTED_SUBSAMPLING;
    // SetFrame reads the factors that BuildComponentTable just filled in, so this order is
    // required.
    SetFrame(props);
    if (int result = CheckRecordForWrite(props, mode); result != 0)
        return result;

    tv::jpeg::OutputState& out = state.m_output;
    const bool progressive = state.m_progressiveScanCounter != 0;
    if (!resuming) {
        const std::int64_t pitch = props.PixelPitch;
        state.m_input.pitch = static_cast<std::ptrdiff_t>(pitch);
        state.m_input.top = props.PixelData;
        if (pitch < 0 && props.PixelData != nullptr)
            state.m_input.top = props.PixelData + (-pitch) * (std::abs(static_cast<std::int64_t>(props.PixelHeight)) - 1);
        // File modes encode into the state's own buffer, which is drained to the file. Buffer
        // modes write straight into the caller's buffer of JpegSize bytes.
        if (IsFileMode(mode))
            state.m_routines.OutputStart(out, state.m_fileBuffer.data(), state.m_fileBuffer.size());
        else
            state.m_routines.OutputStart(out, props.JpegBuffer, props.JpegSize);
        out.file = state.m_file.get();
        int result = tv::jpeg::WriteHeaders(props, mode, progressive);
        if (result == 0 && !WritesScan(mode))
            result = tv::jpeg::FlushOutput(out);
        // JpegSize reports the bytes produced so far, on failure too.
        params.JpegSize = props.JpegSize = static_cast<DWORD>(out.written);
        if (result != 0)
            return result;
    }

    int result = 0;
    if (WritesScan(mode)) {
        result = progressive ? tv::jpeg::EncodeProgressive(props) : tv::jpeg::EncodeBaseline(props);
        params.JpegSize = props.JpegSize = static_cast<DWORD>(out.written);
    }
    // An interrupted write remembers its mode so the next call can resume it. The region's right
    // edge 3 with Hmax 2 becomes (24 + 8) * 2 = 64 pixels, clipped to the width, and the bottom
    // edge is handled the same way.
    if (result == JPEG_INTERRUPT_SUCCESS) {
        state.m_scanMode = mode;
        props.Region.right = static_cast<LONG>(std::min<std::uint64_t>((props.Region.right * 8ull + 8) * props.Hmax, props.Width));
        props.Region.bottom = static_cast<LONG>(std::min<std::uint64_t>((props.Region.bottom * 8ull + 8) * props.Vmax, props.Height));
        return result;
    }
    // Only a complete, successful write commits its file. The file object is dropped either way,
    // and a failed commit becomes JPEG_E_CLOSE_FILE.
    if (result == 0 && state.m_file) {
        bool committed = state.m_file->Commit();
        state.m_file.reset();
        if (!committed)
            return JPEG_E_CLOSE_FILE;
    }
    return result;
}

bool IsHeaderReadMode(int mode)
{
    return mode == JPEG_READ_PARAMS_FILE || mode == JPEG_READ_PARAMS_BUFFER || mode == JPEG_READ_TABLES_FILE ||
           mode == JPEG_READ_TABLES_BUFFER || mode == JPEG_READ_THUMBNAIL_FILE || mode == JPEG_READ_THUMBNAIL_BUFFER;
}

// What the record must hold for the decoder to stay inside the caller's
// pixels, also when the caller filled it directly.
int CheckRecordForRead(const JPEG_PROPERTIES& props, int mode)
{
    // Reads of coefficients (raw samples with Samples 0) and modes without pixels need no pixel
    // fields.
    if (!IsPixelMode(mode) || (props.RawSamples != nullptr && props.RawSamples->Samples == 0))
        return 0;
    if (props.PixelData == nullptr || props.PixelWidth < 1 || props.PixelWidth > 0xFFFF || props.PixelChannels < 1 ||
        props.PixelChannels > 255 || props.PixelHeight == 0 || props.PixelHeight < -0xFFFF || props.PixelHeight > 0xFFFF)
        return JPEG_E_INVALID_PROPERTIES;
    return 0;
}

// The sampling code of the frame's factors.
DWORD SamplingCodeOf(const JPEG_PROPERTIES& props)
{
    // Any factor pattern other than the five named ones is reported as JPEG_SAMPLING_OTHER.
    switch (tv::jpeg::PatternOf(props)) {
    case tv::jpeg::SamplingPattern::All1x1:
        return JPEG_SAMPLING_ALL_1X1;
    case tv::jpeg::SamplingPattern::Y2x2:
        return JPEG_SAMPLING_2X2_1X1_1X1;
    case tv::jpeg::SamplingPattern::Y2x1:
        return JPEG_SAMPLING_2X1_1X1_1X1;
    case tv::jpeg::SamplingPattern::Y2x2Alpha2x2:
        return JPEG_SAMPLING_2X2_1X1_1X1_2X2;
    case tv::jpeg::SamplingPattern::Y2x1Alpha2x1:
        return JPEG_SAMPLING_2X1_1X1_1X1_2X1;
    default:
        return JPEG_SAMPLING_OTHER;
    }
}

// The colours a read reports: from the component count, and from the Adobe
// segment's transform where the stream has one.
void ReportColours(JPEG_PROPERTIES& props, const tv::jpeg::DecoderState& decoder, int mode)
{
    // Without an Adobe segment, one component reads as grey and three with a JFIF segment as
    // YCbCr. Any other case leaves JpegColor as it was.
    if (!decoder.adobeFound) {
        if (props.Components == 1)
            props.JpegColor = JPEG_COLOR_GREY;
        else if (props.Components == 3 && decoder.jfifFound)
            props.JpegColor = JPEG_COLOR_YCBCR;
    } else if (mode == JPEG_READ_PARAMS_FILE || mode == JPEG_READ_PARAMS_BUFFER) {
        // With an Adobe segment the colours are set only by parameter reads. The transform flag
        // picks YCbCr over RGB for three components, and YCbCrA over inverted RGBA for four, which
        // also sets the pixel colour.
        const bool transformed = decoder.adobeTransform != 0;
        props.PixelChannels = props.Components;
        if (props.Components == 1) {
            props.JpegColor = JPEG_COLOR_GREY;
        } else if (props.Components == 3) {
            props.JpegColor = transformed ? JPEG_COLOR_YCBCR : JPEG_COLOR_RGB;
        } else if (props.Components == 4) {
            props.JpegColor = transformed ? JPEG_COLOR_YCBCRA : JPEG_COLOR_RGBA_INVERTED;
            props.PixelColor = JPEG_COLOR_RGBA_INVERTED;
        }
    }
    // YCbCr delivered as YCbCr always switches the pixels to packed pairs.
    if (props.PixelColor == JPEG_COLOR_YCBCR && props.JpegColor == JPEG_COLOR_YCBCR)
        props.PixelSampling = JPEG_PIXELS_PACKED_YCBCR;
}

// Runs one read call. It prepares tables and the input file, reads markers and data, then copies
// what was found back into the head fields.
int ReadWithState(JPEG_PARAMS& params, int mode)
{
    JPEG_PROPERTIES& props = params.Properties;
    CJpegState& state = *props.State;
    tv::jpeg::DecoderState& decoder = state.m_decoder;
    props.Mode = mode;
    if (int result = JpegCheckParams(&params); result != 0)
        return result;
    if (IsWriteMode(mode))
        return JPEG_E_INVALID_PROPERTIES;
    if (state.m_scan) {
        // A write stopped early cannot share the block with a read.
        state.m_scan.reset();
        state.m_file.reset();
    }

    // Header reads forget earlier tables and wait for a new frame header. Other reads load the
    // caller's tables first and fail with their error.
    if (IsHeaderReadMode(mode)) {
        tv::jpeg::ForgetTables(props);
        state.m_headerPending = true;
    } else if (int result = tv::jpeg::LoadCallerTables(props); result != 0) {
        return result;
    }
    // The input file is opened once and kept across reads until a closing mode finishes, so a
    // header read can be followed by an image read of the same file.
    if (IsFileMode(mode) && !decoder.file) {
        decoder.file = tv::jpeg::CInputFile::Open(params.UseInnerRecord ? props.JpegFile : params.JpegFile);
        if (!decoder.file)
            return JPEG_E_INVALID_FILE_NAME;
        decoder.fileOffset = 0;
        decoder.imageFinished = false;
    }
    if (!params.UseInnerRecord)
        CopyHeadIntoRecord(params, props);
    // A read's rows hold PixelChannels bytes a pixel, packed pairs included.
    std::int64_t pitch = static_cast<std::int64_t>(props.PixelWidth) * props.PixelChannels + props.PixelPadBytes;
    // Unlike a write, the read pitch uses PixelChannels, so packed pairs with 2 channels and a
    // width of 100 give 200 bytes a row.
    props.PixelPitch = static_cast<LONG_PTR>(props.PixelHeight < 0 ? -pitch : pitch);
    if (int result = CheckRecordForRead(props, mode); result != 0)
        return result;

    int result = tv::jpeg::ReadMarkers(props);
    // Non-negative results are the success and interrupt codes. Colours are reported only once a
    // frame header has been taken.
    if (result >= 0 && decoder.frameTaken)
        ReportColours(props, decoder, mode);

    // Where the file stands for the next read: on the marker a header read
    // stopped at, else after what was read.
    if (decoder.file) {
        // An endPosition of all ones means no stopping marker was recorded.
        decoder.fileOffset = decoder.endPosition != std::uint64_t(-1) ? decoder.endPosition : decoder.stream.Position();
        // Image, tables and entropy reads close the file after success. Parameter and thumbnail
        // reads keep it open for the next read.
        const bool closes = mode == JPEG_READ_IMAGE_FILE || mode == JPEG_READ_TABLES_FILE || mode == JPEG_READ_ENTROPY_FILE;
        if (result == 0 && closes) {
            const bool closed = decoder.file->Close();
            decoder.file.reset();
            if (!closed)
                result = JPEG_E_CLOSE_FILE;
        }
    }

    // The frame fields go back to the caller only when a frame was read, with the sampling code
    // recomputed from the actual factors.
    if (decoder.frameTaken) {
        params.JpegWidth = props.JpegWidth;
        params.JpegHeight = props.JpegHeight;
        params.JpegChannels = props.JpegChannels;
        params.JpegSampling = props.JpegSampling = SamplingCodeOf(props);
    }
    params.ThumbWidth = props.ThumbWidth;
    params.ThumbHeight = props.ThumbHeight;
    params.ConvertColor = props.ConvertColor;
    params.Resample = props.Resample;
    params.JpegColor = props.JpegColor;
    params.PixelColor = props.PixelColor;
    params.PixelChannels = props.PixelChannels;

    if (result == JPEG_INTERRUPT_SUCCESS) {
        // The region is converted as in a write: an edge index of 3 with a factor of 2 gives 64
        // pixels, clipped to the frame.
        props.Region.right = static_cast<LONG>(std::min<std::uint64_t>((props.Region.right * 8ull + 8) * props.Hmax, props.Width));
        props.Region.bottom = static_cast<LONG>(std::min<std::uint64_t>((props.Region.bottom * 8ull + 8) * props.Vmax, props.Height));
    }
    return result;
}

} // namespace

// Allocates the state, chooses the routine table from the detected processor and the CPU option,
// and fills the head with defaults. The defaults are 3-channel BGR pixels to a 2x2 YCbCr stream at
// quality 75. Allocation failure maps to JPEG_E_MEMORY and any other exception to
// JPEG_E_EXCEPTION.
int JpegInit(JPEG_PARAMS* params)
{
    if (params == nullptr)
        return JPEG_E_INVALID_PROPERTIES;
    try {
        auto state = std::make_unique<CJpegState>();
        const DWORD processorClass =
            tv::jpeg::DetermineProcessorClass(tv::jpeg::DetectProcessor(), tv::jpeg::ReadUseCpuOption());
        tv::jpeg::FillRoutineTable(state->m_routines, processorClass);

        params->UseInnerRecord = 0;
        params->PixelData = nullptr;
        params->PixelWidth = 0;
        params->PixelHeight = 0;
        params->PixelPadBytes = 0;
        params->PixelChannels = 3;
        params->PixelColor = JPEG_COLOR_BGR;
        params->PixelSampling = JPEG_PIXELS_INTERLEAVED;
        params->JpegFile = nullptr;
        params->JpegBuffer = nullptr;
        params->JpegSize = 0;
        params->JpegWidth = 0;
        params->JpegHeight = 0;
        params->JpegChannels = 3;
        params->JpegColor = JPEG_COLOR_YCBCR;
        params->JpegSampling = JPEG_SAMPLING_2X2_1X1_1X1;
        params->ThumbWidth = 0;
        params->ThumbHeight = 0;
        params->ConvertColor = 1;
        params->Resample = 1;
        params->Quality = 75;

        JPEG_PROPERTIES& props = params->Properties;
        props = JPEG_PROPERTIES{};
        // A mode of -1 fails JpegCheckParams until a read or write sets a real mode.
        props.Mode = -1;
        props.TransformKind = 1;
        CopyHeadIntoRecord(*params, props);
        for (DWORD i = 0; i < 4; ++i) {
            props.DcTable[i] = i == 0 ? 0 : 1;
            props.AcTable[i] = i == 0 ? 0 : 1;
            props.QuantTable[i] = i == 0 ? 0 : 1;
            // Each entry is {index, 1, 1, table}: component 0 uses table 0 and the rest use table
            // 1, matching the DC, AC and quantisation choices above.
            state->m_components[i] = {i, 1, 1, i == 0 ? 0u : 1u};
        }
        props.Precision = 8;
        props.ComponentTable = state->m_components.data();
        props.Routines = &state->m_routines;
        props.ProcessorClass = processorClass;
        props.AdobeVersion = 100;
        props.JfifVersion = 0x0101;
        props.JfifXDensity = 1;
        props.JfifYDensity = 1;
        props.State = state.release();  // JpegFree takes it back
        return JPEG_SUCCESS;
    } catch (const std::bad_alloc&) {
        return JPEG_E_MEMORY;
    } catch (...) {
        return JPEG_E_EXCEPTION;
    }
}

// Reclaims the state. A null block, or one already freed, returns success, so a second call does
// nothing.
int JpegFree(JPEG_PARAMS* params)
{
    if (params == nullptr || params->Properties.State == nullptr)
        return JPEG_SUCCESS;
    JPEG_PROPERTIES& props = params->Properties;
    // The record's pointers into the state are cleared before the state is released at the end of
    // this function.
    std::unique_ptr<CJpegState> state(props.State);
    props.State = nullptr;
    props.Routines = nullptr;
    props.ComponentTable = nullptr;
    // A component count this large means the block was overwritten; it is
    // still released whole.
    int result = props.Components >= 256 ? JPEG_E_INVALID_PROPERTIES : JPEG_SUCCESS;
    // An unfinished output file is discarded rather than committed. Only the first error is kept
    // as the result.
    if (state->m_file && !state->m_file->Discard() && result == JPEG_SUCCESS)
        result = JPEG_E_CLOSE_FILE;
    if (state->m_decoder.file && !state->m_decoder.file->Close() && result == JPEG_SUCCESS)
        result = JPEG_E_CLOSE_FILE;
    props.QuantTableCount = 0;
    props.HuffTablePairs = 0;
    return result;
}

// With UseInnerRecord every check here is skipped, and only CheckRecordForRead or
// CheckRecordForWrite guard the record.
int JpegCheckParams(JPEG_PARAMS* params)
{
    if (params == nullptr)
        return JPEG_E_INVALID_PROPERTIES;
    if (params->UseInnerRecord)
        return JPEG_SUCCESS;
    const JPEG_PARAMS& p = *params;
    const JPEG_PROPERTIES& props = p.Properties;
    const int mode = props.Mode;
    if (mode < 0 || mode > JPEG_READ_THUMBNAIL_BUFFER)
        return JPEG_E_INVALID_PROPERTIES;
    const bool write = IsWriteMode(mode);
    const bool pixels = IsPixelMode(mode);
    // Blocks stand in for pixels in a write; a read puts pixels out unless
    // the record asks for coefficients.
    const bool rawBlocks = props.RawSamples != nullptr && (write || props.RawSamples->Samples == 0);

    // The pixel fields are checked only when pixels will really be read or written.
    if (pixels && !rawBlocks) {
        if (p.PixelData == nullptr || p.PixelWidth < 1 || p.PixelWidth > 0xFFFF || p.PixelHeight < -0xFFFF ||
            p.PixelHeight > 0xFFFF)
            return JPEG_E_INVALID_PROPERTIES;
        if ((mode == JPEG_READ_THUMBNAIL_FILE || mode == JPEG_READ_THUMBNAIL_BUFFER) &&
            p.PixelColor != JPEG_COLOR_RGB && p.PixelColor != JPEG_COLOR_BGR)
            return JPEG_E_THUMBNAIL_COLOR;
        if (static_cast<LONG>(p.PixelPadBytes) < 0 || p.PixelChannels < 1 || p.PixelChannels > 255)
            return JPEG_E_INVALID_PROPERTIES;
        if (p.PixelSampling != JPEG_PIXELS_INTERLEAVED &&
            !(p.PixelSampling == JPEG_PIXELS_PACKED_YCBCR && p.PixelColor == JPEG_COLOR_YCBCR))
            return JPEG_E_UNSUPPORTED_SUBSAMPLING;
    }
    // A file mode needs a file name, and a buffer mode a buffer of at least one byte.
    if (IsFileMode(mode) ? p.JpegFile == nullptr : (p.JpegBuffer == nullptr || p.JpegSize == 0))
        return JPEG_E_INVALID_PROPERTIES;
    if (p.JpegChannels < 1 || p.JpegChannels > 256)
        return JPEG_E_INVALID_PROPERTIES;
    if (write) {
        if (pixels) {
            if (p.JpegWidth < 1 || p.JpegWidth > 0xFFFF || p.JpegHeight < 1 || p.JpegHeight > 0xFFFF)
                return JPEG_E_INVALID_PROPERTIES;
            // A stream may have more channels than the pixels only when the pixels are grey or the
            // stream is YCbCr, as in 1-channel grey to 3-channel YCbCr.
            if (p.JpegChannels > p.PixelChannels && p.PixelColor != JPEG_COLOR_GREY && p.JpegColor != JPEG_COLOR_YCBCR)
                return JPEG_E_INVALID_PROPERTIES;
        }
        if (!SamplingAllowed(p.JpegChannels, p.JpegSampling))
            return JPEG_E_UNSUPPORTED_SUBSAMPLING;
        if (!WritePairAllowed(p.PixelColor, p.PixelChannels, p.JpegColor, p.JpegChannels))
            return JPEG_E_INVALID_PROPERTIES;
    } else if (!ReadPairAllowed(p.JpegColor, p.JpegChannels, p.PixelColor, p.PixelChannels)) {
        return JPEG_E_INVALID_PROPERTIES;
    }
    if (props.TransformKind > 1)
        return JPEG_E_INVALID_PROPERTIES;
    if (props.RawSamples != nullptr && props.CoefficientBuffer == 1)
        return JPEG_E_INVALID_PROPERTIES;
    return JPEG_SUCCESS;
}

// Runs the read with every exception turned into an error code. Any negative result drops the scan
// and the input file and marks the image finished. The routines' end-of-processing hook runs after
// every call.
int JpegRead(JPEG_PARAMS* params, int mode)
{
    if (params == nullptr || params->Properties.State == nullptr)
        return JPEG_E_INVALID_PROPERTIES;
    CJpegState& state = *params->Properties.State;
    int result;
    try {
        result = ReadWithState(*params, mode);
    } catch (const std::bad_alloc&) {
        result = JPEG_E_MEMORY;
    } catch (...) {
        result = JPEG_E_EXCEPTION;
    }
    if (result < 0) {
        // A failed read leaves nothing to go on with: the next one starts
        // afresh.
        state.m_decoder.scan.reset();
        state.m_decoder.file.reset();
        state.m_decoder.imageFinished = true;
    }
    state.m_routines.EndOfProcessing();
    return result;
}

// As JpegRead, for writes: a negative result drops the stopped scan and the output file without
// committing it.
int JpegWrite(JPEG_PARAMS* params, int mode)
{
    if (params == nullptr || params->Properties.State == nullptr)
        return JPEG_E_INVALID_PROPERTIES;
    CJpegState& state = *params->Properties.State;
    int result;
    try {
        result = WriteWithState(*params, mode);
    } catch (const std::bad_alloc&) {
        result = JPEG_E_MEMORY;
    } catch (...) {
        result = JPEG_E_EXCEPTION;
    }
    if (result < 0) {
        // Nothing of a failed write stays: no scan to go on with, no file.
        state.m_scan.reset();
        state.m_file.reset();
    }
    state.m_routines.EndOfProcessing();
    return result;
}

LPCSTR JpegErrorText(int code)
{
    // Texts run from JPEG_ROI_SUCCESS downward, one code per entry: JPEG_ROI_SUCCESS - 2 gives
    // "Success".
    static constexpr LPCSTR kTexts[] = {
        "ROI Success",
        "Interrupt Success",
        "Success",
        "Exception detected",
        "Invalid Encoder",
        "Unsupported subsampling",
        "Unsupported bytes per pixel",
        "Memory error",
        "Bad Huffman table",
        "Bad Quantization table",
        "Invalid JPEG_PROPERTIES",
        "Error close file",
        "Invalid file name",
        "Error EOF",
        "Not supported",
        "Not JPEG",
        "Error COMP",
        "Error SOF",
        "Error DNL",
        "No Huffman table",
        "No Quantization table",
        "No frame",
        "Multiply frame",
        "Data error",
        "No image",
        "File error",
        "Internal error",
        "Bad RST marker",
        "Thumbnail too small",
        "Thumbnail has wrong color",
        "Output buffer too small",
        "Unsupported frame was found",
        "Error access to jpeg_comment buffer",
    };
    // JPEG_E_RESERVED has its own text. Any code outside JPEG_ROI_SUCCESS to JPEG_E_COMMENT_BUFFER
    // gives "Unknown error code" rather than reading past the table.
    if (code == JPEG_E_RESERVED)
        return "Reserved";
    if (code > JPEG_ROI_SUCCESS || code < JPEG_E_COMMENT_BUFFER)
        return "Unknown error code";
    return kTexts[JPEG_ROI_SUCCESS - code];
}

const JPEG_VERSION* JpegGetVersion()
{
    // The version record is static, so the returned pointer stays valid for the life of the
    // program.
    static constexpr JPEG_VERSION kVersion = {3, 0, 1, tv::jpeg::kVersionText, tv::jpeg::kInternalVersionText,
                                              tv::jpeg::kBuildDateText};
    return &kVersion;
}
