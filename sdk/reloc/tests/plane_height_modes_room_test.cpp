// The brute-force, sampled-patch and vote-histogram modes end to end through the matcher's front
// on the room's floor (PlaneHeightRoom.h): 60 frames of a downward camera 1.2 m above it.

#include "reloc/planes/BruteForceHeightMatcher.h"
#include "reloc/planes/HistogramHeightMatcher.h"
#include "reloc/planes/PlaneHeightMatcher.h"
#include "reloc/planes/SamplingHeightMatcher.h"

#include "PlaneHeightRoom.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace {

using namespace bv::planes;

void runRoomFrames(PlaneHeightMatcher& matcher)
{
    for (int k = 0; k < planetest::kFrames; ++k)
        matcher.processFrame(planetest::plainRoomFrames()[size_t(k)], planetest::framePose(k), CameraImage());
}

} // namespace

TEST(PlaneHeightModesRoom, SampledPatchesReportTheFloorOnce)
{
    PlaneHeightMatcher::Config config;
    config.mode = PlaneHeightMatcher::ReferenceSampling;
    PlaneHeightMatcher matcher(config);
    planetest::RecordingSink sink;
    matcher.setPlaneSink(&sink);
    runRoomFrames(matcher);
    ASSERT_FALSE(sink.added.empty());
    RecordProperty("floor_m", std::to_string(sink.added[0].plane[3]));
    EXPECT_EQ(sink.added[0].id, 0u);
    EXPECT_NEAR(sink.added[0].plane[3], planetest::kFloorHeight, 0.02);
    EXPECT_TRUE(sink.updated.empty());
    // Every plane is reported once, under its own id; the floor is the only one.
    EXPECT_EQ(sink.added.size(), 1u);
    ASSERT_EQ(matcher.referenceSampling()->planes().size(), sink.added.size());
    EXPECT_FLOAT_EQ(matcher.referenceSampling()->planes()[0].height, float(sink.added[0].plane[3]));
}

TEST(PlaneHeightModesRoom, BruteForceEstimateConvergesAtTheFloor)
{
    PlaneHeightMatcher::Config config;
    config.mode = PlaneHeightMatcher::BruteForce;
    PlaneHeightMatcher matcher(config);
    runRoomFrames(matcher);
    const BruteForceHeightMatcher& m = *matcher.bruteForce();
    // The peak of the last frame is the floor, most samples support it, and the bin's estimate
    // has left its uninformative start for the floor's height.
    ASSERT_EQ(m.lastPeaks().size(), 1u);
    const HeightHistogram& global = *m.globalHistogram();
    EXPECT_NEAR(global.binHeight(m.lastPeaks()[0]), planetest::kFloorHeight, 0.02f);
    EXPECT_GE(m.lastInliers().size(), 20u);
    int32_t converged = 0;
    for (const InlierSample& s : m.lastInliers()) {
        const BinHeightEstimate& e = m.planeEstimates()[size_t(global.binOf(s.height))];
        EXPECT_NEAR(e.mean, planetest::kFloorHeight, 0.02f);
        EXPECT_LT(e.variance, 1e-4f);
        converged += e.variance < 1e-4f ? 1 : 0;
    }
    EXPECT_GT(converged, 0);
    if (!m.lastInliers().empty()) {
        const BinHeightEstimate& e = m.planeEstimates()[size_t(global.binOf(m.lastInliers()[0].height))];
        RecordProperty("floor_m", std::to_string(e.mean));
        RecordProperty("floor_sigma_m", std::to_string(std::sqrt(e.variance)));
    }
}

TEST(PlaneHeightModesRoom, VoteHistogramsClusterTheFloor)
{
    PlaneHeightMatcher::Config config;
    config.mode = PlaneHeightMatcher::ReferenceHistograms;
    PlaneHeightMatcher matcher(config);
    runRoomFrames(matcher);
    const HistogramHeightMatcher& m = *matcher.referenceHistograms();
    // Samples converged at the floor, and their plane is the floor.
    ASSERT_GE(m.converged().size(), 10u);
    size_t nearFloor = 0;
    for (const auto& [key, sample] : m.converged())
        nearFloor += std::fabs(sample.height - planetest::kFloorHeight) < 0.02f ? 1 : 0;
    EXPECT_GT(nearFloor, m.converged().size() * 3 / 4);
    ASSERT_FALSE(m.planes().empty());
    RecordProperty("floor_m", std::to_string(m.planes()[0].height));
    RecordProperty("members", std::to_string(m.planes()[0].members.size()));
    for (const PlaneCluster& plane : m.planes()) {
        EXPECT_NEAR(plane.height, planetest::kFloorHeight, 0.02f);
        EXPECT_GE(plane.members.size(), 10u);
    }
}
