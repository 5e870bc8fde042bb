#include "fusion_frames.h"

#include <testsupport/FusionScenes.h>

#include <marv/reconstruct/kinect_fusion_cpu.h>

#include <testsupport/TumSequence.h>

#include <QDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

namespace {

// The recorded sequence is long for a test: its first two seconds (60 frames) run here; the
// benchmark tracks all of it and reports its trajectory error.
constexpr size_t kFrames = 60;

struct TumRun
{
    std::vector<Eigen::Vector3d> estimated;
    std::vector<Eigen::Vector3d> truth;
    int tracked = 0;
};

// The tracked camera centres and their ground truth over the first `count` frames of a TUM
// folder, run through the real-time back end (every frame fused).
std::unique_ptr<TumRun> trackTum(const testsupport::TumSequence& tum, size_t count)
{
    auto run = std::make_unique<TumRun>();
    const auto calibration = testsupport::vgaCalibration();
    ntk::Pose3D first;
    if (!tum.groundTruthPose(tum.frame(0).depthTimestamp, first))
        return run;
    marv::KinectFusionCpu fusion;
    fusion.initialize(fusiontest::tumParams(first));
    for (size_t i = 0; i < count && i < tum.size(); ++i) {
        ntk::Pose3D truth;
        if (!tum.groundTruthPose(tum.frame(i).depthTimestamp, truth))
            continue;
        const ntk::RGBDImage frame = testsupport::processedDepthFrame(tum.loadDepthMeters(i), calibration);
        if (fusion.addImage(frame, i == 0))
            ++run->tracked;
        fusion.waitForPendingFusion();
        run->estimated.push_back(testsupport::cameraCentre(fusion.currentPose()));
        run->truth.push_back(testsupport::cameraCentre(truth));
    }
    return run;
}

} // namespace

TEST(TumTracking, TrackedTrajectoryFollowsTheGroundTruth)
{
    testsupport::TumSequence tum;
    const QString path = testsupport::TumSequence::sharedExcerptPath();
    if (!QDir(path).exists() || !tum.open(path))
        GTEST_SKIP() << "no recorded sequence at " << path.toStdString();
    const auto run = trackTum(tum, kFrames);
    ASSERT_EQ(run->estimated.size(), kFrames);
    const double ate = testsupport::absoluteTrajectoryError(run->estimated, run->truth);
    RecordProperty("ate_mm", std::to_string(ate * 1000));
    std::cout << "TUM excerpt, " << kFrames << " frames: " << run->tracked << " tracked, ATE "
              << ate * 1000 << " mm" << std::endl;
    EXPECT_GE(run->tracked, int(kFrames * 9 / 10));
    EXPECT_LT(ate, 0.05);
}

// Hand-held frames tracked right are never taken for frames in seen free space: the fast recorded
// stretch (about 75 degrees per second) and the excerpt's first four seconds (where its frames
// come closest to the limit), without real time at full resolution.
TEST(TumTracking, RecordedStretchesKeepTrackWithTheFreeSpaceCheck)
{
    const struct
    {
        QString path;
        size_t frames;
    } stretches[] = {{testsupport::TumSequence::fastExcerptPath(), 1000},
                     {testsupport::TumSequence::sharedExcerptPath(), 120}};
    for (const auto& stretch : stretches) {
        const QString& path = stretch.path;
        testsupport::TumSequence tum;
        ntk::Pose3D first;
        if (!QDir(path).exists() || !tum.open(path) || !tum.groundTruthPose(tum.frame(0).depthTimestamp, first)) {
            std::cout << "no recorded sequence at " << path.toStdString() << ", skipped" << std::endl;
            continue;
        }
        const auto calibration = testsupport::vgaCalibration();
        marv::KinectFusionCpu fusion;
        auto params = fusiontest::tumParams(first);
        params.realtime = false;
        fusion.initialize(params);
        int tracked = 0, lost = 0;
        const size_t count = std::min(stretch.frames, tum.size());
        for (size_t i = 0; i < count; ++i) {
            const ntk::RGBDImage frame = testsupport::processedDepthFrame(tum.loadDepthMeters(i), calibration);
            tracked += fusion.addImage(frame, i == 0) ? 1 : 0;
            lost += fusion.isTrackingLost() ? 1 : 0;
        }
        EXPECT_EQ(tracked, int(count)) << path.toStdString();
        EXPECT_EQ(lost, 0) << path.toStdString();
    }
}
