// Line landmarks matched to image segments by projection: the direction gate (with reversal of
// anti-parallel segments), the line distance, the overlap, the side-appearance cost and its
// scaling, ties, segments without a side profile and projections that are not visible or have
// no length; then the matching of candidates into a new keyframe (new observations, fusion of
// duplicated landmarks, the conflict test that keeps parallel edges apart).

#include "line_slam_fixture.h"
#include "slam/matching/LineProjectionMatching.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <vector>

namespace {

using bv::ImageLineSegment;
using bv::slam::FeatureMatch;
using bv::slam::FeatureRef;
using bv::slam::Frame;
using bv::slam::KeypointPairMatch;
using bv::slam::LineFeature;
using bv::slam::LineMatchParams;
using line_slam::kFirstSide;
using line_slam::kSecondSide;
using line_slam::segment;
using line_slam::sides;

// Doubles as a table entry and as the value out.index must still hold when a freshly built
// KeypointPairMatch comes back without a match.
constexpr uint64_t kNoMatch = KeypointPairMatch::kNone;

// A segment of the given length through (cx, cy) at `degrees` from the x axis.
ImageLineSegment rotatedSegment(float cx, float cy, float length, double degrees)
{
    // The half length is laid off to both sides, so the centre stays at (cx, cy) whatever the
    // angle. A length of 60 at 20.5 degrees gives dx = 28.1 and dy = 10.5.
    const double r = degrees * M_PI / 180.0;
    const float dx = float(0.5 * length * std::cos(r));
    const float dy = float(0.5 * length * std::sin(r));
    return segment(cx - dx, cy - dy, cx + dx, cy + dy);
}

// Each row gets a fresh world and is matched twice, once against a keyframe and once against a
// camera record holding the same segments. Both forms must agree on the match and its index.
TEST(LineProjectionMatch, SegmentRules)
{
    // The landmark projects from (100, 120) to (220, 120); its first side is kFirstSide.
    struct Case {
        const char* name;
        // A function rather than a list, because the segments are built twice per row: for the
        // keyframe and again for the camera record.
        std::function<std::vector<ImageLineSegment>()> segments;
        uint64_t expectedIndex; // kNoMatch: no match
        // Compared only when a match is expected; the 0 in the kNoMatch rows is a filler.
        uint64_t expectedCost;
        // The two limits have defaults, so a row names them only where the limit matters. The
        // angle rows raise the distance to 30 because their segment ends lie about 10.0 and 10.5
        // pixels off the landmark's line, which leaves the angle as the deciding difference.
        float initialCost = 100.0f;
        float maxLineDistance = 10.0f;
    };
    // A grey value of difference on both sides costs 2 * sqrt(3) = 3.464, and costs are stored
    // times 1000 as integers. This offset therefore costs 0.0005, which is 0.5 after scaling and
    // has to be stored as 0.
    const float near = 0.0005f / (2.0f * std::sqrt(3.0f)); // per grey value, both sides
    // Expected costs follow from the same factor: 10 grey values on both sides give 34.641, stored
    // as 34641. On one side alone they give 17.32, just over the initial cost of 17 in the row
    // that sets it, while 1 grey value gives 1.732, stored as 1732. In the tie row both segments
    // cost 0 although the second lies exactly on the projection, so distance is a gate and adds
    // nothing to the cost.
    const std::vector<Case> cases = {
        {"the same segment", [] { return std::vector<ImageLineSegment>{segment(100, 120, 220, 120)}; }, 0, 0},
        {"19.5 degrees passes the gate", [] { return std::vector<ImageLineSegment>{rotatedSegment(160, 120, 60, 19.5)}; }, 0, 0, 100.0f, 30.0f},
        {"20.5 degrees fails the gate", [] { return std::vector<ImageLineSegment>{rotatedSegment(160, 120, 60, 20.5)}; }, kNoMatch, 0, 100.0f, 30.0f},
        {"anti-parallel with its sides exchanged is reversed",
         [] { return std::vector<ImageLineSegment>{segment(220, 120, 100, 120, sides(kSecondSide, kFirstSide))}; }, 0, 0},
        {"anti-parallel keeping the sides is not the landmark",
         [] { return std::vector<ImageLineSegment>{segment(220, 120, 100, 120)}; }, kNoMatch, 0},
        {"wholly beyond the end", [] { return std::vector<ImageLineSegment>{segment(230, 120, 300, 120)}; }, kNoMatch, 0},
        {"wholly before the start", [] { return std::vector<ImageLineSegment>{segment(10, 120, 90, 120)}; }, kNoMatch, 0},
        {"overlapping a little", [] { return std::vector<ImageLineSegment>{segment(215, 120, 300, 120)}; }, 0, 0},
        {"parallel 11 pixels away", [] { return std::vector<ImageLineSegment>{segment(100, 131, 220, 131)}; }, kNoMatch, 0},
        {"parallel 9 pixels away", [] { return std::vector<ImageLineSegment>{segment(100, 129, 220, 129)}; }, 0, 0},
        {"side means 10 apart", [] { return std::vector<ImageLineSegment>{segment(100, 120, 220, 120, sides(kFirstSide + 10, kSecondSide - 10))}; }, 0, 34641},
        {"a cost below a thousandth scales to 0",
         [near] { return std::vector<ImageLineSegment>{segment(100, 120, 220, 120, sides(kFirstSide + near, kSecondSide + near))}; }, 0, 0},
        {"the closer side beyond the limit", [] { return std::vector<ImageLineSegment>{segment(100, 120, 220, 120, sides(kFirstSide + 30, kSecondSide + 30))}; }, kNoMatch, 0},
        {"a cost above the initial cost", [] { return std::vector<ImageLineSegment>{segment(100, 120, 220, 120, sides(kFirstSide + 10, kSecondSide))}; }, kNoMatch, 0, 17.0f},
        {"the cheaper of two", [] { return std::vector<ImageLineSegment>{segment(100, 120, 220, 120, sides(kFirstSide + 10, kSecondSide)), segment(100, 121, 220, 121, sides(kFirstSide + 1, kSecondSide))}; }, 1, 1732},
        {"ties keep the first", [] { return std::vector<ImageLineSegment>{segment(130, 121, 200, 121), segment(100, 120, 220, 120)}; }, 0, 0},
        {"a segment without side profile is skipped",
         [] { return std::vector<ImageLineSegment>{ImageLineSegment({100, 120}, {220, 120})}; }, kNoMatch, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew per row, so that valueA and the landmarks of one row cannot influence the
        // next.
        line_slam::LineWorld scene;
        const auto home = scene.keyframe(1);
        const auto target = scene.keyframe(2, c.segments());
        // The landmark is made from pixel ends in the home keyframe. The pointer is not const
        // because matching writes valueA, which is checked below.
        LineFeature* line = &scene.feature(scene.line(*home, 0, 100, 120, 220, 120));
        LineMatchParams params;
        params.initialCost = c.initialCost;
        params.maxLineDistance = c.maxLineDistance;
        KeypointPairMatch out;
        const bool matched = bv::slam::matchLineByProjection(params, *home, line, *target, out, true);
        EXPECT_EQ(matched, c.expectedIndex != kNoMatch);
        // Checked for failures as well: the index has to stay at kNone and not keep a rejected
        // segment.
        EXPECT_EQ(out.index, c.expectedIndex);
        if (matched) {
            EXPECT_EQ(out.query, 0u);
            EXPECT_EQ(out.cost, c.expectedCost);
        }
        // Expected in the rows without a match too, since visibility depends on the projection and
        // not on whether a segment fits.
        EXPECT_EQ(line->valueA, 1); // the projection was visible
        // The camera-record form takes the same decision.
        Frame::ImageData record;
        record.cameraIndex = 4;
        record.cameraKind = 1;
        // Pinhole intrinsics and an identity pose make the landmark land on the same pixels as in
        // the keyframe; otherwise the two decisions could not be compared.
        record.primaryIntrinsics = line_scene::pinhole();
        record.inverseCameraPose = Pose3d::identity();
        record.lineSegments = c.segments();
        KeypointPairMatch recordOut;
        EXPECT_EQ(bv::slam::matchLineByProjection(params, *home, line, record, recordOut, false), matched);
        // Index and result are compared between the two forms, the cost is not.
        EXPECT_EQ(recordOut.index, out.index);
        // This call passed false as its last argument, and valueA must still read 1 after it.
        EXPECT_EQ(line->valueA, 1);
    }
}

// Tells apart two ways to fail by the value left in valueA: 0 when the projection is not visible,
// 1 when it is visible but too short to have a direction.
TEST(LineProjectionMatch, InvisibleOrPointLikeProjectionsDoNotMatch)
{
    struct Case {
        const char* name;
        line_slam::Vector3 start;
        line_slam::Vector3 end;
        int expectedVisible;
    };
    const std::vector<Case> cases = {
        // Crosses the whole image, but both projected ends lie outside it.
        {"both ends outside", line_slam::pointAt(-60, 120), line_slam::pointAt(380, 120), 0},
        {"behind the camera", {0, 0, -2}, {0.3, 0, -2}, 0},
        // Along the viewing ray: both ends project onto the same pixel.
        {"no projected length", line_slam::pointAt(160, 120, 2.0), line_slam::pointAt(160, 120, 4.0), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        line_slam::LineWorld scene;
        const auto home = scene.keyframe(1);
        // The first segment lies on row 120, where the off-image line projects, and the second
        // passes through (160, 120), where the viewing ray does. Rejection therefore cannot come
        // from having no segment nearby.
        const auto target = scene.keyframe(2, {segment(0, 120, 319, 120), segment(150, 110, 170, 130)});
        // Added by its 3D ends instead of through scene.line, which takes pixels and so could not
        // describe ends behind the camera or at two different depths.
        const FeatureRef ref = home->addLineFeature(Frame::kFrameCamera, 0, 0, c.start, c.end, nullptr);
        LineFeature* line = &scene.feature(ref);
        KeypointPairMatch out;
        EXPECT_FALSE(bv::slam::matchLineByProjection(LineMatchParams{}, *home, line, *target, out, true));
        EXPECT_EQ(line->valueA, c.expectedVisible);
    }
}

// The starting point of the keyframe tests: one candidate landmark on row 120, observed by
// `neighbour`, and a second keyframe with a segment half a pixel lower that observes nothing until
// a test says so.
class KeyframeLineMatching : public ::testing::Test
{
protected:
    KeyframeLineMatching()
    {
        neighbour = scene.keyframe(1, {segment(100, 120, 220, 120)});
        other = scene.keyframe(2, {segment(100, 120.5f, 220, 120.5f)});
        candidate = scene.line(*neighbour, 0, 100, 120, 220, 120);
        // Creating a landmark does not record an observation, so this call is what gives the
        // candidate its first one. The observation counts expected in the tests rely on it.
        scene.observe(*neighbour, candidate, 0);
    }

    std::vector<FeatureMatch> candidates() const
    {
        // Only the landmark reference is filled in; the other fields keep their defaults.
        FeatureMatch c;
        c.feature = candidate;
        return {c};
    }

    uint64_t match(const Frame& target)
    {
        return bv::slam::matchMapLinesIntoImage(scene.config, scene.world, candidates(), target,
                                                newObservations, fusions);
    }

    line_slam::LineWorld scene;
    std::shared_ptr<Frame> neighbour;
    std::shared_ptr<Frame> other;
    FeatureRef candidate;
    // The counters start at different non-zero values, so a test notices if matching overwrites
    // them instead of adding, or mixes up the two.
    uint64_t newObservations = 10;
    uint64_t fusions = 20;
};

TEST_F(KeyframeLineMatching, AFreeSegmentGetsANewObservation)
{
    // Segment 0 is 110 rows away from the candidate's projection and segment 1 is one row away,
    // hence the keypointIndex of 1 below.
    const auto target = scene.keyframe(3, {segment(10, 10, 60, 10), segment(110, 121, 210, 121)});
    EXPECT_EQ(match(*target), 1u);
    EXPECT_EQ(newObservations, 11u);
    EXPECT_EQ(fusions, 20u);
    FeatureMatch o;
    ASSERT_TRUE(scene.world.observationIndex.lineGraph->findObservation(target->id, candidate, o));
    // A match among the keyframe's own segments is stored under kFrameCamera, whereas a camera
    // record's match carries the record's cameraIndex.
    EXPECT_EQ(o.cameraIndex, Frame::kFrameCamera);
    EXPECT_EQ(o.keypointIndex, 1);
    EXPECT_EQ(o.matchTag, 2);
    EXPECT_EQ(o.provisional, 0);
    EXPECT_EQ(o.outlier, 0);
    EXPECT_EQ(o.depthState, FeatureMatch::kNoDepth);

    // Matched once, the candidate is skipped the next time.
    EXPECT_EQ(match(*target), 0u);
    // Still 11: the observation stored by the first call is what makes the second one skip the
    // candidate.
    EXPECT_EQ(newObservations, 11u);
}

TEST_F(KeyframeLineMatching, ACameraRecordTargetObservesThroughItsCameraWithTheSegmentsDepthState)
{
    struct Case {
        const char* name;
        int32_t cameraKind;
        bv::slam::DepthPair depths;
        int32_t expectedDepthState;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (const Case& c : {Case{"measured depths", 1, {2.0, 2.1}, FeatureMatch::kDepthFromDepthImage},
                          Case{"one depth missing", 1, {2.0, nan}, FeatureMatch::kNoDepth},
                          Case{"a stereo pair", 2, {2.0, 2.1}, FeatureMatch::kNoDepth}}) {
        SCOPED_TRACE(c.name);
        // The world is shared by the three cases, so each needs its own frame id, or the candidate
        // would count as already observed. The ids come out as 11, 16 and 12.
        const auto target = scene.keyframe(10 + uint64_t(c.cameraKind) + (std::isnan(c.depths.end) ? 5 : 0));
        target->cameras.resize(1);
        // Taken after the resize, because resizing could move the records and leave the reference
        // dangling.
        Frame::ImageData& record = target->cameras[0];
        // Matching receives just the record, so this id is what files the observation under the
        // target, where findObservation looks for it.
        record.frameId = target->id;
        record.cameraIndex = 2;
        record.cameraKind = c.cameraKind;
        record.primaryIntrinsics = line_scene::pinhole();
        record.inverseCameraPose = Pose3d::identity();
        record.lineSegments = {segment(110, 121, 210, 121)};
        // Runs parallel to lineSegments, with one pair of end depths per segment.
        record.lineSegmentDepths = {c.depths};
        target->adoptCameraRecords();
        EXPECT_EQ(bv::slam::matchMapLinesIntoImage(scene.config, scene.world, candidates(), record,
                                                   newObservations, fusions),
                  1u);
        FeatureMatch o;
        ASSERT_TRUE(scene.world.observationIndex.lineGraph->findObservation(target->id, candidate, o));
        EXPECT_EQ(o.cameraIndex, 2);
        EXPECT_EQ(o.keypointIndex, 0);
        // The depth image counts as the source only for camera kind 1 with both end depths
        // present; a single NaN end or kind 2 gives kNoDepth.
        EXPECT_EQ(o.depthState, c.expectedDepthState);
    }
}

TEST_F(KeyframeLineMatching, ALandmarkTheFrameAlreadyObservesIsSkipped)
{
    const auto target = scene.keyframe(3, {segment(110, 121, 210, 121)});
    // The segment would match, as in the free-segment test, so the skip comes from this
    // observation. It blocks the whole frame, not just the camera it was made through.
    scene.observe(*target, candidate, 0, 5); // through another camera
    EXPECT_EQ(match(*target), 0u);
    EXPECT_EQ(newObservations, 10u);
    // One observation from the neighbour and one from the target; matching added none.
    EXPECT_EQ(scene.world.observationIndex.lineGraph->landmarkObservationCount(candidate), 2u);
}

TEST_F(KeyframeLineMatching, ADuplicatedEdgeLandmarkIsFused)
{
    const FeatureRef duplicate = scene.line(*other, 0, 100, 120.5f, 220, 120.5f);
    scene.observe(*other, duplicate, 0);
    const auto target = scene.keyframe(3, {segment(105, 120.2f, 215, 120.2f)});
    // The target's only segment now belongs to the duplicate. When the candidate matches that
    // segment, the two landmarks are merged instead of a new observation being added.
    scene.observe(*target, duplicate, 0);
    EXPECT_EQ(match(*target), 1u);
    EXPECT_EQ(fusions, 21u);
    EXPECT_EQ(newObservations, 10u);
    // One landmark remains, observed by all three keyframes.
    const bool candidateKept = scene.world.map.findLineFeature(candidate) != nullptr;
    // Exactly one of the two must be gone. Which one survives is left open, so the check below
    // picks whichever is still in the map.
    EXPECT_NE(candidateKept, scene.world.map.findLineFeature(duplicate) != nullptr);
    const FeatureRef survivor = candidateKept ? candidate : duplicate;
    // The neighbour's observation of the candidate and those of `other` and the target of the
    // duplicate end up on the survivor: 1 + 2 = 3.
    EXPECT_EQ(scene.world.observationIndex.lineGraph->landmarkObservationCount(survivor), 3u);
}

TEST_F(KeyframeLineMatching, ParallelEdgesThreePixelsApartStaySeparate)
{
    // The neighbour sees both edges, 3 pixels apart; the target only the second one, where the
    // candidate also projects.
    neighbour->lineSegments.push_back(segment(100, 123, 220, 123));
    const FeatureRef nearby = scene.line(*other, 0, 100, 123, 220, 123);
    // Makes the neighbour a keyframe that observes both landmarks, on rows 120 and 123. This
    // shared view is the evidence the conflict test needs.
    scene.observe(*neighbour, nearby, 1);
    // Row 122 is 2 pixels from the candidate's projection and already belongs to `nearby`, so
    // without the conflict test a match here leads to fusion.
    const auto target = scene.keyframe(3, {segment(100, 122, 220, 122)});
    scene.observe(*target, nearby, 0);

    EXPECT_TRUE(bv::slam::lineLandmarksConflict(scene.config, scene.world, scene.feature(candidate),
                                                scene.feature(nearby)));
    EXPECT_EQ(match(*target), 0u);
    EXPECT_EQ(fusions, 20u);
    EXPECT_NE(scene.world.map.findLineFeature(candidate), nullptr);
    EXPECT_NE(scene.world.map.findLineFeature(nearby), nullptr);

    // Without the guard they are fused.
    scene.config.lineFusionConflictCheck = false;
    // The same target can be used again because the refused match left no observation of the
    // candidate behind. The setting is read at the call, so changing it in between is enough.
    EXPECT_EQ(match(*target), 1u);
    EXPECT_EQ(fusions, 21u);
}

TEST_F(KeyframeLineMatching, FramesWithOneSegmentEachNeverConflict)
{
    // A diagonal line that crosses the candidate's row at a steep angle, so comparing the
    // landmarks themselves would tell them apart at once.
    const FeatureRef elsewhere = scene.line(*other, 0, 40, 200, 280, 60);
    scene.observe(*other, elsewhere, 0);
    // Each keyframe sees one of the two (very different) lines: nothing to compare.
    EXPECT_FALSE(bv::slam::lineLandmarksConflict(scene.config, scene.world, scene.feature(candidate),
                                                 scene.feature(elsewhere)));
    // A keyframe seeing both on one line passes too; one seeing them apart does not.
    const auto both = scene.keyframe(4, {segment(100, 120, 150, 120), segment(170, 120.4f, 220, 120.4f)});
    scene.observe(*both, candidate, 0);
    // From here on one keyframe observes both landmarks, through segments on rows 120 and 120.4.
    // No conflict is expected although the landmarks differ widely, so the decision rests on the
    // observed segments.
    scene.observe(*both, elsewhere, 1);
    EXPECT_FALSE(bv::slam::lineLandmarksConflict(scene.config, scene.world, scene.feature(candidate),
                                                 scene.feature(elsewhere)));
    // Only the segment changes, not the observations: moving it from 0.4 to 4 pixels off the first
    // one's line is enough to turn the answer into a conflict.
    both->lineSegments[1] = segment(170, 124, 220, 124);
    EXPECT_TRUE(bv::slam::lineLandmarksConflict(scene.config, scene.world, scene.feature(candidate),
                                                scene.feature(elsewhere)));
}

} // namespace
