// The frame preparation's line segments (the image brought into the frame's intrinsics first) and
// the reference hints its keypoint detection hands to the extractor.

#include "line_scene_fixture.h"
#include "slam/records/Frame.h"
#include "slam/records/SparseConfig.h"
#include "slam/world/FrameLineSegments.h"
#include "slam/world/FramePreparation.h"
#include "slam/world/LiveFrameSlot.h"
#include "slam/world/TrackingReference.h"
#include "slam/world/World.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <stdexcept>
#include <vector>

namespace frame_line_segments_test {

using bv::ImageLineSegment;
using bv::slam::FeatureMatch;
using bv::slam::FeatureRef;
using bv::slam::Frame;
using bv::slam::FrameImageData;

// A stand-in for the World's detector: known edges, and what it was shown.
struct KnownEdges {
    std::vector<ImageLineSegment> edges{ImageLineSegment({80, 60}, {80, 180}),
                                        ImageLineSegment({80, 60}, {240, 60})};
    const CameraImage* seen = nullptr;
    CameraImage copy;
    int calls = 0;

    bv::slam::LineDetector detector()
    {
        return [this](const CameraImage& image, std::vector<ImageLineSegment>& out) {
            ++calls;
            seen = &image;
            copy.copyFrom(image);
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
    auto image = line_scene::renderPolygons(
        {{{{w / 2, 0}, {w, 0}, {w, h}, {w / 2, h}}, 200}}, 40, 1.0);
    image->metadata.intrinsics = intrinsics;
    return image;
}

TEST(FrameLineSegments, DetectedOnTheImageInTheFramesIntrinsics)
{
    bv::SparseConfig config;
    config.lineFeaturesEnabled = true;
    const KV::Intrinsics pinhole = line_scene::pinhole();
    KV::Intrinsics nearly = pinhole;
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
        known = KnownEdges{};
        const auto image = halvesImage(c.imageIntrinsics);
        Frame frame;
        frame.primaryIntrinsics = pinhole;
        bv::slam::detectLineSegments(config, *image, known.detector(),
                                     bv::slam::sideProfileBuilder(), frame);
        ASSERT_EQ(known.calls, 1) << c.name;
        EXPECT_EQ(known.seen == image.get(), !c.remapped) << c.name;
        EXPECT_TRUE(KV::intrinsicsNearlyEqual(known.copy.metadata.intrinsics,
                                              c.remapped ? pinhole : c.imageIntrinsics, 0.0f))
            << c.name;
        ASSERT_EQ(frame.lineSegments.size(), 2u) << c.name;
        for (const ImageLineSegment& s : frame.lineSegments)
            EXPECT_TRUE(s.hasSideData()) << c.name;
    }

    // The remapped image keeps the scene: the halves meet at the principal point's column.
    const CameraImage& seen = known.copy;
    EXPECT_LT(seen.pixels.data()[120 * seen.stride + 60], 60);
    EXPECT_GT(seen.pixels.data()[120 * seen.stride + 260], 180);
}

TEST(FrameLineSegments, SwitchedOffOrUnmappableLeavesTheSegments)
{
    bv::SparseConfig config;
    const auto image = halvesImage(line_scene::pinhole());
    Frame frame;
    frame.primaryIntrinsics = line_scene::pinhole();
    frame.lineSegments = {ImageLineSegment({1, 1}, {5, 5})};
    KnownEdges known;
    bv::slam::detectLineSegments(config, *image, known.detector(), {}, frame);
    EXPECT_EQ(known.calls, 0);
    ASSERT_EQ(frame.lineSegments.size(), 1u);

    // A target of another size: the remap tables cannot map it.
    config.lineFeaturesEnabled = true;
    KV::Intrinsics wide = line_scene::pinhole();
    wide.width = line_scene::kWidth * 4;
    frame.primaryIntrinsics = wide;
    EXPECT_THROW(bv::slam::detectLineSegments(config, *image, known.detector(), {}, frame),
                 std::invalid_argument);
    EXPECT_EQ(known.calls, 0);
    EXPECT_EQ(frame.lineSegments.size(), 1u);
}

// The extractor stand-in that keeps the hints it was given.
struct HintRecorder {
    std::vector<std::vector<bv::PixelPoint>> hints;

    bv::slam::KeypointDetector detector()
    {
        return [this](const CameraImage&, std::shared_ptr<void>&, const bv::slam::Vector3&,
                      const bv::slam::Vector3&, const std::vector<bv::PixelPoint>& predicted,
                      std::vector<bv::KeyPoint>& keypoints,
                      std::vector<bv::slam::Descriptor>& descriptors,
                      bv::slam::DetectionTiming*) {
            hints.push_back(predicted);
            keypoints.clear();
            descriptors.clear();
        };
    }
};

struct ReferenceHints : ::testing::Test {
    bv::SparseConfig config;
    bv::slam::World world{config};
    HintRecorder recorder;
    std::shared_ptr<Frame> host = bv::slam::makeSharedFrame();
    std::shared_ptr<Frame> live = std::make_shared<Frame>();
    std::shared_ptr<Frame> reference = std::make_shared<Frame>();

    FeatureMatch matchTo(const bv::slam::Vector3& point, int32_t provisional = 0)
    {
        FeatureMatch m;
        m.feature = host->addPointFeature(Frame::kFrameCamera, 0, 0, point, {}, {0, 0, 1}, 0, 10);
        m.provisional = provisional;
        return m;
    }

    void SetUp() override
    {
        config.primaryExtractor.usePredictedKeypoints = true;
        world.keypointExtractor = recorder.detector();
        host->id = {1, 1};
        host->setPose(Pose3d::identity());
        world.map.insert(host);

        reference->id = {1, 2};
        reference->setPose(Pose3d::identity());
        auto referenceSlot = std::make_shared<bv::slam::LiveFrameSlot>();
        referenceSlot->frame = reference;
        referenceSlot->matchesA = {matchTo({0.1, -0.05, 2.0}), matchTo({0.3, 0.0, 2.0}, 1),
                                   matchTo({0.0, 0.0, -1.0})};
        FeatureMatch gone = matchTo({0.2, 0.2, 2.0});
        host->removePointFeature(gone.feature);
        referenceSlot->matchesA.push_back(gone);
        world.trackingReference = std::make_shared<bv::slam::TrackingReference>(referenceSlot);

        live->id = {1, 3};
        live->cameraKind = 1;
        live->setPose(line_scene::translation(0.1, 0.0, 0.0));
        live->primaryImage = line_scene::uniformImage(100, 1.0);
        live->primaryMetadata.intrinsics = line_scene::pinhole();
        live->primaryIntrinsics = line_scene::pinhole();
        world.liveFrameSlot = std::make_shared<bv::slam::LiveFrameSlot>();
        world.liveFrameSlot->frame = live;
    }
};

TEST_F(ReferenceHints, LiveFrameGetsTheReferencePointsProjected)
{
    bv::slam::detectFrameKeypoints(config, world, *live);
    ASSERT_EQ(recorder.hints.size(), 1u);
    ASSERT_EQ(recorder.hints[0].size(), 1u); // provisional, behind and removed points left out
    EXPECT_NEAR(recorder.hints[0][0].x, line_scene::kWidth / 2.0, 1e-3);
    EXPECT_NEAR(recorder.hints[0][0].y, line_scene::kHeight / 2.0 - line_scene::kFocal * 0.025,
                1e-3);
}

TEST_F(ReferenceHints, NoHintsUnlessAskedForTheLiveFrameWithAPosedReference)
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
        world.liveFrameSlot->frame = c.liveFrame ? live : reference;
        Pose3d pose = Pose3d::identity();
        if (!c.posed)
            pose.m[9] = std::nan("");
        reference->setPose(pose);
        recorder.hints.clear();
        bv::slam::detectFrameKeypoints(config, world, *live);
        ASSERT_EQ(recorder.hints.size(), 1u) << c.name;
        EXPECT_TRUE(recorder.hints[0].empty()) << c.name;
    }
}

} // namespace frame_line_segments_test
