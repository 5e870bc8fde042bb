// The live intensity tracker end to end on the room's orbit, tracked from the intensity images
// alone with depth from the room's mesh and keyframes recorded along the orbit beforehand.

#include "IntensityTrackerFixtures.h"

#include <gtest/gtest.h>

namespace intensitytest {

namespace {

constexpr int32_t kOrbitFrames = 60;
constexpr int32_t kKeyframeSpacing = 10;
constexpr double kMaxAte = 0.01; // metres

struct OrbitRun {
    trackertest::RunResult result;
    std::vector<Pose3f> truth;
};

// The tracker starts from an applied pose (the start pose of the orbit) and follows the orbit.
OrbitRun runOrbit(trackertest::RoomScene& scene, const TrackerSetup& setup, int32_t frames)
{
    auto tracker = makeTracker(scene, setup);
    tracker->setRelocalizationKeyframes(orbitKeyframes(frames, kKeyframeSpacing));
    tracker->applyPoseSample(poseSample(trackertest::orbitPose(0, kOrbitStepDegrees)), kStartTime);
    OrbitRun run;
    TrackerFrame frame;
    for (int32_t i = 0; i < frames; ++i) {
        trackertest::makeFrame(frame, trackertest::orbitPose(i, kOrbitStepDegrees), kStartTime + i * kFrameInterval);
        Pose3f pose;
        run.result.results.push_back(tracker->trackDepthFrame(frame.depth, frame.intensity, pose));
        run.result.poses.push_back(pose);
        run.result.codes.push_back(tracker->lastStatus());
        run.truth.push_back(frame.truth);
    }
    trackertest::summarise(run.result, run.truth);
    return run;
}

class LiveIntensityTrackerOrbit : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!scene.ready())
            GTEST_SKIP() << "no OpenGL on this machine";
    }
    trackertest::RoomScene scene;
};

} // namespace

TEST_F(LiveIntensityTrackerOrbit, FollowsTheOrbitFromIntensityAloneIdenticallyInlineAndInLockStep)
{
    TrackerSetup inlineSetup;
    inlineSetup.asynchronous = false;
    inlineSetup.waitForReference = false;
    TrackerSetup lockStep;
    const OrbitRun a = runOrbit(scene, inlineSetup, kOrbitFrames);
    const OrbitRun b = runOrbit(scene, lockStep, kOrbitFrames);
    for (const OrbitRun* run : {&a, &b}) {
        EXPECT_LT(run->result.ate, kMaxAte);
        EXPECT_EQ(run->result.codes[0], bv::kDepthTrackingAnchoring) << "the applied pose starts an anchoring window";
        for (size_t i = 1; i < run->result.codes.size(); ++i) {
            ASSERT_TRUE(run->result.results[i]) << i;
            // Tracked every frame. With the normal preset's keep fraction (0.18) a model view
            // covers less than the 0.2 of a good match, so the model counts as weak (code 1).
            ASSERT_GE(run->result.codes[i], bv::kDepthTrackingDegraded) << i;
        }
    }
    for (size_t i = 0; i < a.result.poses.size(); ++i) {
        EXPECT_EQ(a.result.codes[i], b.result.codes[i]) << i;
        for (int32_t k = 0; k < 12; ++k)
            ASSERT_EQ(a.result.poses[i].m[k], b.result.poses[i].m[k]) << "frame " << i << " entry " << k;
    }
}

} // namespace intensitytest
