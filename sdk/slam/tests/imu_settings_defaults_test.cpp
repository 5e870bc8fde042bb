// The IMU settings of the sparse configuration: their defaults as a configuration reads them, and
// the second names under which the World's stages know some of them.

#include "slam/records/SparseConfig.h"

#include <gtest/gtest.h>

namespace {

using bv::SparseConfig;

TEST(ImuSettingsDefaults, DefaultConfigurationReadsTheInitialisationDefaults)
{
    const SparseConfig config;
    EXPECT_EQ(config.imuEstimationLevel(), 0);
    EXPECT_EQ(config.imuInitMinMeasurements, 30);
    EXPECT_EQ(config.imuInitMinTimeSpan, 4.0);
    EXPECT_FALSE(config.imuInitUseConfidenceTest);
    EXPECT_EQ(config.imuInitMaxConditionNumber, 50.0);
    EXPECT_EQ(config.imuInitMaxAccelBiasHalfWidth, 0.1);
    EXPECT_EQ(config.imuInitMaxScaleHalfWidthPercent, 10.0);
    EXPECT_FALSE(config.imuInitFromKeyframes);
    EXPECT_FALSE(config.imuInitJointSolve);
    EXPECT_FALSE(config.imuInitDeadlineEnabled);
    EXPECT_FALSE(config.imuInitAlignGravity);
    EXPECT_TRUE(config.imuInitProgressByIntervals);
    EXPECT_EQ(config.imuInitProgressIntervals, 6);
}

TEST(ImuSettingsDefaults, DefaultConfigurationReadsTheNoiseDefaults)
{
    const SparseConfig config;
    EXPECT_EQ(config.imuGyroNoise1Deg, 1.1459155902616465);
    EXPECT_EQ(config.imuAccelNoise1, 0.4);
    EXPECT_EQ(config.imuGyroNoise2Deg, 0.3);
    EXPECT_EQ(config.imuAccelNoise2, 0.015);
    EXPECT_FALSE(config.imuNoise1IntervalConstant);
}

TEST(ImuSettingsNames, SecondNamesAreTheSameMembers)
{
    SparseConfig config;
    EXPECT_EQ(&config.imuEstimationLevel(), &config.estimatedImuBiases);

    // A copy carries the settings with the rest of the configuration.
    config.imuInitMinTimeSpan = 6.0;
    config.imuGyroNoise2Deg = 0.5;
    const SparseConfig copy(config);
    EXPECT_EQ(copy.imuInitMinTimeSpan, 6.0);
    EXPECT_EQ(copy.imuGyroNoise2Deg, 0.5);
}

} // namespace
