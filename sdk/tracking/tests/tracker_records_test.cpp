// The unset pose state of the fusion filter and the copy rules of a tracker's input sample.

#include "tracking/inertial/TrackerPoseState.h"
#include "tracking/tracker/TrackerRecords.h"

#include "frames/color/ColorFrameData.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>

namespace {

// Every double of the record, field by field, with the count of vision updates apart.
template <typename Visit>
void forEachDouble(const bv::TrackerPoseState& s, Visit visit)
{
    auto each = [&](const double* v, int n) {
        for (int i = 0; i < n; ++i)
            visit(v[i]);
    };
    each(s.attitude, 4);
    each(s.gyroBias, 3);
    each(s.translation, 3);
    each(s.linearVelocity, 3);
    each(s.gravity, 3);
    each(s.accelBias, 3);
    each(s.linearVelocityCovariance, 9);
    each(s.gyroBiasCovariance, 9);
    each(s.accelBiasCovariance, 9);
    each(s.gravityCovariance, 9);
    each(s.imuTranslation, 3);
    each(s.imuRotation, 3);
    each(s.auxiliaryValues, 4);
    each(&s.time, 1);
    each(&s.lastQueryTime, 1);
    each(&s.lastLaggedQueryTime, 1);
    each(s.angularVelocityInImu, 3);
    each(s.linearAcceleration, 3);
}

TEST(TrackerPoseStateRecord, UnsetStateIsAllNaNAndZeroFilledConstructionMatches)
{
    const bv::TrackerPoseState state;
    int doubles = 0;
    forEachDouble(state, [&](double v) {
        ++doubles;
        EXPECT_TRUE(std::isnan(v));
    });
    EXPECT_EQ(doubles, 74);
    EXPECT_EQ(state.numVisionUpdates, 0);

    alignas(bv::TrackerPoseState) unsigned char storage[sizeof(bv::TrackerPoseState)];
    std::memset(storage, 0, sizeof(storage));
    auto* zeroed = new (storage) bv::TrackerPoseState();
    forEachDouble(*zeroed, [](double v) { EXPECT_TRUE(std::isnan(v)); });
    EXPECT_EQ(zeroed->numVisionUpdates, state.numVisionUpdates);
    zeroed->~TrackerPoseState();
}

// A callable whose copies throw once armed.
struct ThrowingCopy {
    std::shared_ptr<bool> armed;
    ThrowingCopy(std::shared_ptr<bool> a) : armed(std::move(a)) {}
    ThrowingCopy(const ThrowingCopy& other) : armed(other.armed)
    {
        if (*armed)
            throw std::runtime_error("callback copy failed");
    }
    void operator()(bool) const {}
};

TEST(TrackerInputSampleRecord, CopiesShareFramesAndCloneTheCompletion)
{
    bv::TrackerInputSample sample;
    sample.colourFrame = std::make_shared<ColorFrameData>();
    sample.flags = 3;
    {
        const bv::TrackerInputSample copy = sample;
        EXPECT_EQ(copy.colourFrame, sample.colourFrame);
        EXPECT_EQ(sample.colourFrame.use_count(), 2);
        EXPECT_EQ(copy.secondColourFrame, nullptr);
        EXPECT_EQ(copy.multiCameraFrame, nullptr);
        EXPECT_FALSE(static_cast<bool>(copy.completion));
        EXPECT_EQ(copy.flags, 3);
        EXPECT_TRUE(std::isnan(copy.givenPose.m[0]));
    }
    EXPECT_EQ(sample.colourFrame.use_count(), 1);

    auto armed = std::make_shared<bool>(false);
    sample.completion = ThrowingCopy(armed);
    *armed = true;
    EXPECT_THROW(bv::TrackerInputSample copy(sample), std::runtime_error);
    EXPECT_EQ(sample.colourFrame.use_count(), 1);
}

} // namespace
