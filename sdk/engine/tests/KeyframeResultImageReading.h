#pragma once

// Reads back the image a keyframe result record carries (see engine/inference/
// KeyframeResultImages.h for the payload), so that tests can check what the handlers encoded.
// Empty when the payload does not describe a whole image.

#include "engine/inference/KeyframeInferenceHandlers.h"

#include <opencv2/core.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace enginetest {

inline constexpr uint64_t kRunLengthCoded = 1;
// The largest image a record may describe (elements).
inline constexpr double kMaxElements = double(1 << 28);

inline cv::Mat decodeKeyframeResultImage(const bv::KeyframeResultRecord& record)
{
    const double rows = record.values[0], cols = record.values[1], type = record.values[2];
    if (!(rows >= 0 && cols >= 0 && rows * cols <= kMaxElements) || rows != std::floor(rows) ||
        cols != std::floor(cols) || !(type >= 0 && type < 512) || type != std::floor(type))
        return cv::Mat();
    const int typeCode = int(type);
    const size_t elements = size_t(rows) * size_t(cols) * size_t(CV_MAT_CN(typeCode));
    if (record.value == kRunLengthCoded) {
        if (typeCode != CV_8UC1 || record.first.size() % 2 != 0)
            return cv::Mat();
        // The runs are checked before the image is made.
        size_t covered = 0;
        for (size_t i = 0; i < record.first.size(); i += 2) {
            const double value = record.first[i], run = record.first[i + 1];
            if (!(value >= 0 && value <= 255 && value == std::floor(value) && run >= 1 &&
                  run == std::floor(run) && run <= double(elements - covered)))
                return cv::Mat();
            covered += size_t(run);
        }
        if (covered != elements)
            return cv::Mat();
        cv::Mat image(int(rows), int(cols), CV_8UC1);
        size_t at = 0;
        for (size_t i = 0; i < record.first.size(); i += 2) {
            std::fill(image.data + at, image.data + at + size_t(record.first[i + 1]),
                      uint8_t(record.first[i]));
            at += size_t(record.first[i + 1]);
        }
        return image;
    }
    if (record.first.size() != elements)
        return cv::Mat();
    cv::Mat doubles(int(rows), int(cols) * CV_MAT_CN(typeCode), CV_64F);
    for (int r = 0; r < doubles.rows; ++r)
        std::copy(record.first.begin() + ptrdiff_t(r) * doubles.cols,
                  record.first.begin() + ptrdiff_t(r + 1) * doubles.cols, doubles.ptr<double>(r));
    cv::Mat image;
    doubles.convertTo(image, CV_MAT_DEPTH(typeCode));
    return image.reshape(CV_MAT_CN(typeCode));
}

} // namespace enginetest
