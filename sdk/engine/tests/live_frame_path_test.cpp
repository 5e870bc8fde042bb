// The live back end's per-frame path with a scripted tracker set: colour halving, depth
// reprojection, the timestamp-jump reset, relocalisation of a lost tracker through the loop
// closer, and what runs with result processing off.

#include "LiveBackendRig.h"

#include "frames/color/RectificationData.h"

#include <gtest/gtest.h>

#include <vector>

namespace {
namespace liveframes {

using liverig::LiveRig;

struct Played {
    std::vector<bool> results;
    std::vector<TrackedPose> poses;
};

// Frames at the times, each with depth and a colour frame of the given width.
Played play(LiveRig& rig, const std::vector<double>& times, int32_t colourWidth = 64)
{
    Played played;
    for (const double t : times) {
        TrackedPose pose;
        played.results.push_back(
            rig.backEnd->processRgbdFrame(liverig::depthFrame(t), liverig::colorFrame(t, colourWidth, 16), pose));
        played.poses.push_back(pose);
    }
    return played;
}

std::vector<double> evenTimes(int count, double start = 1.0, double step = 0.1)
{
    std::vector<double> times;
    for (int i = 0; i < count; ++i)
        times.push_back(start + step * i);
    return times;
}

TEST(LiveFramePath, WideColourIsHalvedForTheTrackers)
{
    struct Case {
        int32_t width;
        bool downsampled;
        bool rectified;
        int32_t tracked;
    };
    for (const Case& c : {Case{2560, true, false, 640}, Case{1280, true, false, 640}, Case{1279, true, false, 1279},
                          Case{2560, false, false, 2560}, Case{2560, true, true, 2560}}) {
        SCOPED_TRACE(c.width);
        bv::LiveBackendOptions options;
        options.trackOnDownsampledColor = c.downsampled;
        LiveRig rig(options);
        auto colour = liverig::colorFrame(1.0, c.width, 16);
        if (c.rectified)
            colour->rectification = std::make_shared<RectificationInfo>();
        TrackedPose pose;
        EXPECT_TRUE(rig.backEnd->processRgbdFrame(liverig::depthFrame(1.0), colour, pose));
        ASSERT_EQ(rig.log->colorWidths.size(), 1u);
        EXPECT_EQ(rig.log->colorWidths[0], c.tracked);
        EXPECT_EQ(pose.frameId, 0);
        EXPECT_FALSE(pose.pose.hasNaN());
    }
}

TEST(LiveFramePath, ADepthFocalScaleReprojectsTheDepth)
{
    for (const float scale : {NAN, 1.000001f, 0.5f}) {
        SCOPED_TRACE(scale);
        bv::LiveBackendOptions options;
        options.depthFocalScale = scale;
        LiveRig rig(options);
        play(rig, {1.0});
        ASSERT_EQ(rig.log->depthFocalX.size(), 1u);
        const float fx = 0.8f * 64;
        EXPECT_FLOAT_EQ(rig.log->depthFocalX[0], scale == 0.5f ? fx * 0.5f : fx);
        EXPECT_EQ(rig.log->depthWidths[0], 64);
        // The millimetres are kept, seen through the scaled camera.
        EXPECT_FLOAT_EQ(rig.log->depthCentres[0], 1500.0f);
    }
}

// Depth reaches the trackers as the path received it, with or without a shift model: a tracker
// that compares projector shifts gives millimetre-only depth its model itself.
TEST(LiveFramePath, DepthReachesTheTrackersAsReceived)
{
    for (const bool withModel : {false, true}) {
        SCOPED_TRACE(withModel);
        LiveRig rig(bv::LiveBackendOptions{});
        std::shared_ptr<DepthFrameData> depth = liverig::depthFrame(1.0);
        if (withModel) {
            auto shifted = std::make_shared<DepthFrameData>();
            shifted->buildShiftFromMillimeters(depth->millimeterImage, true, 255, nullptr);
            depth = shifted;
        }
        TrackedPose pose;
        ASSERT_TRUE(rig.backEnd->processRgbdFrame(depth, liverig::colorFrame(1.0), pose));
        ASSERT_EQ(rig.log->depthFrames.size(), 1u);
        EXPECT_EQ(rig.log->depthFrames[0], depth.get());
        EXPECT_EQ(rig.log->depthShiftModels[0], withModel);
        EXPECT_NEAR(rig.log->depthCentres[0], 1500.0f, 1e-3f);
        EXPECT_EQ(rig.log->depthWidths[0], 64);
        EXPECT_FLOAT_EQ(rig.log->depthFocalX[0], 0.8f * 64);
    }
}

// After more than ten frames, with the relocaliser ready, a gap above 0.5 s clears the status.
TEST(LiveFramePath, RollingShutterFramesAreCorrectedByTheTracker)
{
    struct Case {
        bool enabled;
        bool rollingShutter; // exposure timing of kind 1
        bool corrects;
        int32_t asked;
        int32_t trackedWidth;
    };
    for (const Case& c : {Case{true, true, true, 1, 16}, Case{true, true, false, 1, 64}, Case{true, false, true, 0, 64},
                          Case{false, true, true, 0, 64}}) {
        SCOPED_TRACE(testing::Message() << c.enabled << c.rollingShutter << c.corrects);
        bv::LiveBackendOptions options;
        options.rollingShutterCorrection = c.enabled;
        liverig::TrackerScript script;
        script.correctsRollingShutter = c.corrects;
        LiveRig rig(options, script);
        auto depth = liverig::depthFrame(1.0);
        if (c.rollingShutter)
            depth->metadata.recordedExposureDuration = 0.02;
        ASSERT_EQ(depth->metadata.computeExposureTiming().kind == 1, c.rollingShutter);
        TrackedPose pose;
        rig.backEnd->processRgbdFrame(depth, liverig::colorFrame(1.0), pose);
        EXPECT_EQ(rig.log->corrections, c.asked);
        ASSERT_EQ(rig.log->depthWidths.size(), 1u);
        EXPECT_EQ(rig.log->depthWidths[0], c.trackedWidth);
        // The time kept is the received frame's.
        EXPECT_DOUBLE_EQ(rig.state().lastDepthTime, depth->metadata.computeExposureTiming().midExposure);
    }
}

TEST(LiveFramePath, CalibrationExtrinsicsAreTakenOnceFromTheFirstDepthFrame)
{
    bv::LiveBackendOptions options;
    options.useCalibrationExtrinsics = true;
    options.depthFocalScale = 0.5f; // not applied with the calibration's extrinsics
    LiveRig rig(options);
    auto first = liverig::depthFrame(1.0);
    const float colour[7] = {0.025f, 0, 0, 0, 0, 0, 1};
    const float device[7] = {0, 0.01f, 0, 0, 0, 0, 1};
    first->metadata.setReference(0, colour, false);
    first->metadata.setReference(2, device, false);
    TrackedPose pose;
    rig.backEnd->processRgbdFrame(first, liverig::colorFrame(1.0), pose);
    rig.backEnd->processRgbdFrame(liverig::depthFrame(1.1), liverig::colorFrame(1.1), pose);
    const bv::LiveBackendState& s = rig.state();
    EXPECT_TRUE(s.extrinsicsValid);
    EXPECT_FLOAT_EQ(s.storedDepthFromColor.m[9], -0.025f);
    EXPECT_FLOAT_EQ(s.storedDepthFromDevice.m[10], -0.01f);
    EXPECT_FLOAT_EQ(rig.log->depthFocalX[0], 0.8f * 64);
}

TEST(LiveFramePath, AJumpInTimeClearsTheTrackersStatus)
{
    for (const double gap : {0.6, 0.5}) {
        SCOPED_TRACE(gap);
        LiveRig rig{bv::LiveBackendOptions()};
        rig.closer().setRelocalizerReady(true);
        std::vector<double> times = evenTimes(11);
        play(rig, times);
        const int32_t before = rig.log->statusClears;
        play(rig, {times.back() + gap});
        EXPECT_EQ(rig.log->statusClears - before, gap > 0.5 ? 1 : 0);
        rig.closer().waitForTasks(2);
    }
    // The same jump within the first ten frames, or before the relocaliser is ready, does nothing.
    for (const bool ready : {true, false}) {
        LiveRig rig{bv::LiveBackendOptions()};
        rig.closer().setRelocalizerReady(ready);
        play(rig, ready ? evenTimes(5) : evenTimes(11));
        const int32_t before = rig.log->statusClears;
        play(rig, {3.0});
        EXPECT_EQ(rig.log->statusClears, before) << ready;
        rig.closer().waitForTasks(2);
    }
}

TEST(LiveFramePath, ALostTrackerReturnsAtOnceAndTakesOnlyNewerRelocalisations)
{
    liverig::TrackerScript script;
    script.statuses = {4, 4, 4, -1, -1, -1};
    bv::LiveBackendOptions options;
    options.exportMode = true; // keyframe selection would fill the extra pool
    LiveRig rig(options, script);
    LoopCloser& closer = rig.closer();
    const Played good = play(rig, {1.0, 1.1, 1.2});
    EXPECT_EQ(LiveRig::count(rig.state().extraPool), 1u);
    EXPECT_DOUBLE_EQ(rig.state().lastFrameTime, 1.2);

    // The lost frame returns before selection, the feed and the result paths.
    const Pose3f fedBefore = closer.lastFedPose();
    const Played lost = play(rig, {1.3});
    EXPECT_FALSE(lost.results[0]);
    EXPECT_TRUE(lost.poses[0].pose.hasNaN());
    EXPECT_EQ(lost.poses[0].frameId, -1);
    EXPECT_DOUBLE_EQ(rig.state().lastFrameTime, 1.2);
    EXPECT_EQ(closer.lastFedPose().m[0], fedBefore.m[0]);
    EXPECT_EQ(rig.state().frames, 4);

    Relocalization found;
    found.cameraPose = liverig::yawPose(3.0f);
    found.sensorCode = 0;
    found.key = 5;
    for (const double time : {1.2, 1.25}) {
        found.timestamp = time;
        closer.setRelocalization(found);
        play(rig, {time + 0.2});
        // Taken either way; only the one after the last tracked frame reaches the tracker.
        EXPECT_EQ(closer.relocalization().key, Relocalization::kNoKey);
    }
    EXPECT_EQ(rig.log->appliedPoseTimes, std::vector<double>{1.25});
    closer.waitForTasks(2);
}

// The lost state, entered by enterLostState or by a jump in time, with a relocaliser that has
// learnt a place: a frame is reported (and kept, fed to the loop closer, made a keyframe) only
// once the tracker holds it at the good level (status 4) from a pose it may go on from: one a
// relocalisation newer than the last tracked frame placed it at, or, after a jump (the tracker was
// not told it is lost), its own. The other frames are reported untracked with no pose, whatever
// the tracker gives, and leave no keyframe. A relocalised pose the tracker holds its frame on
// with less support does not end the state; the tracker goes on from it. Before the relocaliser
// has learnt anything there is nothing to wait for.
TEST(LiveFramePath, TheLostStateEndsOnAFrameTheTrackerHoldsFromAPlacedOrItsOwnPose)
{
    // After twelve tracked frames (status 4), six more: three with no relocalisation, one given a
    // relocalisation older than the last tracked frame, one given a newer one, one more.
    const struct {
        const char* name;
        bool byJump;
        bool ready;
        std::vector<int32_t> statusesAfter; // of the six frames
        std::vector<bool> reported;         // the six frames' results
        std::vector<double> applied;        // relocalisations that reached the trackers (0: the newer one)
    } cases[] = {
        {"enterLostState", false, true, {4, 4, 4, 4, 4, 4}, {false, false, false, false, true, true}, {0}},
        {"enterLostState, the relocalised frame weakly held", false, true, {4, 4, 4, 4, 3, 4},
         {false, false, false, false, false, true}, {0}},
        {"a jump in time, the tracker holding the camera at once", true, true, {4, 4, 4, 4, 4, 4},
         {true, true, true, true, true, true}, {}},
        {"a jump in time, the tracker weak until after the relocalisation", true, true, {2, 3, 2, 3, 3, 4},
         {false, false, false, false, false, true}, {0}},
        {"enterLostState, nothing learnt", false, false, {4, 4, 4, 4, 4, 4}, {true, true, true, true, true, true},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bv::LiveBackendOptions options;
        options.exportMode = true; // every tracked frame goes to keyframe selection
        liverig::TrackerScript script;
        script.pose = [](int32_t frame) { return liverig::yawPose(float(frame)); };
        script.statuses.assign(12, 4);
        script.statuses.insert(script.statuses.end(), c.statusesAfter.begin(), c.statusesAfter.end());
        LiveRig rig(options, script);
        LoopCloser& closer = rig.closer();
        closer.setRelocalizerReady(c.ready);
        std::vector<double> times = evenTimes(12);
        ASSERT_EQ(play(rig, times).results, std::vector<bool>(12, true));
        const double lastTracked = times.back();
        const size_t selected = LiveRig::count(rig.state().extraPool);
        if (!c.byJump)
            rig.backEnd->enterLostState();
        const double resume = lastTracked + (c.byJump ? 0.8 : 0.1);
        Played after = play(rig, {resume, resume + 0.1, resume + 0.2});
        EXPECT_EQ(rig.backEnd->isLost(), !c.reported[2]);
        if (!c.reported[2]) {
            EXPECT_EQ(LiveRig::count(rig.state().extraPool), selected) << "the wait adds no keyframe";
        }

        Relocalization found;
        found.cameraPose = liverig::yawPose(3.0f);
        found.sensorCode = 0;
        found.key = 5;
        found.timestamp = lastTracked - 0.05;
        closer.setRelocalization(found);
        const Played older = play(rig, {resume + 0.3});
        found.timestamp = resume + 0.4;
        closer.setRelocalization(found);
        const Played newer = play(rig, {resume + 0.4, resume + 0.5});
        for (const Played* p : {&older, &newer}) {
            after.results.insert(after.results.end(), p->results.begin(), p->results.end());
            after.poses.insert(after.poses.end(), p->poses.begin(), p->poses.end());
        }
        EXPECT_EQ(after.results, c.reported);
        double lastReported = lastTracked;
        for (size_t i = 0; i < after.poses.size(); ++i) {
            EXPECT_EQ(after.poses[i].pose.hasNaN(), !c.reported[i]) << "frame " << i;
            if (c.reported[i])
                lastReported = resume + 0.1 * double(i);
        }
        EXPECT_FALSE(rig.backEnd->isLost());
        EXPECT_NEAR(rig.state().lastFrameTime, lastReported, 1e-9) << "only reported frames count as tracked";
        std::vector<double> applied;
        for (const double a : c.applied)
            applied.push_back(a == 0 ? resume + 0.4 : a);
        EXPECT_EQ(rig.log->appliedPoseTimes, applied);
        closer.waitForTasks(2);
    }
}

TEST(LiveFramePath, SelectionRunsWithoutResultProcessingOnlyInThePoolModes)
{
    for (const bool exportMode : {true, false}) {
        SCOPED_TRACE(exportMode);
        bv::LiveBackendOptions options;
        options.noResultProcessing = true;
        options.exportMode = exportMode;
        options.extraPoolEnabled = true;
        liverig::TrackerScript script;
        script.pose = [](int32_t frame) { return liverig::yawPose(20.0f * float(frame)); };
        LiveRig rig(options, script);
        play(rig, evenTimes(3));
        EXPECT_EQ(LiveRig::count(rig.state().extraPool), exportMode ? 3u : 0u);
        // No tracker result reached the loop closer either way.
        rig.closer().waitForTasks(2);
        EXPECT_EQ(rig.state().resultCount, 0);
        EXPECT_EQ(rig.closer().integratedFrameCount(), 0);
    }
}

TEST(LiveFramePath, TrackedResultsReachTheLoopCloser)
{
    liverig::TrackerScript script;
    script.statuses = {4, 3, 3, 4};
    LiveRig rig(bv::LiveBackendOptions(), script);
    const Played played = play(rig, evenTimes(4));
    rig.closer().waitForTasks(2);
    EXPECT_EQ(played.results, std::vector<bool>(4, true));
    EXPECT_EQ(rig.state().resultCount, 4);
    EXPECT_EQ(rig.closer().integratedFrameCount(), 3); // the first doubtful frame is left out
    EXPECT_EQ(rig.state().frames, 4);
    EXPECT_DOUBLE_EQ(rig.state().lastDepthTime, 1.3);
}

} // namespace liveframes
} // namespace
