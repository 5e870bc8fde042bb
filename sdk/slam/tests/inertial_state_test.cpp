// The World's inertial state record: defaults, noise settings, the initialisation block's reset
// and table key, and copy rules.

#include "slam/records/ImuSettings.h"
#include "slam/records/InertialState.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using bv::slam::DoubleBlock15;
using bv::slam::ImuInitIntervalKey;
using bv::slam::InertialInitResult;
using bv::slam::InertialState;

// NaN compares unequal to itself, so an equality check cannot be used here. An empty range returns
// true.
template <typename Values>
bool allNaN(const Values& values)
{
    for (double v : values)
        if (!std::isnan(v))
            return false;
    return true;
}

TEST(InertialState, DefaultsAreNaNExceptScaleOffsetSwitchAndModes)
{
    const InertialState state;
    EXPECT_TRUE(allNaN(state.imuFromColor.m));
    EXPECT_EQ(state.sensorPoseMode, 0);
    EXPECT_TRUE(allNaN(state.noiseVariances1));
    EXPECT_TRUE(allNaN(state.noiseVariances2));
    EXPECT_TRUE(state.noise1IntervalConstant);
    const InertialInitResult& init = state.initResult;
    // These five fields share one array type, so their addresses fit in one list and nothing is
    // copied.
    for (const auto* v : {&init.gyroBias, &init.gravityInitial, &init.gravity, &init.accelBias,
                          &init.accelBiasHalfWidth})
        EXPECT_TRUE(allNaN(*v));
    for (double v : {init.scaleInitial, init.scale, init.conditionNumber,
                     init.scaledConditionNumber, init.rSquared, init.scaleHalfWidth,
                     init.solveSeconds, init.lastAttemptTime})
        EXPECT_TRUE(std::isnan(v));
    // The count and the time span start at zero, not NaN. resetForAttempt returns them to the same
    // values.
    EXPECT_EQ(init.frameCount, 0);
    EXPECT_EQ(init.timeSpan, 0.0);
    EXPECT_TRUE(init.preintegrations.empty());
    // A hash table may round a requested bucket count up, hence "at least" and not equality.
    EXPECT_GE(init.preintegrations.bucket_count(), InertialInitResult::kInitialBuckets);
    EXPECT_EQ(init.preintegrations.max_load_factor(), 1.0f);
    EXPECT_TRUE(allNaN(state.gyroBiasPrior));
    EXPECT_TRUE(allNaN(state.accelBiasPrior));
    EXPECT_EQ(state.biasPriorMode, 0);
    // Scale 1 and offset 0 are the neutral values, which is why these two do not start as NaN.
    EXPECT_EQ(state.appliedScale, 1.0);
    EXPECT_EQ(state.appliedOffset, (std::array<double, 3>{0.0, 0.0, 0.0}));

    EXPECT_TRUE(allNaN(DoubleBlock15().values));
    EXPECT_EQ(DoubleBlock15().values.size(), 15u);
}

// The noise settings of the configuration become per-axis variances, the gyroscope's in radians.
TEST(InertialState, NoiseSettingsBecomeVariances)
{
    bv::ImuSettings settings;
    settings.imuNoise1IntervalConstant = true;
    InertialState state;
    // The default is already true, so the flag is turned off first. Finding it true afterwards
    // shows that it came from the settings.
    state.noise1IntervalConstant = false;
    state.applyNoiseSettings(settings);
    const double gyro1 = 0.02;                           // rad/s, the default first set
    // The factor is pi / 180: 0.3 degrees per second is about 0.005236 rad/s, a variance of about
    // 2.74e-5.
    const double gyro2 = 0.3 * 0.017453292519943295;     // rad/s
    for (int axis = 0; axis < 3; ++axis) {
        // Entries 0 to 2 belong to the gyroscope and 3 to 5 to the accelerometer. The tolerance
        // leaves room for rounding only, as 1e-18 is tiny beside the variance 4e-4.
        EXPECT_NEAR(state.noiseVariances1[axis], gyro1 * gyro1, 1e-18);
        EXPECT_DOUBLE_EQ(state.noiseVariances1[3 + axis], 0.4 * 0.4);
        EXPECT_DOUBLE_EQ(state.noiseVariances2[axis], gyro2 * gyro2);
        EXPECT_DOUBLE_EQ(state.noiseVariances2[3 + axis], 0.015 * 0.015);
    }
    EXPECT_TRUE(state.noise1IntervalConstant);
}

// An attempt starts from NaN estimates and statistics, no intervals and no time span, with its
// time stored; the half-widths of the last refinement and the stored intervals survive.
TEST(InertialInitResult, ResetForAnAttemptKeepsHalfWidthsAndStoredIntervals)
{
    // The values set here differ from the defaults, so a field that was reset can be told from one
    // that was never written.
    InertialInitResult init;
    init.gyroBias = {0.1, 0.2, 0.3};
    init.gravityInitial = init.gravity = init.accelBias = {1.0, 2.0, 3.0};
    init.scaleInitial = init.scale = 1.5;
    init.frameCount = 12;
    init.timeSpan = 6.5;
    init.conditionNumber = init.scaledConditionNumber = init.rSquared = 3.0;
    init.accelBiasHalfWidth = {0.01, 0.02, 0.03};
    init.scaleHalfWidth = 0.04;
    init.solveSeconds = 0.2;
    init.lastAttemptTime = 7.0;
    // Indexing inserts a default entry when the key is absent, and that entry is what the reset
    // must keep. The ends are passed late first, which between() accepts.
    init.preintegrations[ImuInitIntervalKey::between({1, 400}, {1, 0})].startTime = 0.0;

    init.resetForAttempt(9.5);
    for (const auto* v : {&init.gyroBias, &init.gravityInitial, &init.gravity, &init.accelBias})
        EXPECT_TRUE(allNaN(*v));
    for (double v : {init.scaleInitial, init.scale, init.conditionNumber,
                     init.scaledConditionNumber, init.rSquared, init.solveSeconds})
        EXPECT_TRUE(std::isnan(v));
    EXPECT_EQ(init.frameCount, 0);
    EXPECT_EQ(init.timeSpan, 0.0);
    // The argument replaces the earlier 7.0, although the other scalar statistics go back to NaN
    // or zero.
    EXPECT_EQ(init.lastAttemptTime, 9.5);
    EXPECT_EQ(init.accelBiasHalfWidth, (std::array<double, 3>{0.01, 0.02, 0.03}));
    EXPECT_EQ(init.scaleHalfWidth, 0.04);
    ASSERT_EQ(init.preintegrations.size(), 1u);
}

// The table's key orders its two ends and hashes them by the nested Cantor pairing.
TEST(InertialInitResult, IntervalKeyIsOrderFreeAndPairsItsEnds)
{
    // The two keys agree in their first number, so the second decides their order: 100 comes
    // before 500.
    const bv::slam::ImuInitTimeKey early{5, 100};
    const bv::slam::ImuInitTimeKey late{5, 500};
    const ImuInitIntervalKey key = ImuInitIntervalKey::between(late, early);
    EXPECT_EQ(key.first, early);
    EXPECT_EQ(key.second, late);
    EXPECT_EQ(key, ImuInitIntervalKey::between(early, late));
    const auto c = bv::slam::cantorPairing;
    // Cantor pairing gives (a, b) and (b, a) different numbers, so the hash is independent of the
    // argument order only because between() sorts the ends first.
    EXPECT_EQ(bv::slam::ImuInitIntervalKeyHash()(key), size_t(c(c(5, 100), c(5, 500))));
    // The first number outranks the second: 4 is below 5, although 900 is above 100.
    EXPECT_TRUE((bv::slam::ImuInitTimeKey{4, 900} < early));
}

TEST(InertialState, CopyOwnsItsPreintegrationTable)
{
    const ImuInitIntervalKey first = ImuInitIntervalKey::between({1, 0}, {1, 400});
    const ImuInitIntervalKey second = ImuInitIntervalKey::between({1, 400}, {1, 800});
    InertialState state;
    state.initResult.preintegrations[first].endTime = 10.5;
    state.gyroBiasPrior = {0.01, 0.02, 0.03};
    state.appliedScale = 2.0;

    InertialState copy(state);
    copy.initResult.preintegrations[second].endTime = 11.0;
    // This key exists in both tables. Were the table shared, the original's 10.5 would turn into
    // -1.
    copy.initResult.preintegrations[first].endTime = -1.0;
    EXPECT_EQ(state.initResult.preintegrations.size(), 1u);
    EXPECT_EQ(state.initResult.preintegrations.at(first).endTime, 10.5);
    EXPECT_EQ(copy.gyroBiasPrior, state.gyroBiasPrior);
    EXPECT_EQ(copy.appliedScale, 2.0);

    InertialState assigned;
    assigned = copy;
    EXPECT_EQ(assigned.initResult.preintegrations.size(), 2u);
    const InertialState& self = assigned;
    // An assignment that cleared its own table before copying would lose both entries here.
    assigned = self; // self-assignment leaves it unchanged
    EXPECT_EQ(assigned.initResult.preintegrations.size(), 2u);
    EXPECT_EQ(assigned.initResult.preintegrations.at(second).endTime, 11.0);

    InertialInitResult best;
    best = state.initResult;
    // Emptying the source after the assignment shows that the result record, copied on its own,
    // also holds its own table.
    state.initResult.preintegrations.clear();
    EXPECT_EQ(best.preintegrations.size(), 1u);
}

} // namespace
