#include "engine/inference/KeyframeResultImages.h"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include <random>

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
        const cv::Mat back = bv::decodeKeyframeResultImage(record);
        ASSERT_EQ(back.type(), image.type());
        ASSERT_EQ(back.size(), image.size());
        EXPECT_EQ(cv::norm(back, image, cv::NORM_INF), 0.0);
    }
    // The mask is stored as runs: a handful of pairs, not one value a pixel.
    bv::KeyframeResultRecord record;
    bv::encodeKeyframeResultImage(mask, record);
    EXPECT_EQ(record.first.size(), 8u);
}

TEST(KeyframeResultImages, DamagedPayloadsGiveNoImage)
{
    cv::Mat mask(8, 8, CV_8UC1, cv::Scalar(3));
    bv::KeyframeResultRecord good;
    bv::encodeKeyframeResultImage(mask, good);
    cv::Mat values(2, 2, CV_32FC1, cv::Scalar(1.5f));
    bv::KeyframeResultRecord raw;
    bv::encodeKeyframeResultImage(values, raw);

    struct Case {
        const char* name;
        bv::KeyframeResultRecord record;
    };
    std::vector<Case> cases;
    auto damaged = [&](const char* name, const bv::KeyframeResultRecord& from, auto change) {
        Case c{name, from};
        change(c.record);
        cases.push_back(c);
    };
    damaged("runs short of the size", good, [](auto& r) { r.first.back() -= 1; });
    damaged("runs past the size", good, [](auto& r) { r.first.back() += 1; });
    damaged("odd run list", good, [](auto& r) { r.first.push_back(1); });
    damaged("value above a byte", good, [](auto& r) { r.first[0] = 256; });
    damaged("negative rows", good, [](auto& r) { r.values[0] = -1; });
    damaged("huge size", good, [](auto& r) { r.values[0] = r.values[1] = 1e9; });
    damaged("fractional columns", good, [](auto& r) { r.values[1] = 7.5; });
    damaged("NaN type", good, [](auto& r) { r.values[2] = NAN; });
    damaged("runs of another type", good, [](auto& r) { r.values[2] = CV_32FC1; });
    damaged("raw values short", raw, [](auto& r) { r.first.pop_back(); });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(bv::decodeKeyframeResultImage(c.record).empty());
    }

    // Random payloads never crash the decoder.
    std::mt19937 random(5);
    std::uniform_real_distribution<double> any(-10, 300);
    for (int i = 0; i < 2000; ++i) {
        bv::KeyframeResultRecord r;
        r.values[0] = std::floor(any(random) / 10);
        r.values[1] = std::floor(any(random) / 10);
        r.values[2] = random() % 2 ? CV_8UC1 : std::floor(any(random));
        r.value = random() % 2;
        r.first.resize(random() % 64);
        for (double& v : r.first)
            v = std::floor(any(random));
        (void)bv::decodeKeyframeResultImage(r);
    }
}
