/*
 * Flattens an image into a record's list of doubles, overwriting the shape, coding flag and data
 * left there.
 */
#include "engine/inference/KeyframeResultImages.h"

#include <opencv2/core.hpp>

namespace bv {

namespace {

constexpr uint64_t kRunLengthCoded = 1;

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
                // The last pair's value sits two from the end. Runs carry on across row ends: rows
                // 0 0 and 0 5 give 0, 3, 5, 1.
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
    // Channels become columns: a row of 2 three-channel pixels becomes 6 numbers, pixel by pixel.
    image.reshape(1).convertTo(doubles, CV_64F);
    record.first.reserve(doubles.total());
    for (int r = 0; r < doubles.rows; ++r)
        record.first.insert(record.first.end(), doubles.ptr<double>(r), doubles.ptr<double>(r) + doubles.cols);
}

} // namespace bv
