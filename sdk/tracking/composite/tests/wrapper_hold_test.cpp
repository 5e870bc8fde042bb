// The tracker wrapper's orientation hold: which frames are held, how the anchor moves, what a held
// frame leaves in the orientation history, and how queries are answered while holding.

#include "WrapperRig.h"

#include "kvtest/ImuFixture.h"
#include "tracking/history/PoseHistory.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <vector>

namespace {

using namespace wrappertest;
using bv::TrackerWrapperOptions;
using kvtest::ImuFixture;

// Frames of the hold tests: the orientation history's filter is ready after a quarter second.
double holdFrameAt(int index) { return 100.5 + kWrapperFrameStep * index; }

// The script of a device whose camera relates to its IMU by the wrapper's default axes.
kvtest::ReplayScript holdScript(std::vector<int32_t> statuses, std::set<uint64_t> failing = {},
                                bool flag1 = false)
{
    kvtest::ReplayScript script;
    script.statuses = std::move(statuses);
    script.failingFrames = std::move(failing);
    script.details.flag1 = flag1;
    script.cameraToImu = Pose3d::identity();
    for (int i = 0; i < 9; ++i)
        script.cameraToImu.m[i] = bv::Tracker::kImuToCameraAxes[i];
    return script;
}

struct HoldRig {
    WrapperRig rig;
    size_t nextEvent = 0;

    explicit HoldRig(const kvtest::ReplayScript& script, bool force = false)
        : rig(InnerKind::Dense, options(), script)
    {
        rig.wrapper->setSynchronousImuIntake(true);
        rig.wrapper->setOptionFlagB(force);
    }

    static TrackerWrapperOptions options()
    {
        TrackerWrapperOptions o;
        o.useOrientationHold = true;
        o.usePostTrackingFilter = false;
        return o;
    }

    // Feeds the IMU up to the frame's time, then tracks it.
    FrameOutput track(int index)
    {
        const double t = holdFrameAt(index);
        const auto& events = kvtest::movingFixture().events();
        for (; nextEvent < events.size() && events[nextEvent].time <= t; ++nextEvent) {
            const ImuFixture::Event& e = events[nextEvent];
            if (e.kind == ImuFixture::Gyroscope)
                rig.wrapper->handleGyroscopeEvent(ImuFixture::gyroscopeEvent(e.values));
            else if (e.kind == ImuFixture::Accelerometer)
                rig.wrapper->handleAccelerometerEvent(ImuFixture::accelerometerEvent(e.values));
        }
        return rig.track(t);
    }
};

struct HoldCase {
    const char* name;
    std::vector<int32_t> statuses;
    std::set<uint64_t> failing;
    bool flag1;
    bool force;
    std::vector<bool> held;
};

TEST(WrapperHold, WeakFramesAreHeld)
{
    const HoldCase cases[] = {
        {"status 1 after a good frame", {4, 1}, {}, false, false, {false, true}},
        {"status 2 after a good frame", {4, 2}, {}, false, false, {false, false}},
        {"status 2 after a held frame with flag1", {4, 1, 2}, {}, true, false, {false, true, true}},
        {"status 2 after a held frame without flags", {4, 1, 2}, {}, false, false,
         {false, true, false}},
        {"a failed frame clears the anchor", {4, -1, 1}, {2}, false, false, {false, false, false}},
        {"forced with good statuses", {4, 3, 4}, {}, false, true, {false, true, true}},
        {"status 3 ends a hold", {4, 1, 3}, {}, false, false, {false, true, false}},
    };
    for (const HoldCase& c : cases) {
        HoldRig h(holdScript(c.statuses, c.failing, c.flag1), c.force);
        for (size_t i = 0; i < c.held.size(); ++i) {
            const FrameOutput out = h.track(static_cast<int>(i));
            EXPECT_EQ(out.details.flag5, c.held[i]) << c.name << ", frame " << i;
            if (c.held[i]) {
                EXPECT_TRUE(out.result) << c.name << ", frame " << i;
                EXPECT_EQ(out.status, std::max(c.statuses[i], 0)) << c.name << ", frame " << i;
                EXPECT_FALSE(out.details.flag0) << c.name;
            }
        }
    }
}

// Held frames with a good inner status move the anchor and keep their own position; weak ones
// stay at the anchor's position. Either way the rotation follows the IMU from the anchor on.
TEST(WrapperHold, AnchorMovesOnlyWithGoodInnerStatus)
{
    struct Case {
        const char* name;
        std::vector<int32_t> statuses;
        bool force;
        bool anchorValid;
    };
    for (const Case& c : {Case{"weak", {4, 1, 1, 1}, false, false}, Case{"good", {4, 3, 3, 3}, true, true}}) {
        // flag1 keeps a weak frame held after a held one.
        HoldRig h(holdScript(c.statuses, {}, true), c.force);
        std::vector<FrameOutput> out;
        for (int i = 0; i < 4; ++i)
            out.push_back(h.track(i));
        kvtest::ReplayTracker& inner = *h.rig.inner;
        for (int i = 1; i < 4; ++i) {
            ASSERT_TRUE(out[i].details.flag5) << c.name << ", frame " << i;
            const Pose3f truth = inner.truthAt(out[i].time);
            const Pose3f positionFrom = c.anchorValid ? truth : inner.truthAt(out[0].time);
            for (int k = 9; k < 12; ++k)
                EXPECT_FLOAT_EQ(out[i].pose.m[k], positionFrom.m[k]) << c.name << ", frame " << i;
            for (int k = 0; k < 9; ++k)
                EXPECT_NEAR(out[i].pose.m[k], truth.m[k], 0.01) << c.name << ", frame " << i;
        }
        EXPECT_EQ(h.rig.wrapper->anchorValid(), c.anchorValid) << c.name;
        const Pose3f anchor = h.rig.wrapper->anchorPose();
        const Pose3f expectedAnchor = inner.truthAt(out[c.anchorValid ? 3 : 0].time);
        for (int k = 0; k < 12; ++k)
            EXPECT_FLOAT_EQ(anchor.m[k], expectedAnchor.m[k]) << c.name;
    }
}

TEST(WrapperHold, HeldSamplesCarryNoTranslation)
{
    HoldRig h(holdScript({4, 1}));
    h.track(0);
    const bv::PoseHistoryStatistics before = h.rig.wrapper->orientationHistory()->statistics();
    EXPECT_FALSE(before.newestPose.pose.hasNaN());
    EXPECT_EQ(before.newestPose.status, 2);
    h.track(1);
    const bv::PoseHistoryStatistics after = h.rig.wrapper->orientationHistory()->statistics();
    EXPECT_EQ(after.poseRecords, before.poseRecords + 1);
    EXPECT_EQ(after.newestPose.status, 1);
    EXPECT_TRUE(std::isnan(after.newestPose.pose.m[9]));
    EXPECT_TRUE(std::isnan(after.newestPose.pose.m[11]));
    EXPECT_FALSE(std::isnan(after.newestPose.pose.m[0]));
}

// While the last frame was held, queries come from the orientation history; without a position
// from a re-anchored frame they answer nothing rather than a pose without a position.
TEST(WrapperHold, HoldQueriesNeverAnswerWithoutAPosition)
{
    HoldRig weak(holdScript({4, 1}));
    weak.track(0);
    weak.track(1);
    bv::ReferencedPose state;
    bv::PoseQueryStatus status;
    EXPECT_FALSE(weak.rig.wrapper->stateAtTime(state, holdFrameAt(1), false, &status));
    EXPECT_TRUE(state.pose.hasNaN());
    EXPECT_EQ(state.frameId, -1);

    HoldRig good(holdScript({4, 3}), true);
    good.track(0);
    const FrameOutput held = good.track(1);
    ASSERT_TRUE(held.details.flag5);
    ASSERT_TRUE(good.rig.wrapper->stateAtTime(state, holdFrameAt(1), false, &status));
    EXPECT_FALSE(state.pose.hasNaN());
    EXPECT_NE(status.rotationQuality, 0);
    for (int k = 9; k < 12; ++k)
        EXPECT_NEAR(state.pose.m[k], held.pose.m[k], 1e-3) << k;
}

TEST(WrapperHold, NoHoldWithoutTheOption)
{
    WrapperRig rig(InnerKind::Dense, [] {
        TrackerWrapperOptions o;
        o.usePostTrackingFilter = false;
        return o;
    }(), holdScript({4, 1}));
    rig.wrapper->setOptionFlagB(true);
    const std::vector<FrameOutput> out = rig.trackFrames(2);
    EXPECT_FALSE(out[1].details.flag5);
    EXPECT_EQ(out[1].status, 1);
    EXPECT_EQ(rig.wrapper->orientationHistory(), nullptr);
}

} // namespace
