// The search of one landmark by projection: viewing-angle and distance gates, radius, pyramid
// level window, descriptor choice with the same-level ratio test and the second-camera check.

#include "slam/matching/PointProjectionSearch.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using bv::slam::Frame;
using bv::slam::KeypointPairMatch;
using bv::slam::PointFeature;
using bv::slam::ProjectionScratch;

// Exercises the search for one landmark in one image by moving a single quantity across its limit
// at a time. The rig holds a keyframe, a target, a landmark on the optical axis and the scratch
// buffer; a test adds keypoints and then calls `search`, which builds the feature grid before
// searching. Descriptors are made so that their distance to the landmark's is a chosen number,
// which lets the tables state costs directly. The last test skips projection and grid and hands
// candidate lists straight to the two choice functions.
constexpr float kCentreU = 320.0f;
constexpr float kCentreV = 240.0f;

// Sets the lowest `flips` bits, so the Hamming distance to an all-zero descriptor is exactly
// `flips`: 10 gives 0xFF in byte 0 and 0x03 in byte 1. Equal counts give identical descriptors.
bv::slam::Descriptor descriptorWithFlips(int32_t flips)
{
    bv::slam::Descriptor d{};
    for (int32_t i = 0; i < flips; ++i)
        d[size_t(i / 8)] ^= uint8_t(1u << (i % 8));
    return d;
}

// A keyframe and a target camera at the world origin looking along +z (640 x 480, f = 500,
// pyramid factor 2), and one landmark at depth 4 on the optical axis with an all-zero descriptor.
struct ProjectionSearchRig {
    Frame keyframe;
    Frame target;
    PointFeature landmark;
    ProjectionScratch scratch;
    bv::slam::PointSearchParams params;

    explicit ProjectionSearchRig(int32_t cameraKind = 1)
    {
        keyframe.setPose(Pose3d::identity());
        target.cameraKind = cameraKind;
        target.primaryIntrinsics =
            KV::Intrinsics(640, 480, 500.0f, 500.0f, kCentreU, kCentreV, 0, 0, 0, 0, 0);
        target.secondaryIntrinsics = target.primaryIntrinsics;
        target.secondaryFromPrimary = Pose3d::identity();
        // Puts the second camera 0.1 to the right: the landmark's x becomes -0.1 there, which
        // shifts it by 500 * 0.1 / 4 = 12.5 px to the left.
        target.secondaryFromPrimary.m[9] = -0.1;
        // `addKeypoint` looks up its octave here, so tests may only use octaves 0 to 3.
        target.levelScales = {1.0, 2.0, 4.0, 8.0};
        target.setPose(Pose3d::identity());
        landmark.values = {0.0, 0.0, 1.0};
        // `valueA` is the landmark's least viewing distance and `valueB` its greatest; `values` is
        // its viewing normal.
        landmark.valueA = 0.5;
        // Gives a greatest distance of 3.96. Level 2 would give 15.84, whose ratio to depth 4 is
        // 3.96, just under that level's scale of 4.
        setPredictedLevel(0);
        landmark.assignPosition({0.0, 0.0, 4.0});
    }

    // A maximum distance that puts the landmark at depth 4 on `level` (just inside it).
    void setPredictedLevel(int32_t level) { landmark.valueB = 4.0 * std::pow(2.0, level) * 0.99; }

    // Appends to the keypoint, descriptor and depth lists together, since one index addresses all
    // three. The returned index is the one a match reports. The grid is left alone until `search`.
    size_t addKeypoint(float x, float y, int32_t octave, int32_t flips)
    {
        bv::slam::KeypointSet& set = target.detectedKeypoints;
        bv::KeyPoint k(x, y, 31.0f, 0.0f, 1.0f);
        k.octave = octave;
        k.levelScale = float(target.levelScales[size_t(octave)]);
        set.keypoints.push_back(k);
        set.descriptors.push_back(descriptorWithFlips(flips));
        set.depths.push_back(4.0);
        return set.keypoints.size() - 1;
    }

    // Partners pair with keypoints by position, so the first partner belongs to the first keypoint
    // added.
    void addPartner(float x, float y)
    {
        bv::KeyPoint k(x, y, 31.0f, 0.0f, 1.0f);
        k.octave = 0;
        k.levelScale = 1.0f;
        target.detectedKeypoints.secondaryKeypoints.push_back(k);
    }

    bool search(KeypointPairMatch& match, bool countVisible = false)
    {
        // Rebuilt on each call, because keypoints added since the last build would otherwise not
        // be found.
        target.featureGrid.build(10, 10, {0.0f, 0.0f}, {640.0f, 480.0f},
                                 target.detectedKeypoints.keypoints);
        // The target is passed twice, once as the image to search and once as the frame it belongs
        // to. The two differ when a camera record is searched.
        return bv::slam::searchPointByProjection(params, keyframe, landmark, target, target,
                                                 scratch, match, countVisible);
    }
};

struct SearchRuleCase {
    std::string name;
    double depth = 4.0; // the landmark's depth on the optical axis
    double minDistance = 0.5;
    double maxDistance = -1.0; // negative: from predictedLevel
    int32_t predictedLevel = 0;
    // Cosine between the landmark's normal and the viewing direction.
    double viewCosine = 1.0;
    struct Keypoint {
        // Offset in pixels from the image centre, where the landmark projects.
        float dx;
        int32_t octave;
        // Descriptor distance to the landmark, and so the expected cost if this keypoint wins.
        int32_t flips;
    };
    std::vector<Keypoint> keypoints;
    int64_t expected; // index of the chosen keypoint, -1 for no match
};

TEST(PointProjectionSearch, DecisionRules)
{
    const double atMinimum = 0.8 * 5.0;
    const double atMaximum = 1.2 * 5.0;
    // The neighbouring double on the failing side. Together with the exact values 4.0 and 6.0 it
    // shows that both distance limits are inclusive.
    const double belowMinimum = std::nextafter(atMinimum, 0.0);
    const double aboveMaximum = std::nextafter(atMaximum, 10.0);
    // The ratio rule compares the best with 0.8 times the second: 8 against 10 passes because 8 <=
    // 8, 9 against 10 fails, and 5 against 5 fails because 5 > 4. Two zeros pass because 0 <= 0.
    // The rule applies only when both lie on the same level, so the tie across two levels is
    // accepted.
    const std::vector<SearchRuleCase> cases = {
        {"0.8 x minimum distance passes", atMinimum, 5.0, 5.0, 0, 1.0, {{0, 0, 3}}, 0},
        {"just below 0.8 x minimum fails", belowMinimum, 5.0, 5.0, 0, 1.0, {{0, 0, 3}}, -1},
        {"1.2 x maximum distance passes", atMaximum, 0.5, 5.0, 0, 1.0, {{0, 0, 3}}, 0},
        {"just above 1.2 x maximum fails", aboveMaximum, 0.5, 5.0, 0, 1.0, {{0, 0, 3}}, -1},
        {"cosine 0.998 widens the radius to 12 px", 4.0, 0.5, -1.0, 0, 0.998, {{10.0f, 0, 3}}, 0},
        {"cosine 0.999 keeps the radius at 7.5 px", 4.0, 0.5, -1.0, 0, 0.999, {{10.0f, 0, 3}}, -1},
        {"cosine below the least is rejected", 4.0, 0.5, -1.0, 0, 0.4, {{0, 0, 3}}, -1},
        {"level 0 searches level 0", 4.0, 0.5, -1.0, 0, 1.0, {{0, 0, 3}}, 0},
        {"level 0 does not search level 1", 4.0, 0.5, -1.0, 0, 1.0, {{0, 1, 3}}, -1},
        {"level 2 searches level 1", 4.0, 0.5, -1.0, 2, 1.0, {{0, 1, 3}}, 0},
        {"level 2 searches level 2", 4.0, 0.5, -1.0, 2, 1.0, {{0, 2, 3}}, 0},
        {"level 2 does not search level 3", 4.0, 0.5, -1.0, 2, 1.0, {{0, 3, 3}}, -1},
        {"level 2 does not search level 0", 4.0, 0.5, -1.0, 2, 1.0, {{0, 0, 3}}, -1},
        {"equal non-zero distances on one level fail",
         4.0, 0.5, -1.0, 0, 1.0, {{0, 0, 5}, {1, 0, 5}}, -1},
        {"equal distances on two levels: first in grid order wins",
         4.0, 0.5, -1.0, 1, 1.0, {{1, 1, 5}, {0, 0, 5}}, 1},
        {"best exactly 0.8 x second passes", 4.0, 0.5, -1.0, 0, 1.0, {{0, 0, 10}, {1, 0, 8}}, 1},
        {"best above 0.8 x second fails", 4.0, 0.5, -1.0, 0, 1.0, {{0, 0, 10}, {1, 0, 9}}, -1},
        {"two at distance 0 are accepted, the first wins",
         4.0, 0.5, -1.0, 0, 1.0, {{0, 0, 0}, {1, 0, 0}}, 0},
        {"distance 100 is accepted", 4.0, 0.5, -1.0, 0, 1.0, {{0, 0, 100}}, 0},
        {"distance 101 is rejected", 4.0, 0.5, -1.0, 0, 1.0, {{0, 0, 101}}, -1},
        {"outside the radius", 4.0, 0.5, -1.0, 0, 1.0, {{8.0f, 0, 3}}, -1},
    };
    for (const SearchRuleCase& c : cases) {
        SCOPED_TRACE(c.name);
        ProjectionSearchRig rig;
        rig.landmark.assignPosition({0.0, 0.0, c.depth});
        rig.landmark.valueA = c.minDistance;
        if (c.maxDistance > 0)
            rig.landmark.valueB = c.maxDistance;
        else
            rig.setPredictedLevel(c.predictedLevel);
        // A unit normal tilted in x. As the landmark is on the optical axis, its z component is
        // the viewing cosine itself.
        rig.landmark.values = {std::sqrt(1.0 - c.viewCosine * c.viewCosine), 0.0, c.viewCosine};
        for (const auto& k : c.keypoints)
            rig.addKeypoint(kCentreU + k.dx, kCentreV, k.octave, k.flips);
        KeypointPairMatch match;
        const bool found = rig.search(match);
        EXPECT_EQ(found, c.expected >= 0);
        // The second condition keeps a wrongly found match from indexing the keypoints with -1.
        if (found && c.expected >= 0) {
            EXPECT_EQ(match.query, 0u);
            EXPECT_EQ(match.index, uint64_t(c.expected));
            EXPECT_EQ(match.cost, uint64_t(c.keypoints[size_t(c.expected)].flips));
        } else {
            // A failed search must leave no candidate behind in the match.
            EXPECT_EQ(match.index, KeypointPairMatch::kNone);
        }
    }
}

TEST(PointProjectionSearch, SecondCameraPartnerMustLieNearTheProjectionOnStereoPairsOnly)
{
    // The landmark at depth 4 lands at u = 307.5 in the second camera (baseline 0.1 m).
    struct Case {
        int32_t kind;
        float partnerU;
        bool found;
    };
    // A partner at 280 is 27.5 px from the projection, far outside the 7.5 px radius. Only kind 2
    // looks at it; kinds 1 and 3 accept the same keypoint regardless.
    for (const Case& c : std::vector<Case>{
             {2, 307.5f, true}, {2, 280.0f, false}, {1, 280.0f, true}, {3, 280.0f, true}}) {
        SCOPED_TRACE(std::to_string(c.kind) + " " + std::to_string(c.partnerU));
        ProjectionSearchRig rig(c.kind);
        rig.addKeypoint(kCentreU, kCentreV, 0, 3);
        rig.addPartner(c.partnerU, kCentreV);
        KeypointPairMatch match;
        EXPECT_EQ(rig.search(match), c.found);
    }
}

TEST(PointProjectionSearch, CountsASightingInFrontOfTheCameraEvenWithoutKeypoints)
{
    ProjectionSearchRig rig;
    KeypointPairMatch match;
    EXPECT_FALSE(rig.search(match, true));
    // The landmark counts as seen once it projects into the image, although no keypoint was there
    // to match.
    EXPECT_EQ(rig.landmark.projectedCount, 1);
    EXPECT_FALSE(rig.search(match, false));
    EXPECT_EQ(rig.landmark.projectedCount, 1);
    // Behind the camera: the normal points the other way too, so the view gate passes.
    rig.landmark.assignPosition({0.0, 0.0, -4.0});
    rig.landmark.values = {0.0, 0.0, -1.0};
    EXPECT_FALSE(rig.search(match, true));
    // Counting was requested, but a point behind the camera is no sighting.
    EXPECT_EQ(rig.landmark.projectedCount, 1);
}

TEST(PointProjectionSearch, ACameraRecordTargetIsSearchedThroughItsOwnPose)
{
    ProjectionSearchRig rig;
    bv::slam::FrameImageData camera;
    camera.cameraKind = 1;
    camera.primaryIntrinsics = rig.target.primaryIntrinsics;
    // The camera sits 0.5 m to the right of the world origin: the landmark appears at u = 257.5.
    camera.cameraPose = Pose3d::identity();
    camera.cameraPose.m[9] = 0.5;
    // The inverse is a separate field, and assigning `cameraPose` directly does not update it.
    camera.inverseCameraPose = camera.cameraPose.inversed();
    // Unit vector from the camera at x = 0.5 to the landmark, (-0.5, 0, 4) over its length. The
    // viewing cosine is then 1, so the angle gate plays no part.
    rig.landmark.values = {-0.5 / std::sqrt(16.25), 0.0, 4.0 / std::sqrt(16.25)};
    bv::KeyPoint k(257.5f, kCentreV, 31.0f, 0.0f, 1.0f);
    k.octave = 0;
    camera.detectedKeypoints.keypoints = {k};
    camera.detectedKeypoints.descriptors = {descriptorWithFlips(2)};
    camera.featureGrid.build(10, 10, {0.0f, 0.0f}, {640.0f, 480.0f},
                             camera.detectedKeypoints.keypoints);
    KeypointPairMatch match;
    // `rig.target` holds no keypoints, so a match can only come from the camera record.
    ASSERT_TRUE(bv::slam::searchPointByProjection(rig.params, rig.keyframe, rig.landmark, camera,
                                                  rig.target, rig.scratch, match, false));
    EXPECT_EQ(match.index, 0u);
    EXPECT_EQ(match.cost, 2u);
}

TEST(PointProjectionSearch, AGridIndexWithoutADescriptorRowIsABrokenInvariant)
{
    ProjectionSearchRig rig;
    rig.addKeypoint(kCentreU, kCentreV, 0, 3);
    // The keypoint remains, so the grid built in `search` still returns index 0 while no
    // descriptor row exists for it. The lookup must throw instead of reading past the end.
    rig.target.detectedKeypoints.descriptors.clear();
    KeypointPairMatch match;
    EXPECT_THROW(rig.search(match), std::out_of_range);
}

TEST(NearestCandidateChoice, TakesTheNearestDescriptorWithoutARatioTest)
{
    ProjectionSearchRig rig;
    rig.addKeypoint(kCentreU, kCentreV, 0, 5);
    rig.addKeypoint(kCentreU + 1, kCentreV, 0, 5);
    rig.addKeypoint(kCentreU + 2, kCentreV, 0, 60);
    const std::vector<bv::KeyPoint>& keypoints = rig.target.detectedKeypoints.keypoints;
    const std::vector<uint64_t> indices = {2, 0, 1};
    // Runs parallel to `indices`: entry i is a copy of the keypoint that `indices[i]` names, and
    // the match reports that index, not the position in this list.
    const std::vector<bv::KeyPoint> copies = {keypoints[2], keypoints[0], keypoints[1]};
    bv::slam::NearestCandidateParams nearest;
    nearest.maxDescriptorDistance = 50;
    KeypointPairMatch match;
    ASSERT_TRUE(bv::slam::chooseNearestCandidate(nearest, rig.target, rig.landmark, {0.0, 0.0, 4.0},
                                                 copies, indices, match));
    // Keypoints 0 and 1 tie at distance 5, and 0 comes first among the candidates. Keypoint 2 is
    // beyond the limit of 50.
    EXPECT_EQ(match.index, 0u);
    EXPECT_EQ(match.cost, 5u);
    // One below the best distance of 5, so no candidate is left.
    nearest.maxDescriptorDistance = 4;
    EXPECT_FALSE(bv::slam::chooseNearestCandidate(nearest, rig.target, rig.landmark,
                                                  {0.0, 0.0, 4.0}, copies, indices, match));
    // The ratio rule rejects the same tie.
    EXPECT_FALSE(bv::slam::chooseProjectionCandidate(rig.params, 7.5f, rig.target, rig.landmark,
                                                     {0.0, 0.0, 4.0}, {kCentreU, kCentreV}, copies,
                                                     indices, match));
}

} // namespace
