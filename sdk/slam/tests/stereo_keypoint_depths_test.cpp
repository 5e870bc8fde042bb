// Depths of stereo-matched keypoints: triangulated with the stereo pose by each method, kept
// within the configured range (bounds included), a failed pair invalidated for good, and the whole
// preparation of a rendered rectified pair of a textured plane at 2 m with a 5 cm baseline.

#include "slam/records/SparseConfig.h"
#include "slam/world/FramePreparation.h"
#include "slam/world/StereoKeypointDepths.h"
#include "slam/world/World.h"

#include "stereo_pair_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

using bv::KeyPoint;
using bv::slam::FrameImageData;

constexpr int kKeypointWidth = 320;
constexpr int kKeypointHeight = 240;
constexpr float kKeypointFocal = 400.0f;
constexpr double kKeypointBaseline = 0.05;
constexpr double kPlaneDepth = 2.0;
// Disparity is focal length times baseline over depth: 400 * 0.05 / 2. Twice this disparity means
// half the depth, 1 m.
const float kDisparity = float(kKeypointFocal * kKeypointBaseline / kPlaneDepth); // 10 pixels

// The intrinsics go into the metadata as well, because the check for undistorted cameras depends
// on them: a nonzero k1 set there is enough to prevent matching.
FrameImageData pairRecord()
{
    const KV::Intrinsics k = stereo_test::pinhole(kKeypointWidth, kKeypointHeight, kKeypointFocal);
    FrameImageData record = stereo_test::rectifiedRecord(k, kKeypointBaseline);
    record.primaryMetadata.intrinsics = k;
    record.secondaryMetadata.intrinsics = k;
    return record;
}

// A failed triangulation resets the whole keypoint, so all these fields are checked together. NaN
// compares unequal to itself, hence isnan.
bool invalidated(const KeyPoint& k)
{
    return k.octave == -1 && std::isnan(k.x) && std::isnan(k.y) && std::isnan(k.size) &&
           std::isnan(k.angle) && std::isnan(k.response) && k.auxId == -1 && k.outputIndex == -1;
}

TEST(StereoKeypointDepths, EachMethodTriangulatesTheMatchedPairs)
{
    for (int32_t method : {0, 1, 2}) {
        bv::SparseConfig config;
        // Values 0, 1 and 2 select a triangulation method; the next test uses 3 as an unknown one.
        config.option1028 = method;
        FrameImageData record = pairRecord();
        auto& set = record.detectedKeypoints;
        set.keypoints = {stereo_test::keypointAt(160, 120), stereo_test::keypointAt(50, 30),
                         stereo_test::keypointAt(200, 100)};
        set.secondaryKeypoints = {stereo_test::keypointAt(160 - kDisparity, 120),
                                  stereo_test::keypointAt(50 - 2 * kDisparity, 30),
                                  stereo_test::keypointAt(190, 100)};
        // The position alone would give 2 m, as the disparity is 200 - 190 = 10. The zero size
        // must make the pair be skipped: its depth is NaN, but the partner is left as it is, not
        // invalidated like a failed one.
        set.secondaryKeypoints[2].size = 0.0f; // no partner
        bv::slam::triangulateStereoFrame(config, record);
        ASSERT_EQ(set.depths.size(), 3u);
        EXPECT_NEAR(set.depths[0], kPlaneDepth, 0.01 * kPlaneDepth) << "method " << method;
        EXPECT_NEAR(set.depths[1], kPlaneDepth / 2, 0.01 * kPlaneDepth) << "method " << method;
        EXPECT_TRUE(std::isnan(set.depths[2]));
        EXPECT_FALSE(invalidated(set.secondaryKeypoints[2]));
    }
}

TEST(StereoKeypointDepths, RangeBoundsAndFailures)
{
    bv::SparseConfig config;
    FrameImageData record = pairRecord();
    auto& set = record.detectedKeypoints;
    set.keypoints = {stereo_test::keypointAt(160, 120)};
    set.secondaryKeypoints = {stereo_test::keypointAt(160 - kDisparity, 120)};
    bv::slam::triangulateStereoFrame(config, record);
    // The bounds below use the computed depth rather than the nominal 2.0, since a rounding
    // difference would put the value just outside an exact limit.
    const double depth = set.depths[0];
    ASSERT_NEAR(depth, kPlaneDepth, 0.01);

    // A depth exactly at either bound is accepted.
    for (int bound = 0; bound < 2; ++bound) {
        // Pass 0 sets matchingValue8, the lower limit, and pass 1 matchingValue9, the upper one.
        bv::SparseConfig bounded = config;
        (bound ? bounded.matchingValue9 : bounded.matchingValue8) = depth;
        // Clearing the earlier result ensures that the depth compared below was written by this
        // run.
        set.depths = {std::nan("")};
        bv::slam::triangulateStereoFrame(bounded, record);
        EXPECT_EQ(set.depths[0], depth);
    }

    // Out of range or an unknown method: the partner is invalidated, the earlier depth kept; the
    // invalidated partner (NaN size) is tried again and fails again.
    bv::SparseConfig nearOnly = config;
    // The pair triangulates to about 2 m, beyond this upper limit.
    nearOnly.matchingValue9 = 1.0;
    bv::SparseConfig unknownMethod = config;
    unknownMethod.option1028 = 3;
    for (const bv::SparseConfig* failing : {&nearOnly, &unknownMethod}) {
        // The partner is restored for each failing configuration, because the previous pass has
        // invalidated it.
        set.secondaryKeypoints = {stereo_test::keypointAt(160 - kDisparity, 120)};
        // A depth of 5.0 cannot come from this pair, so finding it afterwards proves that nothing
        // was written.
        set.depths = {5.0};
        bv::slam::triangulateStereoFrame(*failing, record);
        EXPECT_TRUE(invalidated(set.secondaryKeypoints[0]));
        EXPECT_EQ(set.depths[0], 5.0);
        // Even the working configuration cannot revive the partner: its coordinates are NaN. Only
        // a new match can supply a usable one.
        bv::slam::triangulateStereoFrame(config, record);
        EXPECT_TRUE(invalidated(set.secondaryKeypoints[0]));
        EXPECT_EQ(set.depths[0], 5.0);
    }

    // A range beyond the list is clamped; new keypoints get NaN depths.
    set.keypoints.push_back(stereo_test::keypointAt(100, 100));
    set.secondaryKeypoints = {stereo_test::keypointAt(160 - kDisparity, 120),
                              stereo_test::keypointAt(100 - kDisparity, 100)};
    set.depths.resize(2, std::nan(""));
    // The range starts at 1, so entry 0 keeps 5.0 although its partner is valid again. The end,
    // 99, is cut to the two keypoints present.
    bv::slam::triangulateStereoKeypoints(config, record, 1, 99);
    EXPECT_EQ(set.depths[0], 5.0);
    EXPECT_NEAR(set.depths[1], kPlaneDepth, 0.01);
}

TEST(StereoKeypointDepths, OnlyUndistortedStereoRecordsAreMatched)
{
    bv::SparseConfig config;
    bv::slam::World world(config);
    struct Case {
        const char* name;
        float k1;
        int32_t kind;
    };
    // Each case breaks one condition and keeps the other: a stereo record with slight distortion,
    // then a single camera without any. In both the function returns false and leaves partners and
    // depths empty.
    for (const Case& c : {Case{"k1 = 0.0001", 0.0001f, 2}, Case{"single camera", 0.0f, 1}}) {
        FrameImageData record = pairRecord();
        record.cameraKind = c.kind;
        record.primaryMetadata.intrinsics.k1 = c.k1;
        record.detectedKeypoints.keypoints = {stereo_test::keypointAt(160, 120)};
        EXPECT_FALSE(bv::slam::matchStereoIfRectified(config, world, record, nullptr)) << c.name;
        EXPECT_TRUE(record.detectedKeypoints.secondaryKeypoints.empty()) << c.name;
        EXPECT_TRUE(record.detectedKeypoints.depths.empty()) << c.name;
    }
}

// Runs the whole chain on rendered images: extraction, block matching and triangulation. The true
// depth is the same everywhere, so each depth found can be checked without knowing which window
// matched.
TEST(StereoKeypointDepths, PreparedRectifiedPairGetsPlaneDepths)
{
    bv::SparseConfig config;
    config.detectSecondCamera = false;
    config.matchingValue1 = false; // block matching: partners from the image windows
    bv::slam::World world(config);
    FrameImageData record = pairRecord();
    const stereo_test::SmoothTexture texture(kKeypointWidth + 40, kKeypointHeight, 3.0, 11);
    record.primaryImage = stereo_test::greyImage(
        kKeypointWidth, kKeypointHeight, [&](int x, int y) { return uint8_t(texture(x + 0.5, y + 0.5)); });
    // The second image reads the texture 10 columns further right, so the plane appears shifted
    // left by the disparity of 2 m. The 40 extra texture columns cover this shift.
    record.secondaryImage = stereo_test::greyImage(kKeypointWidth, kKeypointHeight, [&](int x, int y) {
        return uint8_t(texture(x + 0.5 + kDisparity, y + 0.5));
    });
    std::vector<KeyPoint> grid;
    // The margins keep the matching windows and the 10 pixel shift inside the images. Six rows of
    // eight points give 48 keypoints.
    for (int y = 40; y < kKeypointHeight - 40; y += 30)
        for (int x = 60; x < kKeypointWidth - 40; x += 30)
            grid.push_back(stereo_test::keypointAt(float(x) + 0.5f, float(y) + 0.5f));
    // The replacement extractor ignores the image and returns the grid, so the keypoints are known
    // in advance. It captures `grid` by reference, which must therefore outlive its use through
    // `world`.
    world.keypointExtractor = [&](const CameraImage&, std::shared_ptr<void>&,
                                  const bv::slam::Vector3&, const bv::slam::Vector3&,
                                  const bv::KeypointPrior&, std::vector<KeyPoint>& out,
                                  std::vector<bv::slam::Descriptor>&,
                                  bv::slam::DetectionTiming*) { out = grid; };

    ASSERT_TRUE(bv::slam::prepareFrameFeatures(config, world, record));
    const auto& set = record.detectedKeypoints;
    ASSERT_EQ(set.depths.size(), grid.size());
    size_t withDepth = 0;
    for (size_t i = 0; i < grid.size(); ++i) {
        // Block matching may reject single windows, so a missing depth is tolerated here and
        // limited by the count at the end: at least 43 of the 48 points need one.
        if (std::isnan(set.depths[i]))
            continue;
        ++withDepth;
        EXPECT_NEAR(set.depths[i], kPlaneDepth, 0.01 * kPlaneDepth) << i;
    }
    EXPECT_GE(withDepth, grid.size() * 9 / 10);
}

} // namespace
