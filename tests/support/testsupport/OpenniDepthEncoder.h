#pragma once

// Writer side of the LZ4 depth file form, which the program only reads: the OpenNI depth code
// (a first little-endian value, then nibble deltas, runs and escapes) inside one LZ4 block.

#include <opencv2/core/mat.hpp>

#include <QString>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace testsupport {

// Codes `count` values. Values above 0x7FFF that are more than 64 away from their predecessor
// cannot be coded; the function then returns false.
bool encodeOpenniDepth(const uint16_t* values, size_t count, std::vector<unsigned char>& stream);

// Writes a CV_16UC1 image as rows, cols, stream length (big-endian int32) and the LZ4 block of
// the coded stream. Throws std::runtime_error on failure.
void writeLz4OpenniDepth16Image(const QString& path, const cv::Mat& depth16);

} // namespace testsupport
