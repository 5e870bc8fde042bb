// The line half of the live frame's first search and the line tracking: matching a source's line
// matches into the live frame or into one of its camera records by projection and by the profile
// vote (a candidate without finite back-projected ends is skipped, the others still match; a
// record votes over its own segments), the methods that match nothing, and the transfer of the
// reference keyframe's segments into the live image (outliers never tracked, the new segment's
// position named by its match, only camera 0 for the record form); reference tracking's search of
// the local keyframes' lines among the live segments.

#include "line_slam_fixture.h"
#include "slam/backend/LiveReferenceTracking.h"
#include "slam/matching/LineMatchingFromFrame.h"
#include "slam/matching/LineProfileMatcher.h"
#include "slam/matching/LineTracking.h"
#include "slam/world/LiveFrameSlot.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

namespace live_line_search_test {

using bv::slam::FeatureMatch;
using bv::slam::FeatureRef;
using bv::slam::Frame;
using bv::slam::FrameId;
using line_slam::segment;

constexpr uint8_t kDark = 60;
constexpr uint8_t kBright = 200;

// A map keyframe whose image shows a bright band with edges at columns 150 and 200, and a live
// frame at the same pose seeing the same image; the band's left edge is a line landmark.
class LiveLines : public ::testing::Test
{
protected:
    LiveLines()
    {
        image = line_scene::renderPolygons(
            {line_scene::Polygon{{{150, -5}, {200, -5}, {200, 245}, {150, 245}}, kBright}}, kDark,
            1.0);
        reference = scene.keyframe(1, {segment(150, 40, 150, 200)});
        reference->primaryImage = image;
        live = bv::slam::makeSharedFrame();
        live->id = FrameId{1, 9};
        live->cameraKind = 1;
        live->primaryIntrinsics = line_scene::pinhole();
        live->setPose(Pose3d::identity());
        live->primaryImage = image;
        live->lineSegments = liveSegments();
        slot = std::make_shared<bv::slam::LiveFrameSlot>();
        slot->frame = live;
        scene.world.liveFrameSlot = slot;
        edge = scene.line(*reference, 0, 150, 40, 150, 200);
    }

    static std::vector<bv::ImageLineSegment> liveSegments()
    {
        std::vector<bv::ImageLineSegment> s;
        s.push_back(segment(200, 40, 200, 200));
        s.push_back(segment(150, 41, 150, 199));
        return s;
    }

    // The World's matcher with the label image of the live segments (columns 200 and 150).
    void addMatcher()
    {
        bv::slam::LineProfileMatcherConfig config;
        config.profileLength = 7;
        auto matcher = std::make_shared<bv::slam::LineProfileMatcher>(config);
        matcher->segmentLabels = std::make_shared<PixelImage>();
        PixelImage& labels = *matcher->segmentLabels;
        labels.allocate(line_scene::kWidth, line_scene::kHeight, 2);
        for (int r = 0; r < labels.height; ++r)
            for (int c = 0; c < labels.width; ++c) {
                const int16_t value = (c >= 197 && c < 203) ? 0 : (c >= 147 && c < 153) ? 1 : -1;
                std::memcpy(labels.pixels.data() + r * labels.stride + 2 * c, &value, 2);
            }
        scene.world.lineProfileMatcher = matcher;
    }

    // A camera record of the live frame seeing what the frame sees, with or without segments.
    void addRecord(bool withSegments)
    {
        Frame::ImageData record;
        record.frameId = live->id;
        record.cameraIndex = int32_t(live->cameras.size());
        record.cameraKind = 1;
        record.primaryIntrinsics = live->primaryIntrinsics;
        record.primaryImage = image;
        record.cameraPose = live->pose;
        record.inverseCameraPose = live->inversePose;
        if (withSegments)
            record.lineSegments = liveSegments();
        live->cameras.push_back(std::move(record));
    }

    line_slam::LineWorld scene;
    std::shared_ptr<CameraImage> image;
    std::shared_ptr<Frame> reference;
    std::shared_ptr<Frame> live;
    std::shared_ptr<bv::slam::LiveFrameSlot> slot;
    FeatureRef edge;
};

TEST_F(LiveLines, EachMethodMatchesOrLeavesTheLiveFrame)
{
    const struct {
        const char* name;
        int32_t method;
        bool withMatcher;
        bool matches;
    } cases[] = {
        {"projection", 0, false, true},
        {"profile vote", 1, true, true},
        {"profile vote without a matcher", 1, false, false},
        {"line tracking is run elsewhere", 2, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        slot->matchesC.clear();
        scene.world.lineProfileMatcher.reset();
        if (c.withMatcher)
            addMatcher();
        scene.config.lineMatchMethod = c.method;
        const FeatureMatch source = scene.observe(*reference, edge, 0, Frame::kFrameCamera, 1);
        bv::slam::matchLinesFromFrame(scene.config, *reference, Frame::kFrameCamera, {source},
                                      scene.world);
        if (!c.matches) {
            EXPECT_TRUE(slot->matchesC.empty());
            continue;
        }
        ASSERT_EQ(slot->matchesC.size(), 1u);
        const FeatureMatch& m = slot->matchesC[0];
        EXPECT_EQ(m.frameId, live->id);
        EXPECT_EQ(m.feature, edge);
        EXPECT_EQ(m.cameraIndex, Frame::kFrameCamera);
        EXPECT_EQ(m.keypointIndex, 1);
        EXPECT_EQ(m.provisional, 1);
        EXPECT_EQ(m.depthState, live->lineDepthState(1));
    }
}

TEST_F(LiveLines, ACandidateWithoutFiniteEndsDoesNotCostTheOthersTheirMatches)
{
    addMatcher();
    scene.config.lineMatchMethod = 1;
    // This landmark runs from the camera centre through its segment's start: the ray through
    // that end is parallel to it.
    reference->lineSegments.push_back(segment(150, 40, 150, 200));
    const FeatureRef alongRay = reference->addLineFeature(Frame::kFrameCamera, 1, 0, {0, 0, 0},
                                                          line_slam::pointAt(150, 40), nullptr);
    const std::vector<FeatureMatch> sources{scene.observe(*reference, alongRay, 1),
                                            scene.observe(*reference, edge, 0)};
    bv::slam::matchLinesFromFrame(scene.config, *reference, Frame::kFrameCamera, sources,
                                  scene.world);
    ASSERT_EQ(slot->matchesC.size(), 1u);
    EXPECT_EQ(slot->matchesC[0].feature, edge);
    EXPECT_EQ(slot->matchesC[0].keypointIndex, 1);
    EXPECT_EQ(scene.feature(alongRay).valueA, 0);
}

TEST_F(LiveLines, ARecordVotesOverItsOwnSegments)
{
    addMatcher();
    scene.config.lineMatchMethod = 1;
    live->lineSegments.clear(); // the segments live only in the records
    addRecord(false);
    addRecord(false);
    addRecord(true);
    const FeatureMatch source = scene.observe(*reference, edge, 0);
    bv::slam::matchLinesFromFrame(scene.config, *reference, 2, {source}, scene.world);
    EXPECT_TRUE(slot->matchesC.empty());
    const std::vector<FeatureMatch>& out = live->cameras[2].matchListC;
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].cameraIndex, 2);
    EXPECT_EQ(out[0].keypointIndex, 1);
    EXPECT_EQ(out[0].frameId, live->id);
    EXPECT_THROW(bv::slam::matchLinesFromFrame(scene.config, *reference, 3, {source}, scene.world),
                 std::out_of_range);
}

TEST_F(LiveLines, TrackingAppendsOneSegmentPerTransferAndSkipsOutliers)
{
    scene.world.referenceKeyframeId = reference->id;
    for (const int32_t outlier : {1, 0}) {
        SCOPED_TRACE(outlier);
        scene.world.observationIndex.clear();
        FeatureMatch o;
        o.frameId = reference->id;
        o.feature = edge;
        o.cameraIndex = Frame::kFrameCamera;
        o.keypointIndex = 0;
        o.outlier = outlier;
        scene.world.observationIndex.addLineObservation(o);
        live->lineSegments = liveSegments();
        slot->matchesC.clear();

        bv::slam::trackReferenceLinesIntoLiveFrame(scene.config, scene.world);
        if (outlier == 1) {
            EXPECT_EQ(live->lineSegments.size(), 2u);
            EXPECT_TRUE(slot->matchesC.empty());
            continue;
        }
        ASSERT_EQ(live->lineSegments.size(), 3u);
        ASSERT_EQ(slot->matchesC.size(), 1u);
        const FeatureMatch& m = slot->matchesC[0];
        EXPECT_EQ(m.keypointIndex, 2);
        EXPECT_EQ(m.feature, edge);
        EXPECT_EQ(m.frameId, live->id);
        EXPECT_EQ(m.provisional, 0);
        const bv::ImageLineSegment& s = live->lineSegments[2];
        EXPECT_NEAR(s.start.x, 150.0f, 1.0f);
        EXPECT_NEAR(s.end.x, 150.0f, 1.0f);
    }
}

TEST_F(LiveLines, TheRecordFormTracksOnlyForCameraZero)
{
    scene.world.referenceKeyframeId = reference->id;
    scene.observe(*reference, edge, 0);
    Frame::ImageData referenceRecord;
    referenceRecord.frameId = reference->id;
    referenceRecord.cameraIndex = 0;
    referenceRecord.primaryIntrinsics = reference->primaryIntrinsics;
    referenceRecord.primaryImage = image;
    referenceRecord.cameraPose = reference->pose;
    referenceRecord.inverseCameraPose = reference->inversePose;
    referenceRecord.lineSegments.push_back(segment(150, 40, 150, 200));
    reference->cameras.push_back(referenceRecord);
    addRecord(false);

    bv::slam::trackReferenceLinesIntoLiveImage(scene.config, scene.world, 1);
    EXPECT_TRUE(live->cameras[0].lineSegments.empty());
    EXPECT_TRUE(live->cameras[0].matchListC.empty());

    bv::slam::trackReferenceLinesIntoLiveImage(scene.config, scene.world, 0);
    ASSERT_EQ(live->cameras[0].lineSegments.size(), 1u);
    ASSERT_EQ(live->cameras[0].matchListC.size(), 1u);
    EXPECT_EQ(live->cameras[0].matchListC[0].keypointIndex, 0);
    EXPECT_EQ(live->cameras[0].matchListC[0].cameraIndex, 0);
    EXPECT_TRUE(slot->matchesC.empty());
}

// Tracking against the reference in line mode 0 searches the local keyframes' lines among the
// live frame's segments (and, in the record form, among its first record's), each landmark once.
TEST_F(LiveLines, ReferenceTrackingSearchesTheLocalKeyframesLines)
{
    scene.observe(*reference, edge, 0);
    scene.config.trackLines = true;
    scene.config.lineTrackingMode() = 0;
    scene.config.matchReferenceByDescriptors = false;
    const bv::slam::ReferenceMatchLists lists{&slot->matchesA, &slot->matchesB, &slot->matchesC,
                                              &slot->matchesD};
    for (const bool local : {true, false}) {
        SCOPED_TRACE(local);
        scene.world.localKeyframeIds.clear();
        if (local)
            scene.world.localKeyframeIds.push_back(reference->id);
        EXPECT_EQ(bv::slam::matchAgainstReference(scene.config, scene.world, *live, lists), 0);
        ASSERT_EQ(slot->matchesC.size(), local ? 1u : 0u);
        if (!local)
            continue;
        EXPECT_EQ(slot->matchesC[0].feature, edge);
        EXPECT_EQ(slot->matchesC[0].keypointIndex, 1);
        EXPECT_EQ(slot->matchesC[0].cameraIndex, Frame::kFrameCamera);
    }

    addRecord(true);
    scene.world.localKeyframeIds = {reference->id};
    Frame::ImageData& record = live->cameras[0];
    bv::slam::matchAgainstReference(scene.config, scene.world, record, 0);
    ASSERT_EQ(record.matchListC.size(), 1u);
    EXPECT_EQ(record.matchListC[0].feature, edge);
    EXPECT_EQ(record.matchListC[0].keypointIndex, 1);
    EXPECT_EQ(record.matchListC[0].cameraIndex, 0);
}

} // namespace live_line_search_test
