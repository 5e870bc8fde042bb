#pragma once

// Encoding raw pixel buffers into JPEG, PNG and BMP bytes and files, and decoding encoded bytes
// back into raw pixels. Raw pixels are rows packed tightly in the layout the pixel kind names.
// libjpeg-turbo codes JPEG, LodePNG codes PNG (8-bit, and 16-bit grey for depth maps) and a small
// coder of our own codes uncompressed BMP. Failures are reported by the boolean result only;
// nothing throws and nothing is logged. All entries may be called from any thread.

#include "base/ByteBuffer.h"

#include <atomic>
#include <cstdint>
#include <string>

enum ImageFileType : int32_t { kImageJpeg = 0, kImagePng = 1, kImageBmp = 2 };

enum ImagePixelKind : int32_t {
    kPixelGray8 = 0,         // 8-bit grey
    kPixelRgb8 = 1,          // red, green, blue
    kPixelRgba8 = 2,         // red, green, blue, alpha
    kPixelGray16 = 5,        // 16-bit grey (depth), host byte order
    kPixelFirstChannel8 = 6, // decoding only: the blue byte of each decoded pixel
};

// Bytes per pixel of a kind; 0 for kinds that carry no pixels here.
int32_t bytesPerPixel(ImagePixelKind kind);

// The JPEG quality (1 to 100) of a quality in [0, 1]: quality × 100 truncated, at least 1.
int32_t jpegQualityFromFloat(float quality);

// Decodes an encoded image held in memory (the format is recognised from the bytes; fileType is
// not consulted). The output is sized to height × rowBytes when rowBytes is non-zero, else
// height × width × bytes per pixel, never below width × height × bytes per pixel; pixels are
// packed from its start. Grey is the integer part of 0.299·R + 0.587·G + 0.114·B. Kinds without
// 8-bit pixels (Gray16 included) succeed with no pixels written. Images larger than
// kMaxDecodedPixels are refused.
bool decodeImage(ImageFileType fileType, const uint8_t* data, uint64_t size,
                 ImagePixelKind kind, int32_t& width, int32_t& height, ByteBuffer& pixels,
                 int64_t rowBytes);

// Largest image the decoders accept, in pixels (a 16k × 16k image).
constexpr uint64_t kMaxDecodedPixels = uint64_t(16384) * 16384;

// The size an encoded image (JPEG, PNG or BMP) declares in its header, read without decoding
// anything. False for bytes that are none of these, or whose header is cut short. A reader that
// knows what size to expect compares it before it lets a decoder allocate.
bool readImageSize(const uint8_t* data, uint64_t size, int32_t& width, int32_t& height);

// While one lives, JPEG and PNG decodes on its thread, and the conversion of every decode's
// pixels to the kind asked for, give up (and fail) within a few milliseconds of the flag
// becoming true, so that a reader thread that is asked to stop does not first finish a large
// image. Scopes nest; the innermost flag counts.
class ScopedDecodeCancellation
{
public:
    explicit ScopedDecodeCancellation(const std::atomic<bool>* flag);
    ~ScopedDecodeCancellation();
    ScopedDecodeCancellation(const ScopedDecodeCancellation&) = delete;
    ScopedDecodeCancellation& operator=(const ScopedDecodeCancellation&) = delete;

    // The flag decodes on this thread follow (null: none).
    static const std::atomic<bool>* current();

private:
    const std::atomic<bool>* previous_;
};

// Converts count RGBA pixels into the 8-bit kind (Gray8, FirstChannel8, Rgb8 or Rgba8; other
// kinds write nothing), packed from out's start, as decodeImage does after decoding. The
// cancellation flag of the thread (ScopedDecodeCancellation) is read before every
// kConversionBlockPixels pixels: once it is true the conversion stops and returns false.
bool convertRgbaPixels(const uint8_t* rgba, uint64_t count, ImagePixelKind kind, uint8_t* out);
// Pixels converted between two reads of the cancellation flag (about a millisecond).
constexpr uint64_t kConversionBlockPixels = uint64_t(1) << 18;

// Encodes pixels (size bytes, rows packed) into output; Gray16 always becomes a 16-bit grey PNG.
// False, with output empty, for an unknown file type or kind, or pixels shorter than the rows
// read. Quality (0 to 1) matters to JPEG only.
bool encodeImageToByteBuffer(ImageFileType fileType, const uint8_t* pixels, uint64_t size,
                             ImagePixelKind kind, int32_t width, int64_t rowBytes,
                             int32_t height, ByteBuffer& output, float quality);

// A 16-bit grey PNG of width × height host-order samples; size must be width × height × 2.
bool encodeGray16Png(const uint8_t* pixels, uint64_t size, int32_t width, int32_t height,
                     ByteBuffer& output);
// Decodes a PNG into 16-bit grey host-order samples (8-bit and colour PNGs are converted by
// LodePNG). False for bytes that are no PNG.
bool decodeGray16Png(const uint8_t* data, uint64_t size, int32_t& width, int32_t& height,
                     ByteBuffer& samples);
// Decodes a PNG straight into 8-bit grey pixels (no colour copy first; a colour PNG gives its red
// channel, so a grey image stored as RGB comes back as it was). False for bytes that are no PNG,
// and, before anything is decoded, for an image of more than maxPixels pixels.
bool decodeGray8Png(const uint8_t* data, uint64_t size, uint64_t maxPixels, int32_t& width,
                    int32_t& height, ByteBuffer& pixels);

// Encodes, then writes the bytes as the file at path (UTF-8). False when encoding or writing
// fails; when encoding fails an existing file is left untouched.
bool saveImageFile(ImageFileType fileType, const uint8_t* pixels, uint64_t size,
                   ImagePixelKind kind, int32_t width, int64_t rowBytes, int32_t height,
                   const std::string& path, float quality);
bool saveRgbaImageAsJpeg(const uint8_t* pixels, int32_t width, int64_t rowBytes, int32_t height,
                         const std::string& path, float quality);

// JPEG of a YCbCr 4:2:0 biplanar image, through an RGB copy (full-range conversion).
bool encodeYCbCrImageAsJpeg(const uint8_t* luma, const uint8_t* chroma, int32_t width,
                            int32_t height, int64_t lumaRowBytes, int64_t chromaRowBytes,
                            ByteBuffer& output, float quality);

// The BMP coder: 24-bit (grey, RGB) or 32-bit (RGBA) uncompressed bottom-up files; decoding reads
// uncompressed 24- and 32-bit files, bottom-up or top-down, into RGBA.
bool encodeBmp(const uint8_t* pixels, ImagePixelKind kind, int32_t width, int32_t height,
               ByteBuffer& output);
bool decodeBmpToRgba(const uint8_t* data, uint64_t size, int32_t& width, int32_t& height,
                     ByteBuffer& rgba);
