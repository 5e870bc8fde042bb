// The line landmarks of reference keyframes matched into a target: by projection into the live
// frame's camera record or into a whole frame (each landmark once, each segment to the lowest
// cost, used segments blocked, observations taken from the index or from recent frame slots),
// and by the profile vote of the World's matcher on rendered images.

#include "line_slam_fixture.h"
#include "slam/matching/KeyframeLineMatching.h"
#include "slam/matching/LineProfileMatcher.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

namespace {

using bv::slam::FeatureMatch;
using bv::slam::FeatureRef;
using bv::slam::FeatureRefSet;
using bv::slam::Frame;
using bv::slam::FrameId;
using bv::slam::LineMatchParams;
using line_slam::kFirstSide;
using line_slam::kSecondSide;
using line_slam::segment;
using line_slam::sides;

// Fixture for matching by projection. Both keyframes and the target share one simple view, so the
// pixels a landmark is built from can be compared directly with the target's segments.
class KeyframeLines : public ::testing::Test
{
protected:
    KeyframeLines()
    {
        first = scene.keyframe(1, {segment(100, 120, 220, 120)});
        second = scene.keyframe(2, {segment(100, 120, 220, 120)});
        target = bv::slam::makeSharedFrame();
        target->id = FrameId{1, 9};
        target->cameraKind = 1;
        target->primaryIntrinsics = line_scene::pinhole();
        target->setPose(Pose3d::identity());
        // Segment 0 lies far from the landmarks' row and segment 1 one pixel below it (121 against
        // 120), so a correct match has keypointIndex 1. An index of 0 would mean the position was
        // ignored.
        target->lineSegments = {segment(10, 10, 60, 10), segment(105, 121, 215, 121)};
    }

    // The used bits, the handled set and the match list are members, so they carry over from one
    // call to the next within a test. A test that calls this again must clear what it doesn't want
    // to carry over.
    bool intoFrame(const std::vector<FrameId>& references)
    {
        return bv::slam::matchKeyframeLinesIntoFrame(LineMatchParams{}, scene.world, references,
                                                     *target, used, handled, out, nullptr);
    }

    line_slam::LineWorld scene;
    std::shared_ptr<Frame> first;
    std::shared_ptr<Frame> second;
    std::shared_ptr<Frame> target;
    std::vector<uint32_t> used;
    FeatureRefSet handled;
    std::vector<FeatureMatch> out;
};

TEST_F(KeyframeLines, ALandmarkSeenByTwoKeyframesIsHandledOnce)
{
    const FeatureRef line = scene.line(*first, 0, 100, 120, 220, 120);
    // The two observations differ in the provisional flag, 1 here and the default in the second
    // keyframe, so the match shows which observation it was made from.
    scene.observe(*first, line, 0, Frame::kFrameCamera, 1);
    scene.observe(*second, line, 0);
    handled.insert(FeatureRef{}); // whatever the caller left in it goes too
    EXPECT_TRUE(intoFrame({first->id, second->id}));
    ASSERT_EQ(out.size(), 1u);
    const FeatureMatch& m = out[0];
    EXPECT_EQ(m.frameId, target->id);
    EXPECT_EQ(m.feature, line);
    EXPECT_EQ(m.cameraIndex, Frame::kFrameCamera);
    EXPECT_EQ(m.keypointIndex, 1);
    EXPECT_EQ(m.provisional, 1); // from the first keyframe's observation
    EXPECT_EQ(m.matchTag, 0);
    // valueA counts how often the landmark was seen and valueB how often it was found. Two
    // keyframes observe it, yet each count rises by one only, because the second encounter is
    // skipped.
    EXPECT_EQ(scene.feature(line).valueA, 1);
    EXPECT_EQ(scene.feature(line).valueB, 1);
    EXPECT_TRUE(bv::slam::testKeypointBit(used, 1));
    EXPECT_FALSE(bv::slam::testKeypointBit(used, 0));
    // The set is working storage of the call: neither the caller's entry nor the landmark handled
    // in this run is left in it.
    EXPECT_TRUE(handled.empty());
}

TEST_F(KeyframeLines, AUsedSegmentIsNeverTaken)
{
    const FeatureRef line = scene.line(*first, 0, 100, 120, 220, 120);
    scene.observe(*first, line, 0);
    // Segment 1 is the only one near the projection, so blocking it leaves the landmark without a
    // candidate.
    bv::slam::setKeypointBit(used, 1);
    EXPECT_FALSE(intoFrame({first->id}));
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(scene.feature(line).valueA, 1); // seen, but not found
    EXPECT_EQ(scene.feature(line).valueB, 0);

    // Entries already in the list make the result true.
    out.push_back(FeatureMatch{});
    // The result tells whether the list is non-empty, not whether this call added to it. The
    // segment is still blocked, so the size stays 1.
    EXPECT_TRUE(intoFrame({first->id}));
    EXPECT_EQ(out.size(), 1u);
}

TEST_F(KeyframeLines, ASegmentGoesToTheStrictlyCheapestLandmark)
{
    struct Case {
        const char* name;
        float firstSideOfA; // landmark A is handled first (first keyframe)
        float firstSideOfB; // landmark B second
        bool bWins;
    };
    // The offsets from kFirstSide set the costs, as the geometry of A and B is identical. With 9
    // against 1 B replaces A, with 1 against 9 A stays, and with 4 against 4 A stays because a
    // takeover needs a strictly lower cost.
    for (const Case& c : {Case{"a cheaper later landmark takes over", kFirstSide + 9, kFirstSide + 1, true},
                          Case{"a dearer later landmark does not", kFirstSide + 1, kFirstSide + 9, false},
                          Case{"an equal cost keeps the first", kFirstSide + 4, kFirstSide + 4, false}}) {
        SCOPED_TRACE(c.name);
        // The keyframes are reused by each case, so the observations of the previous case must go,
        // or its landmarks would compete for the segment too.
        scene.world.observationIndex.clear();
        const FeatureRef a = scene.line(*first, 0, 100, 120, 220, 120, sides(c.firstSideOfA, kSecondSide));
        const FeatureRef b = scene.line(*second, 0, 100, 120, 220, 120, sides(c.firstSideOfB, kSecondSide));
        scene.observe(*first, a, 0);
        scene.observe(*second, b, 0);
        out.clear();
        // The previous case marked segment 1 as used. Left set, that bit would block both
        // landmarks here.
        used.clear();
        EXPECT_TRUE(intoFrame({first->id, second->id}));
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].feature, c.bWins ? b : a);
        // A's found count stays at 1 even when B takes the segment over: it was raised when A
        // matched and is not taken back.
        EXPECT_EQ(scene.feature(a).valueB, 1);
        // B is counted as found only if it wins the segment.
        EXPECT_EQ(scene.feature(b).valueB, c.bWins ? 1 : 0);
    }
}

TEST_F(KeyframeLines, ObservationsOfAFrameOutsideTheMapComeFromItsRecentSlot)
{
    const FeatureRef line = scene.line(*first, 0, 100, 120, 220, 120);
    auto recent = bv::slam::makeSharedFrame();
    // This id is never put in the map. The frame can be reached only through the window slot
    // below, whose matchesC supplies the observation in place of the index.
    recent->id = FrameId{1, 5};
    auto slot = std::make_shared<bv::slam::LiveFrameSlot>();
    slot->frame = recent;
    FeatureMatch match;
    match.frameId = recent->id;
    match.feature = line;
    match.cameraIndex = Frame::kFrameCamera;
    match.keypointIndex = 0;
    match.provisional = 1;
    slot->matchesC.push_back(match);
    scene.world.windowSlots.push_back(slot);

    // The first id belongs to no frame or slot here. It must be passed over without ending the
    // search, so that the second reference is still used.
    EXPECT_TRUE(intoFrame({FrameId{7, 7}, recent->id}));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].feature, line);
    EXPECT_EQ(out[0].provisional, 1);
}

TEST_F(KeyframeLines, TheImageFormSearchesTheLocalKeyframesIntoTheLiveCameraRecord)
{
    const FeatureRef line = scene.line(*first, 0, 100, 120, 220, 120);
    scene.observe(*first, line, 0);
    // This form takes no list of references; the keyframes to search come from the World.
    scene.world.localKeyframeIds = {first->id};
    auto live = bv::slam::makeSharedFrame();
    live->id = FrameId{1, 10};
    live->cameras.resize(1);
    Frame::ImageData& record = live->cameras[0];
    record.frameId = live->id;
    record.cameraIndex = 0;
    record.cameraKind = 1;
    record.primaryIntrinsics = line_scene::pinhole();
    // The camera record carries its own pose, intrinsics and segments, and the match is made
    // against these instead of the frame's.
    record.inverseCameraPose = Pose3d::identity();
    record.lineSegments = {segment(100, 119, 220, 119)};
    scene.world.liveFrameSlot = std::make_shared<bv::slam::LiveFrameSlot>();
    scene.world.liveFrameSlot->frame = live;

    handled.insert(line);
    // Camera index 1 is out of range, as the live frame has one record. The call fails before any
    // landmark is counted as seen, but still empties the handled set, which held the very landmark
    // the next call must find.
    EXPECT_FALSE(bv::slam::matchKeyframeLinesIntoImage(LineMatchParams{}, scene.world, used, handled,
                                                       out, 1, nullptr));
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(handled.empty());
    EXPECT_EQ(scene.feature(line).valueA, 0);

    EXPECT_TRUE(bv::slam::matchKeyframeLinesIntoImage(LineMatchParams{}, scene.world, used, handled,
                                                      out, 0, nullptr));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].frameId, live->id);
    EXPECT_EQ(out[0].cameraIndex, 0);
    EXPECT_EQ(out[0].keypointIndex, 0);
}

// The vote: a bright band whose left edge is the landmark, both frames at the same pose.
class KeyframeLineVote : public KeyframeLines
{
protected:
    static constexpr uint8_t kDark = 60;
    static constexpr uint8_t kBright = 200;

    KeyframeLineVote()
    {
        // The band covers columns 150 to 200 and starts above the image, so its top edge is not
        // visible and the vertical edges are the ones to match.
        const auto image = line_scene::renderPolygons(
            {line_scene::Polygon{{{150, -5}, {200, -5}, {200, 245}, {150, 245}}, kBright}}, kDark, 1.0);
        first->primaryImage = image;
        first->lineSegments = {segment(150, 40, 150, 200)};
        target->primaryImage = image;
        // The right edge comes first on purpose: the landmark's left edge must be voted to index
        // 1, not simply to the first segment.
        target->lineSegments = {segment(200, 40, 200, 200), segment(150, 40, 150, 200)};

        bv::slam::LineProfileMatcherConfig config;
        config.profileLength = 7;
        auto matcher = std::make_shared<bv::slam::LineProfileMatcher>(config);
        matcher->segmentLabels = std::make_shared<PixelImage>();
        PixelImage& labels = *matcher->segmentLabels;
        labels.allocate(line_scene::kWidth, line_scene::kHeight, 2);
        for (int r = 0; r < labels.height; ++r)
            for (int c = 0; c < labels.width; ++c) {
                // Each label is the index of a target segment, spread over six columns around its
                // edge, and -1 means no segment. Column 150 gives 1, column 200 gives 0 and column
                // 203 gives -1.
                const int16_t value = (c >= 197 && c < 203) ? 0 : (c >= 147 && c < 153) ? 1 : -1;
                // Labels are 16-bit values in a byte-addressed buffer, hence two bytes per column
                // and a copy instead of a cast pointer.
                std::memcpy(labels.pixels.data() + r * labels.stride + 2 * c, &value, 2);
            }
        scene.world.lineProfileMatcher = matcher;
    }

    bool vote(const std::vector<FrameId>& references)
    {
        return bv::slam::voteKeyframeLinesIntoFrame(0.15f, scene.world, references, *target, used,
                                                    handled, out, &debug);
    }

    CameraImage debug;
};

TEST_F(KeyframeLineVote, TheLandmarksEdgeIsVotedOntoItsSegment)
{
    const FeatureRef line = scene.line(*first, 0, 150, 40, 150, 200);
    scene.observe(*first, line, 0);
    EXPECT_TRUE(vote({first->id}));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].feature, line);
    EXPECT_EQ(out[0].keypointIndex, 1);
    EXPECT_EQ(out[0].cameraIndex, Frame::kFrameCamera);
    EXPECT_EQ(scene.feature(line).valueA, 1);
    EXPECT_EQ(scene.feature(line).valueB, 1);
    EXPECT_TRUE(bv::slam::testKeypointBit(used, 1));
}

TEST_F(KeyframeLineVote, ALineAlongTheViewingRayIsSkippedAndAnUnmatchedOneOnlySeen)
{
    // Landmark 0 runs from the camera centre through its segment's start: the ray through that
    // end is parallel to it. Landmark 1 is a proper line whose segment lies in an unlabelled
    // region, so that it is only seen.
    first->lineSegments.push_back(segment(60, 40, 60, 200));
    const FeatureRef alongRay = first->addLineFeature(Frame::kFrameCamera, 0, 0, {0, 0, 0},
                                                      line_slam::pointAt(150, 40), nullptr);
    const FeatureRef unlabelled = scene.line(*first, 1, 60, 40, 60, 200);
    scene.observe(*first, alongRay, 0);
    scene.observe(*first, unlabelled, 1);
    EXPECT_FALSE(vote({first->id}));
    EXPECT_TRUE(out.empty());
    // The parallel landmark is dropped before the seen count is raised, unlike the unlabelled one,
    // which is counted as seen but gets no votes: column 60 is labelled -1.
    EXPECT_EQ(scene.feature(alongRay).valueA, 0);
    EXPECT_EQ(scene.feature(unlabelled).valueA, 1);
    EXPECT_EQ(scene.feature(unlabelled).valueB, 0);
}

TEST(LineBackProjection, TheRayMeetsTheLineOrIsParallelToIt)
{
    const KV::Intrinsics k = line_scene::pinhole();
    const line_slam::Vector3 p1 = line_slam::pointAt(100, 60, 3.0);
    const line_slam::Vector3 p2 = line_slam::pointAt(100, 200, 3.0);
    // The line is vertical at column 100 and depth 3, and row 150 lies between its ends at 60 and
    // 200. The ray therefore meets it at depth 3, and projecting the point gives the same pixel
    // back.
    const BVVector3<double> q = bv::slam::backProjectOntoLine(100.0f, 150.0f, k, p1, p2);
    EXPECT_NEAR(q.z, 3.0, 1e-9);
    EXPECT_NEAR(line_scene::project(q).x, 100.0, 1e-6);
    EXPECT_NEAR(line_scene::project(q).y, 150.0, 1e-6);
    // This line starts at the camera centre and passes through the queried pixel, so it coincides
    // with the ray and has no single meeting point.
    const BVVector3<double> parallel =
        bv::slam::backProjectOntoLine(100.0f, 150.0f, k, {0, 0, 0}, line_slam::pointAt(100, 150, 3.0));
    // The parallel case is reported as NaN in all three coordinates, so a caller has to test for
    // NaN before using the point.
    EXPECT_TRUE(std::isnan(parallel.x) && std::isnan(parallel.y) && std::isnan(parallel.z));
}

} // namespace
