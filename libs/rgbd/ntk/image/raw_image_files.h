#pragma once

// Raw per-pixel measurement files: plain raw float and 16-bit images, LZF-compressed 16-bit depth,
// OpenNI-coded 16-bit depth inside an LZ4 block, and OpenCV's YAML form. File layouts:
//
//   raw float / raw 16-bit:  rows (int32 LE), cols (int32 LE), rows*cols pixels (float32 / uint16 LE)
//   LZF depth:               rows (int32 BE), cols (int32 BE), one LZF block of rows*cols uint16 LE
//   LZ4 depth (read only):   rows (int32 BE), cols (int32 BE), n (int32 BE), one LZ4 block that
//                            fills the rest of the file and holds an n-byte OpenNI depth stream
//
// Every reader checks the sizes it finds in the file before allocating or copying anything.
// Every writer puts its file in place only once every byte and the close are written (the
// earlier file stays otherwise): "Could not open <path>: <reason>", then "Failure writing
// <path>: <reason>" (raw) or "Could not write to file <path>: <reason>" (LZF), errno's text for
// the reason. Failures raise ntk::exception with ": " + the failure text.

#include <opencv2/core/mat.hpp>

#include <QString>

#include <cstddef>
#include <cstdint>

namespace ntk {

// Largest image the readers accept: a sensor's (ntk/image/image_limits.h); anything larger in a
// header is corruption.
constexpr int64_t kMaxCompressedImagePixels = int64_t(4096) * 4096;

cv::Mat readRawFloatImage(const QString& path);
// `image`: CV_32FC1.
void writeRawFloatImage(const QString& path, const cv::Mat& image);
cv::Mat readRaw16Image(const QString& path);
// `image`: CV_16UC1.
void writeRaw16Image(const QString& path, const cv::Mat& image);

// A file that cannot be opened reads as an empty image without an error.
cv::Mat readLzfDepth16Image(const QString& path);
// `image`: CV_16UC1.
void writeLzfDepth16Image(const QString& path, const cv::Mat& image);

cv::Mat readLz4OpenniDepth16Image(const QString& path);

// Decodes an OpenNI depth stream (a first little-endian value, then delta, run and escape codes
// relative to the last value) into at most `capacity` values at `out`. Fails on a stream shorter
// than 2 bytes, on a code that runs past the end and on a stream that would emit more than
// `capacity` values. `outBytes` receives 2 per value emitted.
bool decodeOpenniDepth(const unsigned char* stream, size_t size, uint16_t* out, size_t capacity,
                       size_t& outBytes);

// The stored image, or an empty one when the file cannot be loaded.
cv::Mat readMatYaml(const QString& path);
// `image` (any type) as OpenCV's YAML form of one matrix, under the entry named after the file
// (its name up to the first dot, with characters a YAML key cannot hold made into "_").
void writeMatYaml(const QString& path, const cv::Mat& image);

} // namespace ntk
