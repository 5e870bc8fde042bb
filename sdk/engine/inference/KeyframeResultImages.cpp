#include "engine/inference/KeyframeResultImages.h"

#include <opencv2/core.hpp>

#include <algorithm>
#include <cmath>

namespace bv {

namespace {

constexpr uint64_t kRunLengthCoded = 1;
// The largest image a record describes (elements), so that a damaged record cannot make the
// decoder allocate without bound.
constexpr double kMaxElements = double(1 << 28);

} // namespace

void encodeKeyframeResultImage(const cv::Mat& image, KeyframeResultRecord& record)
{
    record.values[0] = image.rows;
    record.values[1] = image.cols;
    record.values[2] = image.type();
    record.first.clear();
    if (image.type() == CV_8UC1) {
        record.value = kRunLengthCoded;
        for (int r = 0; r < image.rows; ++r) {
            const uint8_t* row = image.ptr<uint8_t>(r);
            for (int c = 0; c < image.cols; ++c) {
                if (!record.first.empty() && record.first[record.first.size() - 2] == row[c])
                    record.first.back() += 1.0;
                else
                    record.first.insert(record.first.end(), {double(row[c]), 1.0});
            }
        }
        return;
    }
    record.value = 0;
    cv::Mat doubles;
    image.reshape(1).convertTo(doubles, CV_64F);
    record.first.reserve(doubles.total());
    for (int r = 0; r < doubles.rows; ++r)
        record.first.insert(record.first.end(), doubles.ptr<double>(r), doubles.ptr<double>(r) + doubles.cols);
}

cv::Mat decodeKeyframeResultImage(const KeyframeResultRecord& record)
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

} // namespace bv
