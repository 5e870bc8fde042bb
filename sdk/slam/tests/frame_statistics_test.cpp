// The per-frame statistics: each recorded only when its name is enabled; the match ratios, the
// keypoints per pyramid level, the found-to-visible histogram and the samples that must add
// nothing (a previous frame without matches, a feature never seen visible).

#include "slam/frontend/FrameStatistics.h"

#include "slam/records/SparseConfig.h"
#include "slam/world/World.h"

#include "frames/mesh/BigMesh.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace frame_statistics_test {

using bv::slam::FeatureMatch;
using bv::slam::FeatureRef;
using bv::slam::Frame;
using bv::slam::FrameId;
using bv::slam::LiveFrameSlot;

constexpr uint8_t kInstantTimingKind = 4; // mid-exposure time = the image timestamp
constexpr double kLiveTime = 12.5;

std::shared_ptr<LiveFrameSlot> slotWith(int32_t state, size_t matches, double time)
{
    auto slot = std::make_shared<LiveFrameSlot>();
    slot->frame = std::make_shared<Frame>();
    slot->frame->primaryMetadata.cameraKind = kInstantTimingKind;
    slot->frame->primaryMetadata.timestamp = time;
    slot->frameState = state;
    slot->matchesA.resize(matches);
    return slot;
}

struct StatisticsRig {
    bv::SparseConfig config;
    std::unique_ptr<bv::slam::World> world = std::make_unique<bv::slam::World>(config);

    void enable(const std::string& name) { config.enabledFlags.push_back(name); }
};

TEST(FrameStatistics, MatchRatiosFollowTheSlotStates)
{
    struct Case {
        int32_t previousState, liveState;
        size_t previousMatches, liveMatches;
        size_t frameRatios, mapRatios;
    };
    const Case cases[] = {
        {1, 1, 80, 100, 1, 0}, // frame to frame: 100 / 80
        {1, 3, 80, 100, 0, 1}, // the map after a tracked frame
        {3, 3, 80, 100, 0, 0},
        {1, 1, 0, 100, 0, 0}, // a previous frame without matches gives no ratio
    };
    for (const Case& c : cases) {
        StatisticsRig rig;
        rig.enable(bv::slam::kFrameMatchRatioStatistic);
        rig.enable(bv::slam::kMapMatchRatioStatistic);
        rig.world->previousFrameSlot = slotWith(c.previousState, c.previousMatches, 12.4);
        rig.world->liveFrameSlot = slotWith(c.liveState, c.liveMatches, kLiveTime);
        bv::slam::recordMatchStatistics(rig.config, rig.world.get());
        const auto& frame = rig.world->metrics.pairSeries(bv::slam::kFrameMatchRatioStatistic);
        const auto& map = rig.world->metrics.pairSeries(bv::slam::kMapMatchRatioStatistic);
        ASSERT_EQ(frame.size(), c.frameRatios) << c.previousState << c.liveState;
        ASSERT_EQ(map.size(), c.mapRatios) << c.previousState << c.liveState;
        for (const auto* series : {&frame, &map})
            for (const auto& [t, ratio] : *series) {
                EXPECT_EQ(t, kLiveTime);
                EXPECT_DOUBLE_EQ(ratio, 1.25);
            }
    }
    // Disabled names record nothing.
    StatisticsRig silent;
    silent.world->previousFrameSlot = slotWith(1, 80, 12.4);
    silent.world->liveFrameSlot = slotWith(1, 100, kLiveTime);
    bv::slam::recordMatchStatistics(silent.config, silent.world.get());
    EXPECT_FALSE(silent.world->metrics.hasPairSeries(bv::slam::kFrameMatchRatioStatistic));
}

TEST(FrameStatistics, KeypointsAndMatchesPerPyramidLevel)
{
    StatisticsRig rig;
    rig.enable(bv::slam::kKeypointsPerLevelStatistic);
    rig.enable(bv::slam::kMatchedKeypointsPerLevelStatistic);
    rig.config.primaryExtractor.pyramidLevels = 8;
    rig.world->liveFrameSlot = slotWith(1, 0, kLiveTime);
    Frame& live = *rig.world->liveFrameSlot->frame;
    for (const int32_t octave : {0, 0, 3, 7, 7, 7}) {
        bv::KeyPoint keypoint(1.0f, 1.0f, 7.0f, 0.0f, 0.0f);
        keypoint.octave = octave;
        live.detectedKeypoints.keypoints.push_back(keypoint);
    }
    FeatureMatch match;
    match.cameraIndex = Frame::kFrameCamera;
    for (const int32_t keypoint : {2, 5, 40}) { // the last names no keypoint
        match.keypointIndex = keypoint;
        rig.world->liveFrameSlot->matchesA.push_back(match);
    }
    bv::slam::recordMatchStatistics(rig.config, rig.world.get());
    const std::vector<double> all = {2, 0, 0, 1, 0, 0, 0, 3};
    const std::vector<double> matched = {0, 0, 0, 1, 0, 0, 0, 1};
    for (size_t level = 0; level < 8; ++level) {
        const std::string digits = std::to_string(level);
        const auto& a =
            rig.world->metrics.doubleSeries(digits + bv::slam::kKeypointsPerLevelStatistic);
        const auto& m =
            rig.world->metrics.doubleSeries(digits + bv::slam::kMatchedKeypointsPerLevelStatistic);
        ASSERT_EQ(a.size(), 1u) << level;
        ASSERT_EQ(m.size(), 1u) << level;
        EXPECT_EQ(a[0], all[level]) << level;
        EXPECT_EQ(m[0], matched[level]) << level;
    }
    EXPECT_FALSE(rig.world->metrics.hasDoubleSeries(std::string("8") +
                                                    bv::slam::kKeypointsPerLevelStatistic));
}

TEST(FrameStatistics, FoundToVisibleBinsAccumulateOverFrames)
{
    StatisticsRig rig;
    rig.enable(bv::slam::kFoundToVisibleStatistic);
    rig.enable(bv::slam::kSlotStateStatistic);
    rig.enable(bv::slam::kReferenceUpdateStatistic);
    // Map points hosted by a keyframe: found / visible 3/4, 4/4 and never visible.
    auto host = std::make_shared<Frame>();
    host->id = FrameId{0, 1};
    host->setPose(Pose3d::identity());
    struct Counts {
        int32_t visible, found;
    };
    std::vector<FeatureRef> refs;
    for (const Counts counts : {Counts{4, 3}, Counts{4, 4}, Counts{0, 0}}) {
        const FeatureRef ref = host->addPointFeature(Frame::kFrameCamera, int32_t(refs.size()), 0,
                                                     {0.0, 0.0, 1.0}, {}, {0, 0, 1}, 0.1, 10.0);
        host->pointFeature(ref)->projectedCount = counts.visible;
        host->pointFeature(ref)->trackedCount = counts.found;
        refs.push_back(ref);
    }
    ASSERT_TRUE(rig.world->map.insert(host));
    rig.world->liveFrameSlot = slotWith(3, 0, kLiveTime);
    for (const FeatureRef& ref : refs) {
        FeatureMatch m;
        m.feature = ref;
        rig.world->liveFrameSlot->matchesA.push_back(m);
    }
    FeatureMatch provisional;
    provisional.feature = refs[0];
    provisional.provisional = 1; // not a match to the map feature: left out
    rig.world->liveFrameSlot->matchesA.push_back(provisional);
    rig.world->liveFrameSlot->matchesB.push_back(provisional); // the second list is off

    for (int frame = 0; frame < 2; ++frame)
        bv::slam::recordFrameStatistics(rig.config, rig.world.get());
    const bv::Histogram& histogram =
        rig.world->metrics.statistics(bv::slam::kFoundToVisibleStatistic);
    ASSERT_EQ(histogram.histogram.size(), 10u);
    std::vector<double> expected(10, 0.0);
    expected[7] = 2; // 3 of 4, twice
    expected[9] = 2; // 4 of 4 (bin 10 clamped to 9), twice
    EXPECT_EQ(histogram.histogram, expected);

    const auto& states = rig.world->metrics.pairSeries(bv::slam::kSlotStateStatistic);
    ASSERT_EQ(states.size(), 2u);
    EXPECT_EQ(states[0], (std::pair<double, double>{kLiveTime, 3.0}));
    // The reference-update flag: 0 without the named value, 1 when it equals the live time.
    rig.world->metrics.doubleValue(bv::slam::kReferenceUpdateTimeValue) = kLiveTime;
    bv::slam::recordFrameStatistics(rig.config, rig.world.get());
    const auto& updates = rig.world->metrics.pairSeries(bv::slam::kReferenceUpdateStatistic);
    ASSERT_EQ(updates.size(), 3u);
    EXPECT_EQ(updates[0].second, 0.0);
    EXPECT_EQ(updates[2].second, 1.0);

    EXPECT_EQ(histogram.histogram[7], 3.0); // the third frame binned as well

    // With the second list included its entries count whatever their assignment.
    rig.config.statsIncludeSecondMatchList = true;
    bv::slam::recordFrameStatistics(rig.config, rig.world.get());
    EXPECT_EQ(histogram.histogram[7], 5.0); // 3 of 4 once more from each list
}

// Against the reference mesh, a wall two metres ahead of the selected stereo record: the median
// reprojection error of its correspondences placed at the mesh's depth (0 and 5 pixels), and the
// median difference between the mesh's and the measured depths (0.25 and 0.5 m).
TEST(FrameStatistics, TheSelectedRecordAgainstTheReferenceMesh)
{
    StatisticsRig rig;
    rig.enable(bv::slam::kMeshDepthComparisonStatistic);
    rig.enable(bv::slam::kMeshDepthErrorStatistic);
    auto mesh = std::make_unique<bv::BigMesh>();
    mesh->vertices = {{-5, -5, 2}, {5, -5, 2}, {5, 5, 2}, {-5, 5, 2}};
    mesh->faces = {{0, 2, 1}, {0, 3, 2}}; // facing the camera
    mesh->computeTriangleNormals();
    rig.world->mesh = std::move(mesh);

    rig.world->liveFrameSlot = slotWith(1, 0, kLiveTime);
    Frame& live = *rig.world->liveFrameSlot->frame;
    live.cameras.resize(2);
    bv::slam::FrameImageData& record = live.cameras[1];
    record.cameraRole = bv::slam::FrameImageData::kReferenceRole;
    record.primaryIntrinsics = KV::Intrinsics(100, 100, 100.0f, 100.0f, 50.0f, 50.0f, 0, 0, 0, 0, 0);
    record.secondaryIntrinsics = record.primaryIntrinsics;
    record.cameraPose = Pose3d::identity();
    record.inverseCameraPose = Pose3d::identity();
    record.secondaryFromPrimary = Pose3d::identity();
    record.secondaryFromPrimary.m[9] = -0.1; // the second camera 0.1 m to the right
    bv::slam::KeypointSet& set = record.detectedKeypoints;
    set.keypoints = {{50, 50, 7, 0, 1}, {60, 40, 7, 0, 1}, {50, 50, 7, 0, 1}};
    // The third has no correspondence and no measured depth.
    set.secondaryKeypoints = {{45, 50, 7, 0, 1}, {58, 44, 7, 0, 1}, bv::KeyPoint()};
    set.depths = {1.75, 2.5, std::nan("")};

    bv::slam::recordFrameStatistics(rig.config, rig.world.get());
    const auto& reprojection = rig.world->metrics.doubleSeries(bv::slam::kMeshDepthComparisonStatistic);
    ASSERT_EQ(reprojection.size(), 1u);
    EXPECT_NEAR(reprojection[0], 2.5, 1e-3);
    const auto& depthErrors = rig.world->metrics.doubleSeries(bv::slam::kMeshDepthErrorStatistic);
    ASSERT_EQ(depthErrors.size(), 1u);
    EXPECT_NEAR(depthErrors[0], 0.375, 1e-5);
}

} // namespace frame_statistics_test
