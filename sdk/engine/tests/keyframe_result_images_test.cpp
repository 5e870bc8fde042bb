/*
 * Writes three images into keyframe result records and reads them back, requiring the same type,
 * size and exact pixels, then checks how compactly the mask is stored.
 */
#include "KeyframeResultImageReading.h"

#include "engine/inference/KeyframeResultImages.h"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>

TEST(KeyframeResultImages, ImagesSurviveTheRecordPayload)
{
    cv::Mat mask(48, 64, CV_8UC1, cv::Scalar(0));
    mask.rowRange(10, 20).setTo(7);
    mask.at<uint8_t>(47, 63) = 255;
    cv::Mat hints(3, 4, CV_32FC2);
    cv::randu(hints, -5.0f, 5.0f);
    for (const cv::Mat& image : {mask, hints, cv::Mat(0, 0, CV_8UC1)}) {
        bv::KeyframeResultRecord record;
        bv::encodeKeyframeResultImage(image, record);
        const cv::Mat back = enginetest::decodeKeyframeResultImage(record);
        ASSERT_EQ(back.type(), image.type());
        ASSERT_EQ(back.size(), image.size());
        EXPECT_EQ(cv::norm(back, image, cv::NORM_INF), 0.0);
    }
    // The mask is stored as runs: a handful of pairs, not one value a pixel.
    bv::KeyframeResultRecord record;
    bv::encodeKeyframeResultImage(mask, record);
    // Row by row the mask is 640 zeros, 640 sevens, 1791 zeros and one 255: four runs, two numbers
    // each.
    EXPECT_EQ(record.first.size(), 8u);
}
