// The per-frame feature preparation: which frames are prepared, what the extractor receives and
// where its results go, the raw copy beside the undistorted keypoints and the grid's rectangle,
// and the keypoint depths read from a depth frame by each sampling mode.

#include "slam/records/Frame.h"
#include "slam/records/KeypointDepthSampling.h"
#include "slam/records/SparseConfig.h"
#include "slam/world/FramePreparation.h"
#include "slam/world/World.h"

#include "frames/camera/FisheyeModel.h"
#include "frames/depth/DepthFrameData.h"
#include "frames/images/CameraImage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace {

using bv::KeyPoint;
using bv::slam::Frame;
using bv::slam::FrameImageData;
using bv::slam::World;

constexpr int kPreparationWidth = 640;
constexpr int kPreparationHeight = 480;

KV::Intrinsics camera(float k1 = 0.0f)
{
    return KV::Intrinsics(kPreparationWidth, kPreparationHeight, 500, 500, 320, 240, k1, 0, 0, 0, 0);
}

std::shared_ptr<CameraImage> blankImage()
{
    auto image = std::make_shared<CameraImage>();
    image->allocate8bit(kPreparationWidth, kPreparationHeight);
    return image;
}

KeyPoint at(float x, float y)
{
    return KeyPoint(x, y, 7.0f, 0.0f, 1.0f);
}

// A stand-in extractor: fixed keypoints per image, and a record of what it was handed.
struct FakeExtractor {
    std::vector<KeyPoint> first;
    std::vector<KeyPoint> second;
    const CameraImage* secondImage = nullptr;
    int calls = 0;
    int timedCalls = 0;
    std::vector<bv::slam::Vector3> gravities;

    bv::slam::KeypointDetector detector()
    {
        return [this](const CameraImage& image, std::shared_ptr<void>&,
                      const bv::slam::Vector3& gravity, const bv::slam::Vector3&,
                      const bv::KeypointPrior&, std::vector<KeyPoint>& keypoints,
                      std::vector<bv::slam::Descriptor>& descriptors,
                      bv::slam::DetectionTiming* timing) {
            ++calls;
            gravities.push_back(gravity);
            keypoints = &image == secondImage ? second : first;
            descriptors.assign(keypoints.size() / 2, bv::slam::Descriptor{}); // short: padded
            if (timing) {
                ++timedCalls;
                timing->values[0] = 1.5;
                timing->values[1] = 2.5;
            }
        };
    }
};

struct Preparation : ::testing::Test {
    bv::SparseConfig config;
    World world{config};
    FakeExtractor extractor;
    std::shared_ptr<Frame> frame = std::make_shared<Frame>();

    void SetUp() override
    {
        world.keypointExtractor = extractor.detector();
        frame->cameraKind = 1;
        frame->primaryImage = blankImage();
        frame->primaryMetadata.intrinsics = camera();
        frame->primaryIntrinsics = camera();
    }
};

TEST_F(Preparation, OnlyKnownCameraKindsArePrepared)
{
    for (int32_t kind : {0, 4, -1}) {
        frame->cameraKind = kind;
        frame->detectedKeypoints.keypoints = {at(1, 2), at(3, 4)};
        frame->griddedKeypoints.keypoints = {at(5, 6)};
        EXPECT_FALSE(bv::slam::prepareFrameFeatures(config, world, *frame)) << kind;
        EXPECT_EQ(frame->detectedKeypoints.keypoints.size(), 2u);
        EXPECT_EQ(frame->griddedKeypoints.keypoints.size(), 1u);

        FrameImageData record;
        record.cameraKind = kind;
        record.detectedKeypoints.keypoints = {at(1, 2)};
        EXPECT_FALSE(bv::slam::prepareFrameFeatures(config, world, record));
        EXPECT_EQ(record.detectedKeypoints.keypoints.size(), 1u);
    }
    EXPECT_EQ(extractor.calls, 0);
}

TEST_F(Preparation, DetectionFillsKeypointsDescriptorsAndGrid)
{
    extractor.first = {at(10, 20), at(300.5f, 200.25f), at(639, 479)};
    frame->detectedKeypoints.depths = {1.0, 2.0, 3.0, 4.0};
    ASSERT_TRUE(bv::slam::prepareFrameFeatures(config, world, *frame));
    const auto& detected = frame->detectedKeypoints;
    ASSERT_EQ(detected.keypoints.size(), 3u);
    EXPECT_EQ(detected.descriptors.size(), 3u); // one row per keypoint
    EXPECT_EQ(frame->griddedKeypoints.keypoints.size(), 3u);
    EXPECT_TRUE(detected.depths.empty()); // no depth frame: cleared, not sampled

    std::vector<KeyPoint> found;
    std::vector<uint64_t> indices;
    frame->featureGrid.featuresInArea(300, 200, 2, -1, -1, found, indices);
    ASSERT_EQ(indices.size(), 1u);
    EXPECT_EQ(indices[0], 1u);

    // No keypoints: an empty grid and an empty depth list (also with a depth frame).
    extractor.first.clear();
    frame->depthFrame = std::make_shared<DepthFrameData>();
    frame->depthFrame->metadata.intrinsics = camera();
    ASSERT_TRUE(bv::slam::prepareFrameFeatures(config, world, *frame));
    EXPECT_TRUE(frame->detectedKeypoints.keypoints.empty());
    EXPECT_TRUE(frame->detectedKeypoints.depths.empty());
    frame->featureGrid.featuresInArea(320, 240, 1000, -1, -1, found, indices);
    EXPECT_TRUE(indices.empty());
}

TEST_F(Preparation, TimingOnlyWhenAFlagAsksForIt)
{
    extractor.first = {at(10, 20)};
    ASSERT_TRUE(bv::slam::prepareFrameFeatures(config, world, *frame));
    EXPECT_EQ(extractor.timedCalls, 0);
    EXPECT_FALSE(world.metrics.hasDoubleSeries(bv::slam::kKeypointDetectionTimeFlag));
    EXPECT_FALSE(world.metrics.hasDoubleSeries(bv::slam::kKeypointDescriptionTimeFlag));

    int series = 0;
    for (const char* flag :
         {bv::slam::kKeypointDetectionTimeFlag, bv::slam::kKeypointDescriptionTimeFlag,
          bv::slam::kSecondCameraTimeFlag, bv::slam::kFeaturePreparationTimeFlag}) {
        config.enabledFlags = {flag};
        ASSERT_TRUE(bv::slam::prepareFrameFeatures(config, world, *frame));
        ++series;
        EXPECT_EQ(extractor.timedCalls, series) << flag;
        EXPECT_EQ(world.metrics.doubleSeries(bv::slam::kKeypointDetectionTimeFlag),
                  std::vector<double>(size_t(series), 1.5));
        EXPECT_EQ(world.metrics.doubleSeries(bv::slam::kKeypointDescriptionTimeFlag),
                  std::vector<double>(size_t(series), 2.5));
    }
}

TEST_F(Preparation, SecondCameraDetectionFollowsItsSwitch)
{
    // A stereo pair whose first camera is distorted: detections but no stereo matching.
    frame->cameraKind = 2;
    frame->primaryMetadata.intrinsics = camera(0.0001f);
    frame->secondaryImage = blankImage();
    frame->secondaryMetadata.intrinsics = camera();
    frame->secondaryIntrinsics = camera();
    Pose3d quarterTurn = Pose3d::identity(); // 90° about z: x → y, y → −x
    quarterTurn.r(0, 0) = 0;
    quarterTurn.r(1, 1) = 0;
    quarterTurn.r(1, 0) = 1;
    quarterTurn.r(0, 1) = -1;
    frame->secondaryFromPrimary = quarterTurn;
    frame->gravityDirection = {0.0, 1.0, 0.0};
    extractor.secondImage = frame->secondaryImage.get();
    extractor.first = {at(100, 100), at(200, 100)};
    extractor.second = {at(90, 100)};

    config.detectSecondCamera = false;
    ASSERT_TRUE(bv::slam::prepareFrameFeatures(config, world, *frame));
    EXPECT_EQ(extractor.calls, 1);
    EXPECT_TRUE(frame->detectedKeypoints.secondaryKeypoints.empty());

    config.detectSecondCamera = true;
    ASSERT_TRUE(bv::slam::prepareFrameFeatures(config, world, *frame));
    EXPECT_EQ(extractor.calls, 3);
    ASSERT_EQ(frame->detectedKeypoints.secondaryKeypoints.size(), 1u);
    EXPECT_EQ(frame->detectedKeypoints.secondaryDescriptors.size(), 1u);
    ASSERT_EQ(extractor.gravities.size(), 3u);
    EXPECT_NEAR(extractor.gravities[2][0], -1.0, 1e-12); // rotated into camera 2
    EXPECT_NEAR(extractor.gravities[2][1], 0.0, 1e-12);
    EXPECT_TRUE(frame->detectedKeypoints.depths.empty()); // no matching, no depths
}

TEST_F(Preparation, RawCopyUndistortedKeypointsAndGridRectangle)
{
    extractor.first = {at(20, 30), at(600, 400), at(320, 240)};
    struct Case {
        const char* name;
        float k1;
        bool fisheye;
    };
    for (const Case& c : {Case{"no distortion", 0.0f, false},
                          Case{"no distortion, fisheye model present", 0.0f, true},
                          Case{"barrel distortion", -0.2f, false},
                          Case{"fisheye model", 0.1f, true}}) {
        frame->primaryMetadata.intrinsics = camera(c.k1);
        frame->primaryMetadata.kannalaBrandt = FisheyeIntrinsics{};
        if (c.fisheye)
            frame->primaryMetadata.kannalaBrandt = {450, 450, 320, 240, 0.05f, 0.01f, 0, 0,
                                                    kPreparationWidth, kPreparationHeight};
        ASSERT_TRUE(bv::slam::prepareFrameFeatures(config, world, *frame)) << c.name;

        const auto undistort = [&](float x, float y) {
            if (c.k1 == 0.0f)
                return bv::PixelPoint{x, y};
            if (c.fisheye) {
                const PixelPosition p = fisheyePixelToPinholePixel(
                    {x, y}, frame->primaryMetadata.kannalaBrandt, frame->primaryIntrinsics);
                return bv::PixelPoint{p.x, p.y};
            }
            KV::Intrinsics::undistortPixel(x, y, frame->primaryMetadata.intrinsics);
            return bv::PixelPoint{x, y};
        };
        for (size_t i = 0; i < extractor.first.size(); ++i) {
            const KeyPoint& raw = frame->griddedKeypoints.keypoints[i];
            EXPECT_EQ(raw.x, extractor.first[i].x) << c.name;
            EXPECT_EQ(raw.y, extractor.first[i].y) << c.name;
            const bv::PixelPoint u = undistort(raw.x, raw.y);
            EXPECT_FLOAT_EQ(frame->detectedKeypoints.keypoints[i].x, u.x) << c.name;
            EXPECT_FLOAT_EQ(frame->detectedKeypoints.keypoints[i].y, u.y) << c.name;
        }
        const bv::PixelPoint lo = undistort(0, 0);
        const bv::PixelPoint hi = undistort(kPreparationWidth, kPreparationHeight);
        EXPECT_FLOAT_EQ(frame->featureGrid.minCorner().x, lo.x) << c.name;
        EXPECT_FLOAT_EQ(frame->featureGrid.minCorner().y, lo.y) << c.name;
        EXPECT_FLOAT_EQ(frame->featureGrid.maxCorner().x, hi.x) << c.name;
        EXPECT_FLOAT_EQ(frame->featureGrid.maxCorner().y, hi.y) << c.name;
        if (c.k1 < 0.0f) { // barrel: the undistorted corners lie outside the image
            EXPECT_LT(lo.x, 0.0f);
            EXPECT_GT(hi.y, float(kPreparationHeight));
        }
    }
}

TEST_F(Preparation, RecordsThatCannotBePreparedAreLeftAlone)
{
    extractor.first = {at(10, 10)};
    FrameImageData ready;
    ready.cameraKind = 1;
    ready.frameId = {1, 2};
    ready.primaryImage = blankImage();
    ready.primaryMetadata.intrinsics = camera();
    bv::slam::detectAndGridImageRecord(config, world.keypointExtractor, ready, nullptr);
    EXPECT_EQ(ready.detectedKeypoints.keypoints.size(), 1u);
    EXPECT_EQ(ready.griddedKeypoints.keypoints.size(), 1u);

    FrameImageData noId = ready;
    noId.frameId = {};
    FrameImageData noIntrinsics = ready;
    noIntrinsics.primaryMetadata.intrinsics = KV::Intrinsics();
    FrameImageData noImage = ready;
    noImage.primaryImage.reset();
    for (FrameImageData* record : {&noId, &noIntrinsics, &noImage}) {
        record->detectedKeypoints.keypoints = {at(1, 1), at(2, 2)};
        bv::slam::detectAndGridImageRecord(config, world.keypointExtractor, *record, nullptr);
        EXPECT_EQ(record->detectedKeypoints.keypoints.size(), 2u);
    }
    EXPECT_EQ(extractor.calls, 1);
}

// Depth image of 640 x 480 millimetres: value 1000 + x + 2y at pixel (x, y).
std::shared_ptr<DepthFrameData> rampDepth(const KV::Intrinsics& intrinsics)
{
    auto depth = std::make_shared<DepthFrameData>();
    depth->metadata.intrinsics = intrinsics;
    DepthImage& image = depth->millimeterImage;
    image.resetTo(intrinsics.width, intrinsics.height);
    for (int y = 0; y < image.height; ++y)
        for (int x = 0; x < image.width; ++x)
            reinterpret_cast<float*>(image.pixels.data() + y * image.stride)[x] =
                float(1000 + x + 2 * y);
    return depth;
}

double ramp(double x, double y)
{
    return (1000.0 + x + 2.0 * y) * 0.001;
}

TEST(KeypointDepthSampling, ModesBoundsAndScale)
{
    const double nan = std::nan("");
    auto depth = rampDepth(camera());
    reinterpret_cast<float*>(depth->millimeterImage.pixels.data() +
                             20 * depth->millimeterImage.stride)[31] = std::nanf("");
    struct Case {
        int32_t mode;
        float x;
        float y;
        double expected;
    };
    const Case cases[] = {
        {1, 639.9f, 479.9f, ramp(639, 479)},
        {1, 640.0f, 10.0f, nan},
        {1, 10.0f, -0.01f, nan},
        {1, 0.0f, 0.0f, ramp(0, 0)},
        {0, 10.5f, 20.5f, ramp(10, 20)},
        {0, 11.0f, 20.5f, ramp(10.5, 20)},
        {0, 0.2f, 0.2f, ramp(0, 0)},             // clamped at the border
        {0, 31.0f, 20.5f, nan},                   // a NaN neighbour spoils the blend
        {2, 31.0f, 20.5f, ramp(30, 20)},          // ... and is skipped here
        {2, 11.0f, 21.0f, ramp(10.5, 20.5)},
        {3, 10.5f, 20.5f, nan},                   // unknown mode
    };
    for (const Case& c : cases) {
        Frame frame;
        frame.primaryMetadata.intrinsics = camera();
        frame.depthFrame = depth;
        frame.detectedKeypoints.keypoints = {at(c.x, c.y)};
        bv::slam::sampleKeypointDepths(c.mode, frame);
        ASSERT_EQ(frame.detectedKeypoints.depths.size(), 1u);
        const double d = frame.detectedKeypoints.depths[0];
        if (std::isnan(c.expected))
            EXPECT_TRUE(std::isnan(d)) << "mode " << c.mode << " at " << c.x << ", " << c.y;
        else
            EXPECT_NEAR(d, c.expected, 1e-9) << "mode " << c.mode << " at " << c.x << ", " << c.y;
    }

    // A depth camera of half the resolution: (100.4, 50.6) maps to (50.2, 25.3).
    const KV::Intrinsics half(320, 240, 250, 250, 160, 120, 0, 0, 0, 0, 0);
    FrameImageData record;
    record.primaryMetadata.intrinsics = camera();
    record.depthFrame = rampDepth(half);
    record.detectedKeypoints.keypoints = {at(100.4f, 50.6f), at(700, 10)};
    bv::slam::sampleKeypointDepths(1, record);
    ASSERT_EQ(record.detectedKeypoints.depths.size(), 2u);
    EXPECT_NEAR(record.detectedKeypoints.depths[0], ramp(50, 25), 1e-9);
    EXPECT_TRUE(std::isnan(record.detectedKeypoints.depths[1]));
}

} // namespace
