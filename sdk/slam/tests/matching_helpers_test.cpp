// The small matching routines: the rotation filter's bins and its three longest lists, the cut
// to the cheapest candidates, segment reversal with its side profile, the side-appearance
// distances, the candidate lists of the list-driven point search and the line landmark an
// observation names.

#include "kvslam/SparseMapScene.h"
#include "slam/matching/MatchingHelpers.h"
#include "slam/world/World.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace {

using bv::ImageLineSegment;
using bv::KeyPoint;
using bv::SegmentSideProfile;
using bv::slam::CandidateKeypoint;
using bv::slam::ClaimedKeypointMap;
using bv::slam::FeatureMatch;
using bv::slam::Frame;
using bv::slam::KeypointPairMatch;

// The zero relativeAngle matters to the rotation filter: when it is told to use the second
// orientation, differences between keypoints built here are 0, whatever their angle.
KeyPoint oriented(float angle)
{
    KeyPoint k(0.0f, 0.0f, 31.0f, angle, 1.0f);
    k.relativeAngle = 0.0f;
    return k;
}

// The bin of each output entry, from the orientations its pair was made with.
int32_t filterBinOf(const KeypointPairMatch& m, const std::vector<CandidateKeypoint>& sources,
                    const std::vector<KeyPoint>& target)
{
    // fmod keeps the sign of the difference, so source 10 against target 350 gives -340, and the
    // added turn makes it 20, bin 0. Source 350 against target 10 gives 340 directly, bin 11.
    float r = std::fmod(sources[m.query].keypoint.angle - target[m.index].angle, 360.0f);
    if (r < 0.0f)
        r += 360.0f;
    // Twelve bins of 30 degrees cover the turn. The bin is recomputed here from the orientations
    // because the filter's output carries indices and a cost but no bin.
    return int32_t(r / 30.0f);
}

TEST(RotationConsistencyFilter, BinsFoldNegativeDifferencesIntoTheTurn)
{
    struct Case {
        float source, target;
        bool kept; // with a dominant bin 5 of three pairs beside it
        int32_t bin;
    };
    // The first two cases land in the lowest and highest bin, where a wrong fold would show. A NaN
    // angle belongs to no bin, so its pair must be dropped; the -1 beside it is never compared.
    for (const Case& c : {Case{10.0f, 350.0f, true, 0}, Case{350.0f, 10.0f, true, 11},
                          Case{NAN, 10.0f, false, -1}}) {
        std::vector<CandidateKeypoint> sources;
        std::vector<KeyPoint> target;
        ClaimedKeypointMap table;
        // The two null pointers show that the filter needs only the keypoint of a source here.
        sources.push_back({oriented(c.source), nullptr, nullptr});
        target.push_back(oriented(c.target));
        table[0] = {0, 0, 1};
        std::vector<KeypointPairMatch> out;
        bv::slam::filterByRotationConsistency(false, target, table, sources, out);
        // Must be an ASSERT: out[0] is read next and would be out of range if the filter had
        // dropped the pair.
        ASSERT_EQ(out.size(), c.kept ? 1u : 0u);
        if (c.kept) {
            EXPECT_EQ(filterBinOf(out[0], sources, target), c.bin);
        }
    }
}

TEST(RotationConsistencyFilter, KeepsTheThreeLongestListsWhateverTheirSize)
{
    // Lists of 5, 5, 2 and 2 entries in bins 4, 9, 1 and 7.
    const std::vector<std::pair<int32_t, int>> lists = {{7, 2}, {9, 5}, {1, 2}, {4, 5}};
    std::vector<CandidateKeypoint> sources;
    std::vector<KeyPoint> target;
    ClaimedKeypointMap table;
    for (const auto& list : lists)
        for (int i = 0; i < list.second; ++i) {
            // Taken before the two pushes, so source k, target k and table key k all belong to the
            // same pair.
            const uint64_t k = target.size();
            // Five degrees past the bin's lower edge keeps the difference away from a boundary:
            // bin 9 gets 275, and 275 / 30 truncates to 9.
            sources.push_back({oriented(30.0f * float(list.first) + 5.0f), nullptr, nullptr});
            target.push_back(oriented(0.0f));
            table[k] = {k, k, k};
        }
    // The output starts with a leftover pair, itself a valid one from bin 7. It would show up in
    // the bins below if the filter appended to its output instead of replacing it.
    std::vector<KeypointPairMatch> out = {{1, 1, 1}};
    bv::slam::filterByRotationConsistency(false, target, table, sources, out);
    std::vector<int32_t> bins;
    for (const KeypointPairMatch& m : out)
        bins.push_back(filterBinOf(m, sources, target));
    // Longest list first, and the lower bin first among equals: 4 comes before 9, and 1 takes the
    // third place from 7 although both hold two entries and 7 was filled first. Lists of two
    // survive beside lists of five, so no minimum share of the longest is asked.
    EXPECT_EQ(bins, (std::vector<int32_t>{4, 4, 4, 4, 4, 9, 9, 9, 9, 9, 1, 1}));

    // The second orientation values are all 0 here: one bin holds everything.
    bv::slam::filterByRotationConsistency(true, target, table, sources, out);
    // All 14 pairs come back, including the two from bin 7 that the first call dropped.
    EXPECT_EQ(out.size(), table.size());
}

TEST(KeepCheapestCandidates, CutsOnlyWhenShorter)
{
    // The third value is the cost. The costs 9, 3, 7, 3, 12 are out of order and hold a tie, so
    // both sorting and leaving alone can be told apart.
    const std::vector<KeypointPairMatch> unsorted = {{0, 0, 9}, {1, 1, 3}, {2, 2, 7}, {3, 3, 3},
                                                     {4, 4, 12}};
    std::vector<KeypointPairMatch> v = unsorted;
    // A limit equal to the size must not reorder anything, so callers can't rely on sorted output
    // unless a cut really took place.
    bv::slam::keepCheapestCandidates(v, unsorted.size());
    ASSERT_EQ(v.size(), unsorted.size());
    for (size_t i = 0; i < v.size(); ++i)
        EXPECT_EQ(v[i].query, unsorted[i].query);
    // The cut leaves the costs ascending: 3, 3, 7. Only costs are compared, because which of the
    // two pairs of cost 3 comes first is not fixed here.
    bv::slam::keepCheapestCandidates(v, 3);
    ASSERT_EQ(v.size(), 3u);
    EXPECT_EQ(v[0].cost, 3u);
    EXPECT_EQ(v[1].cost, 3u);
    EXPECT_EQ(v[2].cost, 7u);
    bv::slam::keepCheapestCandidates(v, 0);
    EXPECT_TRUE(v.empty());
}

// Builds a profile with the same mean in all three channels and a diagonal 3x3 matrix per side, so
// expected distances can be worked out by hand.
SegmentSideProfile profileWithMeans(float first, float second, float firstWeight,
                                    float secondWeight)
{
    SegmentSideProfile p{};
    for (int i = 0; i < 3; ++i) {
        p.firstMean[i] = first;
        p.secondMean[i] = second;
        // Steps of 4 walk the diagonal of a 3x3 matrix stored in nine entries: 0, 4 and 8. The
        // rest stay zero from the value initialisation.
        p.firstMatrix[i * 4] = firstWeight;
        p.secondMatrix[i * 4] = secondWeight;
    }
    p.firstMatrix[1] = 0.5f; // an asymmetric entry shows which side's matrix was read
    return p;
}

TEST(SegmentReversal, SwapsTheEndsAndTheSidesAndUndoesItself)
{
    // The offset (3, 4) gives length 5 and direction (0.6, 0.8), hence the exact-looking numbers
    // expected after reversal.
    ImageLineSegment s({1.0f, 2.0f}, {4.0f, 6.0f});
    s.sideData = std::make_unique<SegmentSideProfile>(profileWithMeans(50.0f, 90.0f, 0.25f, 4.0f));
    const ImageLineSegment r = s.reversed();
    EXPECT_FLOAT_EQ(r.start.x, 4.0f);
    EXPECT_FLOAT_EQ(r.end.y, 2.0f);
    EXPECT_FLOAT_EQ(r.direction.x, -0.6f);
    EXPECT_FLOAT_EQ(r.direction.y, -0.8f);
    EXPECT_FLOAT_EQ(r.length, 5.0f);
    ASSERT_TRUE(r.hasSideData());
    EXPECT_EQ(r.sideData->firstMean[0], 90.0f);
    // The 0.5 was written into the first side's matrix, so finding it here proves that the
    // matrices change sides along with the means.
    EXPECT_EQ(r.sideData->secondMatrix[1], 0.5f);
    EXPECT_EQ(r.sideData->firstMatrix[0], 4.0f);

    const ImageLineSegment back = r.reversed();
    // Compares start, end, direction and length as one run of seven floats, so it depends on these
    // members lying together in that order. Being bitwise, it also rejects a rounding difference
    // that a float comparison would let through.
    EXPECT_EQ(std::memcmp(&back.start, &s.start, sizeof(float) * 7), 0);
    ASSERT_TRUE(back.hasSideData());
    // The source must still own its profile after reversed(), which therefore has to copy it
    // rather than move it out.
    EXPECT_EQ(std::memcmp(back.sideData.get(), s.sideData.get(), sizeof(SegmentSideProfile)), 0);

    const ImageLineSegment bare({0.0f, 0.0f}, {3.0f, 0.0f});
    EXPECT_FALSE(bare.reversed().hasSideData());
}

TEST(SideProfileDistances, EuclideanOrWeightedBySegmentMatrices)
{
    ImageLineSegment s({0.0f, 0.0f}, {10.0f, 0.0f});
    s.sideData = std::make_unique<SegmentSideProfile>(profileWithMeans(50.0f, 90.0f, 0.25f, 4.0f));
    // Left at 0.5, this entry would add 0.5 * 10 * 10 = 50 to the weighted square sum of 75 and
    // spoil the expected 5 * sqrt(3).
    s.sideData->firstMatrix[1] = 0.0f;
    const SegmentSideProfile landmark = profileWithMeans(60.0f, 80.0f, 100.0f, 100.0f);
    const float root3 = std::sqrt(3.0f);

    const auto plain = bv::slam::sideProfileDistances(s, landmark, false);
    // The means differ by 10 in three channels on both sides: sqrt(3 * 100) = 10 * sqrt(3).
    EXPECT_NEAR(plain.first, 10.0f * root3, 1e-4f);
    EXPECT_NEAR(plain.second, 10.0f * root3, 1e-4f);
    const auto weighted = bv::slam::sideProfileDistances(s, landmark, true);
    // sqrt(3 * 0.25 * 100) = 5 * sqrt(3); the landmark's weight of 100 would give 100 * sqrt(3)
    // instead.
    EXPECT_NEAR(weighted.first, 5.0f * root3, 1e-4f);   // the segment's 0.25, not the landmark's
    EXPECT_NEAR(weighted.second, 20.0f * root3, 1e-4f); // the segment's 4

    const ImageLineSegment bare({0.0f, 0.0f}, {10.0f, 0.0f});
    // A segment without a profile yields NaN rather than 0, which would read as a perfect match.
    EXPECT_TRUE(std::isnan(bv::slam::sideProfileDistances(bare, landmark, false).first));

    // A line keeps its profile in its descriptor block.
    bv::slam::LineFeature line;
    // Copying raw bytes requires the descriptor block to be at least as large as the profile, so a
    // field added to the profile must still fit there.
    std::memcpy(line.descriptor.data(), &landmark, sizeof(landmark));
    const SegmentSideProfile kept = bv::slam::sideProfileOf(line);
    EXPECT_EQ(std::memcmp(&kept, &landmark, sizeof(landmark)), 0);
}

TEST(ObservedPointCandidates, SkipsVanishedLandmarksAndOtherCameras)
{
    kvslam::SparseMapScene scene;
    bv::slam::World& world = *scene.world;
    const auto& keypoints = scene.live->detectedKeypoints.keypoints;
    std::vector<FeatureMatch> matches;
    for (size_t k = 0; k < keypoints.size() && matches.size() < 4; ++k) {
        // A negative slot means that the scene has no landmark for this keypoint.
        if (scene.truth[k].slot < 0)
            continue;
        // The second argument packs two numbers: the camera in the low 32 bits and the keypoint
        // index in the high 32.
        FeatureMatch m = FeatureMatch::make(scene.live->id,
                                            uint32_t(Frame::kFrameCamera) | (uint64_t(k) << 32),
                                            scene.truth[k], int32_t(matches.size()), 0, 0);
        matches.push_back(m);
    }
    ASSERT_EQ(matches.size(), 4u);
    matches[1].cameraIndex = 3;                    // another camera
    world.map.removePointFeature(matches[2].feature); // a vanished landmark
    scene.config.referenceSearchRadius = 12.5;
    scene.config.rotationConsistencyCheck = true;

    bv::slam::PointSearchCandidates candidates;
    bv::slam::gatherObservedPointCandidates(scene.config, world, keypoints, Frame::kFrameCamera,
                                            matches, candidates);
    ASSERT_TRUE(candidates.landmarks && candidates.keypoints);
    ASSERT_EQ(candidates.landmarks->size(), 2u);
    ASSERT_EQ(candidates.keypoints->size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        // Matches 1 and 3 differ in fate: 1 and 2 are skipped, so the outputs 0 and 1 come from
        // matches 0 and 3, in input order. Both lists are parallel, entry i of each describing the
        // same match.
        const FeatureMatch& m = matches[i == 0 ? 0 : 3];
        EXPECT_EQ((*candidates.landmarks)[i].landmark, m.feature);
        EXPECT_EQ((*candidates.landmarks)[i].provisional, uint32_t(m.provisional));
        EXPECT_EQ((*candidates.keypoints)[i].keypoint.x, keypoints[size_t(m.keypointIndex)].x);
        EXPECT_EQ((*candidates.keypoints)[i].feature, world.map.findPointFeature(m.feature));
        EXPECT_EQ((*candidates.keypoints)[i].frame->id, m.feature.frame);
    }
    EXPECT_FLOAT_EQ(candidates.radius, 12.5f);
    EXPECT_TRUE(candidates.rotationCheck);
    EXPECT_FALSE(candidates.useSecondOrientation);

    // A keypoint index outside the source keypoints is a broken invariant.
    matches[0].keypointIndex = int32_t(keypoints.size());
    // The index equals the size, one past the last valid keypoint, so it checks the exact bound.
    EXPECT_THROW(bv::slam::gatherObservedPointCandidates(scene.config, world, keypoints,
                                                         Frame::kFrameCamera, matches, candidates),
                 std::out_of_range);
}

TEST(LineLandmarkOfObservation, FindsTheLineAndItsFrameOrNeither)
{
    bv::SparseConfig config;
    bv::slam::World world(config);
    auto frame = bv::slam::makeSharedFrame();
    frame->id = {1, 3};
    frame->setPose(Pose3d::identity());
    world.map.insert(frame);
    FeatureMatch o;
    // No frame with this id is put in the map. The lookup succeeds all the same, because it goes
    // by the frame named in the feature reference and not by the observing frame.
    o.frameId = {1, 9};
    o.feature = frame->addLineFeature(Frame::kFrameCamera, 0, 0, {0, 0, 2}, {1, 0, 2}, nullptr);
    const auto found = world.lineLandmarkOfObservation(o);
    EXPECT_EQ(found.first, frame->lineFeature(o.feature));
    EXPECT_EQ(found.second, frame);

    // Variant 0 names a slot that the frame doesn't have, variant 1 a frame that the map doesn't
    // have.
    for (int variant = 0; variant < 2; ++variant) {
        FeatureMatch stale = o;
        if (variant == 0)
            stale.feature.slot = 5;
        else
            stale.feature.frame = {1, 4};
        const auto missing = world.lineLandmarkOfObservation(stale);
        EXPECT_EQ(missing.first, nullptr);
        // In variant 0 the frame itself exists, yet it must not be returned without its line:
        // callers get both pointers or neither.
        EXPECT_EQ(missing.second, nullptr);
    }
}

} // namespace
