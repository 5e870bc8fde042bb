/*
 * Checks three parts of the engine's pose handling against values worked out by hand: moving a
 * pose between frame kinds, the relative error per axis of tracked against given motion, and the
 * limits on a log of predicted samples. The test poses turn about z and shift along x, so an
 * expected error falls on a known axis. Frames go into a comparison in time order, because a
 * result needs an earlier frame one prediction interval back.
 */
#include "xr/engine/PoseComparison.h"
#include "xr/engine/PredictionWindow.h"

#include "base/geometry/Rotations.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using PE::PoseComparison;

Pose3f rotationAboutZ(float angle, float tx)
{
    const BVMatrix3<float> r =
        rotationMatrixFromQuaternion3f(quaternionFromAngleAxis(angle, BVVector3<float>{0, 0, 1}));
    return Pose3f::fromRotationAndTranslation(r, BVVector3<float>{tx, 0, 0});
}

bool samePose(const Pose3f& a, const Pose3f& b)
{
    // The test is negated so that a NaN entry counts as a difference: any comparison with NaN is
    // false.
    for (int i = 0; i < 12; ++i)
        if (!(std::fabs(a.m[i] - b.m[i]) < 1e-5f))
            return false;
    return true;
}

TEST(PoseInFrameKind, FrameKindTable)
{
    // The turn in p makes p * e1 differ from e1 * p, so a swapped factor or a forgotten inverse
    // shows up in the table.
    const Pose3f p = rotationAboutZ(0.3f, 1.0f);
    const Pose3f e1 = Pose3f::fromTranslation(0.0f, 0.1f, 0.0f);
    const Pose3f e2 = rotationAboutZ(-0.2f, 0.05f);
    struct Case {
        int32_t state, requested;
        Pose3f expected; // unset: none
    };
    // A conversion first undoes the state's offset, then applies the requested one: 2 to 1 is p *
    // e2.inversed() * e1. Requesting 4 applies e2 as 2 does, yet a state of 4 passes through
    // unchanged for 1 and 2 and gives none for 0. Equal kinds return p even for 3, which converts
    // to and from nothing else here.
    const Case cases[] = {
        {0, 0, p},
        {1, 0, p * e1.inversed()},
        {2, 0, p * e2.inversed()},
        {4, 0, Pose3f()},
        {0, 1, p * e1},
        {2, 1, p * e2.inversed() * e1},
        {4, 1, p},
        {0, 2, p * e2},
        {1, 4, p * e1.inversed() * e2},
        {4, 2, p},
        {3, 3, p},
        {0, 3, Pose3f()},
        {3, 0, Pose3f()},
        {0, 7, Pose3f()},
        {-1, 0, Pose3f()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.state << " -> " << c.requested);
        const Pose3f out = PE::poseInFrameKind(p, c.state, c.requested, e1, e2);
        // NaN never compares equal, so the rows that expect no pose need their own check.
        if (c.expected.hasNaN())
            EXPECT_TRUE(out.hasNaN());
        else
            EXPECT_TRUE(samePose(out, c.expected));
    }
}

TEST(PoseComparison, ErrorsAgainstTheSampleAtTheReferenceTime)
{
    PoseComparison comparison;
    // Given poses move 0.1 m along x and turn 0.2 rad about z per 0.1 s (1 m/s, 2 rad/s); y, z
    // stay. The tracker overshoots the translation by 10 % and the turn by 20 %.
    comparison.addFrame(rotationAboutZ(0.0f, 0.0f), rotationAboutZ(0.0f, 0.0f), 10.0, 0.1);
    EXPECT_TRUE(std::isnan(comparison.result().frameTime)); // nothing 0.1 s back yet
    comparison.addFrame(rotationAboutZ(0.2f, 0.1f), rotationAboutZ(0.24f, 0.11f), 10.1, 0.1);
    const PE::PoseComparisonResult& r = comparison.result();
    EXPECT_DOUBLE_EQ(r.frameTime, 10.1);
    EXPECT_DOUBLE_EQ(r.stateTime, 0.1);
    // The tracker moved 0.11 m where the given pose moved 0.1 m: 0.01 / 0.1 = 0.1. For the turn,
    // 0.04 / 0.2 = 0.2.
    EXPECT_NEAR(r.translationErrors[0], 0.1f, 1e-3f);
    EXPECT_TRUE(std::isnan(r.translationErrors[1])); // below 0.05 m/s
    EXPECT_TRUE(std::isnan(r.translationErrors[2]));
    EXPECT_NEAR(r.rotationErrors[2], 0.2f, 1e-3f);
    EXPECT_TRUE(std::isnan(r.rotationErrors[0])); // below 5 degrees per second
    EXPECT_TRUE(std::isnan(r.rotationErrors[1]));
}

TEST(PoseComparison, SlowAxesAndMissingReferencesGiveNaN)
{
    PoseComparison comparison;
    // 0.004 m and 0.008 rad in 0.1 s: 0.04 m/s and 4.6 degrees per second.
    comparison.addFrame(rotationAboutZ(0.0f, 0.0f), rotationAboutZ(0.0f, 0.0f), 1.0, 0.1);
    // The second pose is far off on purpose, so the NaN below can only come from the slow given
    // motion, not from a small error.
    comparison.addFrame(rotationAboutZ(0.008f, 0.004f), rotationAboutZ(0.5f, 0.5f), 1.1, 0.1);
    // A set frame time with NaN errors means a reference was found but the axes were too slow;
    // without a reference the frame time is NaN too.
    EXPECT_DOUBLE_EQ(comparison.result().frameTime, 1.1);
    EXPECT_TRUE(std::isnan(comparison.result().translationErrors[0]));
    EXPECT_TRUE(std::isnan(comparison.result().rotationErrors[2]));

    // The reference time lies 0.05 s from every sample: the old ones are dropped, no result.
    comparison.addFrame(rotationAboutZ(0.0f, 1.0f), rotationAboutZ(0.0f, 1.0f), 1.25, 0.1);
    EXPECT_TRUE(std::isnan(comparison.result().frameTime));
    EXPECT_TRUE(std::isnan(comparison.result().translationErrors[0]));
    // Only the frame just added is left, as a possible reference for later ones.
    EXPECT_EQ(comparison.windowSize(), 1u);
}

TEST(PredictionWindow, SpacingAndCapacity)
{
    TrackingSampleLog window;
    PoseInFrame pose;
    pose.pose = Pose3f::identity();
    const BVVector3<float> velocity{0, 0, 0};
    EXPECT_TRUE(PE::appendPrediction(window, pose, velocity, true, 1.0));
    EXPECT_FALSE(PE::appendPrediction(window, pose, velocity, true, 1.004));
    // The distance counts from the last accepted sample at 1.0. Measured from the refused one at
    // 1.004 it would be only 1 ms.
    EXPECT_TRUE(PE::appendPrediction(window, pose, velocity, true, 1.005));
    EXPECT_EQ(window.samples.size(), 2u);

    // The times start at 2.02 and lie 10 ms apart, so spacing never refuses a sample while the log
    // fills up.
    for (size_t i = window.samples.size(); i < PE::kMaxPredictedSamples; ++i)
        ASSERT_TRUE(PE::appendPrediction(window, pose, velocity, false, 2.0 + 0.01 * double(i)));
    EXPECT_EQ(window.samples.size(), PE::kMaxPredictedSamples);
    // This time is far from the last sample, so only the full log can refuse it. No older sample
    // is dropped to make room.
    EXPECT_FALSE(PE::appendPrediction(window, pose, velocity, true, 1e6));
    EXPECT_EQ(window.samples.size(), PE::kMaxPredictedSamples);
}

} // namespace
