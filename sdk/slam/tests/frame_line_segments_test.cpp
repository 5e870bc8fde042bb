// The frame preparation's line segments (the image brought into the frame's intrinsics first) and
// the reference prior its keypoint detection hands to the extractor.

#include "line_scene_fixture.h"
#include "slam/records/Frame.h"
#include "slam/records/SparseConfig.h"
#include "slam/world/FrameLineSegments.h"
#include "slam/world/FramePreparation.h"
#include "slam/world/LiveFrameSlot.h"
#include "slam/world/TrackingReference.h"
#include "slam/world/World.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

namespace frame_line_segments_test {

using bv::ImageLineSegment;
using bv::slam::FeatureMatch;
using bv::slam::FeatureRef;
using bv::slam::Frame;
using bv::slam::FrameImageData;

// A stand-in for the World's detector: known edges, and what it was shown.
struct KnownEdges {
    // One vertical and one horizontal edge that meet at (80, 60). They are handed out whatever the
    // image shows, so the tests check how segments are handled and not how well they are found.
    std::vector<ImageLineSegment> edges{ImageLineSegment({80, 60}, {80, 180}),
                                        ImageLineSegment({80, 60}, {240, 60})};
    // Compared by address only and not read through: a remapped image need not live longer than
    // the detector call. Pixels and intrinsics are read from the copy below.
    const CameraImage* seen = nullptr;
    CameraImage copy;
    int calls = 0;

    // The returned function captures this, so the KnownEdges object must outlive it and stay in
    // place. Assigning a fresh KnownEdges to the same variable is fine.
    bv::slam::LineDetector detector()
    {
        return [this](const CameraImage& image, std::vector<ImageLineSegment>& out) {
            ++calls;
            seen = &image;
            copy.copyFrom(image);
            // Appends without clearing out first, so the two segments expected per case also show
            // that nothing else was in the list.
            for (const ImageLineSegment& e : edges)
                out.push_back(e);
        };
    }
};

// Left half dark, right half bright.
std::shared_ptr<CameraImage> halvesImage(const KV::Intrinsics& intrinsics)
{
    const double w = line_scene::kWidth;
    const double h = line_scene::kHeight;
    // Background 40 with a polygon of 200 over the right half. The values lie well apart, so a
    // check can tell the halves even after a remap has interpolated between pixels.
    auto image = line_scene::renderPolygons(
        {{{{w / 2, 0}, {w, 0}, {w, h}, {w / 2, h}}, 200}}, 40, 1.0);
    // The intrinsics are only a label here: the pixels are drawn the same for every caller. What a
    // distorted label changes is how the preparation reads the image, which is what triggers the
    // remap.
    image->metadata.intrinsics = intrinsics;
    return image;
}

// Runs the same scene under three sets of image intrinsics against one pinhole frame. Equal or
// nearly equal intrinsics must hand the caller's own image to the detector; a real difference must
// hand over another image that carries the frame's intrinsics.
TEST(FrameLineSegments, DetectedOnTheImageInTheFramesIntrinsics)
{
    bv::SparseConfig config;
    config.lineFeaturesEnabled = true;
    const KV::Intrinsics pinhole = line_scene::pinhole();
    KV::Intrinsics nearly = pinhole;
    // 5e-8 stays under the 1e-7 named in the case below, while the -0.1 further down is far above
    // it. The two values take the comparison from both sides.
    nearly.k1 = 5e-8f;
    KV::Intrinsics distorted = pinhole;
    distorted.k1 = -0.1f;

    struct Case {
        const char* name;
        KV::Intrinsics imageIntrinsics;
        bool remapped;
    };
    KnownEdges known;
    for (const Case& c : {Case{"same", pinhole, false}, Case{"within 1e-7", nearly, false},
                          Case{"distorted", distorted, true}}) {
        // Starts each case with a count of zero, so the check for exactly one call holds per case
        // and not over the whole loop.
        known = KnownEdges{};
        const auto image = halvesImage(c.imageIntrinsics);
        Frame frame;
        frame.primaryIntrinsics = pinhole;
        bv::slam::detectLineSegments(config, *image, known.detector(),
                                     bv::slam::sideProfileBuilder(), frame);
        ASSERT_EQ(known.calls, 1) << c.name;
        // Comparing two booleans tests both directions: the same address when no remap is due, and
        // a different one when it is.
        EXPECT_EQ(known.seen == image.get(), !c.remapped) << c.name;
        // A tolerance of zero leaves no room for the 5e-8. The nearly equal case must therefore
        // keep its own k1, which shows that the image was passed on without being relabelled.
        EXPECT_TRUE(KV::intrinsicsNearlyEqual(known.copy.metadata.intrinsics,
                                              c.remapped ? pinhole : c.imageIntrinsics, 0.0f))
            << c.name;
        ASSERT_EQ(frame.lineSegments.size(), 2u) << c.name;
        // The detector supplies end points only, so this checks that the segments stored in the
        // frame went through the side profile builder too.
        for (const ImageLineSegment& s : frame.lineSegments)
            EXPECT_TRUE(s.hasSideData()) << c.name;
    }

    // The remapped image keeps the scene: the halves meet at the principal point's column.
    const CameraImage& seen = known.copy;
    // The copy is the one from the last case, so the distorted case has to stay last in the list.
    // Row 120 is reached through the stride because rows may be padded. Column 60 lies in the dark
    // half (40) and column 260 in the bright half (200), each with a margin of 20 grey levels.
    EXPECT_LT(seen.pixels.data()[120 * seen.stride + 60], 60);
    EXPECT_GT(seen.pixels.data()[120 * seen.stride + 260], 180);
}

// Two ways for detection not to happen: the default configuration, which has to have line features
// off, and a frame whose intrinsics the image cannot be mapped to. In both, the detector is not
// called and the frame keeps what it had.
TEST(FrameLineSegments, SwitchedOffOrUnmappableLeavesTheSegments)
{
    bv::SparseConfig config;
    const auto image = halvesImage(line_scene::pinhole());
    Frame frame;
    frame.primaryIntrinsics = line_scene::pinhole();
    // A marker segment. If either call cleared the list before deciding to stop, the size checks
    // below would find 0.
    frame.lineSegments = {ImageLineSegment({1, 1}, {5, 5})};
    KnownEdges known;
    // The side profile builder can be left empty because neither call in this test gets as far as
    // a detected segment.
    bv::slam::detectLineSegments(config, *image, known.detector(), {}, frame);
    EXPECT_EQ(known.calls, 0);
    ASSERT_EQ(frame.lineSegments.size(), 1u);

    // A target of another size: the remap tables cannot map it.
    config.lineFeaturesEnabled = true;
    KV::Intrinsics wide = line_scene::pinhole();
    wide.width = line_scene::kWidth * 4;
    frame.primaryIntrinsics = wide;
    // The exception has to come before the detector runs and before the frame is changed, so a
    // caller that catches it still holds the earlier segments.
    EXPECT_THROW(bv::slam::detectLineSegments(config, *image, known.detector(), {}, frame),
                 std::invalid_argument);
    EXPECT_EQ(known.calls, 0);
    EXPECT_EQ(frame.lineSegments.size(), 1u);
}

// What a detection was given as its prior (the descriptor matrix copied row by row).
struct RecordedPrior {
    std::vector<bv::KeyPoint> keypoints;
    std::vector<bv::PriorPosition> predictedPositions;
    int32_t descriptorWidth = 0;
    // Can be larger than the number of keypoints: the prior may carry a descriptor row for each
    // match while listing only the usable ones as keypoints.
    int32_t descriptorRows = 0;
    std::vector<std::vector<uint8_t>> descriptors;
};

// The extractor stand-in that keeps the priors it was given.
struct PriorRecorder {
    std::vector<RecordedPrior> priors;

    // Captures this, so the recorder must outlive every use of the function. The fixture declares
    // it next to the world that stores the function.
    bv::slam::KeypointDetector detector()
    {
        return [this](const CameraImage&, std::shared_ptr<void>&, const bv::slam::Vector3&,
                      const bv::slam::Vector3&, const bv::KeypointPrior& prior,
                      std::vector<bv::KeyPoint>& keypoints,
                      std::vector<bv::slam::Descriptor>& descriptors,
                      bv::slam::DetectionTiming*) {
            // The prior arrives by reference, so everything the tests look at later is copied
            // during the call.
            RecordedPrior copy{prior.keypoints, prior.predictedPositions,
                               prior.descriptors.width, prior.descriptors.height, {}};
            for (int32_t r = 0; r < prior.descriptors.height; ++r) {
                // The row offset is widened to 64 bits before the multiplication. Rows start a
                // stride apart but only width bytes belong to the descriptor, so any padding is
                // left out of the copy.
                const uint8_t* row =
                    prior.descriptors.pixels.data() + int64_t(r) * prior.descriptors.stride;
                copy.descriptors.emplace_back(row, row + prior.descriptors.width);
            }
            priors.push_back(std::move(copy));
            // Reports an empty detection. The tests look only at what went into the extractor, not
            // at what came out.
            keypoints.clear();
            descriptors.clear();
        };
    }
};

// Three frames with separate parts: host owns the landmarks and is the only one in the map,
// reference holds the matches to them, and live is the frame being prepared. The prior is made by
// following reference's matches to host's landmarks and projecting those into live.
struct ReferenceHints : ::testing::Test {
    // Declared before world because the world's initialiser reads it, and members are initialised
    // in the order of declaration.
    bv::SparseConfig config;
    bv::slam::World world{config};
    PriorRecorder recorder;
    std::shared_ptr<Frame> host = bv::slam::makeSharedFrame();
    std::shared_ptr<Frame> live = std::make_shared<Frame>();
    std::shared_ptr<Frame> reference = std::make_shared<Frame>();

    // A match of the reference frame's next keypoint (octave = its index) with a new landmark at
    // the point, whose descriptor bytes all hold the keypoint's index + 1.
    FeatureMatch matchTo(const bv::slam::Vector3& point, int32_t provisional = 0)
    {
        // Taken before the keypoint is added, so it is that keypoint's own index. For index 6 the
        // keypoint has x = 60 and octave 6, and the landmark's descriptor bytes are all 7, so a
        // prior entry can be traced back to its match in three ways.
        const int32_t index = int32_t(reference->detectedKeypoints.keypoints.size());
        bv::KeyPoint keypoint(float(10 * index), 5.0f, 7.0f, 0.0f, 1.0f);
        keypoint.octave = index;
        reference->detectedKeypoints.keypoints.push_back(keypoint);
        std::array<uint8_t, 32> descriptor;
        descriptor.fill(uint8_t(index + 1));
        FeatureMatch m;
        m.feature =
            host->addPointFeature(Frame::kFrameCamera, 0, 0, point, descriptor, {0, 0, 1}, 0, 10);
        m.cameraIndex = Frame::kFrameCamera;
        m.keypointIndex = index;
        m.provisional = provisional;
        return m;
    }

    void SetUp() override
    {
        config.primaryExtractor.usePredictedKeypoints = true;
        world.keypointExtractor = recorder.detector();
        host->id = {1, 1};
        // With the host at the identity, the points given to matchTo are the same in host and
        // world coordinates.
        host->setPose(Pose3d::identity());
        world.map.insert(host);

        reference->id = {1, 2};
        reference->setPose(Pose3d::identity());
        auto referenceSlot = std::make_shared<bv::slam::LiveFrameSlot>();
        referenceSlot->frame = reference;
        // Kept: keypoints 0 and 6. Left out: a provisional match,
        // points behind, too near, too deep and outside the image, a removed landmark, and a
        // match whose keypoint the reference frame does not have.
        referenceSlot->matchesA = {matchTo({0.1, -0.05, 2.0}), matchTo({0.3, 0.0, 2.0}, 1),
                                   matchTo({0.0, 0.0, -1.0}),  matchTo({0.1, 0.0, 0.05}),
                                   matchTo({0.1, 0.0, 12.0}),  matchTo({2.0, 0.0, 2.0})};
        // The braced list above is evaluated from left to right and takes keypoints 0 to 5, so
        // this match gets keypoint 6. Adding or removing an entry before it shifts the index that
        // the tests expect.
        referenceSlot->matchesA.push_back(matchTo({0.1, 0.05, 4.0}));
        FeatureMatch noKeypoint = matchTo({0.1, 0.0, 3.0});
        // The reference frame ends up with nine keypoints, 0 to 8, so 100 is past the end. The
        // landmark itself is good, which leaves the index as the one reason to reject the match.
        noKeypoint.keypointIndex = 100;
        referenceSlot->matchesA.push_back(noKeypoint);
        // Removed last, so that no later landmark takes its slot.
        FeatureMatch gone = matchTo({0.2, 0.2, 2.0});
        // The match keeps its reference to the removed landmark, so the lookup has to notice that
        // nothing is there any more.
        host->removePointFeature(gone.feature);
        referenceSlot->matchesA.push_back(gone);
        world.trackingReference = std::make_shared<bv::slam::TrackingReference>(referenceSlot);

        live->id = {1, 3};
        live->cameraKind = 1;
        // Moves the live frame 0.1 along x, level with the two kept landmarks. Both then project
        // onto the principal point's column, and only their rows differ.
        live->setPose(line_scene::translation(0.1, 0.0, 0.0));
        live->primaryImage = line_scene::uniformImage(100, 1.0);
        live->primaryMetadata.intrinsics = line_scene::pinhole();
        live->primaryIntrinsics = line_scene::pinhole();
        world.liveFrameSlot = std::make_shared<bv::slam::LiveFrameSlot>();
        world.liveFrameSlot->frame = live;
    }
};

TEST_F(ReferenceHints, LiveFrameGetsTheReferencePointsAsItsPrior)
{
    bv::slam::detectFrameKeypoints(config, world, *live);
    ASSERT_EQ(recorder.priors.size(), 1u);
    const RecordedPrior& prior = recorder.priors[0];
    ASSERT_EQ(prior.keypoints.size(), 2u);
    ASSERT_EQ(prior.predictedPositions.size(), 2u);
    // One descriptor row for every match, the kept ones first.
    ASSERT_EQ(prior.descriptorWidth, 32);
    // Six matches from the list plus three added one by one. The rejected matches still take a
    // row, so the row count must not be read as the number of keypoints.
    ASSERT_EQ(prior.descriptorRows, 9);
    const float cx = line_scene::kWidth / 2.0f, cy = line_scene::kHeight / 2.0f;
    // Landmark 0 lies at height -0.05 and depth 2, so its row is off by -0.05 / 2 = -0.025 focal
    // lengths. Landmark 6 at 0.05 and depth 4 gives 0.0125. Using the reference frame's pose in
    // place of the live one would move both off column cx.
    const struct {
        int32_t keypoint;
        float x, y;
    } expected[] = {{0, cx, cy - line_scene::kFocal * 0.025f},
                    {6, cx, cy + line_scene::kFocal * 0.0125f}};
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(prior.keypoints[i].octave, expected[i].keypoint);
        EXPECT_EQ(prior.keypoints[i].x, 10.0f * float(expected[i].keypoint));
        EXPECT_NEAR(prior.predictedPositions[i].x, expected[i].x, 1e-3);
        EXPECT_NEAR(prior.predictedPositions[i].y, expected[i].y, 1e-3);
        EXPECT_EQ(prior.descriptors[i],
                  std::vector<uint8_t>(32, uint8_t(expected[i].keypoint + 1)));
    }
}

// Each case breaks exactly one of the three conditions and leaves the other two in place.
// Detection must still run once, with an empty prior.
TEST_F(ReferenceHints, NoPriorUnlessAskedForTheLiveFrameWithAPosedReference)
{
    struct Case {
        const char* name;
        bool asked;
        bool liveFrame;
        bool posed;
    };
    for (const Case& c : {Case{"not asked", false, true, true},
                          Case{"not the live frame", true, false, true},
                          Case{"reference pose unknown", true, true, false}}) {
        config.primaryExtractor.usePredictedKeypoints = c.asked;
        // Putting another frame in the live slot makes the prepared frame an ordinary one,
        // although its id, pose and image are unchanged.
        world.liveFrameSlot->frame = c.liveFrame ? live : reference;
        // Starts from a good pose each time, so a NaN set for one case cannot carry over to
        // another.
        Pose3d pose = Pose3d::identity();
        if (!c.posed)
            pose.m[9] = std::nan("");
        reference->setPose(pose);
        // The recorder appends, so without this the check for one prior would fail from the second
        // case on.
        recorder.priors.clear();
        bv::slam::detectFrameKeypoints(config, world, *live);
        ASSERT_EQ(recorder.priors.size(), 1u) << c.name;
        EXPECT_TRUE(recorder.priors[0].keypoints.empty()) << c.name;
        EXPECT_TRUE(recorder.priors[0].predictedPositions.empty()) << c.name;
    }
}

} // namespace frame_line_segments_test
