// The World's inertial state record: defaults and copy rules.

#include "slam/records/InertialState.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using bv::slam::DoubleBlock15;
using bv::slam::InertialInitResult;
using bv::slam::InertialState;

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
    EXPECT_TRUE(allNaN(state.sensorPose.m));
    EXPECT_EQ(state.sensorPoseMode, 0);
    EXPECT_TRUE(allNaN(state.parameterBlockA));
    EXPECT_TRUE(allNaN(state.parameterBlockB));
    EXPECT_TRUE(allNaN(state.initResult.estimates));
    EXPECT_EQ(state.initResult.resultValue, 0);
    EXPECT_EQ(state.initResult.accumulatedMeasure, 0.0);
    EXPECT_TRUE(allNaN(state.initResult.statistics));
    EXPECT_TRUE(state.initResult.frameTable.empty());
    EXPECT_GE(state.initResult.frameTable.bucket_count(), InertialInitResult::kInitialBuckets);
    EXPECT_EQ(state.initResult.frameTable.max_load_factor(), 1.0f);
    EXPECT_TRUE(allNaN(state.gyroBiasPrior));
    EXPECT_TRUE(allNaN(state.accelBiasPrior));
    EXPECT_EQ(state.biasPriorMode, 0);
    EXPECT_TRUE(state.imuModelSwitch);
    EXPECT_EQ(state.mapScale, 1.0);
    EXPECT_EQ(state.mapOffset, (std::array<double, 3>{0.0, 0.0, 0.0}));

    EXPECT_TRUE(allNaN(DoubleBlock15().values));
    EXPECT_EQ(DoubleBlock15().values.size(), 15u);
}

TEST(InertialState, CopyOwnsItsFrameTable)
{
    InertialState state;
    state.initResult.frameTable[{1, 2}] = 10.5;
    state.gyroBiasPrior = {0.01, 0.02, 0.03};
    state.mapScale = 2.0;

    InertialState copy(state);
    copy.initResult.frameTable[{1, 3}] = 11.0;
    copy.initResult.frameTable[{1, 2}] = -1.0;
    EXPECT_EQ(state.initResult.frameTable.size(), 1u);
    EXPECT_EQ(state.initResult.frameTable.at({1, 2}), 10.5);
    EXPECT_EQ(copy.gyroBiasPrior, state.gyroBiasPrior);
    EXPECT_EQ(copy.mapScale, 2.0);

    InertialState assigned;
    assigned = copy;
    EXPECT_EQ(assigned.initResult.frameTable.size(), 2u);
    const InertialState& self = assigned;
    assigned = self; // self-assignment leaves it unchanged
    EXPECT_EQ(assigned.initResult.frameTable.size(), 2u);
    EXPECT_EQ(assigned.initResult.frameTable.at({1, 3}), 11.0);

    InertialInitResult best;
    best = state.initResult;
    state.initResult.frameTable.clear();
    EXPECT_EQ(best.frameTable.size(), 1u);
}

} // namespace
