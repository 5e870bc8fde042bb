// The RGB-D dense tracker on synthetic frames: the room's orbit (inline, and on the reference
// thread in lock-step with an injected delay), the first frame, the speed test, the too-close
// latch with its status texts, and the world offset.

#include "RgbdFixtures.h"

#include "kvtest/TumStretch.h"
#include "tracking/dense/variants/rgbd/RgbdDenseTracker.h"

#include <scenemath/TrajectoryError.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace bv;
using rgbdtest::RgbdInput;

namespace {

constexpr double kFrameInterval = 1.0 / 30.0;

// Holds the reference thread before each preparation until opened.
class Gate
{
public:
    void pass()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait(lock, [this] { return m_open; });
    }
    void open()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_open = true;
        m_changed.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_open = false;
};

struct Tracked {
    bool ok;
    Pose3f pose;
    int32_t code;
    std::string text;
};

Tracked track(RgbdDenseTracker& tracker, RgbdInput& in)
{
    Tracked out;
    Pose3f relative;
    double referenceTime;
    out.ok = tracker.trackRgbd(in.depth, in.intensity, out.pose, relative, referenceTime);
    out.code = tracker.lastStatus();
    out.text = tracker.lastStatusText();
    return out;
}

Pose3f orbit(int32_t frame) { return kvtest::roomOrbitPose(20.0 + 0.5 * frame); }

// Runs the orbit; in lock-step the caller waits after each frame until the thread prepared it.
std::vector<Pose3f> runOrbit(RgbdDenseTracker& tracker, int32_t frames, bool lockStep)
{
    std::vector<Pose3f> poses;
    for (int32_t k = 0; k < frames; ++k) {
        RgbdInput in;
        const double t = 1.0 + k * kFrameInterval;
        rgbdtest::roomInput(in, orbit(k), t, true);
        const Tracked r = track(tracker, in);
        EXPECT_TRUE(r.ok) << "frame " << k;
        EXPECT_GE(r.code, 3) << "frame " << k << " " << r.text;
        poses.push_back(r.pose);
        if (lockStep && k > 0) {
            ReferenceWorker& worker = tracker.referenceWorker();
            std::unique_lock<std::mutex> lock(worker.referenceMutex());
            EXPECT_TRUE(worker.referenceCondition().wait_for(lock, std::chrono::seconds(120), [&] {
                return worker.front().processedTime >= t;
            }));
        }
    }
    return poses;
}

KV::Intrinsics wallCamera() { return rgbdtest::pinhole(160, 120, 150.0f); }

void wall(RgbdInput& in, float millimetres, double t)
{
    rgbdtest::makeInput(in, wallCamera(), t, [millimetres](int32_t, int32_t) { return millimetres; },
                        rgbdtest::texture);
}

} // namespace

TEST(RgbdDenseTracker, FollowsTheRoomOrbitWithASmallError)
{
    RgbdDenseTracker tracker;
    const int32_t frames = 16;
    const std::vector<Pose3f> poses = runOrbit(tracker, frames, false);
    // The tracker's world is the first camera's.
    for (int32_t k = 1; k < frames; ++k) {
        const Pose3f truth = orbit(0).inversed() * orbit(k);
        const Pose3f error = truth.inversed() * poses[size_t(k)];
        EXPECT_LT(rgbdtest::rotationDegrees(error), 1.0) << "frame " << k;
        EXPECT_LT(rgbdtest::translationLength(error), 0.03) << "frame " << k;
    }
    EXPECT_GT(rgbdtest::translationLength(orbit(0).inversed() * orbit(frames - 1)), 0.1);
}

TEST(RgbdDenseTracker, TheReferenceThreadInLockStepGivesTheInlinePoses)
{
    RgbdDenseTracker inline_;
    const std::vector<Pose3f> expected = runOrbit(inline_, 6, false);

    RgbdDenseTracker threaded;
    threaded.setOptionFlagD(true);
    ASSERT_TRUE(threaded.referenceWorker().runsOnThread());
    // A delay on the thread before every preparation.
    threaded.referenceWorker().setBeforeProcessHook(
        [] { std::this_thread::sleep_for(std::chrono::milliseconds(3)); });
    const std::vector<Pose3f> poses = runOrbit(threaded, 6, true);
    for (size_t k = 0; k < poses.size(); ++k)
        for (int i = 0; i < 12; ++i)
            EXPECT_EQ(poses[k].m[i], expected[k].m[i]) << "frame " << k << " value " << i;
}

TEST(RgbdDenseTracker, TheFirstFrameIsTheMotionModelsPoseAndBecomesTheReference)
{
    RgbdDenseTracker tracker;
    tracker.setOptionFlagD(true); // the first reference is built at once even so
    RgbdInput in;
    wall(in, 1000.0f, 5.0);
    const Tracked r = track(tracker, in);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.code, 4);
    EXPECT_EQ(r.text, "OK");
    EXPECT_LT(rgbdtest::translationLength(r.pose) + rgbdtest::rotationDegrees(r.pose), 1e-6);
    std::lock_guard<std::mutex> lock(tracker.referenceWorker().referenceMutex());
    EXPECT_EQ(tracker.referenceWorker().front().referenceTime, 5.0);
    EXPECT_TRUE(tracker.referenceWorker().front().frame->hasImage());
}

TEST(RgbdDenseTracker, ACandidateFasterThanTwoMetresASecondIsInvalid)
{
    Gate gate; // outlives the tracker and its reference thread
    RgbdDenseTracker tracker;
    tracker.setOptionFlagD(true);
    RgbdInput a, b, c;
    rgbdtest::roomInput(a, orbit(0), 1.0);
    Pose3f moved = orbit(0);
    moved.m[9] += 0.04f; // 4 cm in 10 ms
    rgbdtest::roomInput(b, moved, 1.01);
    rgbdtest::roomInput(c, moved, 1.2);
    ASSERT_TRUE(track(tracker, a).ok);
    tracker.referenceWorker().setBeforeProcessHook([&] { gate.pass(); });
    Pose3f relative;
    double referenceTime;
    Pose3f pose;
    const bool ok = tracker.trackRgbd(b.depth, b.intensity, pose, relative, referenceTime);
    EXPECT_FALSE(ok);
    EXPECT_EQ(tracker.lastStatus(), -1);
    EXPECT_EQ(std::string(tracker.lastStatusText()), "Invalid");
    EXPECT_TRUE(tracker.lastStatusDetails().flag0);
    EXPECT_GT(rgbdtest::translationLength(relative), 0.02) << "the alignment found the motion";
    EXPECT_LT(rgbdtest::translationLength(pose), 1e-6) << "the prediction is reported";
    EXPECT_TRUE(tracker.lostOnReference());
    {
        // The invalid frame does not become the reference at its stale, predicted pose: the
        // tracked one is kept.
        std::lock_guard<std::mutex> lock(tracker.referenceWorker().referenceMutex());
        EXPECT_EQ(tracker.referenceWorker().front().referenceTime, 1.0) << "reference kept";
    }
    gate.open();
    // The next frame is aligned against the kept reference and placed again where it is.
    const Tracked r = track(tracker, c);
    EXPECT_TRUE(r.ok);
    EXPECT_GE(r.code, 3);
    EXPECT_FALSE(tracker.lostOnReference());
    EXPECT_NEAR(rgbdtest::translationLength(r.pose), 0.04, 0.005) << "placed again, 4 cm from the first";
    ReferenceWorker& worker = tracker.referenceWorker();
    std::unique_lock<std::mutex> lock(worker.referenceMutex());
    ASSERT_TRUE(worker.referenceCondition().wait_for(lock, std::chrono::seconds(120),
                                                     [&] { return worker.front().processedTime >= 1.2; }));
    EXPECT_EQ(worker.front().referenceTime, 1.2);
    EXPECT_EQ(worker.processedFrames(), 1) << "the invalid frame was never made a reference";
}

// A frame whose image does not fit any motion (here its grey levels inverted) fails, whatever the
// residual scale says; the tracker stays lost on the last tracked reference (the failed frame is
// never made one), and the next frame that fits it is tracked again in the same world, where the
// camera is.
TEST(RgbdDenseTracker, AFrameThatDoesNotFitLeavesTheTrackerLostOnItsReference)
{
    RgbdDenseTracker tracker;
    RgbdInput a, b, c;
    rgbdtest::roomInput(a, orbit(0), 1.0);
    rgbdtest::roomInput(b, orbit(1), 1.0 + kFrameInterval);
    for (int32_t y = 0; y < b.intensity->height; ++y) {
        uint8_t* row = b.intensity->pixels.data() + int64_t(y) * b.intensity->stride;
        for (int32_t x = 0; x < b.intensity->width; ++x)
            row[x] = uint8_t(255 - row[x]);
    }
    rgbdtest::roomInput(c, orbit(2), 1.0 + 2 * kFrameInterval);
    ASSERT_TRUE(track(tracker, a).ok);

    const Tracked failed = track(tracker, b);
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(failed.code, -1);
    EXPECT_TRUE(tracker.lostOnReference());
    EXPECT_TRUE(tracker.lastStatusDetails().flag0);
    {
        std::lock_guard<std::mutex> lock(tracker.referenceWorker().referenceMutex());
        EXPECT_EQ(tracker.referenceWorker().front().referenceTime, 1.0) << "the tracked reference is kept";
    }
    EXPECT_EQ(tracker.referenceWorker().processedFrames(), 0) << "the failed frame is no reference";

    const Tracked again = track(tracker, c);
    EXPECT_TRUE(again.ok) << again.text;
    EXPECT_FALSE(tracker.lostOnReference());
    // The tracker's world is the first camera's.
    const Pose3f truth = orbit(0).inversed() * orbit(2);
    EXPECT_LT(rgbdtest::translationLength(Pose3f(truth.inversed() * again.pose)), 0.01);
    EXPECT_LT(rgbdtest::rotationDegrees(Pose3f(truth.inversed() * again.pose)), 0.5);
}

// Lost on its reference, the tracker is placed again from outside (a relocalised pose, which may
// come a frame or more late) where the camera now is, far from the kept reference: the reference
// goes. When the pose is for a frame seen while lost, that frame becomes the reference at the pose
// and the next frame is aligned against it; for a time of no such frame, the next frame is
// reported at the pose and becomes the reference. Either way the frames after are tracked in the
// given pose's world. The status record's quality is the share of the reference the alignment saw:
// near 1 on the orbit, NaN on failed frames.
TEST(RgbdDenseTracker, PlacedAgainWhileLostItStartsOverAtTheGivenPose)
{
    // A world moved from the first camera's, in which the camera is placed.
    const Pose3f shift = kvtest::roomOrbitPose(3.0);
    const auto truthOf = [&](int32_t frame) { return Pose3f(shift * orbit(0).inversed() * orbit(frame)); };
    const double t0 = 1.0;
    struct Case {
        const char* name;
        bool atHeldFrame;
    };
    for (const Case& c : {Case{"placed at a frame seen while lost", true}, Case{"placed at another time", false}}) {
        SCOPED_TRACE(c.name);
        RgbdDenseTracker tracker;
        RgbdInput a, b, inverted, far, next, after;
        rgbdtest::roomInput(a, orbit(0), t0);
        rgbdtest::roomInput(b, orbit(1), t0 + kFrameInterval);
        ASSERT_TRUE(track(tracker, a).ok);
        ASSERT_TRUE(track(tracker, b).ok);
        const float seen = tracker.lastStatusDetails().statusValue;
        EXPECT_GT(seen, 0.7f);
        EXPECT_LE(seen, 1.0f);

        // A frame that fits no motion leaves it lost on b; then the camera is far along the orbit,
        // where b does not fit it either.
        rgbdtest::roomInput(inverted, orbit(2), t0 + 2 * kFrameInterval);
        for (int32_t y = 0; y < inverted.intensity->height; ++y) {
            uint8_t* row = inverted.intensity->pixels.data() + int64_t(y) * inverted.intensity->stride;
            for (int32_t x = 0; x < inverted.intensity->width; ++x)
                row[x] = uint8_t(255 - row[x]);
        }
        ASSERT_FALSE(track(tracker, inverted).ok);
        EXPECT_TRUE(std::isnan(tracker.lastStatusDetails().statusValue));
        rgbdtest::roomInput(far, orbit(30), t0 + 3 * kFrameInterval);
        ASSERT_FALSE(track(tracker, far).ok);
        ASSERT_TRUE(tracker.lostOnReference());

        // Placed at the far frame's time (found a frame late), or at the next frame's pose with
        // a time of no frame seen.
        if (c.atHeldFrame)
            tracker.setPoseAtTime(truthOf(30), t0 + 3 * kFrameInterval);
        else
            tracker.setPoseAtTime(truthOf(32), t0 + 10.0);
        EXPECT_FALSE(tracker.lostOnReference());

        rgbdtest::roomInput(next, orbit(32), t0 + 4 * kFrameInterval);
        const Tracked first = track(tracker, next);
        EXPECT_TRUE(first.ok) << first.text;
        EXPECT_GE(first.code, 3);
        const Pose3f firstError = truthOf(32).inversed() * first.pose;
        EXPECT_LT(rgbdtest::translationLength(firstError), 0.01);
        EXPECT_LT(rgbdtest::rotationDegrees(firstError), 0.5);

        rgbdtest::roomInput(after, orbit(33), t0 + 5 * kFrameInterval);
        const Tracked then = track(tracker, after);
        EXPECT_TRUE(then.ok) << then.text;
        const Pose3f error = truthOf(33).inversed() * then.pose;
        EXPECT_LT(rgbdtest::translationLength(error), 0.01);
        EXPECT_LT(rgbdtest::rotationDegrees(error), 0.5);
        ReferencedPose state;
        tracker.lastFrameState(state, nullptr);
        EXPECT_LT(rgbdtest::translationLength(Pose3f(then.pose.inversed() * state.pose)), 1e-4);
    }
}

// A relocalised pose comes late, and more than one may come while the camera goes on turning. A
// pose found for a frame seen after the one placed before still places the camera at that frame
// (the frames after a placement stay held). A pose for a time before the newest frame seen whose
// frame is not held places nothing: the next frame would start over at a pose the camera has left.
TEST(RgbdDenseTracker, PlacedAgainOnlyAtAFrameItStillHoldsOrAfterTheNewest)
{
    const Pose3f shift = kvtest::roomOrbitPose(3.0);
    const auto truthOf = [&](int32_t frame) { return Pose3f(shift * orbit(0).inversed() * orbit(frame)); };
    const double t0 = 1.0;
    const auto at = [&](int32_t k) { return t0 + k * kFrameInterval; };
    const auto fitsNothing = [&](RgbdInput& in, int32_t frame, double t) {
        rgbdtest::roomInput(in, orbit(frame), t);
        for (int32_t y = 0; y < in.intensity->height; ++y) {
            uint8_t* row = in.intensity->pixels.data() + int64_t(y) * in.intensity->stride;
            for (int32_t x = 0; x < in.intensity->width; ++x)
                row[x] = uint8_t(255 - row[x]);
        }
    };
    struct Case {
        const char* name;
        bool placedBefore;  // placed at frame 30 first, then lost again on it
        double time;        // of the late pose
        int32_t poseOf;     // the frame whose true pose it gives
        bool placed;
    };
    const Case cases[] = {
        {"a frame seen after the frame placed before", true, at(4), 36, true},
        {"a time between two frames held", false, at(3) + 0.5 * kFrameInterval, 33, false},
        {"a time before every frame held", false, at(1) + 0.5 * kFrameInterval, 31, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RgbdDenseTracker tracker;
        RgbdInput a, b, inverted, far, farther, again, next;
        rgbdtest::roomInput(a, orbit(0), at(0));
        rgbdtest::roomInput(b, orbit(1), at(1));
        ASSERT_TRUE(track(tracker, a).ok);
        ASSERT_TRUE(track(tracker, b).ok);
        fitsNothing(inverted, 2, at(2));
        ASSERT_FALSE(track(tracker, inverted).ok);
        rgbdtest::roomInput(far, orbit(30), at(3));
        ASSERT_FALSE(track(tracker, far).ok);
        rgbdtest::roomInput(farther, orbit(36), at(4));
        ASSERT_FALSE(track(tracker, farther).ok);
        ASSERT_TRUE(tracker.lostOnReference());
        if (c.placedBefore) {
            tracker.setPoseAtTime(truthOf(30), at(3));
            ASSERT_FALSE(tracker.lostOnReference());
            fitsNothing(again, 37, at(5));
            ASSERT_FALSE(track(tracker, again).ok);
            ASSERT_TRUE(tracker.lostOnReference());
        }

        tracker.setPoseAtTime(truthOf(c.poseOf), c.time);
        EXPECT_EQ(tracker.lostOnReference(), !c.placed);
        rgbdtest::roomInput(next, orbit(38), at(6));
        const Tracked r = track(tracker, next);
        EXPECT_EQ(r.ok, c.placed) << r.text;
        if (c.placed) {
            const Pose3f error = truthOf(38).inversed() * r.pose;
            EXPECT_LT(rgbdtest::translationLength(error), 0.01);
            EXPECT_LT(rgbdtest::rotationDegrees(error), 0.5);
        }
    }
}

TEST(RgbdDenseTracker, TooCloseLatchesUntilADeepReference)
{
    struct Step {
        float millimetres;
        int32_t code;
        const char* text;
    };
    const Step steps[] = {
        {400, 4, "OK"},                                                   // first frame
        {400, 1, "too close, not in sensor range"},                       // sets the latch
        {400, -1, "Invalid"},                                             // no alignment
        {400, 1, "not getting visual data, either too fast or too far"},
        {1000, 1, "not getting visual data, either too fast or too far"}, // reference still near
        {1000, 4, "OK"},                                                  // deep reference clears it
    };
    RgbdDenseTracker tracker;
    double t = 1.0;
    for (const Step& s : steps) {
        RgbdInput in;
        wall(in, s.millimetres, t);
        const Tracked r = track(tracker, in);
        EXPECT_EQ(r.code, s.code) << "at " << t << ": " << r.text;
        EXPECT_EQ(r.text, s.text) << "at " << t;
        t += kFrameInterval;
    }
    EXPECT_FALSE(tracker.tooCloseLatch());
}

TEST(RgbdDenseTracker, APoseSetAtATimeIsThePoseAtThatTime)
{
    RgbdDenseTracker tracker;
    const std::vector<Pose3f> poses = runOrbit(tracker, 3, false);
    const double t = 1.0 + 2 * kFrameInterval;
    Pose3f given = orbit(7);
    tracker.setPoseAtTime(given, t);
    Pose3f answer;
    ASSERT_TRUE(tracker.poseAtTime(answer, t, nullptr));
    for (int i = 0; i < 12; ++i)
        EXPECT_NEAR(answer.m[i], given.m[i], 1e-4f) << i;
    // A pose that cannot be placed leaves the offset alone.
    const Pose3f offset = tracker.worldOffset();
    tracker.setPoseAtTime(Pose3f(), t);
    EXPECT_EQ(tracker.worldOffset().m[9], offset.m[9]);
    // A frame without depth is refused.
    RgbdInput empty;
    empty.intensity = std::make_shared<CameraImage>();
    const Tracked r = track(tracker, empty);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.code, -1);
}

TEST(RgbdDenseTracker, TheWrappersKeyframeTrackingReachesTheRgbdTrackStep)
{
    RgbdDenseTracker tracker;
    Tracker& base = tracker;
    RgbdKeyframeTracking* keyframes = dynamic_cast<RgbdKeyframeTracking*>(&base);
    ASSERT_NE(keyframes, nullptr);
    Pose3f pose, relative;
    double time = 0;
    EXPECT_FALSE(keyframes->trackWithKeyframe(nullptr, nullptr, pose, relative, time));
    EXPECT_TRUE(pose.hasNaN());
    EXPECT_TRUE(std::isnan(time));
    RgbdInput a, b;
    wall(a, 1000.0f, 1.0);
    wall(b, 1000.0f, 1.0 + kFrameInterval);
    EXPECT_TRUE(keyframes->trackWithKeyframe(&a.depth, a.intensity, pose, relative, time));
    EXPECT_TRUE(keyframes->trackWithKeyframe(&b.depth, b.intensity, pose, relative, time));
    EXPECT_EQ(time, 1.0) << "the reference's time";
    EXPECT_LT(rgbdtest::translationLength(relative), 1e-4);
}

TEST(RgbdDenseTracker, AShortFocalLengthZoomsTheReferenceOutAndCarriesThePointModel)
{
    // 320 × 240 with f = 262: below the zoom-out focal length.
    const KV::Intrinsics in = rgbdtest::pinhole(320, 240, 262.0f);
    RgbdDenseTracker tracker;
    const int32_t frames = 6;
    for (int32_t k = 0; k < frames; ++k) {
        RgbdInput input;
        rgbdtest::roomInput(input, orbit(k), 1.0 + k * kFrameInterval, true, in);
        const Tracked r = track(tracker, input);
        ASSERT_TRUE(r.ok) << k;
        EXPECT_GE(r.code, 3) << k << " " << r.text;
        const Pose3f truth = orbit(0).inversed() * orbit(k);
        const Pose3f error = truth.inversed() * r.pose;
        EXPECT_LT(rgbdtest::rotationDegrees(error), 1.0) << "frame " << k;
        EXPECT_LT(rgbdtest::translationLength(error), 0.03) << "frame " << k;
    }
    std::lock_guard<std::mutex> lock(tracker.referenceWorker().referenceMutex());
    const RgbdTrackingFrame& reference = *tracker.referenceWorker().front().frame;
    // The zoomed-out reference: half the focal length, its border filled from the carried points.
    EXPECT_EQ(reference.levels[0].depthIntrinsics.fx, 131.0f);
    ASSERT_FALSE(reference.modelPoints.empty());
    int32_t carried = 0;
    for (const ModelPoint& m : reference.modelPoints)
        carried += m.age > 0 ? 1 : 0;
    EXPECT_GT(carried, 0);
    const CameraImage& filled = reference.levels[0].modelFilled;
    int32_t marked = 0;
    for (int32_t i = 0; i < filled.width * filled.height; ++i)
        marked += filled.pixels.data()[i] ? 1 : 0;
    EXPECT_GT(marked, 0);
}

TEST(RgbdDenseTracker, TracksTheRecordedTumStretch)
{
    kvtest::TumStretch tum;
    if (!tum.open(kvtest::TumStretch::slowStretchPath()) || !tum.hasGroundTruth())
        GTEST_SKIP() << "the TUM stretch is not in the shared data";
    RgbdDenseTracker tracker;
    std::vector<Eigen::Vector3d> estimated, truth;
    const size_t frames = std::min<size_t>(tum.size(), 120);
    for (size_t i = 0; i < frames; ++i) {
        DepthImage depth;
        CameraImage grey;
        ASSERT_TRUE(tum.loadDepth(i, depth));
        ASSERT_TRUE(tum.loadIntensity(i, grey));
        RgbdInput input;
        rgbdtest::makeInput(input, depth, grey, kvtest::TumStretch::intrinsics(), tum.frame(i).depthTime);
        const Tracked r = track(tracker, input);
        EXPECT_TRUE(r.ok) << i;
        Pose3f gt;
        if (tum.groundTruthPose(tum.frame(i).colourTime, gt)) {
            estimated.emplace_back(r.pose.m[9], r.pose.m[10], r.pose.m[11]);
            truth.emplace_back(gt.m[9], gt.m[10], gt.m[11]);
        }
    }
    ASSERT_GT(estimated.size(), frames / 2);
    EXPECT_LT(scenemath::absoluteTrajectoryError(estimated, truth), 0.05);
}
