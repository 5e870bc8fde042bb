// The mesh ICP and mesh dense trackers on a short orbit of room frames: frame to frame and against
// renderings of the room mesh (GL on an off-screen context), synchronously, with renderings on
// their queue and with the tracking step in the background, all in lock-step.

#include "MeshTrackerFixtures.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <mutex>

using namespace icptest;

namespace {

// The tracked pose against the truth: rotation (degrees) and translation (metres) errors.
struct PoseError {
    double degrees;
    double metres;
};

PoseError errorOf(const Pose3f& tracked, const Pose3f& truth)
{
    const Pose3f e = tracked.inversed() * truth;
    return {rotationDegrees(e), translationLength(e)};
}

// Tracks the orbit's frames, waiting for the background work after each one; returns the
// tracker's pose after each frame.
std::vector<Pose3f> trackOrbit(AnyMeshTracker& any, int count)
{
    std::vector<Pose3f> poses;
    for (int i = 0; i < count; ++i) {
        Pose3f out;
        DepthFrameData frame;
        frame.copyFrom(*orbitFrames()[size_t(i)]);
        EXPECT_TRUE(any.tracker->trackImpl(frame, out));
        any.with([](auto& t) { t.waitForBackgroundWork(); return 0; });
        poses.push_back(any.tracker->lastPose());
    }
    return poses;
}

// The quality mode the accuracy checks run in: the dense aligner needs the longer schedule of
// mode 2 to settle within a frame (five iterations a level leave part of a degree).
void useAccurateMode(AnyMeshTracker& any, Kind kind)
{
    any.tracker->requestReset();
    any.tracker->setOptionModeA(kind == Kind::Icp ? 0 : 2);
}

} // namespace

TEST(MeshTrackers, FrameToFrameFollowsTheOrbitInTheForegroundAndInTheBackground)
{
    for (const Kind kind : {Kind::Icp, Kind::Dense}) {
        SCOPED_TRACE(kindName(kind));
        AnyMeshTracker foreground = makeTracker(kind, {});
        AnyMeshTracker background = makeTracker(kind, {true, false});
        useAccurateMode(foreground, kind);
        useAccurateMode(background, kind);
        const std::vector<Pose3f> poses = trackOrbit(foreground, 6);
        const std::vector<Pose3f> backgroundPoses = trackOrbit(background, 6);
        // The first frame after reset is the identity; later ones follow the orbit relative to it.
        EXPECT_EQ(errorOf(poses[0], Pose3f::identity()).degrees, 0.0);
        // Frame-to-frame errors add up: half a degree after five frames of one degree each.
        for (size_t i = 1; i < poses.size(); ++i) {
            const PoseError e = errorOf(poses[i], orbitTruth(0).inversed() * orbitTruth(int(i)));
            EXPECT_LT(e.degrees, 0.5) << "frame " << i;
            EXPECT_LT(e.metres, 0.01) << "frame " << i;
            // The step on its queue works on its own copy of the same frames: the same poses.
            for (int k = 0; k < 12; ++k)
                EXPECT_NEAR(backgroundPoses[i].m[k], poses[i].m[k], 1e-6f) << "frame " << i;
        }
        EXPECT_EQ(foreground.tracker->lastStatus(), 4);
        EXPECT_EQ(background.tracker->lastStatus(), 4);
    }
}

TEST(MeshTrackers, EqualTimesChangeNothingAndAFailedFrameKeepsThePreviousOne)
{
    for (const Kind kind : {Kind::Icp, Kind::Dense}) {
        SCOPED_TRACE(kindName(kind));
        AnyMeshTracker any = makeTracker(kind, {});
        useAccurateMode(any, kind);
        DepthFrameData frame;
        frame.copyFrom(*orbitFrames()[0]);
        Pose3f out;
        ASSERT_TRUE(any.tracker->trackImpl(frame, out));
        EXPECT_EQ(errorOf(out, Pose3f::identity()).metres, 0.0) << "the first frame is the identity";

        // Frame 1's pixels with frame 0's time: ignored; the pose handed out is the one held.
        DepthFrameData sameTime;
        sameTime.copyFrom(*orbitFrames()[1]);
        sameTime.metadata.recordedTimestamp = frame.metadata.recordedTimestamp;
        Pose3f held = Pose3f::fromTranslation(7, 7, 7);
        ASSERT_TRUE(any.tracker->trackImpl(sameTime, held));
        EXPECT_EQ(errorOf(held, Pose3f::identity()).metres, 0.0);
        EXPECT_EQ(errorOf(any.tracker->lastPose(), Pose3f::identity()).metres, 0.0);
        Pose3f untouched = Pose3f::fromTranslation(7, 7, 7);

        // A frame without depth fails: lost, status -1, output untouched, pose kept.
        DepthFrameData empty;
        empty.copyFrom(*orbitFrames()[1]);
        for (int32_t y = 0; y < empty.millimeterImage.height; ++y)
            std::fill(empty.millimeterImage.row(y), empty.millimeterImage.row(y) + empty.millimeterImage.width, NAN);
        empty.computeShiftImage();
        ASSERT_TRUE(any.tracker->trackImpl(empty, untouched));
        EXPECT_EQ(untouched.m[9], 7.0f);
        EXPECT_EQ(any.tracker->lastStatus(), -1);
        EXPECT_TRUE(any.with([](auto& t) { return t.lost(); }));
        EXPECT_EQ(any.with([](auto& t) { return t.consecutiveFailures(); }), 1);

        // The next frame is aligned against frame 0, still the previous frame, with the tight limits.
        DepthFrameData next;
        next.copyFrom(*orbitFrames()[2]);
        ASSERT_TRUE(any.tracker->trackImpl(next, out));
        const PoseError e = errorOf(out, orbitTruth(0).inversed() * orbitTruth(2));
        EXPECT_LT(e.degrees, 0.3);
        EXPECT_LT(e.metres, 0.01);
        EXPECT_EQ(any.tracker->lastStatus(), 4);
        EXPECT_FALSE(any.with([](auto& t) { return t.lost(); }));

        // A frame whose source gives no exposure rule is ordered by its recorded time; one
        // without any time is ignored.
        DepthFrameData untimed;
        untimed.copyFrom(*orbitFrames()[3]);
        untimed.metadata.depthSource = kDepthSourceUnset;
        untimed.metadata.recordedTimestamp = NAN;
        untimed.metadata.timestamp = NAN;
        const Pose3f before = any.tracker->lastPose();
        ASSERT_TRUE(any.tracker->trackImpl(untimed, out));
        EXPECT_EQ(errorOf(any.tracker->lastPose(), before).metres, 0.0);
        untimed.metadata.recordedTimestamp = kFirstTime + 3 * kFramePeriod;
        ASSERT_TRUE(any.tracker->trackImpl(untimed, out));
        const PoseError third = errorOf(out, orbitTruth(0).inversed() * orbitTruth(3));
        EXPECT_LT(third.degrees, 0.3);
        EXPECT_LT(third.metres, 0.01);

        // Paused: nothing is tracked.
        any.with([](auto& t) { t.setPaused(true); return 0; });
        DepthFrameData later;
        later.copyFrom(*orbitFrames()[4]);
        Pose3f paused = Pose3f::fromTranslation(5, 5, 5);
        ASSERT_TRUE(any.tracker->trackImpl(later, paused));
        EXPECT_EQ(paused.m[9], 5.0f);
    }
}

TEST(MeshTrackers, QualityModesSetSchedulesAndSampleFractions)
{
    struct Case {
        int32_t mode;
        std::vector<int32_t> schedule;
        float icpFraction;
        float denseFraction;
    };
    const Case cases[] = {{1, {5}, 0.15f, 0.15f}, {2, {20, 20}, 0.6f, 0.2f}, {0, {5, 5}, 0.2f, 0.2f},
                          {7, {5, 5}, 0.2f, 0.2f}};
    for (const Kind kind : {Kind::Icp, Kind::Dense}) {
        SCOPED_TRACE(kindName(kind));
        AnyMeshTracker any = makeTracker(kind, {});
        // Built at construction: a frame before the first reset request is tracked.
        EXPECT_EQ(any.with([](auto& t) { return t.iterationSchedule(); }), (std::vector<int32_t>{5, 5}));
        any.tracker->requestReset();
        for (const Case& c : cases) {
            any.tracker->setOptionModeA(c.mode);
            EXPECT_EQ(any.with([](auto& t) { return t.iterationSchedule(); }), c.schedule) << c.mode;
            EXPECT_EQ(any.with([](auto& t) { return t.levelCount(); }), int32_t(c.schedule.size()));
            EXPECT_EQ(any.with([](auto& t) { return t.sampleFraction(); }),
                      kind == Kind::Icp ? c.icpFraction : c.denseFraction)
                << c.mode;
        }
        // Mode 1 (one level of 5 iterations) keeps tracking; ICP still follows the orbit within a
        // degree over two frames (the dense aligner barely moves in five iterations).
        any.tracker->setOptionModeA(1);
        const std::vector<Pose3f> poses = trackOrbit(any, 3);
        EXPECT_EQ(any.tracker->lastStatus(), 4);
        if (kind == Kind::Icp) {
            const PoseError e = errorOf(poses[2], orbitTruth(0).inversed() * orbitTruth(2));
            EXPECT_LT(e.degrees, 1.0);
            EXPECT_LT(e.metres, 0.015);
        }
    }
}

TEST(MeshTrackers, ModelReferenceTracksAgainstRenderingsOfTheRoomMesh)
{
    constexpr double kClockStepMs = 60.0;
    RoomRenderer room;
    if (!room.ready())
        GTEST_SKIP() << "no OpenGL on this machine";
    struct Mode {
        const char* name;
        bool asynchronous;
        bool background;
    };
    for (const Kind kind : {Kind::Icp, Kind::Dense})
        for (const Mode mode : {Mode{"synchronous rendering", false, false}, Mode{"rendering queue", true, false},
                                Mode{"background step", true, true}}) {
            SCOPED_TRACE(testing::Message() << kindName(kind) << ", " << mode.name);
            AnyMeshTracker any = makeTracker(kind, {mode.background, true}, &room.renderer);
            any.tracker->setOptionFlagD(mode.asynchronous);
            // setOptionFlagD clears background tracking; the configuration asked for it.
            if (mode.background)
                any = makeTracker(kind, {true, true}, &room.renderer);
            useAccurateMode(any, kind);
            double clock = 0.0;
            any.with([&](auto& t) { t.setClock([&clock] { return clock; }); return 0; });
            any.tracker->setInitialCameraPose(orbitTruth(0), 0);
            for (int i = 0; i < 6; ++i) {
                DepthFrameData frame;
                frame.copyFrom(*orbitFrames()[size_t(i)]);
                Pose3f out;
                ASSERT_TRUE(any.tracker->trackImpl(frame, out));
                any.with([](auto& t) { t.waitForBackgroundWork(); return 0; });
                // 60 ms a frame: a new rendering is queued every other frame or so, so the
                // reference never lags the live frame by more than two frames.
                clock += kClockStepMs;
                const PoseError e = errorOf(any.tracker->lastPose(), orbitTruth(i));
                EXPECT_LT(e.degrees, 0.3) << "frame " << i;
                EXPECT_LT(e.metres, 0.01) << "frame " << i;
                EXPECT_EQ(any.tracker->lastStatus(), 4) << "frame " << i;
            }
            EXPECT_GE(any.with([](auto& t) { return t.renderingCount(); }), 2);
        }
}

TEST(MeshTrackers, RenderingsAreThrottledAndForcedByTheReferenceAge)
{
    // A steady clock is far from 0 (a reference time of -1 means none).
    constexpr double kClockStartMs = 1000.0;
    RoomRenderer room;
    if (!room.ready())
        GTEST_SKIP() << "no OpenGL on this machine";
    struct Case {
        double stepMs;        // clock advance between frames
        int minQueued;        // renderings queued after frames (not waited for)
        int maxQueued;
        int waitedAfterFirst; // renderings waited for from the third frame on
    };
    // 40 ms a frame: a queued rendering whenever the reference is older than 100 ms (every third
    // frame or so), never a forced one. 150 ms: one queued after every frame. 400 ms: every frame
    // finds its reference older than 300 ms and waits for a rendering.
    const Case cases[] = {{40.0, 2, 4, 0}, {150.0, 7, 8, 0}, {400.0, 0, 8, 6}};
    for (const Case c : cases) {
        SCOPED_TRACE(testing::Message() << c.stepMs << " ms a frame");
        AnyMeshTracker any = makeTracker(Kind::Icp, {false, true}, &room.renderer);
        any.tracker->setOptionFlagD(true);
        any.tracker->setInitialCameraPose(orbitTruth(0), 0);
        double clock = kClockStartMs;
        std::mutex lock;
        int frameIndex = 0;
        int queued = 0, waitedLate = 0;
        std::vector<double> queuedTimes;
        any.with([&](auto& t) {
            t.setClock([&clock] { return clock; });
            t.setRenderHook([&](bool waited) {
                std::lock_guard<std::mutex> guard(lock);
                if (!waited) {
                    ++queued;
                    queuedTimes.push_back(clock);
                } else if (frameIndex >= 2) {
                    ++waitedLate;
                }
            });
            return 0;
        });
        for (int i = 0; i < 8; ++i) {
            DepthFrameData frame;
            frame.copyFrom(*orbitFrames()[size_t(i % 2)]);
            frame.metadata.recordedTimestamp = kFirstTime + kFramePeriod * i;
            {
                std::lock_guard<std::mutex> guard(lock);
                frameIndex = i;
            }
            Pose3f out;
            ASSERT_TRUE(any.tracker->trackImpl(frame, out));
            any.with([](auto& t) { t.waitForBackgroundWork(); return 0; });
            clock += c.stepMs;
        }
        EXPECT_GE(queued, c.minQueued) << testing::PrintToString(queuedTimes);
        // The first frame, with no reference yet, queues one as well.
        ASSERT_FALSE(queuedTimes.empty());
        EXPECT_EQ(queuedTimes.front(), kClockStartMs);
        EXPECT_LE(queued, c.maxQueued);
        EXPECT_EQ(waitedLate, c.waitedAfterFirst);
        for (size_t k = 1; k < queuedTimes.size(); ++k)
            EXPECT_GT(queuedTimes[k] - queuedTimes[k - 1], 100.0) << "queued renderings at least 100 ms apart";
    }
}

TEST(MeshTrackers, BackgroundStepKeepsItsOwnFrameWhileTheNextIsHandedOver)
{
    RoomRenderer room;
    if (!room.ready())
        GTEST_SKIP() << "no OpenGL on this machine";
    // Generous: only a hung queue reaches it.
    constexpr auto kGateTimeout = std::chrono::seconds(120);
    AnyMeshTracker any = makeTracker(Kind::Icp, {true, true}, &room.renderer);
    any.tracker->setInitialCameraPose(orbitTruth(0), 0);
    double clock = 1000.0;
    any.with([&](auto& t) { t.setClock([&clock] { return clock; }); return 0; });

    DepthFrameData first;
    first.copyFrom(*orbitFrames()[0]);
    Pose3f out;
    ASSERT_TRUE(any.tracker->trackImpl(first, out));
    any.with([](auto& t) { t.waitForBackgroundWork(); return 0; });

    // The step of frame 1 waits for a rendering; the gate holds that rendering until frame 2
    // (without any depth) has been handed over and overwrote the frame waiting for the queue.
    std::promise<void> entered, release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> gated{false};
    any.with([&](auto& t) {
        t.setRenderHook([&](bool waited) {
            if (waited && !gated.exchange(true)) {
                entered.set_value();
                released.wait_for(kGateTimeout);
            }
        });
        return 0;
    });
    DepthFrameData second;
    second.copyFrom(*orbitFrames()[1]);
    ASSERT_TRUE(any.tracker->trackImpl(second, out));
    ASSERT_EQ(entered.get_future().wait_for(kGateTimeout), std::future_status::ready);
    DepthFrameData empty;
    empty.copyFrom(*orbitFrames()[2]);
    for (int32_t y = 0; y < empty.millimeterImage.height; ++y)
        std::fill(empty.millimeterImage.row(y), empty.millimeterImage.row(y) + empty.millimeterImage.width, NAN);
    empty.computeShiftImage();
    ASSERT_TRUE(any.tracker->trackImpl(empty, out));
    release.set_value();
    any.with([](auto& t) { t.waitForBackgroundWork(); return 0; });

    // Frame 1 was tracked from its own copy; the depthless frame 2 then failed on its own.
    const PoseError e = errorOf(any.tracker->lastPose(), orbitTruth(1));
    EXPECT_LT(e.degrees, 0.3);
    EXPECT_LT(e.metres, 0.01);
    EXPECT_EQ(any.with([](auto& t) { return t.consecutiveFailures(); }), 1);
    any.with([](auto& t) { t.setRenderHook(nullptr); return 0; });
}
