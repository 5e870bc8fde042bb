/*
 * Decodes JPEG, PNG and BMP bytes into raw pixels and encodes raw pixels back into those formats.
 * decodeImage lets the leading bytes choose a decoder, takes RGBA from it and has
 * convertRgbaPixels reduce that to the kind asked for, while the two grey PNG readers skip the
 * RGBA step. Encoding runs through encodeImageToByteBuffer, which checks kind and size before it
 * picks a coder; the save functions and the YCbCr entry build on it. The state shared between
 * calls is one cancellation pointer per thread: a scope installs it before a decode, and the JPEG
 * monitor, the PNG inflate loop and the pixel conversion poll it.
 */
#include "frames/codecs/ImageCodec.h"

#include "frames/kernels/ColorConversion.h"

#include <lodepng.h>
#include <turbojpeg.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <csetjmp>
#include <cstddef>
#include <cstdio> // jpeglib.h needs FILE
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <jpeglib.h>

namespace {

// Null means that decodes on this thread cannot be cancelled. Being thread-local, a scope opened
// on one thread has no effect on decodes that run on another.
thread_local const std::atomic<bool>* t_decodeCancellation = nullptr;

bool decodeCancelled()
{
    // Relaxed order is enough because the flag only asks for a stop; no other data is read on the
    // strength of it.
    const std::atomic<bool>* flag = t_decodeCancellation;
    return flag && flag->load(std::memory_order_relaxed);
}

// Owns a TurboJPEG handle so that every return path destroys it. The handle may be null after a
// failed init, so users test it before the first call.
struct TurboHandle {
    tjhandle handle;
    explicit TurboHandle(tjhandle h) : handle(h) {}
    ~TurboHandle()
    {
        if (handle)
            tjDestroy(handle);
    }
};

// Takes over a block that a third-party coder allocated with malloc.
void adoptMalloc(ByteBuffer& output, unsigned char* block, size_t size)
{
    output.adopt(block, size, size);
}

// Two bytes decide, but a third must be present, so a bare start marker does not count as a JPEG.
bool isJpeg(const uint8_t* d, uint64_t n) { return n >= 3 && d[0] == 0xFF && d[1] == 0xD8; }
bool isPng(const uint8_t* d, uint64_t n)
{
    static const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    return n >= 8 && std::memcmp(d, kSignature, 8) == 0;
}
bool isBmp(const uint8_t* d, uint64_t n) { return n >= 2 && d[0] == 'B' && d[1] == 'M'; }

// A progressive JPEG may repeat scans without end; real files have a few dozen.
constexpr int kMaxJpegScans = 500;

// The libjpeg error manager and progress monitor of one decode: errors, a cancellation and
// runaway scan counts all leave through the jump buffer; warnings are ignored, as the encoder
// side of this file does.
struct JpegDecodeGuard {
    // libjpeg knows this member through info.err, which is how the callbacks find the rest of the
    // guard.
    jpeg_error_mgr errors;
    jpeg_progress_mgr progress;
    std::jmp_buf jump;
};

JpegDecodeGuard* jpegGuardOf(j_common_ptr info)
{
    // info->err points at the errors member, so stepping back by that member's offset gives the
    // enclosing guard. It holds only for a decoder whose err was set from a JpegDecodeGuard, and
    // offsetof keeps it right if the members are reordered.
    return reinterpret_cast<JpegDecodeGuard*>(reinterpret_cast<char*>(info->err) -
                                              offsetof(JpegDecodeGuard, errors));
}

// libjpeg requires that its error_exit does not return. The value 1 makes setjmp in
// decodeJpegToRgba return non-zero, which selects its clean-up branch.
[[noreturn]] void jpegGiveUp(j_common_ptr info) { std::longjmp(jpegGuardOf(info)->jump, 1); }

void jpegIgnoreMessage(j_common_ptr, int) {}

// libjpeg calls this repeatedly while it works, also inside jpeg_start_decompress, which reads all
// scans of a progressive file before it returns. Checking only between rows would therefore miss
// the longest part. Scan 500 still passes; scan 501 ends the decode.
void jpegCheckProgress(j_common_ptr info)
{
    const auto* decompress = reinterpret_cast<j_decompress_ptr>(info);
    if (decodeCancelled() || decompress->input_scan_number > kMaxJpegScans)
        jpegGiveUp(info);
}

// Decodes through libjpeg's scanline interface (the engine TurboJPEG wraps, with its defaults:
// accurate DCT, smooth upsampling), which lets a cancellation or an endless progressive file stop
// the decode part way. Nothing here may need a destructor: errors leave by longjmp.
bool decodeJpegToRgba(const uint8_t* data, uint64_t size, int32_t& width, int32_t& height,
                      ByteBuffer& rgba)
{
    // unsigned long has 32 bits on some platforms, where the cast for jpeg_mem_src would cut a
    // larger size short.
    if (size > 0xFFFFFFFFu)
        return false;
    JpegDecodeGuard guard;
    jpeg_decompress_struct info;
    // Fills in all the default handlers, so the replacements must come after it. The default
    // error_exit would end the process.
    info.err = jpeg_std_error(&guard.errors);
    guard.errors.error_exit = jpegGiveUp;
    guard.errors.emit_message = jpegIgnoreMessage;
    guard.progress.progress_monitor = jpegCheckProgress;
    // Must be armed before the first libjpeg call, since creating the decompressor can already
    // raise an error. After a jump, locals changed since setjmp have no dependable value, so the
    // branch uses none of them.
    if (setjmp(guard.jump) != 0) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    jpeg_create_decompress(&info);
    // Creating the decompressor clears the struct apart from a few fields such as err, so the
    // monitor can be attached only now.
    info.progress = &guard.progress;
    jpeg_mem_src(&info, data, static_cast<unsigned long>(size));
    // TRUE makes a file that holds only tables, without an image, an error, which leaves through
    // the jump.
    jpeg_read_header(&info, TRUE);
    const uint64_t w = info.image_width, h = info.image_height;
    // The header alone gives the size, so an oversized image is refused before its output block is
    // allocated. The product is taken in 64 bits.
    if (w == 0 || h == 0 || w * h > kMaxDecodedPixels) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    // Reading the header sets a default output colour space, so the choice has to fall between
    // jpeg_read_header and jpeg_start_decompress. The library fills the alpha byte with 255.
    info.out_color_space = JCS_EXT_RGBA;
    if (!rgba.resize(w * h * 4, ByteBuffer::kDiscardContents)) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    jpeg_start_decompress(&info);
    // Several rows per call, as many as the decoder produces at once (one iMCU row at most).
    constexpr int kRowsPerCall = 16;
    JSAMPROW rows[kRowsPerCall];
    // A call may deliver fewer rows than requested, so each round starts from output_scanline,
    // which the library advances, and not from a count kept here. In an image 100 pixels wide, row
    // 16 starts at byte 16 × 100 × 4 = 6400.
    while (info.output_scanline < info.output_height) {
        const JDIMENSION first = info.output_scanline;
        const int count = int(std::min<JDIMENSION>(kRowsPerCall, info.output_height - first));
        for (int r = 0; r < count; ++r)
            rows[r] = rgba.data() + (uint64_t(first) + uint64_t(r)) * w * 4;
        jpeg_read_scanlines(&info, rows, JDIMENSION(count));
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    // Set only once finishing has raised no error, so a failed decode leaves the caller's width
    // and height as they were. The contents of rgba are not kept on failure.
    width = int32_t(w);
    height = int32_t(h);
    return true;
}

// lodepng's zlib step done by zlib in steps of kInflateStep output bytes, so that a cancellation
// is seen between steps, and never beyond the settings' output limit (the scanlines the header
// promises).
constexpr size_t kInflateStep = size_t(1) << 20;

// Follows LodePNG's contract for a custom zlib step: 0 means success, any other value an error,
// and the block comes from the malloc family because LodePNG takes it over and frees it. out and
// outSize are written on success only.
unsigned inflateInSteps(unsigned char** out, size_t* outSize, const unsigned char* in,
                        size_t inSize, const LodePNGDecompressSettings* settings)
{
    const size_t limit = settings->max_output_size;
    // Zeroed fields make zlib use its default allocators and start with no input.
    z_stream z{};
    if (inflateInit(&z) != Z_OK)
        return 1;
    z.next_in = const_cast<unsigned char*>(in);
    unsigned char* buffer = nullptr;
    size_t capacity = 0, used = 0;
    int status = Z_OK;
    size_t inLeft = inSize;
    // Runs while zlib reports Z_OK. Each break leaves the status at Z_OK, which is not
    // Z_STREAM_END, so a cancelled, oversized or memory-starved run ends in the failure branch
    // below.
    while (status == Z_OK) {
        if (decodeCancelled())
            break;
        if (used == capacity) {
            // Doubles from 1 MiB up to the limit: with a limit of 3 MiB the capacity goes 1, 2, 3
            // MiB, and the next attempt cannot grow and stops the loop.
            const size_t grown = std::min(limit, std::max<size_t>(2 * capacity, kInflateStep));
            if (grown <= capacity)
                break; // more output than the image can hold
            auto* bigger = static_cast<unsigned char*>(std::realloc(buffer, grown));
            // A failed realloc keeps the old block alive; buffer still points at it, so the
            // failure branch can free it.
            if (!bigger)
                break;
            buffer = bigger;
            capacity = grown;
        }
        // Never 0, as the buffer was grown when full. The cap of 1 MiB on both counts lets them
        // fit zlib's uInt and bounds the work between two looks at the flag.
        const uInt step = uInt(std::min(capacity - used, kInflateStep));
        const uInt feed = uInt(std::min<size_t>(inLeft, kInflateStep));
        // The output pointer is set anew because realloc may have moved the buffer. next_in needs
        // no reset: inflate advances it through the contiguous input.
        z.next_out = buffer + used;
        z.avail_out = step;
        z.avail_in = feed;
        status = inflate(&z, Z_NO_FLUSH);
        // zlib leaves the unused room in avail_out: a step of 1,048,576 with 48,576 left over
        // produced 1,000,000 bytes. Input is counted the same way.
        used += step - z.avail_out;
        inLeft -= feed - z.avail_in;
        // Z_BUF_ERROR only says that no progress was possible. With input left or the output full,
        // another round can help; with the input used up and room to spare the stream is
        // truncated, and keeping the error ends the loop.
        if (status == Z_BUF_ERROR && inLeft > 0 && z.avail_out > 0)
            status = Z_OK; // it wanted more input than this step gave it
        else if (status == Z_BUF_ERROR && z.avail_out == 0)
            status = Z_OK;
    }
    inflateEnd(&z);
    if (status != Z_STREAM_END) {
        std::free(buffer);
        return 1;
    }
    *out = buffer;
    *outSize = used;
    return 0;
}

// Decodes a PNG into `type`/`bitDepth` pixels, the zlib step bounded and cancellable; the block
// is lodepng's (malloc'd), and null on failure.
unsigned char* decodePngBounded(const uint8_t* data, uint64_t size, LodePNGColorType type,
                                unsigned bitDepth, unsigned& w, unsigned& h,
                                uint64_t maxPixels = kMaxDecodedPixels)
{
    // The state carries both the settings and the parsed header, and owns memory, so every path
    // runs down to the single clean-up at the end.
    LodePNGState state;
    lodepng_state_init(&state);
    unsigned char* out = nullptr;
    const unsigned inspectError = lodepng_inspect(&w, &h, &state, data, size);
    // lodepng_inspect reads only the header, so both pixel limits apply before the image data is
    // inflated or a pixel block allocated.
    if (inspectError == 0 && w != 0 && h != 0 && uint64_t(w) * uint64_t(h) <= kMaxDecodedPixels &&
        uint64_t(w) * uint64_t(h) <= maxPixels) {
        // Every filtered row, interlaced or not, at the widest pixel (16-bit RGBA).
        state.decoder.zlibsettings.max_output_size =
            size_t((uint64_t(h) + 8) * (uint64_t(w) * 8 + 8));
        // For 100 × 50 pixels the limit above is 58 × 808 = 46,864 bytes, against 50 × 801 =
        // 40,050 for plain 16-bit RGBA rows with their filter bytes.
        state.decoder.zlibsettings.custom_zlib = inflateInSteps;
        state.info_raw.colortype = type;
        state.info_raw.bitdepth = bitDepth;
        if (lodepng_decode(&out, &w, &h, &state, data, size) != 0) {
            // A failed decode may already have set out, for instance when the colour conversion
            // fails; free accepts null as well.
            std::free(out);
            out = nullptr;
        }
    }
    lodepng_state_cleanup(&state);
    return out;
}

bool decodePngToRgba(const uint8_t* data, uint64_t size, int32_t& width, int32_t& height,
                     ByteBuffer& rgba)
{
    unsigned w = 0, h = 0;
    unsigned char* out = decodePngBounded(data, size, LCT_RGBA, 8, w, h);
    if (!out)
        return false;
    adoptMalloc(rgba, out, size_t(w) * size_t(h) * 4);
    // Neither side is 0 and their product is at most 2^28, so each side fits an int32_t.
    width = int32_t(w);
    height = int32_t(h);
    return true;
}

bool decodeToRgba(const uint8_t* data, uint64_t size, int32_t& width, int32_t& height,
                  ByteBuffer& rgba)
{
    if (!data || size == 0)
        return false;
    if (isJpeg(data, size))
        return decodeJpegToRgba(data, size, width, height, rgba);
    if (isPng(data, size))
        return decodePngToRgba(data, size, width, height, rgba);
    if (isBmp(data, size))
        return decodeBmpToRgba(data, size, width, height, rgba);
    return false;
}

bool encodeJpeg(const uint8_t* pixels, ImagePixelKind kind, int32_t width, int32_t height,
                float quality, ByteBuffer& output)
{
    TurboHandle tj(tjInitCompress());
    if (!tj.handle)
        return false;
    // Colour is stored with chroma halved in both directions (4:2:0), grey with no chroma planes.
    // JPEG has no alpha, so the fourth byte of RGBA pixels is ignored.
    int format = TJPF_RGB;
    int subsampling = TJSAMP_420;
    if (kind == kPixelGray8) {
        format = TJPF_GRAY;
        subsampling = TJSAMP_GRAY;
    } else if (kind == kPixelRgba8) {
        format = TJPF_RGBA;
    }
    // A null pointer makes TurboJPEG allocate the output itself; the block must go back through
    // tjFree on every path.
    unsigned char* jpeg = nullptr;
    unsigned long jpegSize = 0;
    if (tjCompress2(tj.handle, pixels, width, width * bytesPerPixel(kind), height, format, &jpeg,
                    &jpegSize, subsampling, jpegQualityFromFloat(quality), TJFLAG_ACCURATEDCT) !=
        0) {
        tjFree(jpeg);
        return false;
    }
    // tjFree is free() for buffers the library allocated; copy to stay on one allocator.
    const bool ok = output.resize(jpegSize, ByteBuffer::kDiscardContents);
    if (ok)
        std::memcpy(output.data(), jpeg, jpegSize);
    tjFree(jpeg);
    return ok;
}

// Encodes with the file's colour type equal to the raw one: no automatic reduction, so a
// four-channel image stays four channels and 16-bit grey stays 16 bits.
bool encodePngExactly(const uint8_t* pixels, int32_t width, int32_t height,
                      LodePNGColorType type, unsigned bitDepth, ByteBuffer& output)
{
    LodePNGState state;
    lodepng_state_init(&state);
    // info_raw describes the pixels passed in and info_png the file; setting both alike leaves
    // LodePNG nothing to convert.
    state.info_raw.colortype = type;
    state.info_raw.bitdepth = bitDepth;
    state.info_png.color.colortype = type;
    state.info_png.color.bitdepth = bitDepth;
    state.encoder.auto_convert = 0;
    unsigned char* png = nullptr;
    size_t pngSize = 0;
    const unsigned error =
        lodepng_encode(&png, &pngSize, pixels, unsigned(width), unsigned(height), &state);
    lodepng_state_cleanup(&state);
    if (error != 0) {
        std::free(png);
        return false;
    }
    adoptMalloc(output, png, pngSize);
    return true;
}

bool encodePng(const uint8_t* pixels, ImagePixelKind kind, int32_t width, int32_t height,
               ByteBuffer& output)
{
    // encodeImageToByteBuffer lets only grey, RGB and RGBA through to here, so whatever is neither
    // grey nor RGBA is RGB.
    LodePNGColorType type = LCT_RGB;
    if (kind == kPixelGray8)
        type = LCT_GREY;
    else if (kind == kPixelRgba8)
        type = LCT_RGBA;
    return encodePngExactly(pixels, width, height, type, 8, output);
}

} // namespace

int32_t bytesPerPixel(ImagePixelKind kind)
{
    switch (kind) {
    case kPixelGray8:
    case kPixelFirstChannel8:
        return 1;
    case kPixelRgb8:
        return 3;
    case kPixelRgba8:
        return 4;
    case kPixelGray16:
        return 2;
    }
    return 0;
}

int32_t jpegQualityFromFloat(float quality)
{
    const float scaled = quality * 100.0f;
    // Written as a negation so that NaN, which fails every comparison, also gives 1. The range is
    // settled before the cast because converting an out-of-range float to an integer is undefined.
    // 0.5 gives 50, 0.005 gives 1 and 2.0 gives 100.
    if (!(scaled >= 1.0f))
        return 1;
    if (scaled >= 100.0f)
        return 100;
    return int32_t(scaled);
}

// Keeps the pointer, not the value, so the flag must outlive the scope. A null flag switches
// cancellation off until the scope ends.
ScopedDecodeCancellation::ScopedDecodeCancellation(const std::atomic<bool>* flag)
    : previous_(t_decodeCancellation)
{
    t_decodeCancellation = flag;
}

// Puts back what the constructor found, so nested scopes must end in reverse order and on the
// thread that opened them.
ScopedDecodeCancellation::~ScopedDecodeCancellation() { t_decodeCancellation = previous_; }

const std::atomic<bool>* ScopedDecodeCancellation::current() { return t_decodeCancellation; }

// Applies no kMaxDecodedPixels limit: a size reported here may still be refused by the decoders.
// width and height change only on success.
bool readImageSize(const uint8_t* data, uint64_t size, int32_t& width, int32_t& height)
{
    if (!data || size == 0)
        return false;
    int w = 0, h = 0;
    if (isJpeg(data, size)) {
        if (size > 0xFFFFFFFFu)
            return false;
        TurboHandle tj(tjInitDecompress());
        int subsampling = 0, colorspace = 0;
        if (!tj.handle || tjDecompressHeader3(tj.handle, data, static_cast<unsigned long>(size),
                                              &w, &h, &subsampling, &colorspace) != 0)
            return false;
    } else if (isPng(data, size)) {
        unsigned pw = 0, ph = 0;
        LodePNGState state;
        lodepng_state_init(&state);
        const unsigned error = lodepng_inspect(&pw, &ph, &state, data, size);
        lodepng_state_cleanup(&state);
        // PNG dimensions are unsigned; values above INT32_MAX would turn negative in the casts
        // below.
        if (error != 0 || pw > 0x7FFFFFFFu || ph > 0x7FFFFFFFu)
            return false;
        w = int(pw);
        h = int(ph);
    } else if (isBmp(data, size)) {
        // The width and the (signed, negative when top-down) height of the info header.
        constexpr uint64_t kBmpSizeEnd = 26;
        // The width occupies bytes 18 to 21 and the height bytes 22 to 25, so 26 bytes are enough
        // to read both.
        if (size < kBmpSizeEnd)
            return false;
        int32_t rawWidth = 0, rawHeight = 0;
        std::memcpy(&rawWidth, data + 18, 4);
        std::memcpy(&rawHeight, data + 22, 4);
        // Has no positive counterpart in 32 bits, so negating it below would overflow. A top-down
        // height of -480 becomes 480.
        if (rawHeight == INT32_MIN)
            return false;
        w = rawWidth;
        h = rawHeight < 0 ? -rawHeight : rawHeight;
    } else {
        return false;
    }
    // A header cut short reads as no size at all.
    if (w <= 0 || h <= 0)
        return false;
    width = w;
    height = h;
    return true;
}

bool convertRgbaPixels(const uint8_t* rgba, uint64_t count, ImagePixelKind kind, uint8_t* out)
{
    // Goes in blocks of 262,144 pixels: a million pixels take four, the last of 213,568. A
    // cancellation between blocks leaves the earlier ones written in out.
    for (uint64_t start = 0; start < count; start += kConversionBlockPixels) {
        if (decodeCancelled())
            return false;
        const uint64_t end = std::min(count, start + kConversionBlockPixels);
        const uint8_t* p = rgba + 4 * start;
        switch (kind) {
        case kPixelGray8:
            // The cast drops the fraction: (10, 20, 30) sums to 18.15 and gives 18.
            for (uint64_t i = start; i < end; ++i, p += 4)
                out[i] = uint8_t(int(0.299f * p[0] + 0.587f * p[1] + 0.114f * p[2]));
            break;
        case kPixelFirstChannel8:
            for (uint64_t i = start; i < end; ++i, p += 4)
                out[i] = p[2];
            break;
        case kPixelRgb8:
            for (uint64_t i = start; i < end; ++i, p += 4)
                std::memcpy(out + 3 * i, p, 3);
            break;
        case kPixelRgba8:
            std::memcpy(out + 4 * start, p, 4 * (end - start));
            break;
        default:
            return true; // no 8-bit pixels to write
        }
    }
    return true;
}

bool decodeImage(ImageFileType, const uint8_t* data, uint64_t size, ImagePixelKind kind,
                 int32_t& width, int32_t& height, ByteBuffer& pixels, int64_t rowBytes)
{
    ByteBuffer rgba;
    int32_t w = 0, h = 0;
    if (!decodeToRgba(data, size, w, h, rgba))
        return false;
    // Only the 8-bit kinds are produced here; others succeed without pixels.
    int32_t bpp = 0;
    // Gray16 has 2 bytes per pixel in bytesPerPixel, yet is left at 0 here so that nothing is
    // converted for it.
    if (kind == kPixelGray8 || kind == kPixelFirstChannel8 || kind == kPixelRgb8 ||
        kind == kPixelRgba8)
        bpp = bytesPerPixel(kind);
    const uint64_t packed = uint64_t(w) * uint64_t(h) * uint64_t(bpp);
    // The padding gathers at the end, not after each row. 100 × 50 RGB pixels need 15,000 bytes;
    // with rowBytes 320 the block has 16,000, the last 1,000 of them zero. A rowBytes of 0 or less
    // means packed.
    uint64_t total = rowBytes > 0 ? uint64_t(h) * uint64_t(rowBytes) : packed;
    if (total < packed)
        total = packed;
    if (!pixels.resize(total, ByteBuffer::kDiscardContents))
        return false;
    // The packed pixels are all written below; only the bytes past them are cleared.
    if (total > packed)
        std::memset(pixels.data() + packed, 0, total - packed);
    // A cancellation here fails the call with pixels already resized, but width and height
    // untouched.
    if (bpp > 0 && !convertRgbaPixels(rgba.data(), uint64_t(w) * uint64_t(h), kind, pixels.data()))
        return false;
    width = w;
    height = h;
    return true;
}

bool encodeImageToByteBuffer(ImageFileType fileType, const uint8_t* pixels, uint64_t size,
                             ImagePixelKind kind, int32_t width, int64_t, int32_t height,
                             ByteBuffer& output, float quality)
{
    output.clear();
    // Comes before the file type is looked at, so 16-bit grey becomes a PNG even when JPEG or BMP
    // was asked for.
    if (kind == kPixelGray16)
        return encodeGray16Png(pixels, size, width, height, output);
    if (kind != kPixelGray8 && kind != kPixelRgb8 && kind != kPixelRgba8)
        return false;
    if (!pixels || width <= 0 || height <= 0)
        return false;
    // The rows are read packed, whatever the row bytes say: refuse fewer bytes than that.
    const uint64_t needed = uint64_t(width) * uint64_t(height) * uint64_t(bytesPerPixel(kind));
    // Extra bytes are accepted and ignored, unlike in encodeGray16Png, which wants the exact size.
    if (size < needed)
        return false;
    // Stays false for a file type outside the enum, which then takes the same failure path as a
    // coder error.
    bool ok = false;
    switch (fileType) {
    case kImageJpeg:
        ok = encodeJpeg(pixels, kind, width, height, quality, output);
        break;
    case kImagePng:
        ok = encodePng(pixels, kind, width, height, output);
        break;
    case kImageBmp:
        ok = encodeBmp(pixels, kind, width, height, output);
        break;
    }
    if (!ok)
        output.clear();
    return ok;
}

bool encodeGray16Png(const uint8_t* pixels, uint64_t size, int32_t width, int32_t height,
                     ByteBuffer& output)
{
    output.clear();
    if (!pixels || width <= 0 || height <= 0 ||
        size != uint64_t(width) * uint64_t(height) * 2)
        return false;
    // PNG stores 16-bit samples high byte first. Shifting the value instead of swapping bytes
    // works on any host: 0x1234 is written as 12 34. memcpy reads each sample because pixels need
    // not be aligned.
    std::vector<uint8_t> bigEndian(size);
    for (uint64_t i = 0; i < size; i += 2) {
        uint16_t v;
        std::memcpy(&v, pixels + i, 2);
        bigEndian[i] = uint8_t(v >> 8);
        bigEndian[i + 1] = uint8_t(v);
    }
    return encodePngExactly(bigEndian.data(), width, height, LCT_GREY, 16, output);
}

bool decodeGray16Png(const uint8_t* data, uint64_t size, int32_t& width, int32_t& height,
                     ByteBuffer& samples)
{
    if (!data || !isPng(data, size))
        return false;
    unsigned w = 0, h = 0;
    unsigned char* out = decodePngBounded(data, size, LCT_GREY, 16, w, h);
    if (!out)
        return false;
    const size_t count = size_t(w) * size_t(h);
    // Converts in place: both bytes are read into v before the same two are overwritten. A sample
    // from an 8-bit file has that byte in both halves, so 100 arrives as 25,700.
    for (size_t i = 0; i < count; ++i) {
        const uint16_t v = uint16_t((out[2 * i] << 8) | out[2 * i + 1]);
        std::memcpy(out + 2 * i, &v, 2);
    }
    adoptMalloc(samples, out, count * 2);
    width = int32_t(w);
    height = int32_t(h);
    return true;
}

bool decodeGray8Png(const uint8_t* data, uint64_t size, uint64_t maxPixels, int32_t& width,
                    int32_t& height, ByteBuffer& pixels)
{
    if (!data || !isPng(data, size))
        return false;
    unsigned w = 0, h = 0;
    unsigned char* out = decodePngBounded(data, size, LCT_GREY, 8, w, h, maxPixels);
    if (!out)
        return false;
    adoptMalloc(pixels, out, size_t(w) * size_t(h));
    width = int32_t(w);
    height = int32_t(h);
    return true;
}

bool saveImageFile(ImageFileType fileType, const uint8_t* pixels, uint64_t size,
                   ImagePixelKind kind, int32_t width, int64_t rowBytes, int32_t height,
                   const std::string& path, float quality)
{
    ByteBuffer encoded;
    if (!encodeImageToByteBuffer(fileType, pixels, size, kind, width, rowBytes, height, encoded,
                                 quality))
        return false;
    return writeByteBufferToFile(path, encoded);
}

bool saveRgbaImageAsJpeg(const uint8_t* pixels, int32_t width, int64_t rowBytes, int32_t height,
                         const std::string& path, float quality)
{
    // Negative values would turn into huge unsigned sizes below and pass the encoder's size check.
    if (rowBytes < 0 || height < 0)
        return false;
    return saveImageFile(kImageJpeg, pixels, uint64_t(rowBytes) * uint64_t(height), kPixelRgba8,
                         width, rowBytes, height, path, quality);
}

bool encodeYCbCrImageAsJpeg(const uint8_t* luma, const uint8_t* chroma, int32_t width,
                            int32_t height, int64_t lumaRowBytes, int64_t chromaRowBytes,
                            ByteBuffer& output, float quality)
{
    output.clear();
    if (!luma || !chroma || width <= 0 || height <= 0)
        return false;
    const uint64_t rgbBytes = uint64_t(width) * uint64_t(height) * 3;
    ByteBuffer rgb;
    if (!rgb.resize(rgbBytes, ByteBuffer::kDiscardContents))
        return false;
    // Any byte the conversion does not write is then black instead of leftover memory.
    std::memset(rgb.data(), 0, rgbBytes);
    convertYCbCrToRgb(width, height, luma, lumaRowBytes, chroma, chromaRowBytes, rgb.data(),
                      int64_t(width) * 3);
    return encodeImageToByteBuffer(kImageJpeg, rgb.data(), rgbBytes, kPixelRgb8, width,
                                   int64_t(width) * 3, height, output, quality);
}
