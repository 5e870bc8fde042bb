// The public engine across a 2 s gap in the stream, in each mode that takes RGB-D frames, on the
// slower recorded TUM stretch (240 sets), recorded with its accelerometer log into a BVR file and
// played back by KV::CaptureSession. Each engine is set up as an outside program sets it up
// (visual only, no inertial filter, a library GL context) from the first set's true pose and fed
// the accelerometer events before each set; from set 150, while the camera turns, the sets of 2 s
// are withheld, so the camera has moved unseen when the stream comes back. A frame the engine
// then reports tracked must be one its solve placed on inliers: the internal state of a sparse
// mode (whose tracker reports its live matches) never shows 0 inliers on a frame returned true,
// and no frame returned true is grossly off (a pose carried on through the gap at the last turn
// rate came back 30 cm and 47 degrees off). Printed per mode: how long after the gap the engine
// tracked again and how far its poses were from the truth. The relocalisers' work is waited for
// within each frame call. Skipped when the shared data or OpenGL are absent.

#include "engine/backend/TrackingEngineBackend.h"
#include "engine/tests/ScopedFusionFilters.h"
#include "frames/color/ColorFrameThat.h"
#include "frames/depth/DepthFrameThat.h"
#include "slam/tests/tum_capture_playback.h"
#include "VisualOnlyEngine.h"
#include "xr/engine/PontraEngineFacadeResults.h"

#include "kvtest/CalibrationRegistryScope.h"

#include <KV/CaptureSessionSample.h>
#include <KV/OpenGLContext.h>
#include <KV/PontraEngine.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace pontra_engine_gap_tum_test {

constexpr size_t kGapStart = 150; // while the camera turns: it comes back tens of degrees on
constexpr size_t kWithheldSets = 60; // 2 s at 30 sets a second
constexpr double kSetPeriod = 1.0 / 30.0;
// A tracked pose this far from the truth is no tracker's error but a pose nothing held.
constexpr double kGrossTranslation = 0.25; // metres
constexpr double kGrossRotation = 15.0;    // degrees

using tumplayback::PlayedSet;

double rotationDegrees(const Eigen::Isometry3d& a, const Eigen::Isometry3d& b)
{
    return Eigen::AngleAxisd(a.linear().transpose() * b.linear()).angle() * 180.0 / M_PI;
}

class PontraEngineGapTum : public ::testing::TestWithParam<int>
{
protected:
    void SetUp() override
    {
        if (!stretch.open(kvtest::TumStretch::slowStretchPath()) || !stretch.hasGroundTruth() ||
            stretch.accelerometerSamples().empty())
            GTEST_SKIP() << "the TUM stretches are not in the shared data";
        context = KV::CreateOpenGLContext();
        if (!context)
            GTEST_SKIP() << "no OpenGL on this machine";
        const std::vector<KV::CaptureSessionSample> samples = tumplayback::playStretchWithAccelerometer(
            stretch, tumplayback::scratchPath("pontra_engine_gap_" + std::to_string(GetParam()) + ".bvr"));
        for (tumplayback::PlayedSet& set : tumplayback::playedSetsOf(samples))
            sets.push_back(std::move(set));
        ASSERT_EQ(sets.size(), stretch.size());
        Pose3f truth;
        ASSERT_TRUE(stretch.groundTruthPose(stretch.frame(0).colourTime, truth));
        firstTruth = PE::matrixOfPose(truth);
    }

    kvtest::TumStretch stretch;
    std::vector<PlayedSet> sets;
    KV::Matrix4 firstTruth;
    std::unique_ptr<KV::OpenGLContext> context;
    settest::ScopedFusionFilters m_filters;
    kvtest::CalibrationRegistryScope m_registry;
};

TEST_P(PontraEngineGapTum, NoFrameIsReportedTrackedWithoutInliersAfterTheGap)
{
    const int mode = GetParam();
    const std::unique_ptr<KV::PontraEngine> made = xrenginetest::makeVisualOnlyEngine(mode, context.get());
    ASSERT_NE(made, nullptr);
    KV::PontraEngine& engine = *made;
    // The relocalisers' work is waited for within the frame calls, so that the counts are of
    // frames, not of the machine's speed: the tracking back end's by its option, the live loop
    // closer's by taking every result (its back end is built again with the overlay).
    const bool live = mode == 1 || mode == 4;
    const std::string overlay = live ? "{\"text1464\": {\"text667\": \"text90\"}}"
                                     : std::string("{\"text1464\": {\"") +
                                           bv::trackingbackend::kSynchronousRelocalization + "\": true}}";
    ASSERT_TRUE(engine.privateAPI()->setDynamicOptions(overlay.c_str()));
    if (live)
        engine.privateAPI()->resetTracking(false);
    engine.setInitialPose(firstTruth);

    size_t trackedBefore = 0, trackedWithoutInliers = 0, recoveredAt = 0, trackedAfter = 0, grossAfter = 0;
    bool recovered = false;
    double worstTranslation = 0.0, worstRotation = 0.0;
    for (size_t i = 0; i < sets.size(); ++i) {
        if (i >= kGapStart && i < kGapStart + kWithheldSets)
            continue;
        for (const KV::AccelerometerEvent& event : sets[i].accelerometer)
            engine.provideAccelData(event);
        KV::Matrix4 pose;
        const bool tracked = engine.provideRgbdFrame(sets[i].frames.depthFrame, sets[i].frames.visibleFrame, pose);
        if (i < kGapStart) {
            trackedBefore += tracked ? 1 : 0;
            continue;
        }
        if (!tracked)
            continue;
        const double inliers = engine.pontraEngineInternalState().record().inlierCount;
        if (inliers == 0.0) {
            ++trackedWithoutInliers;
            ADD_FAILURE() << "set " << i << " reported tracked with 0 inliers";
        }
        Pose3f truthPose;
        if (!stretch.groundTruthPose(sets[i].frames.visibleFrame.that()->payload->metadata.timestamp, truthPose))
            continue;
        const Eigen::Isometry3d estimated = tumpreset::isometryOf(PE::poseOfMatrix(pose));
        const Eigen::Isometry3d truth = tumpreset::isometryOf(truthPose);
        const double translation = (estimated.translation() - truth.translation()).norm();
        const double rotation = rotationDegrees(estimated, truth);
        if (!recovered) {
            recovered = true;
            recoveredAt = i;
        }
        ++trackedAfter;
        worstTranslation = std::max(worstTranslation, translation);
        worstRotation = std::max(worstRotation, rotation);
        if (translation > kGrossTranslation || rotation > kGrossRotation) {
            ++grossAfter;
            ADD_FAILURE() << "set " << i << " reported tracked " << translation * 100 << " cm / " << rotation
                          << " deg from the truth";
        }
    }
    const size_t gapEnd = kGapStart + kWithheldSets;
    std::printf("mode %d: %zu of %zu sets tracked before the gap; after it tracked again at set %zu (%.2f s after "
                "the stream came back), %zu of %zu sets tracked, worst %.1f cm / %.1f deg, %zu grossly off, %zu "
                "tracked with 0 inliers\n",
                mode, trackedBefore, kGapStart, recoveredAt, recovered ? double(recoveredAt - gapEnd) * kSetPeriod : NAN,
                trackedAfter, sets.size() - gapEnd, worstTranslation * 100, worstRotation, grossAfter,
                trackedWithoutInliers);
    EXPECT_GE(trackedBefore * 10, kGapStart * 9);
    EXPECT_TRUE(recovered) << "never tracked again after the gap";
}

INSTANTIATE_TEST_SUITE_P(Modes, PontraEngineGapTum, ::testing::Values(1, 2, 3, 4, 7),
                         [](const ::testing::TestParamInfo<int>& info) {
    return "mode_" + std::to_string(info.param);
});

} // namespace pontra_engine_gap_tum_test
