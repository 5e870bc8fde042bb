/*
 * Checks how depth frames from several poses are fused into one canvas fixed by the first frame. A
 * run opens with begin, which sets up the canvas and copies the first depth in; addFrame then
 * registers each further frame to that view and merges it pixel by pixel, and reset drops the run.
 * The cases steer this path through the settings: forward splat, backward warp or vectorised
 * registration on one side, running mean or noise model on the other. Most read single pixels
 * whose value can be worked out by hand, while the room case compares a whole fused view with a
 * rendered one.
 */
#include "tracking/dense/accumulation/DepthFrameAccumulator.h"
#include "tracking/dense/accumulation/DenseKeyframeModel.h"

#include "DenseFrameFixtures.h"
#include "kvtest/RoomFrames.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace {

// The default canvas doubles this to 640 × 480 at the same focal length, so input pixel (x, y)
// lands on canvas pixel (x + 160, y + 120) when the pose does not change. Many pixel positions
// below rest on that shift.
KV::Intrinsics smallCamera()
{
    return KV::Intrinsics(320, 240, 262.5f, 262.5f, 160.0f, 120.0f, 0, 0, 0, 0, 0);
}

// A payload whose millimetre image is ready.
void makeFrame(DepthFrameData& frame, const KV::Intrinsics& in,
               const std::function<float(int32_t, int32_t)>& depthAt)
{
    densetest::makeDepth(frame.millimeterImage, in, depthAt);
    // Has to follow makeDepth, so that the payload's metadata matches the image it describes.
    frame.metadata = frame.millimeterImage.metadata;
}

void makeFlatFrame(DepthFrameData& frame, const KV::Intrinsics& in, float millimetres)
{
    makeFrame(frame, in, [millimetres](int32_t, int32_t) { return millimetres; });
}

// With both other registration methods switched off, addFrame uses the forward splat, which
// carries input pixels onto the canvas one by one. Tests that need another method switch it back
// on after calling this.
DepthAccumulatorSettings splatSettings()
{
    DepthAccumulatorSettings settings;
    settings.vectorisedRegistration = 0;
    settings.backwardWarp = 0;
    return settings;
}

float at(const DepthImage& image, int32_t x, int32_t y)
{
    return *image.pixelAt(x, y);
}

} // namespace

TEST(DepthFrameAccumulator, DoubleFieldOfViewKeepsFocalLengthAndCentresFirstFrame)
{
    DepthFrameData frame;
    makeFlatFrame(frame, smallCamera(), 1000.0f);
    DepthFrameAccumulator accumulator{DepthAccumulatorSettings()};
    accumulator.begin(frame, Pose3f::identity());

    const KV::Intrinsics& out = accumulator.outputIntrinsics();
    EXPECT_EQ(out.width, 640);
    EXPECT_EQ(out.height, 480);
    EXPECT_FLOAT_EQ(out.fx, 262.5f);
    EXPECT_FLOAT_EQ(out.fy, 262.5f);
    EXPECT_FLOAT_EQ(out.cx, 320.0f);
    EXPECT_FLOAT_EQ(out.cy, 240.0f);
    // The derived size is written back into the settings, so a caller can read it there as well as
    // from the output intrinsics.
    EXPECT_EQ(accumulator.settings().outputWidth, 640);
    EXPECT_EQ(accumulator.frameCount(), 1);
    EXPECT_TRUE(accumulator.started());

    const DepthImage& depth = accumulator.accumulatedDepth();
    ASSERT_EQ(depth.width, 640);
    // The input covers the central half of the canvas, pixel for pixel.
    EXPECT_EQ(at(depth, 160, 120), 1000.0f);
    // The last input pixel (319, 239) plus the shift of (160, 120) gives (479, 359); one step
    // further in either direction has no data.
    EXPECT_EQ(at(depth, 479, 359), 1000.0f);
    EXPECT_TRUE(std::isnan(at(depth, 159, 120)));
    EXPECT_TRUE(std::isnan(at(depth, 480, 360)));
    // The first frame enters with weight 0 but count 1. NaN marks canvas pixels without a sample,
    // so a weight of 0 must not be read as empty.
    EXPECT_EQ(accumulator.weightImage().at(320, 240), 0.0f);
    EXPECT_TRUE(std::isnan(accumulator.weightImage().at(0, 0)));
    EXPECT_EQ(accumulator.countImage().at(320, 240), 1.0f);
    EXPECT_EQ(depth.metadata.intrinsics.width, 640);
}

TEST(DepthFrameAccumulator, TargetIntrinsicsOverrideTheDerivedCanvas)
{
    DepthAccumulatorSettings settings;
    // This canvas spans 100 / 50 = 2 m at a distance of 1 m while the input spans only 320 / 262.5
    // = 1.22 m, so the check looks at the centre, where both principal points meet.
    settings.targetIntrinsics = KV::Intrinsics(100, 80, 50.0f, 50.0f, 50.0f, 40.0f, 0, 0, 0, 0, 0);
    DepthFrameData frame;
    makeFlatFrame(frame, smallCamera(), 1000.0f);
    DepthFrameAccumulator accumulator(settings);
    accumulator.begin(frame, Pose3f::identity());
    EXPECT_EQ(accumulator.accumulatedDepth().width, 100);
    EXPECT_EQ(accumulator.accumulatedDepth().height, 80);
    EXPECT_EQ(at(accumulator.accumulatedDepth(), 50, 40), 1000.0f);
}

TEST(DepthFrameAccumulator, CountImageFusesARunningMean)
{
    DepthFrameAccumulator accumulator(splatSettings());
    DepthFrameData frame;
    makeFlatFrame(frame, smallCamera(), 1000.0f);
    // The last argument turns on the mean depth that is read at the end of this test.
    accumulator.begin(frame, Pose3f::identity(), nullptr, true);
    for (float depth : {1010.0f, 1020.0f}) {
        makeFlatFrame(frame, smallCamera(), depth);
        accumulator.addFrame(frame, Pose3f::identity());
    }
    EXPECT_EQ(accumulator.frameCount(), 3);
    // After the second frame the pixel holds 1005 with count 2; the third makes it (2 × 1005 +
    // 1020) / 3 = 1010.
    EXPECT_FLOAT_EQ(at(accumulator.accumulatedDepth(), 320, 240), 1010.0f);
    EXPECT_FLOAT_EQ(at(accumulator.accumulatedDepth(), 160, 120), 1010.0f);
    EXPECT_EQ(accumulator.countImage().at(320, 240), 3.0f);
    // A float running mean over many samples drifts a little.
    EXPECT_NEAR(accumulator.meanDepth(), 1010.0f, 1.0f);
    // Counts samples rather than frames, and the frame given to begin is included: 3 × 76800 =
    // 230400.
    EXPECT_EQ(accumulator.meanDepthCount(), 3 * 320 * 240);
}

TEST(DepthFrameAccumulator, MinimumDepthIsExclusiveAtBeginButInclusiveInTheSplat)
{
    DepthFrameAccumulator accumulator(splatSettings());
    DepthFrameData frame;
    // 300 mm sits exactly on the default minimum depth. begin rejects it and leaves the pixel NaN,
    // while addFrame accepts it, and with nothing to average against the fused value is the sample
    // itself.
    makeFlatFrame(frame, smallCamera(), 300.0f);
    accumulator.begin(frame, Pose3f::identity());
    EXPECT_TRUE(std::isnan(at(accumulator.accumulatedDepth(), 320, 240)));
    accumulator.addFrame(frame, Pose3f::identity());
    EXPECT_EQ(at(accumulator.registeredDepth(), 320, 240), 300.0f);
    EXPECT_EQ(at(accumulator.accumulatedDepth(), 320, 240), 300.0f);
}

TEST(DepthFrameAccumulator, NoiseModelFusionByCase)
{
    struct Case {
        const char* name;
        std::vector<float> samples;
        bool valid;
        // Read only when valid is true; the conflicting case holds 0 as a filler.
        float expected;
    };
    // sigma at 1 m is about 54.4 mm: 100 mm is within four sigma, 300 mm beyond.
    const Case cases[] = {
        {"second close sample replaces the weightless first", {1000, 1100}, true, 1100},
        {"conflicting second sample invalidates", {1000, 1300}, false, 0},
        {"agreeing samples after a conflict start afresh", {1000, 1300, 1200, 1200}, true, 1200},
        {"sample after a conflict is taken as it is", {1000, 1300, 1250}, true, 1250},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DepthAccumulatorSettings settings = splatSettings();
        // Without the count image, fusion goes by the noise model instead of the running mean.
        settings.countImageEnabled = 0;
        DepthFrameAccumulator accumulator(settings);
        DepthFrameData frame;
        makeFlatFrame(frame, smallCamera(), c.samples[0]);
        accumulator.begin(frame, Pose3f::identity());
        for (size_t i = 1; i < c.samples.size(); ++i)
            accumulator.fuseSample(320, 240, c.samples[i]);
        const float fused = at(accumulator.accumulatedDepth(), 320, 240);
        if (c.valid)
            EXPECT_NEAR(fused, c.expected, 1e-2f);
        else
            EXPECT_TRUE(std::isnan(fused));
    }
    // Samples outside the canvas, or before any canvas exists, are ignored.
    DepthFrameAccumulator idle(DepthAccumulatorSettings{});
    // No begin has been called, so there is no canvas to write to, and fusing must not create one.
    idle.fuseSample(0, 0, 1.0f);
    EXPECT_EQ(idle.accumulatedDepth().width, 0);
}

TEST(DepthFrameAccumulator, NoiseDefaultsAreStoredOnFirstUse)
{
    DepthAccumulatorSettings settings = splatSettings();
    settings.countImageEnabled = 0;
    DepthFrameAccumulator accumulator(settings);
    DepthFrameData frame;
    makeFlatFrame(frame, smallCamera(), 1000.0f);
    accumulator.begin(frame, Pose3f::identity());
    // Fusing a sample is what fills in the noise parameters, so the settings are read only after
    // this call.
    accumulator.fuseSample(320, 240, 1000.0f);
    EXPECT_FLOAT_EQ(accumulator.settings().noiseSlope, kDefaultNoiseSlope);
    // The offset is chosen so that slope × 300 + offset comes to 0.5, whatever the slope.
    EXPECT_FLOAT_EQ(accumulator.settings().noiseOffset, 0.5f - 300.0f * kDefaultNoiseSlope);
    EXPECT_EQ(accumulator.weightImage().at(320, 240), 1.0f);
}

TEST(DepthFrameAccumulator, ZBufferKeepsTheNearerPointOfTheSplat)
{
    // Two neighbouring input pixels land on one pixel of the coarser canvas.
    const KV::Intrinsics input(4, 4, 100.0f, 100.0f, 2.0f, 2.0f, 0, 0, 0, 0, 0);
    for (bool zBuffer : {false, true})
        for (bool nearFirst : {false, true}) {
            SCOPED_TRACE(testing::Message() << "zBuffer " << zBuffer << " nearFirst " << nearFirst);
            DepthAccumulatorSettings settings = splatSettings();
            settings.zBufferTest = zBuffer;
            // Half the focal length and half the centre map input position x to x / 2: the pixel
            // centres 0.5 and 1.5 go to 0.25 and 0.75, both in canvas column 0.
            settings.targetIntrinsics = KV::Intrinsics(2, 2, 50.0f, 50.0f, 1.0f, 1.0f, 0, 0, 0, 0, 0);
            DepthFrameAccumulator accumulator(settings);
            DepthFrameData frame;
            makeFlatFrame(frame, input, 1000.0f);
            accumulator.begin(frame, Pose3f::identity());
            const float first = nearFirst ? 900.0f : 1100.0f;
            const float second = nearFirst ? 1100.0f : 900.0f;
            // The other pixels are NaN because row 1 would land on the same canvas row and could
            // hide which of the two samples won.
            makeFrame(frame, input, [&](int32_t x, int32_t y) {
                return y == 0 && x < 2 ? (x == 0 ? first : second) : NAN;
            });
            accumulator.addFrame(frame, Pose3f::identity());
            // Without the depth test the later write stays, which is the pixel at x = 1. With it,
            // 900 wins in either order.
            const float expected = zBuffer ? 900.0f : second;
            EXPECT_EQ(at(accumulator.registeredDepth(), 0, 0), expected);
        }
}

TEST(DepthFrameAccumulator, RegionsOfInterestBoundFusionAndMarkTheSecondBox)
{
    auto boxes = std::make_shared<DepthRoiBoxes>();
    // First box: everything right of x = -0.2 m around the 1 m wall; second: x >= 0.
    boxes->firstOrigin = {-0.2f, -10.0f, 0.5f};
    boxes->firstSize = {20.0f, 20.0f, 1.0f};
    boxes->secondOrigin = {0.0f, -10.0f, 0.5f};
    boxes->secondSize = {20.0f, 20.0f, 1.0f};
    boxes->hasSecondBox = 1;
    DepthAccumulatorSettings settings = splatSettings();
    // Scale 1 keeps the canvas at the input's 320 × 240, so the columns used below are input
    // columns too.
    settings.fieldOfViewScale = 1.0f;
    DepthFrameAccumulator accumulator(settings);
    DepthFrameData frame;
    makeFlatFrame(frame, smallCamera(), 1000.0f);
    accumulator.begin(frame, Pose3f::identity(), boxes);

    const auto mask = accumulator.roiMask();
    // Stops the test here if there is no mask, since the checks below dereference it.
    ASSERT_TRUE(mask);
    const DepthImage& depth = accumulator.accumulatedDepth();
    // x = (u + 0.5 − 160) / 262.5 m at 1 m: -0.2 m is near u = 107, 0 at u = 160.
    EXPECT_TRUE(std::isnan(at(depth, 100, 120)));
    // Column 120 lies at (120.5 − 160) / 262.5 = −0.15 m: inside the first box but left of the
    // second, so it has depth and mask 0. Column 200 lies at +0.15 m, inside both.
    EXPECT_EQ(at(depth, 120, 120), 1000.0f);
    EXPECT_EQ(mask->at(120, 120), 0);
    EXPECT_EQ(at(depth, 200, 120), 1000.0f);
    EXPECT_EQ(mask->at(200, 120), 1);

    // Fusion outside the first box is refused; inside it the mask follows the fused point.
    accumulator.addFrame(frame, Pose3f::identity());
    EXPECT_TRUE(std::isnan(at(depth, 100, 120)));
    EXPECT_EQ(accumulator.countImage().at(200, 120), 2.0f);
    // The depth argument is in metres, unlike the millimetres of the images: 1.0 is the wall,
    // within the box's z range of 0.5 to 1.5.
    EXPECT_FALSE(accumulator.isInsideRoi(100.0f, 120.0f, 1.0f, false));
    EXPECT_TRUE(accumulator.isInsideRoi(200.0f, 120.0f, 1.0f, false));
}

TEST(DepthFrameAccumulator, PoseChangeByCase)
{
    struct Case {
        const char* name;
        double degrees, ax, ay, az;
        bool headingOnly;
        bool expected;
    };
    // The heading is the viewing direction seen from above, so tilt and roll leave it alone and
    // only a turn about the vertical moves it. Each pose is also shifted by 3 m, which must not
    // matter.
    const Case cases[] = {
        {"pure tilt ignored by the heading test", 30, 1, 0, 0, true, false},
        {"pure tilt seen by the full test", 30, 1, 0, 0, false, true},
        {"turn about the vertical seen by both", 20, 0, 1, 0, true, true},
        {"small turn below the threshold", 5, 0, 1, 0, false, false},
        {"roll about the optical axis ignored by the heading test", 40, 0, 0, 1, true, false},
    };
    const Pose3f reference = Pose3f::identity();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Pose3f turned =
            densetest::rotationAndTranslation(c.degrees, c.ax, c.ay, c.az, 3.0f, 0.0f, 0.0f);
        EXPECT_EQ(poseChangedBeyond(reference, turned, 10.0f, c.headingOnly), c.expected);
    }
    // A camera looking straight down has no heading: the full rotation decides.
    const Pose3f down = densetest::rotationAndTranslation(90, 1, 0, 0, 0, 0, 0);
    // The second factor turns the camera about its own optical axis. For a level camera the
    // heading test ignores such a roll, so a true result here shows the fallback at work.
    const Pose3f downTurned = densetest::rotationAndTranslation(90, 1, 0, 0, 0, 0, 0) *
                              densetest::rotationAndTranslation(20, 0, 0, 1, 0, 0, 0);
    EXPECT_TRUE(poseChangedBeyond(down, downTurned, 10.0f, true));
    // The bound itself counts as reached.
    EXPECT_TRUE(atLeast(5, 5));
    EXPECT_FALSE(atLeast(4, 5));
}

TEST(DepthFrameAccumulator, BackprojectPixelUndistortsOnlyWhenAsked)
{
    const KV::Intrinsics pinhole(640, 480, 500.0f, 400.0f, 320.0f, 240.0f, 0, 0, 0, 0, 0);
    // x = (420 − 320) / 500 × 2 = 0.4 and y = (140 − 240) / 400 × 2 = −0.5. Unequal focal lengths
    // would expose swapped axes, and with zero distortion the undistort flag changes nothing.
    const BVVector3<float> p = backprojectPixel(420.0f, 140.0f, pinhole, 2.0f, true);
    EXPECT_FLOAT_EQ(p.x, 0.4f);
    EXPECT_FLOAT_EQ(p.y, -0.5f);
    EXPECT_FLOAT_EQ(p.z, 2.0f);
    const KV::Intrinsics distorted(640, 480, 500.0f, 500.0f, 320.0f, 240.0f, 0.2f, 0, 0, 0, 0);
    // Without undistortion x is simply (600 − 320) / 500 = 0.56. The positive coefficient means
    // the lens pushed the point outwards, so the ideal x must be smaller.
    const BVVector3<float> raw = backprojectPixel(600.0f, 240.0f, distorted, 1.0f, false);
    const BVVector3<float> ideal = backprojectPixel(600.0f, 240.0f, distorted, 1.0f, true);
    EXPECT_FLOAT_EQ(raw.x, 0.56f);
    EXPECT_LT(ideal.x, raw.x - 0.01f);
}

TEST(DepthFrameAccumulator, MadeFrameCarriesTheFusedDepthAndTime)
{
    for (uint8_t registered : {uint8_t(0), uint8_t(1)}) {
        DepthAccumulatorSettings settings = splatSettings();
        settings.registeredKind = registered;
        DepthFrameAccumulator accumulator(settings);
        DepthFrameData frame;
        makeFlatFrame(frame, smallCamera(), 1000.0f);
        // Only the image's metadata gets this time, as frame.metadata was copied earlier. The
        // accumulator therefore has to read it from the image.
        frame.millimeterImage.metadata.timestamp = 12.5;
        accumulator.begin(frame, Pose3f::identity());
        const auto direct = accumulator.makeDepthFrame();
        // The frame as the engine makes it, from the keyframe model's copy of the run.
        DenseKeyframeModelSettings modelSettings;
        // The same settings go to both, so the direct frame and the one made through the model
        // must agree in size, depth and source.
        modelSettings.accumulator = settings;
        DenseKeyframeModel model(modelSettings);
        model.start(frame, Pose3f::identity(), nullptr, false);
        const auto viaModel = convertToDepthFrame(model.extract());
        for (const DepthFrameData* made : {direct.get(), viaModel.get()}) {
            EXPECT_EQ(made->millimeterImage.width, 640);
            EXPECT_EQ(*made->millimeterImage.pixelAt(320, 240), 1000.0f);
            EXPECT_EQ(made->metadata.depthSource, registered ? kDepthSourceShiftRecorded : kDepthSourceShift);
            EXPECT_EQ(made->metadata.intrinsics.width, 640);
        }
        EXPECT_DOUBLE_EQ(accumulator.timestamp(), 12.5);
        // Comes after the frames were made and the time was read, because it clears the run: the
        // pose turns NaN and the registered image loses its size.
        accumulator.reset();
        EXPECT_FALSE(accumulator.started());
        EXPECT_TRUE(accumulator.referencePose().hasNaN());
        EXPECT_EQ(accumulator.registeredDepth().width, 0);
    }
}

// Frames of the room seen while the camera turns are fused into the double-width canvas of the
// first pose; the result matches the wide view rendered from that pose and covers more of it
// than the first frame does.
TEST(DepthFrameAccumulator, RoomFramesFuseIntoTheWideView)
{
    for (bool vectorised : {true, false}) {
        SCOPED_TRACE(vectorised ? "vectorised registration" : "forward splat");
        kvtest::RoomFrameOptions clean;
        clean.noise = false;
        clean.quantise = false;
        clean.edgeHoles = false;
        DepthAccumulatorSettings settings;
        settings.vectorisedRegistration = vectorised;
        settings.zBufferTest = 1; // without it, walls behind the sphere overwrite its edge
        // The limits are in metres, and are widened here so that the room's walls are not cut off.
        settings.maxDepth = 10.0f;
        settings.minDepth = 0.1f;
        DepthFrameAccumulator accumulator(settings);

        // 0 must come first: it opens the run and fixes the canvas, and the turns to either side
        // then fill in what lies beyond the first view.
        const double angles[] = {0.0, 6.0, -6.0, 12.0, -12.0};
        kvtest::RoomRgbdFrame room;
        size_t firstCoverage = 0;
        for (double angle : angles) {
            const Pose3f pose = kvtest::roomOrbitPose(angle);
            kvtest::renderRoomFrame(room, pose, clean, smallCamera());
            DepthFrameData frame;
            frame.millimeterImage.copyFrom(room.depth);
            frame.metadata = room.depth.metadata;
            if (angle == 0.0) {
                accumulator.begin(frame, pose);
                const DepthImage& first = accumulator.accumulatedDepth();
                for (int32_t y = 0; y < first.height; ++y)
                    for (int32_t x = 0; x < first.width; ++x)
                        firstCoverage += std::isfinite(at(first, x, y));
            } else {
                accumulator.addFrame(frame, pose);
            }
        }
        kvtest::RoomRgbdFrame wide;
        // Rendered with the accumulator's own output camera, so that the fused and the wide view
        // can be compared pixel by pixel.
        kvtest::renderRoomFrame(wide, kvtest::roomOrbitPose(0.0), clean,
                                accumulator.outputIntrinsics());
        const DepthImage& fused = accumulator.accumulatedDepth();
        size_t coverage = 0, compared = 0, close = 0;
        for (int32_t y = 0; y < fused.height; ++y)
            for (int32_t x = 0; x < fused.width; ++x) {
                const float f = at(fused, x, y), w = at(wide.depth, x, y);
                coverage += std::isfinite(f);
                // Holes in either view are left out of the accuracy figure; missing pixels are
                // judged by the coverage check instead.
                if (!std::isfinite(f) || !std::isfinite(w))
                    continue;
                ++compared;
                // The tolerance grows with distance: 2 percent is 20 mm at 1 m and 60 mm at 3 m.
                close += std::fabs(f - w) < 0.02f * w;
            }
        // At least a quarter more than the first frame: if that filled its 76800 pixels, the fused
        // view needs more than 96000.
        EXPECT_GT(coverage, firstCoverage + firstCoverage / 4);
        // Also keeps the ratio below from dividing by zero.
        ASSERT_GT(compared, 0u);
        EXPECT_GT(double(close) / double(compared), 0.97);
    }
}

TEST(DepthFrameAccumulator, BackwardWarpSamplesTheInputInsideItsBorder)
{
    DepthAccumulatorSettings settings = splatSettings();
    settings.backwardWarp = 1;
    DepthFrameAccumulator accumulator(settings);
    DepthFrameData frame;
    // Depth rises by 1 mm per column, so a registered value tells which input position was
    // sampled.
    makeFrame(frame, smallCamera(), [](int32_t x, int32_t) { return 1000.0f + float(x); });
    accumulator.begin(frame, Pose3f::identity());
    accumulator.addFrame(frame, Pose3f::identity());
    const DepthImage& registered = accumulator.registeredDepth();
    // Canvas pixel (u, v) samples the input at the centre position (u − 159.5, v − 119.5),
    // interpolated between the stored samples of columns u − 160 and u − 159.
    EXPECT_NEAR(at(registered, 320, 240), 1160.5f, 1e-3f);
    EXPECT_NEAR(at(registered, 161, 121), 1001.5f, 1e-3f);
    // Column 100 would sample the input at 100 − 159.5 = −59.5, left of its first column.
    EXPECT_TRUE(std::isnan(at(registered, 100, 240)));
    EXPECT_TRUE(std::isnan(at(registered, 479, 240))); // the last column has no right neighbour
    // begin copied column 160 as it is, 1160, and the warp gave 1160.5; their mean is 1160.25.
    EXPECT_NEAR(at(accumulator.accumulatedDepth(), 320, 240), 1160.25f, 1e-3f);
}

TEST(DepthFrameAccumulator, UnusableScalesAndPosesFuseNothing)
{
    for (float scale : {0.0f, -2.0f, NAN}) {
        SCOPED_TRACE(scale);
        DepthAccumulatorSettings settings;
        settings.fieldOfViewScale = scale;
        DepthFrameAccumulator accumulator(settings);
        DepthFrameData frame;
        makeFlatFrame(frame, smallCamera(), 1000.0f);
        accumulator.begin(frame, Pose3f::identity());
        accumulator.addFrame(frame, Pose3f::identity());
        EXPECT_EQ(accumulator.accumulatedDepth().width, 0);
        // Both calls are counted although no canvas exists, so the frame count alone does not
        // prove that anything was fused.
        EXPECT_EQ(accumulator.frameCount(), 2);
    }
    for (bool vectorised : {true, false}) {
        DepthAccumulatorSettings settings = splatSettings();
        settings.vectorisedRegistration = vectorised;
        DepthFrameAccumulator accumulator(settings);
        DepthFrameData frame;
        makeFlatFrame(frame, smallCamera(), 1000.0f);
        accumulator.begin(frame, Pose3f::identity());
        // A default-constructed pose is not taken as identity: both registration methods must skip
        // the frame, leaving the count at the 1 that begin set.
        accumulator.addFrame(frame, Pose3f());
        EXPECT_EQ(accumulator.countImage().at(320, 240), 1.0f);
    }
}
