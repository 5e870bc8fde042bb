// How much image data a frame keeps once it leaves the live tracking data, and when patch
// tracking needs the images' mean intensities.

#include "slam/records/SparseConfig.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(FrameImageRetention, KeepSwitchesWinThenRequestOrLineModeKeepACompactImage)
{
    struct Case {
        bool forceKeep;
        bool keepFrame;
        int32_t lineMode;
        bool request;
        int32_t expected;
    };
    const Case cases[] = {
        {false, false, 0, true, 1},  {false, false, 0, false, 2}, {false, false, 1, false, 1},
        {false, false, 2, false, 1}, {false, false, 3, false, 2}, {true, false, 0, false, 0},
        {false, true, 0, true, 0},   {false, true, 2, false, 0},  {true, true, 1, true, 0},
    };
    for (const Case& k : cases) {
        bv::SparseConfig config;
        config.forceKeepImages = k.forceKeep;
        config.keepFrameImages = k.keepFrame;
        config.lineExtractionMode = k.lineMode;
        EXPECT_EQ(config.pipelineModeFor(k.request), k.expected)
            << k.forceKeep << k.keepFrame << " line " << k.lineMode << " request " << k.request;
    }
}

TEST(FrameImageRetention, MeanIntensitiesAreNeededForModeThreeOrAGlobalRatio)
{
    struct Case {
        int32_t photometricMode;
        std::vector<int32_t> values;
        bool expected;
    };
    const Case cases[] = {{3, {}, true}, {2, {}, false}, {0, {1, 5}, true}, {4, {4, 6}, false}};
    for (const Case& k : cases) {
        bv::SparseConfig config;
        config.photometricMode = k.photometricMode;
        config.recoveryPolicyCodes = k.values;
        EXPECT_EQ(config.needsMeanIntensities(), k.expected) << k.photometricMode;
    }
}

} // namespace
