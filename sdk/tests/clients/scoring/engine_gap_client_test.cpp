// The engine across a 2 s gap in the stream, in each mode that takes RGB-D frames, as an outside
// program on the installed library sees it (engine_modes/): the slower recorded TUM stretch
// (240 sets), recorded by the test support's tools with the Kinect's accelerometer log, played
// from the first set's true pose with the accelerometer's events given (visual-only, they give the
// engine gravity). From set 150 on, while the camera turns, the sets of 2 s and the accelerometer
// events among them are withheld, so that the camera has moved unseen when the stream comes
// back. Each frame call waits for its relocaliser's work on the frame, so that the recovery is
// counted in frames whatever the machine's load.
//
// A frame the engine reports tracked is one its solve placed on inliers: in modes 1 to 4, whose
// sparse tracker reports its live matches in the internal-state snapshot of the call, no frame
// returned true shows 0 of them, but the first, which the start pose places without a solve
// (mode 7's tracker reports no matches); and no frame returned true is grossly off the truth (a pose
// carried on through the gap at the last turn rate came back 30 cm and 47 degrees off). After the
// gap the engine tracks again. Printed per mode: how long after the gap the engine tracked again
// and how far its poses were from the truth. Skipped without the shared data or OpenGL.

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
constexpr long kGapStart = 150;   // while the camera turns: it comes back tens of degrees on
constexpr long kWithheldSets = 60; // 2 s at 30 sets a second
// A tracked pose this far from the truth is no tracker's error but a pose nothing held.
constexpr double kGrossTranslation = 0.25; // metres
constexpr double kGrossRotation = 15.0;    // degrees

double rotationDegrees(const Eigen::Isometry3d& a, const Eigen::Isometry3d& b)
{
    return Eigen::AngleAxisd(a.linear().transpose() * b.linear()).angle() * 180.0 / M_PI;
}

class EngineGapClient : public ::testing::TestWithParam<int>
{
};

TEST_P(EngineGapClient, NoFrameIsReportedTrackedWithoutInliersOrGrosslyOffAfterTheGap)
{
    const int mode = GetParam();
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
    ASSERT_GT(slow->truth.size(), size_t(kGapStart + kWithheldSets));
    const std::string tag = "gap_" + std::to_string(mode);
    const std::string truthCsv = clienttest::scratchPath(tag + ".truth.csv");
    const std::string output = clienttest::scratchPath(tag + ".answers");
    const std::string errors = clienttest::scratchPath(tag + ".errors");
    clienttest::writeTruthCsv(slow->truth, truthCsv);
    const int ran = clienttest::runProgram({KV_ENGINE_MODES_CLIENT, slow->path, std::to_string(mode), output, truthCsv,
                                            "--accelerometer", "--wait-for-relocaliser", "--withhold",
                                            std::to_string(kGapStart), std::to_string(kWithheldSets)},
                                           errors);
    const std::string log = clienttest::readText(errors);
    const std::vector<clienttest::Answer> answers = clienttest::readAnswers(output);
    for (const std::string& path : {truthCsv, output, errors})
        std::remove(path.c_str());
    if (ran == kNoOpenGL)
        GTEST_SKIP() << "no OpenGL on this machine";
    ASSERT_EQ(ran, 0) << log.substr(log.size() > 3000 ? log.size() - 3000 : 0);
    ASSERT_EQ(answers.size(), slow->truth.size() - size_t(kWithheldSets)) << "every set given was answered";

    const long gapEnd = kGapStart + kWithheldSets;
    size_t trackedBefore = 0, trackedAfter = 0, withoutInliers = 0, gross = 0, reportingInliers = 0;
    double comeBackTime = NAN, recoveredTime = NAN;
    long recoveredAt = -1;
    double worstCm = 0, worstDeg = 0;
    for (const clienttest::Answer& a : answers) {
        ASSERT_GE(a.index, 0);
        ASSERT_LT(size_t(a.index), slow->truth.size());
        ASSERT_FALSE(a.index >= kGapStart && a.index < gapEnd) << "set " << a.index << " was withheld";
        const clienttest::StampedPose& truth = slow->truth[size_t(a.index)];
        ASSERT_NEAR(truth.time, a.time, 5e-4) << "set " << a.index << " is the truth's";
        if (a.index == gapEnd)
            comeBackTime = a.time;
        reportingInliers += std::isnan(a.inliers) ? 0 : 1;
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
        if (a.index < kGapStart) {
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
    std::printf("mode %d: %zu of %ld sets tracked before the gap; after it tracked again at set %ld (%.2f s after the "
                "stream came back), %zu of %zu sets tracked, worst %.1f cm / %.1f deg; %zu tracked grossly off, %zu "
                "tracked with 0 inliers (%zu answers with an inlier count)\n",
                mode, trackedBefore, kGapStart, recoveredAt, recoverySeconds, trackedAfter,
                slow->truth.size() - size_t(gapEnd), worstCm, worstDeg, gross, withoutInliers, reportingInliers);
    std::fflush(stdout);
    EXPECT_GE(trackedBefore * 10, size_t(kGapStart) * 9);
    EXPECT_GE(recoveredAt, 0) << "never tracked again after the gap";
    // The sparse tracker reports its live matches on every frame.
    if (mode >= 1 && mode <= 4) {
        EXPECT_EQ(reportingInliers, answers.size());
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, EngineGapClient, ::testing::Values(1, 2, 3, 4, 7),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return "Mode" + std::to_string(info.param);
                         });

} // namespace
