/*
 * Uses libjpeg as a reference codec for the tests. ReadCoefficients and DecodePixels turn a byte
 * vector into an OracleImage, and EncodeWithPeer turns pixels into a byte vector. Each public call
 * keeps the libjpeg struct and an error record on its own stack and passes both to a Run function
 * that calls setjmp. When libjpeg fails, its error_exit goes to OnError or OnCompressError, which
 * longjmp back so that the Run function returns false. On the decode path the message and every
 * warning go into the OracleImage that the error record points at, and the public call destroys
 * the libjpeg struct whether the run succeeded or not.
 */
#include "oracle.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <jpeglib.h>

namespace tv::jpeg::tests {

namespace {

// base must stay the first member, because libjpeg hands back only info->err and OnError and
// OnMessage cast that pointer to the whole ErrorManager to reach jump and image.
struct ErrorManager {
    jpeg_error_mgr base;
    std::jmp_buf jump;
    // Set by Prepare; the image must outlive the decode that reports into it.
    OracleImage* image;
};

std::string MessageOf(j_common_ptr info)
{
    // JMSG_LENGTH_MAX is the buffer size libjpeg's format_message writes into.
    char text[JMSG_LENGTH_MAX];
    (*info->err->format_message)(info, text);
    return text;
}

// Takes the place of libjpeg's default error_exit. The message is stored first; then longjmp makes
// the setjmp in the running Run function, whose frame is still live, return 1.
void OnError(j_common_ptr info)
{
    auto* manager = reinterpret_cast<ErrorManager*>(info->err);
    manager->image->error = MessageOf(info);
    std::longjmp(manager->jump, 1);
}

// libjpeg passes level -1 for warnings and 0 or more for trace output. Only warnings are kept, so
// a test can fail on any one of them.
void OnMessage(j_common_ptr info, int level)
{
    if (level < 0) {
        auto* manager = reinterpret_cast<ErrorManager*>(info->err);
        manager->image->warnings.push_back(MessageOf(info));
    }
}

// libjpeg unwinds with longjmp: nothing with a destructor may live in the
// frame that calls setjmp, so the work is done in plain functions below.
void ReadHeaderFields(jpeg_decompress_struct& info, OracleImage& image)
{
    image.width = static_cast<int>(info.image_width);
    image.height = static_cast<int>(info.image_height);
    image.components = info.num_components;
    image.progressive = info.progressive_mode != 0;
    image.sawJfif = info.saw_JFIF_marker != 0;
    image.sawAdobe = info.saw_Adobe_marker != 0;
    // -1 marks a stream with no Adobe marker, so it is never mistaken for transform 0.
    image.adobeTransform = info.saw_Adobe_marker ? info.Adobe_transform : -1;
    for (int c = 0; c < info.num_components; ++c) {
        const jpeg_component_info& comp = info.comp_info[c];
        OracleComponent component;
        component.id = comp.component_id;
        component.horizontalFactor = comp.h_samp_factor;
        component.verticalFactor = comp.v_samp_factor;
        component.quantTable = comp.quant_tbl_no;
        // These counts cover the component's own samples and leave out the padding up to whole
        // MCUs. For example, a 37-pixel-wide frame with luma sampled 2 across has 5 luma blocks
        // and ceil(19/8) = 3 chroma blocks across.
        component.blocksAcross = static_cast<int>(comp.width_in_blocks);
        component.blocksDown = static_cast<int>(comp.height_in_blocks);
        image.componentInfo.push_back(std::move(component));
    }
}

void CopyCoefficients(jpeg_decompress_struct& info, jvirt_barray_ptr* arrays, OracleImage& image)
{
    for (int c = 0; c < info.num_components; ++c) {
        OracleComponent& component = image.componentInfo[c];
        // 64 coefficients a block in libjpeg's natural order, not zigzag, with blocks stored row
        // by row.
        component.coefficients.resize(static_cast<std::size_t>(component.blocksAcross) * component.blocksDown * 64);
        for (int row = 0; row < component.blocksDown; ++row) {
            // One block row at a time; FALSE asks for read-only access.
            JBLOCKARRAY rows = (*info.mem->access_virt_barray)(reinterpret_cast<j_common_ptr>(&info), arrays[c],
                                                                static_cast<JDIMENSION>(row), 1, FALSE);
            for (int column = 0; column < component.blocksAcross; ++column) {
                for (int k = 0; k < 64; ++k)
                    component.coefficients[(static_cast<std::size_t>(row) * component.blocksAcross + column) * 64 + k] =
                        rows[0][column][k];
            }
        }
    }
}

// Reads up to the first scan; called where setjmp catches the peer's errors.
void OpenStream(jpeg_decompress_struct& info, const std::vector<std::uint8_t>& jpeg, OracleImage& image)
{
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
    // TRUE makes a tables-only stream an error instead of a normal return.
    jpeg_read_header(&info, TRUE);
    ReadHeaderFields(info, image);
}

bool RunCoefficients(jpeg_decompress_struct& info, ErrorManager& errors, const std::vector<std::uint8_t>& jpeg,
                     OracleImage& image)
{
    // setjmp returns 0 on the first pass and 1 when OnError jumps back. In that case the image
    // keeps whatever fields were filled before the error.
    if (setjmp(errors.jump) != 0)
        return false;
    OpenStream(info, jpeg, image);
    // The arrays live only until jpeg_destroy_decompress, so CopyCoefficients must run here,
    // before the caller destroys info.
    jvirt_barray_ptr* arrays = jpeg_read_coefficients(&info);
    CopyCoefficients(info, arrays, image);
    jpeg_finish_decompress(&info);
    return true;
}

bool RunPixels(jpeg_decompress_struct& info, ErrorManager& errors, const std::vector<std::uint8_t>& jpeg,
               OracleOutput output, bool fancy, int scale, OracleImage& image)
{
    if (setjmp(errors.jump) != 0)
        return false;
    OpenStream(info, jpeg, image);
    // Raw keeps the stream's own colour space, so libjpeg does no colour conversion.
    if (output == OracleOutput::Rgb)
        info.out_color_space = JCS_RGB;
    else if (output == OracleOutput::Grey)
        info.out_color_space = JCS_GRAYSCALE;
    else
        info.out_color_space = info.jpeg_color_space;
    // The accurate integer IDCT, so the results do not depend on libjpeg's faster approximations.
    info.dct_method = JDCT_ISLOW;
    info.do_fancy_upsampling = fancy ? TRUE : FALSE;
    info.scale_num = 1;
    // The output size is the image size divided by scale, rounded up: a 67-pixel-wide image at
    // scale 2 comes out 34 wide.
    info.scale_denom = static_cast<unsigned>(scale);
    // The output sizes are valid only after this call, so they replace the header sizes stored by
    // OpenStream.
    jpeg_start_decompress(&info);
    image.width = static_cast<int>(info.output_width);
    image.height = static_cast<int>(info.output_height);
    image.pixelChannels = info.output_components;
    const std::size_t rowBytes = static_cast<std::size_t>(info.output_width) * info.output_components;
    image.pixels.resize(rowBytes * info.output_height);
    // output_scanline advances by one row on each jpeg_read_scanlines call, so each row lands at
    // its own offset in pixels.
    while (info.output_scanline < info.output_height) {
        JSAMPROW row = image.pixels.data() + rowBytes * info.output_scanline;
        jpeg_read_scanlines(&info, &row, 1);
    }
    jpeg_finish_decompress(&info);
    return true;
}

// Must run before jpeg_create_decompress, which needs info.err already set. jpeg_std_error fills
// in libjpeg's defaults, and then the exit and message hooks are replaced.
void Prepare(jpeg_decompress_struct& info, ErrorManager& errors, OracleImage& image)
{
    info.err = jpeg_std_error(&errors.base);
    errors.base.error_exit = OnError;
    errors.base.emit_message = OnMessage;
    errors.image = &image;
}

// There is no image to report to, so a failed encode only leaves EncodeWithPeer's vector empty.
// base stays first for the same cast as in ErrorManager.
struct CompressErrors {
    jpeg_error_mgr base;
    std::jmp_buf jump;
};

void OnCompressError(j_common_ptr info)
{
    std::longjmp(reinterpret_cast<CompressErrors*>(info->err)->jump, 1);
}

bool RunCompress(jpeg_compress_struct& info, CompressErrors& errors, const std::uint8_t* pixels, int width,
                 int height, int channels, const PeerEncodeOptions& options, unsigned char** out, unsigned long* size)
{
    if (setjmp(errors.jump) != 0)
        return false;
    jpeg_create_compress(&info);
    // libjpeg allocates the output buffer and fills in out and size; EncodeWithPeer frees the
    // buffer.
    jpeg_mem_dest(&info, out, size);
    info.image_width = static_cast<JDIMENSION>(width);
    info.image_height = static_cast<JDIMENSION>(height);
    info.input_components = channels;
    // Must be set before jpeg_set_defaults, which picks the stream's colour space from it: YCbCr
    // for RGB input, grey for grey input.
    info.in_color_space = channels == 3 ? JCS_RGB : JCS_GRAYSCALE;
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, options.quality, TRUE);
    if (channels == 3) {
        // Replaces the luma factors set by the defaults; the other components keep 1x1.
        info.comp_info[0].h_samp_factor = options.lumaH;
        info.comp_info[0].v_samp_factor = options.lumaV;
    }
    if (options.progressive)
        jpeg_simple_progression(&info);
    info.restart_interval = static_cast<unsigned>(options.restartInterval);
    jpeg_scan_info separate[3];
    // Each scan covers one component, coefficients 0 to 63, with no successive approximation,
    // which makes it a sequential non-interleaved scan. This script takes the place of any
    // progressive one set above, and separate stays alive in this frame until
    // jpeg_finish_compress.
    if (options.componentByComponent) {
        for (int c = 0; c < channels; ++c)
            separate[c] = {1, {c, 0, 0, 0}, 0, 63, 0, 0};
        info.scan_info = separate;
        info.num_scans = channels;
    }
    info.optimize_coding = options.optimise ? TRUE : FALSE;
    jpeg_start_compress(&info, TRUE);
    while (info.next_scanline < info.image_height) {
        // Rows are packed with no padding, so with width 64 and 3 channels row 1 starts at byte
        // 192. The const_cast is needed only because JSAMPROW is non-const.
        JSAMPROW row = const_cast<JSAMPROW>(pixels + static_cast<std::size_t>(info.next_scanline) * width * channels);
        jpeg_write_scanlines(&info, &row, 1);
    }
    jpeg_finish_compress(&info);
    return true;
}

} // namespace

// Every other option keeps its PeerEncodeOptions default: 2x2 luma sampling, sequential scans and
// no restarts.
std::vector<std::uint8_t> EncodeWithPeer(const std::vector<std::uint8_t>& pixels, int width, int height, int channels,
                                         int quality)
{
    PeerEncodeOptions options;
    options.quality = quality;
    return EncodeWithPeer(pixels, width, height, channels, options);
}

std::vector<std::uint8_t> EncodeWithPeer(const std::vector<std::uint8_t>& pixels, int width, int height, int channels,
                                         const PeerEncodeOptions& options)
{
    jpeg_compress_struct info{};
    CompressErrors errors{};
    info.err = jpeg_std_error(&errors.base);
    errors.base.error_exit = OnCompressError;
    // nullptr and 0 tell jpeg_mem_dest to allocate its own buffer.
    unsigned char* out = nullptr;
    unsigned long size = 0;
    std::vector<std::uint8_t> jpeg;
    if (RunCompress(info, errors, pixels.data(), width, height, channels, options, &out, &size))
        jpeg.assign(out, out + size);
    jpeg_destroy_compress(&info);
    // Freed after the compress struct is destroyed, on both paths; free of nullptr does nothing.
    std::free(out);
    return jpeg;
}

// ok tells whether the read got through jpeg_finish_decompress; when it did not, error holds
// libjpeg's message.
OracleImage ReadCoefficients(const std::vector<std::uint8_t>& jpeg)
{
    OracleImage image;
    jpeg_decompress_struct info{};
    ErrorManager errors{};
    Prepare(info, errors, image);
    image.ok = RunCoefficients(info, errors, jpeg, image);
    jpeg_destroy_decompress(&info);
    return image;
}

OracleImage DecodePixels(const std::vector<std::uint8_t>& jpeg, OracleOutput output, bool fancyUpsampling, int scale)
{
    OracleImage image;
    jpeg_decompress_struct info{};
    ErrorManager errors{};
    Prepare(info, errors, image);
    image.ok = RunPixels(info, errors, jpeg, output, fancyUpsampling, scale, image);
    jpeg_destroy_decompress(&info);
    return image;
}

} // namespace tv::jpeg::tests
