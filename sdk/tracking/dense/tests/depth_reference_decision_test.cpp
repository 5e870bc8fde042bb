/*
 * Checks the rules that decide, for a tracked frame, whether to render the model, store a keyframe
 * and refresh the reference, and whether a finished build job came too late. Inputs and rings are
 * built by hand and passed straight to the decision functions, so no thread or scheduler takes
 * part. The last two tests cover the ring that those decisions read: its eviction order and its
 * choice of keyframe for texturing.
 */
#include "tracking/dense/depthtracker/DepthReferenceDecision.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

namespace {

using bv::ReferenceBuildInput;
using bv::TextureKeyframeRing;

// Rotates about the y axis by an angle in degrees and puts x into m[9], the x translation. Keeping
// the two apart lets a case cross the distance limit or the angle limit alone.
Pose3f yawedPoseAt(float x, float degrees)
{
    const float a = degrees * float(M_PI) / 180.0f;
    Pose3f p = Pose3f::identity();
    p.r(0, 0) = std::cos(a);
    p.r(2, 0) = -std::sin(a);
    p.r(0, 2) = std::sin(a);
    p.r(2, 2) = std::cos(a);
    p.m[9] = x;
    return p;
}

std::shared_ptr<TextureKeyframe> keyframeAt(double time, float x, int32_t validCount = 0)
{
    auto k = std::make_shared<TextureKeyframe>();
    k->time = time;
    k->pose = yawedPoseAt(x, 0.0f);
    k->validCount = validCount;
    return k;
}

ReferenceBuildInput settledInput(const Pose3f& pose)
{
    ReferenceBuildInput in;
    in.trackingMode = 1;
    in.frameValid = true;
    in.pose = pose;
    // The frame is 100 ms newer than the front; the refresh interval checks rely on this gap.
    in.frameTime = 2.0;
    in.currentFrontTime = 1.9;
    return in;
}

TEST(DepthReferenceDecisionTest, FrameModeMakesEveryFrameTheReference)
{
    TextureKeyframeRing ring;
    ReferenceBuildInput in = settledInput(yawedPoseAt(0, 0));
    in.trackingMode = 0;
    const bv::ReferenceDecision d = bv::decideReference(in, ring);
    EXPECT_TRUE(d.render);
    EXPECT_FALSE(d.store);
    EXPECT_TRUE(d.refresh);
}

TEST(DepthReferenceDecisionTest, ModelModeStoresBeyondTenCentimetresOrFiveDegrees)
{
    TextureKeyframeRing ring;
    ring.push(keyframeAt(1.0, 0.0f));
    // The stored keyframe sits at x = 0 without yaw, so x and degrees are the offsets from it. The
    // pairs 0.099/0.101 and 4.9/5.1 bracket the limits, and -0.2 shows that the sign of the offset
    // does not matter.
    struct Case {
        float x, degrees;
        bool store;
    } cases[] = {{0.05f, 0, false}, {0.099f, 0, false}, {0.101f, 0, true},
                 {0, 4.9f, false},  {0, 5.1f, true},    {-0.2f, 0, true}};
    for (const Case& c : cases) {
        const bv::ReferenceDecision d =
            bv::decideReference(settledInput(yawedPoseAt(c.x, c.degrees)), ring);
        EXPECT_FALSE(d.render) << c.x << " " << c.degrees;
        EXPECT_EQ(d.store, c.store) << c.x << " " << c.degrees;
    }
    // The first settled frame goes into an empty ring wherever it is.
    TextureKeyframeRing empty;
    EXPECT_TRUE(bv::decideReference(settledInput(yawedPoseAt(0, 0)), empty).store);
}

TEST(DepthReferenceDecisionTest, UnsettledFramesRenderAndRefreshIntervalGatesTheRest)
{
    TextureKeyframeRing ring;
    ring.push(keyframeAt(1.0, 0.0f));
    const Pose3f near = yawedPoseAt(0.01f, 0);
    ReferenceBuildInput in = settledInput(near);
    for (int which = 0; which < 4; ++which) {
        // A fresh copy each round keeps the four reasons apart, so each has to force the render by
        // itself.
        ReferenceBuildInput u = in;
        if (which == 0) u.frameValid = false;
        if (which == 1) u.modelPoor = true;
        if (which == 2) u.anchorCountdown = 3;
        if (which == 3) u.notConvergedCount = 1;
        const bv::ReferenceDecision d = bv::decideReference(u, ring);
        EXPECT_TRUE(d.render) << which;
        EXPECT_FALSE(d.store) << which;
    }
    in.minRefreshIntervalMs = 150.0f; // the front is 100 ms old
    EXPECT_FALSE(bv::decideReference(in, ring).refresh);
    in.minRefreshIntervalMs = 100.0f;
    EXPECT_TRUE(bv::decideReference(in, ring).refresh);
    in.minRefreshIntervalMs = 0.0f;
    EXPECT_TRUE(bv::decideReference(in, ring).refresh);
}

TEST(DepthReferenceDecisionTest, StaleJobsAreDropped)
{
    // A job has to pass two checks: 1.9005 is just 0.5 ms past the front and fails the first,
    // while a refined front of 1.8985 lags the front by 1.5 ms and fails the second. A front time
    // of -1 stands for no front yet.
    struct Case {
        double frame, refinedFront, front;
        bool stale;
    } cases[] = {
        {2.0, 1.9, 1.9, false},    // newer frame against the current front
        {1.9005, 1.9, 1.9, true},  // not newer than the front by more than 1 ms
        {1.8, 1.7, 1.9, true},     // older than the front
        {2.0, 1.8985, 1.9, true},  // refined against a front older by more than 1 ms
        {2.0, 1.8995, 1.9, false}, // within the tolerance
        {0.5, -1.0, -1.0, false},  // first job after a reset
    };
    for (const Case& c : cases)
        EXPECT_EQ(bv::isStaleBuildJob(c.frame, c.refinedFront, c.front), c.stale)
            << c.frame << " " << c.refinedFront << " " << c.front;
}

TEST(DepthReferenceDecisionTest, EleventhKeyframeEvictsTheOldest)
{
    TextureKeyframeRing ring;
    for (int i = 0; i < 10; ++i)
        ring.push(keyframeAt(i, float(i)));
    EXPECT_EQ(ring.count(), 10);
    EXPECT_EQ(ring.at(0)->time, 0.0);
    ring.push(keyframeAt(10, 10.0f));
    EXPECT_EQ(ring.count(), 10);
    EXPECT_EQ(ring.at(0)->time, 1.0);
    EXPECT_EQ(ring.newest()->time, 10.0);
    // Index 0 stays the oldest entry after an eviction, so callers can walk the ring in time
    // order.
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(ring.at(i)->time, double(i + 1));
    ring.reset();
    EXPECT_TRUE(ring.empty());
    EXPECT_EQ(ring.bestForTexturing(), nullptr);
}

TEST(DepthReferenceDecisionTest, TexturingPicksTheFirstLargestCountElseTheNewest)
{
    TextureKeyframeRing ring;
    ring.push(keyframeAt(0, 0, 0));
    ring.push(keyframeAt(1, 0, 0));
    EXPECT_EQ(ring.bestForTexturing()->time, 1.0); // no positive count: the newest
    ring.push(keyframeAt(2, 0, 500));
    ring.push(keyframeAt(3, 0, 900));
    ring.push(keyframeAt(4, 0, 900));
    ring.push(keyframeAt(5, 0, 100));
    // Keyframes 3 and 4 tie at 900 and the earlier one wins; the newest, with 100, no longer
    // matters once a count is positive.
    EXPECT_EQ(ring.bestForTexturing()->time, 3.0);
}

} // namespace
