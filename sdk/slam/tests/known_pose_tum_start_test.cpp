// A recorded map start replayed on a real recording: a World without depth starts its map from
// two recorded frames and their ground-truth poses, and the frames after the start track in it.

#include "tum_preset_run.h"
#include "tum_tracker_input.h"

#include "features/extractor/KeypointExtractor.h"
#include "kvslam/ExtractorDetector.h"
#include "kvtest/TumStretch.h"
#include "slam/backend/TwoViewInitialisation.h"
#include "slam/records/KeypointDetection.h"
#include "slam/tracker/SparseTracker.h"
#include "slam/world/World.h"

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace known_pose_tum_test {

using bv::SparseConfig;
using bv::slam::kMapInitLoadedRecord;
using bv::slam::World;

Eigen::Vector3d centreOf(const Pose3f& p) { return {p.m[9], p.m[10], p.m[11]}; }
Eigen::Vector3d centreOf(const Pose3d& p) { return {p.m[9], p.m[10], p.m[11]}; }

// The angle between two rotations, in degrees.
double rotationBetween(const Pose3f& a, const Pose3f& b)
{
    Eigen::Matrix3d ra, rb;
    for (int c = 0; c < 3; ++c)
        for (int k = 0; k < 3; ++k) {
            ra(k, c) = a.r(k, c);
            rb(k, c) = b.r(k, c);
        }
    const Eigen::Quaterniond turn = Eigen::Quaterniond(ra.transpose() * rb).normalized();
    return Eigen::AngleAxisd(turn).angle() * 180.0 / M_PI;
}

// A pose as the map header writes it: the 4 x 4 matrix by rows.
std::string matrixText(const Pose3f& p)
{
    std::ostringstream out;
    out.precision(9);
    for (int row = 0; row < 3; ++row)
        out << p.r(row, 0) << ", " << p.r(row, 1) << ", " << p.r(row, 2) << ", " << p.m[9 + row]
            << ", ";
    out << "0, 0, 0, 1";
    return out.str();
}

double degreesBetween(const Eigen::Vector3d& a, const Eigen::Vector3d& b)
{
    return std::acos(std::min(1.0, a.normalized().dot(b.normalized()))) * 180.0 / M_PI;
}

Eigen::Isometry3d isometryOf(const Pose3f& p)
{
    Eigen::Isometry3d out = Eigen::Isometry3d::Identity();
    for (int c = 0; c < 3; ++c)
        for (int r = 0; r < 3; ++r)
            out.linear()(r, c) = p.r(r, c);
    out.translation() = centreOf(p);
    return out;
}

// A depth-less World replaying a recorded start on the slow TUM stretch: a map header names two
// frames with their ground-truth poses; the map starts at the recorded live frame at the
// reference's median depth 1 along the recorded baseline, and the frames after it track in it.
//
// The start's bundle adjustment holds the reference keyframe at its recorded pose and fits the
// live frame to the images, which turns the baseline by about 3 degrees here: the recorded poses
// and the images disagree. At the recorded poses the start's points reproject 0.8 pixels off
// (median), after the adjustment 0.4 pixels, the live frame turned by 0.6 degrees; over a
// baseline of 9 cm that turn comes with the baseline's, and the frames after the start track
// closer to the ground truth from the adjusted start than from the recorded one. The map grows by
// the points that new keyframes triangulate with their neighbours, so every one of the 60 frames
// tracks, without a break.
TEST(KnownPoseTumStart, ARecordedStartReplaysOnTheRecordingAndTheNextFramesTrack)
{
    constexpr double kRecordedBaseline = 0.08; // metres
    constexpr double kMaxTurnDegrees = 5.0;
    constexpr double kAdjustedBaselineDegrees = 5.0;
    constexpr size_t kTrackedFrames = 60;
    constexpr double kMaxTrajectoryError = 0.05; // metres, after a similarity alignment
    kvtest::TumStretch stretch;
    if (!stretch.open(kvtest::TumStretch::slowStretchPath()) || !stretch.hasGroundTruth())
        GTEST_SKIP() << "the TUM stretch is not in the shared data";
    std::vector<Pose3f> truth(stretch.size());
    for (size_t i = 0; i < stretch.size(); ++i)
        ASSERT_TRUE(stretch.groundTruthPose(stretch.frame(i).colourTime, truth[i])) << i;
    // The widest pair of frames that look the same way (under 5 degrees apart), with 60 frames
    // after it: a start the descriptor matching can join.
    size_t reference = 0, live = 0;
    double widest = 0.0;
    for (size_t i = 0; i < stretch.size(); ++i)
        for (size_t j = i + 1; j + kTrackedFrames < stretch.size(); ++j) {
            const double baseline = (centreOf(truth[j]) - centreOf(truth[i])).norm();
            if (baseline > widest && rotationBetween(truth[i], truth[j]) < kMaxTurnDegrees) {
                widest = baseline;
                reference = i;
                live = j;
            }
        }
    std::printf("recorded start: frames %zu and %zu, %.1f cm apart\n", reference, live,
                widest * 100.0);
    EXPECT_GT(widest, kRecordedBaseline);
    ASSERT_GT(live, reference);

    SparseConfig config;
    config.worldMode = 1;
    config.mapInitMode = kMapInitLoadedRecord;
    config.cameraSetup() = 1;
    config.autoSetupOverride = 3;
    config.smoothOutputPose = false;
    config.triangulatePoints = true; // new keyframes add points to the start's
    bv::SparseTracker tracker(config, nullptr);
    tracker.configure(true, true, 0, true, true); // visual only
    tracker.world()->trackedFeatureKinds = 1;
    tracker.world()->keypointExtractor = kvslam::keypointDetectorOf(
        std::make_shared<bv::KeypointExtractor>(bv::KeypointExtractor::Settings{}, nullptr));
    const std::string header = R"({"formatVersion": 1, "mapInitFrames": {"refFrameTimestamp": )" +
                               std::to_string(stretch.frame(reference).colourTime) +
                               R"(, "liveFrameTimestamp": )" +
                               std::to_string(stretch.frame(live).colourTime) +
                               R"(, "refWorldFromColor": [)" + matrixText(truth[reference]) +
                               R"(], "liveWorldFromColor": [)" + matrixText(truth[live]) + "]}}";
    ASSERT_TRUE(tracker.applyMapHeader(header));

    std::vector<double> times;
    std::vector<Eigen::Isometry3d> tracked, expected;
    size_t unbroken = 0;
    bool broken = false;
    for (size_t i = reference; i <= live + kTrackedFrames; ++i) {
        tumtracker::TrackerInput input;
        ASSERT_TRUE(tumtracker::loadTrackerInput(stretch, i, input)) << i;
        Pose3f pose;
        tracker.trackFrames(nullptr, input.colour, pose);
        const World& world = *tracker.world();
        if (i < live) {
            EXPECT_FALSE(world.mapInit.frameId.isValid())
                << "a map before the recorded live frame, at " << i;
        } else if (i == live) {
            SCOPED_TRACE("the recorded live frame");
            ASSERT_EQ(world.mapInit.frameId, world.liveFrameSlot->frame->frameId());
            const std::shared_ptr<bv::slam::Frame> start =
                world.map.findFrameShared(world.mapInit.recordedReferenceId);
            ASSERT_TRUE(start);
            EXPECT_NEAR(world.medianDepthInFrame(*start), 1.0, 1e-3);
            EXPECT_LT((centreOf(start->worldFromBody()) - centreOf(truth[reference])).norm(), 1e-6);
            EXPECT_LT(rotationBetween(start->worldFromBody().toFloat(), truth[reference]), 1e-3);
            const Eigen::Vector3d baseline = centreOf(world.liveFrameSlot->frame->worldFromBody()) -
                                             centreOf(start->worldFromBody());
            const Eigen::Vector3d recorded = centreOf(truth[live]) - centreOf(truth[reference]);
            const double turn = degreesBetween(baseline, recorded);
            RecordProperty("adjustedBaselineDegrees", std::to_string(turn));
            std::printf("baseline after the start's adjustment: %.2f degrees from the recorded "
                        "one\n",
                        turn);
            EXPECT_LT(turn, kAdjustedBaselineDegrees);
        } else if (!pose.hasNaN()) {
            times.push_back(stretch.frame(i).colourTime);
            tracked.push_back(isometryOf(pose));
            expected.push_back(isometryOf(truth[i]));
            unbroken += broken ? 0 : 1;
        } else {
            broken = true;
        }
    }
    EXPECT_EQ(unbroken, kTrackedFrames) << "tracking broke after the start";
    ASSERT_GE(tracked.size(), 3u);
    // The trajectory evaluator's ATE after the similarity that fits the tracked centres best
    // (the map's scale is its own).
    const double ate = tumpreset::evaluatorAteMetres(times, expected, tracked, true);
    RecordProperty("trackedFrames", std::to_string(tracked.size()));
    RecordProperty("ateMetres", std::to_string(ate));
    std::printf("recorded start at frames %zu and %zu: %zu of the next %zu frames tracked (%zu "
                "without a break), ATE %.4f m\n",
                reference, live, tracked.size(), kTrackedFrames, unbroken, ate);
    EXPECT_LT(ate, kMaxTrajectoryError);
}

} // namespace known_pose_tum_test
