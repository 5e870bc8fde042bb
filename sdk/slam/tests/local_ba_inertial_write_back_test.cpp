// The inertial window's write-back: session estimates only within the plausibility limits, the
// per-frame estimates carried along the live chain, and re-integrated pre-integrations returned
// to their intervals only on an exact time match.

#include "local_ba_inertial_rig.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using bv::slam::FrameId;
using inertialwindow::InertialWindowRig;
using inertialwindow::evenOffsets;
using inertialwindow::kRigSession;

constexpr double kUnsetComponent = std::numeric_limits<double>::quiet_NaN();

struct LimitCase {
    const char* name;
    double gyro[3];
    double accel[3];
    double gravity[3];
    // Whether the session takes over the estimate. The decision covers the set as a whole: one
    // value out of range keeps the old gravity as well.
    bool stored;
};

class InertialSessionWriteBack : public testing::TestWithParam<LimitCase>
{
};

// Overwrites the group's estimate between preparation and write-back, so each row reaches the
// limit check exactly as given, without a solver in between.
TEST_P(InertialSessionWriteBack, OnlyPlausibleEstimatesAreStored)
{
    const LimitCase& c = GetParam();
    InertialWindowRig rig(evenOffsets(3, 0.1), 1.0);
    rig.addNodes(3);
    rig.gather();
    rig.prepare();
    auto& group = rig.inertial->groups.at(kRigSession);
    for (int k = 0; k < 3; ++k) {
        group.gyroBias[k] = c.gyro[k];
        group.accelBias[k] = c.accel[k];
        group.gravity[k] = c.gravity[k];
    }
    // A copy, not a reference, because the write-back changes the table entry and the refused
    // cases need the earlier values.
    const bv::slam::ImuBiases before = rig.world.sessionStateTable().at(kRigSession).biases;
    bv::slam::LocalBaRoundStats stats;
    rig.inertial->applyToWorld(rig.previous(), stats, rig.config, rig.world);
    const bv::slam::SessionState& after = rig.world.sessionStateTable().at(kRigSession);
    for (size_t k = 0; k < 3; ++k) {
        const double expected = c.stored ? c.gyro[k] : before.gyroBias[k];
        // NaN compares unequal to itself, so the case that stores a NaN bias needs its own check.
        if (std::isnan(expected))
            EXPECT_TRUE(std::isnan(after.biases.gyroBias[k]));
        else
            EXPECT_EQ(after.biases.gyroBias[k], expected);
        EXPECT_EQ(after.biases.gravity[k], c.stored ? c.gravity[k] : before.gravity[k]);
    }
    // Without a covariance round the stored uncertainty is NaN.
    if (c.stored) {
        EXPECT_TRUE(std::isnan(after.uncertainty.values[0]));
    }
}

const double kGyroLimit = 0.2617993877991494;

// Three rows sit on a limit and are refused, so the limits themselves are out of range; gravity is
// judged by its distance from the normal magnitude, here 1.0 above the 9.81 of the plausible row.
// The last row is stored because a comparison with NaN is false and so cannot report a value as
// too large.
INSTANTIATE_TEST_SUITE_P(
    Limits, InertialSessionWriteBack,
    testing::Values(
        LimitCase{"Plausible", {0.01, 0.0, 0.0}, {0.1, 0.0, 0.0}, {0.0, 9.81, 0.0}, true},
        LimitCase{"GyroAtLimit", {kGyroLimit, 0.0, 0.0}, {0.1, 0.0, 0.0}, {0.0, 9.81, 0.0}, false},
        LimitCase{"AccelAtLimit", {0.01, 0.0, 0.0}, {0.0, 3.0, 0.0}, {0.0, 9.81, 0.0}, false},
        LimitCase{"GravityOneAway", {0.01, 0.0, 0.0}, {0.1, 0.0, 0.0}, {0.0, 10.81, 0.0}, false},
        LimitCase{"NaNGyroPasses", {kUnsetComponent, 0.0, 0.0}, {0.1, 0.0, 0.0}, {0.0, 9.81, 0.0},
                  true}),
    [](const testing::TestParamInfo<LimitCase>& info) { return info.param.name; });

// Values planted in the record of frame 3 must reach frame 3 and travel on along the chain to
// frame 5, which is outside the window. Frame 4 is still named by the chain but gone from the map,
// and the walk has to step over it instead of ending there.
TEST(InertialFrameWriteBack, LiveChainCarriesTheNewestEstimatePastUnknownFrames)
{
    // Per-frame session of six keyframes; the window holds 0 to 2 (3 joins as a far end).
    InertialWindowRig rig(evenOffsets(6, 0.1), 1.0, true);
    for (uint64_t k = 1; k < 3; ++k)
        rig.pose->addNode(FrameId{kRigSession, k}, true, rig.config, rig.world, false);
    rig.gather();
    rig.prepare();
    auto* newest = rig.inertial->frameState(FrameId{kRigSession, 3});
    ASSERT_NE(newest, nullptr);
    newest->gyroBias[0] = 0.0123;
    newest->gravity[1] = 9.8;
    // Holding the pointer keeps the frame alive after it is erased, so the test can verify that it
    // was not written.
    auto gone = rig.frame(4);
    rig.world.map.eraseFrame(FrameId{kRigSession, 4});
    bv::slam::LocalBaRoundStats stats;
    rig.inertial->applyToWorld(rig.previous(), stats, rig.config, rig.world);
    EXPECT_EQ(rig.frame(3)->imuBiases.gyroBias[0], 0.0123);
    EXPECT_EQ(rig.frame(5)->imuBiases.gyroBias[0], 0.0123);
    EXPECT_EQ(rig.frame(5)->imuBiases.gravity[1], 9.8);
    EXPECT_NE(gone->imuBiases.gyroBias[0], 0.0123);
    // A frame inside the window keeps its own estimate; only frames after the newest one receive
    // the carried values.
    EXPECT_EQ(rig.frame(2)->imuBiases.gyroBias[0],
              rig.inertial->frameState(FrameId{kRigSession, 2})->gyroBias[0]);
}

// With the option set, frame 3 still gets its own estimate, but frame 4 behind it must keep what
// it had.
TEST(InertialFrameWriteBack, SeedFromLiveFrameSkipsTheChainWalk)
{
    bv::SparseConfig config = InertialWindowRig::makeConfig();
    config.inertialSeedFromLiveFrame = true;
    InertialWindowRig rig(evenOffsets(5, 0.1), 1.0, true, config);
    for (uint64_t k = 1; k < 3; ++k)
        rig.pose->addNode(FrameId{kRigSession, k}, true, rig.config, rig.world, false);
    rig.gather();
    rig.prepare();
    rig.inertial->frameState(FrameId{kRigSession, 3})->gyroBias[0] = 0.0123;
    bv::slam::LocalBaRoundStats stats;
    rig.inertial->applyToWorld(rig.previous(), stats, rig.config, rig.world);
    EXPECT_EQ(rig.frame(3)->imuBiases.gyroBias[0], 0.0123);
    EXPECT_NE(rig.frame(4)->imuBiases.gyroBias[0], 0.0123);
}

// Both intervals are integrated anew, then one record is shifted in time. Its neighbour still has
// to be returned, so the time check works per interval.
TEST(InertialFrameWriteBack, ReintegratedRecordReturnsOnlyOnExactTimes)
{
    InertialWindowRig rig(evenOffsets(3, 0.1), 1.0);
    rig.addNodes(3);
    rig.gather();
    rig.prepare();
    for (auto& entry : rig.inertial->intervals) {
        EXPECT_TRUE(entry.second.reintegrated);
        // Moves the end time to the next larger double, the smallest change possible, so a
        // comparison with any tolerance would still accept the record. The interval that starts at
        // frame 1 is the one found below as ending at frame 2.
        if (entry.first.w1 == 1)
            entry.second.record->endTime = std::nextafter(entry.second.record->endTime, 1e9);
    }
    bv::slam::LocalBaRoundStats stats;
    rig.inertial->applyToWorld(rig.previous(), stats, rig.config, rig.world);
    const auto& chain = *rig.world.imuChains.at(kRigSession);
    EXPECT_NE(chain.findEndingAt(FrameId{kRigSession, 1})->cachedPreintegration(), nullptr);
    EXPECT_EQ(chain.findEndingAt(FrameId{kRigSession, 2})->cachedPreintegration(), nullptr);
}

} // namespace
