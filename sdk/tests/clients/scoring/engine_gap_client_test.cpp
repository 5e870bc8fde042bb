// The engine across a 2 s gap in the stream, in each mode that takes RGB-D frames, as an outside
// program on the installed library sees it (engine_modes/): the slower recorded TUM stretch
// (240 sets), recorded by the test support's tools with the Kinect's accelerometer log, played
// from the first set's true pose, with the accelerometer's events given (visual-only, they give
// the engine gravity, and in the live modes 1 and 4 the loop closer's relocaliser its places) or
// not. From the gap's first set on, the sets of 2 s and the accelerometer events among them are
// withheld, so that the camera has moved unseen when the stream comes back: the camera turns
// through the whole stretch (30 to 90 degrees a second), and the gaps start 1, 3 and 5 s in. The
// live modes run at every gap as a user's program runs them, their relocaliser working beside the
// frame calls, so that how soon it places the camera depends on the machine's speed (before the
// engine took its tracker's word, eight mode 1 runs side by side gave no pose for the rest of the
// stretch after 5 of 8 gaps and one 0.5 to 1.4 s late after the others, while the tracker held
// the camera on 280 to 520 inliers a frame), and once more in the turn with each frame
// call waiting for the relocaliser's work on its frame; the modes of the tracking back end (2, 3,
// 7) wait for it, so that their recovery is counted in frames whatever the machine's load.
//
// A frame the engine reports tracked is one its solve placed on inliers: in modes 1 to 4, whose
// sparse tracker reports its live matches in the internal-state snapshot of the call, no frame
// returned true shows 0 of them, but the first, which the start pose places without a solve
// (mode 7's tracker reports no matches); and no frame returned true is grossly off the truth (a pose
// carried on through the gap at the last turn rate came back 30 cm and 47 degrees off). After the
// gap the engine tracks again, and in the sparse modes no later than half a second (15 sets) after
// the first set back on which its tracker holds the camera on the inliers of a good frame (50):
// the engine does not hold poses back while its tracker has the camera. Printed per run: how long
// after the gap the engine tracked again, and after the tracker's first supported set, and how far
// its poses were from the truth. Skipped without the shared data or OpenGL.

#include "ClientPrograms.h"
#include "EngineModesAnswers.h"
#include "ReferenceTrajectoryMetrics.h"
#include "SharedRecordings.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr int kNoOpenGL = 5;
constexpr long kWithheldSets = 60; // 2 s at 30 sets a second
// A tracked pose this far from the truth is no tracker's error but a pose nothing held.
constexpr double kGrossTranslation = 0.25; // metres
constexpr double kGrossRotation = 15.0;    // degrees
// The sparse tracker's inliers of a good frame, and the sets after the first such frame back by
// which the engine reports one tracked again (half a second).
constexpr double kSupportingInliers = 50;
constexpr long kResumeSets = 15;

double rotationDegrees(const Eigen::Isometry3d& a, const Eigen::Isometry3d& b)
{
    return Eigen::AngleAxisd(a.linear().transpose() * b.linear()).angle() * 180.0 / M_PI;
}

struct GapRoad {
    int mode;
    bool accelerometer;
    long gapStart; // the first set withheld
    // Whether each frame call waits for the relocaliser's work on its frame.
    bool waitForRelocaliser;
};

std::string roadName(const GapRoad& road)
{
    return "Mode" + std::to_string(road.mode) + (road.accelerometer ? "WithAccelerometer" : "WithoutAccelerometer") +
           "GapAt" + std::to_string(road.gapStart) + (road.waitForRelocaliser ? "RelocaliserWaitedFor" : "");
}

class EngineGapClient : public ::testing::TestWithParam<GapRoad>
{
};

TEST_P(EngineGapClient, NoFrameIsReportedTrackedWithoutInliersOrGrosslyOffAndTrackingResumesWithTheTracker)
{
    const GapRoad road = GetParam();
    const int mode = road.mode;
    const long gapStart = road.gapStart;
    bool absent = false;
    const clienttest::SharedRecording* slow = clienttest::recordedStretch(
        "slow",
        {"--accelerometer", std::string(MARAVEL_SHARED_DATA) + "/tum_fr1_rpy/rgbd_dataset_freiburg1_rpy/accelerometer.txt"},
        absent);
    if (!slow) {
        if (absent)
            GTEST_SKIP() << "the TUM stretches are not in the shared data";
        return;
    }
    ASSERT_GT(slow->truth.size(), size_t(gapStart + kWithheldSets + kResumeSets));
    const std::string tag = "gap_" + roadName(road);
    const std::string truthCsv = clienttest::scratchPath(tag + ".truth.csv");
    const std::string output = clienttest::scratchPath(tag + ".answers");
    const std::string errors = clienttest::scratchPath(tag + ".errors");
    clienttest::writeTruthCsv(slow->truth, truthCsv);
    std::vector<std::string> words = {KV_ENGINE_MODES_CLIENT, slow->path, std::to_string(mode), output, truthCsv,
                                      "--withhold", std::to_string(gapStart), std::to_string(kWithheldSets)};
    if (road.accelerometer)
        words.push_back("--accelerometer");
    if (road.waitForRelocaliser)
        words.push_back("--wait-for-relocaliser");
    const int ran = clienttest::runProgram(words, errors);
    const std::string log = clienttest::readText(errors);
    const std::vector<clienttest::Answer> answers = clienttest::readAnswers(output);
    for (const std::string& path : {truthCsv, output, errors})
        std::remove(path.c_str());
    if (ran == kNoOpenGL)
        GTEST_SKIP() << "no OpenGL on this machine";
    ASSERT_EQ(ran, 0) << log.substr(log.size() > 3000 ? log.size() - 3000 : 0);
    ASSERT_EQ(answers.size(), slow->truth.size() - size_t(kWithheldSets)) << "every set given was answered";

    const long gapEnd = gapStart + kWithheldSets;
    size_t trackedBefore = 0, trackedAfter = 0, withoutInliers = 0, gross = 0, reportingInliers = 0;
    double comeBackTime = NAN, recoveredTime = NAN, supportedTime = NAN;
    long recoveredAt = -1, supportedAt = -1;
    double worstCm = 0, worstDeg = 0;
    for (const clienttest::Answer& a : answers) {
        ASSERT_GE(a.index, 0);
        ASSERT_LT(size_t(a.index), slow->truth.size());
        ASSERT_FALSE(a.index >= gapStart && a.index < gapEnd) << "set " << a.index << " was withheld";
        const clienttest::StampedPose& truth = slow->truth[size_t(a.index)];
        ASSERT_NEAR(truth.time, a.time, 5e-4) << "set " << a.index << " is the truth's";
        if (a.index == gapEnd)
            comeBackTime = a.time;
        reportingInliers += std::isnan(a.inliers) ? 0 : 1;
        if (a.index >= gapEnd && supportedAt < 0 && a.inliers >= kSupportingInliers) {
            supportedAt = a.index;
            supportedTime = a.time;
        }
        if (!a.tracked) {
            EXPECT_FALSE(a.posed) << "set " << a.index << ": not tracked, yet posed";
            continue;
        }
        if (a.index > 0 && a.inliers == 0.0) {
            ++withoutInliers;
            ADD_FAILURE() << "set " << a.index << " reported tracked with 0 inliers";
        }
        ASSERT_TRUE(a.posed) << "set " << a.index << ": tracked without a pose";
        const double cm = 100.0 * (a.pose.translation() - truth.pose.translation()).norm();
        const double deg = rotationDegrees(a.pose, truth.pose);
        if (cm > 100.0 * kGrossTranslation || deg > kGrossRotation) {
            ++gross;
            ADD_FAILURE() << "set " << a.index << " reported tracked " << cm << " cm / " << deg << " deg from the truth";
        }
        if (a.index < gapStart) {
            ++trackedBefore;
            continue;
        }
        if (recoveredAt < 0) {
            recoveredAt = a.index;
            recoveredTime = a.time;
        }
        ++trackedAfter;
        worstCm = std::max(worstCm, cm);
        worstDeg = std::max(worstDeg, deg);
    }
    const double recoverySeconds = recoveredTime - comeBackTime;
    char support[160] = "its tracker reports no inliers";
    if (supportedAt >= 0)
        std::snprintf(support, sizeof support,
                      "its tracker held the camera on %.0f or more inliers from set %ld (%.2f s after the stream came "
                      "back)",
                      kSupportingInliers, supportedAt, supportedTime - comeBackTime);
    std::printf("mode %d %s the accelerometer%s, gap at set %ld: %zu of %ld sets tracked before it; after it %s; the "
                "engine tracked again at set %ld, %.2f s after the stream came back (%ld sets after the tracker's "
                "first supported set); %zu of %zu sets tracked, worst %.1f cm / %.1f deg; %zu tracked grossly off, %zu "
                "tracked with 0 inliers (%zu answers with an inlier count)\n",
                mode, road.accelerometer ? "with" : "without",
                road.waitForRelocaliser ? ", the relocaliser waited for" : "", gapStart, trackedBefore, gapStart,
                support, recoveredAt, recoverySeconds, supportedAt >= 0 ? recoveredAt - supportedAt : -1L, trackedAfter,
                slow->truth.size() - size_t(gapEnd), worstCm, worstDeg, gross, withoutInliers, reportingInliers);
    std::fflush(stdout);
    EXPECT_GE(trackedBefore * 10, size_t(gapStart) * 9);
    EXPECT_GE(recoveredAt, 0) << "never tracked again after the gap";
    // The sparse tracker reports its live matches on every frame; once it holds the camera again
    // the engine reports it tracked within half a second.
    if (mode >= 1 && mode <= 4) {
        EXPECT_EQ(reportingInliers, answers.size());
        ASSERT_GE(supportedAt, 0) << "the tracker never held the camera on " << kSupportingInliers
                                  << " inliers after the gap";
        ASSERT_GE(recoveredAt, 0);
        EXPECT_LE(recoveredAt, supportedAt + kResumeSets)
            << "the tracker held the camera from set " << supportedAt << " on, the engine reported it from set "
            << recoveredAt << " on; " << log.substr(log.size() > 2000 ? log.size() - 2000 : 0);
    }
}

// The live modes (1, 4) at every gap, with and without the accelerometer (which gives their
// relocaliser its places, and so the lost state a gap starts); the tracking back end's modes at
// the gap in the turn 5 s in.
std::vector<GapRoad> gapRoads()
{
    std::vector<GapRoad> roads;
    for (const int mode : {1, 4})
        for (const bool accelerometer : {true, false})
            for (const long gapStart : {30L, 90L, 150L})
                roads.push_back({mode, accelerometer, gapStart, false});
    for (const int mode : {1, 4})
        roads.push_back({mode, true, 150L, true});
    for (const int mode : {2, 3, 7})
        roads.push_back({mode, true, 150L, true});
    return roads;
}

INSTANTIATE_TEST_SUITE_P(Roads, EngineGapClient, ::testing::ValuesIn(gapRoads()),
                         [](const ::testing::TestParamInfo<GapRoad>& info) { return roadName(info.param); });

} // namespace
