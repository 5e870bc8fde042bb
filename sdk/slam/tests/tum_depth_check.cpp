#include "tum_depth_check.h"

// The bodies of the fixture in tum_depth_check.h, compiled once. Each definition names its
// namespace, so that the files sharing a unity batch with this one meet no file-level names of it.

void tumtest::expectDatasetDepths(const bv::slam::KeypointSet& set, const std::string& depthPath)
{
    ASSERT_EQ(set.depths.size(), set.keypoints.size());
    const cv::Mat units = cv::imread(depthPath, cv::IMREAD_UNCHANGED);
    ASSERT_EQ(units.type(), CV_16UC1);
    size_t withDepth = 0;
    for (size_t i = 0; i < set.keypoints.size(); ++i) {
        const int x = int(std::floor(set.keypoints[i].x));
        const int y = int(std::floor(set.keypoints[i].y));
        const uint16_t stored = units.at<uint16_t>(y, x);
        if (stored == 0) {
            EXPECT_TRUE(std::isnan(set.depths[i])) << x << ", " << y;
            continue;
        }
        ++withDepth;
        EXPECT_NEAR(set.depths[i], stored / kUnitsPerMetre, 1e-6) << x << ", " << y;
    }
    EXPECT_GT(withDepth, set.keypoints.size() / 2);
}

