#pragma once

// Encoded image files (JPEG, PNG, BMP): an in-memory codec working on 8-bit gray, RGB or RGBA
// pixel blocks, file-level readers and writers on top of it, and the QString entry points the
// rest of the program uses. None of these functions throws: failures return false or an empty
// image, and a failed reader leaves its outputs untouched.

#include <ntk/image/image_decode_buffer.h>

#include <opencv2/core/mat.hpp>

#include <QString>

#include <cstdint>
#include <string>

namespace ntk {

// Encoder formats (the decoder takes the value as a hint only and decodes whatever it is given).
enum ImageFileFormat { ImageFormatJpeg = 0, ImageFormatPng = 1, ImageFormatBmp = 2 };

// Pixel layouts exchanged with the codec.
enum ImagePixelLayout {
    PixelLayoutGray = 0, // 1 byte per pixel
    PixelLayoutRgb = 1,  // 3 bytes: R, G, B
    PixelLayoutRgba = 2  // 4 bytes: R, G, B, A
};

// Bytes per pixel of a layout; 0 for an unknown layout.
int bytesPerPixel(int layout);

// File extension (".jpg", ".png", ".bmp") of the encoder of `format`, or nullptr when no encoder
// serves it.
const char* findImageEncoder(int format);

// The width and height in the header of a PNG, JPEG or BMP file; false for other or malformed
// bytes. Nothing is decoded.
bool encodedImageSize(const unsigned char* bytes, uint64_t count, int64_t& width, int64_t& height);

// Decodes `count` encoded bytes into `out` in `layout`. Gray is trunc(0.587 G + 0.299 R +
// 0.114 B); images without alpha get A = 255. An unknown layout gives an empty buffer. Returns
// false (outputs untouched) when the bytes are not a decodable PNG, JPEG or BMP image or when
// their header claims a size beyond any sensor's (checked before decoding).
bool decodeImage(int formatHint, const unsigned char* bytes, uint64_t count, int layout,
                 int& width, int& height, ImageDecodeBuffer& out);

// Encodes a width x height pixel block of `layout` (rows packed, no padding) into `out`.
// `quality` in 0..1 becomes the JPEG quality trunc(quality * 100); PNG and BMP ignore it. Gray is
// stored as three equal channels. Fails for an unknown format or layout and for a pixel block
// smaller than `count` says is needed.
bool encodeImage(int format, const unsigned char* pixels, uint64_t count, int layout, int width,
                 int height, ImageDecodeBuffer& out, float quality);

// Reads the whole file at `utf8Path` and decodes it. A missing or empty file returns false.
bool readImageFile(int formatHint, const std::string& utf8Path, int layout, int& width,
                   int& height, ImageDecodeBuffer& out);
// Encodes and writes the file through ntk::FileOutput: the new file replaces the earlier one only
// once every write and the close succeeded, else the earlier file stays. False when the pixels
// cannot be encoded or the file written; the failure, "Could not write `<path>': <reason>"
// (errno's text), is logged as an error and set in `error` when given.
bool writeImageFile(int format, const unsigned char* pixels, uint64_t count, int layout,
                    int width, int height, const std::string& utf8Path, float quality,
                    QString* error = nullptr);

// 8-bit one-channel image (height rows, width columns).
bool readGrayImage(int formatHint, const std::string& utf8Path, cv::Mat& out);
// 8-bit three-channel image in B, G, R order.
bool readColorImage(int formatHint, const std::string& utf8Path, cv::Mat& out);
// Writes an 8-bit three-channel BGR image through writeImageFile; any other image is refused
// (false, with the reason in `error` when given).
bool saveBgrImage(int format, const cv::Mat& bgr, const std::string& utf8Path, float quality,
                  QString* error = nullptr);

// Entry points: colour readers give an empty image when the file cannot be read.
cv::Mat loadBmpColorImage(const QString& path);
cv::Mat loadJpegColorImage(const QString& path);
cv::Mat loadPngColorImage(const QString& path);
// Gray PNG as a one-channel float image (values 0..255); empty when unreadable.
cv::Mat loadGrayImageAsFloat(const QString& path);
bool saveImageUtf8Bmp(const QString& path, const cv::Mat& bgr);
// `quality` in 0..1; the failure in `error` when given.
bool saveImageUtf8Jpeg(const QString& path, const cv::Mat& bgr, float quality, QString* error = nullptr);
// PNG.
bool saveImageUtf8(const QString& path, const cv::Mat& bgr);
// A one-channel image min-max normalised to 0..255 and written as a gray PNG; a failed write is
// logged by writeImageFile and returns false. Other images are not written (false).
bool saveNormalizedFloatImage(const QString& path, const cv::Mat& image);

} // namespace ntk
