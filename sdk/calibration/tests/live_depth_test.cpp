// Live depth frames: decimation to the configured depth resolution, the rescaled calibration and
// the inputs that do not fit their target.

#include "calibration/live/LiveDepthCreation.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Neighbours differ by 13 along a row and by 7 down a column, so reading a wrong column or row
// next to the right one shows up. At 1280x960 the largest value is 959 * 7 + 1279 * 13 = 23340, so
// the mask changes nothing at the sizes used here.
std::vector<uint16_t> patternSamples(int width, int height)
{
    std::vector<uint16_t> samples(size_t(width) * size_t(height));
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            samples[size_t(y) * size_t(width) + size_t(x)] = uint16_t((y * 7 + x * 13) & 0xFFFF);
    return samples;
}

// The input borrows the samples through a raw pointer, so the vector must outlive each use of the
// result. The calibration is given at 1280x960 whatever the frame size, and the left and right
// values differ so that a mix-up of the two cameras is noticed.
bv::DepthFrameInput inputOf(const std::vector<uint16_t>& samples, int width, int height,
                            int targetWidth, int targetHeight)
{
    bv::DepthFrameInput input;
    input.inputWidth = width;
    input.inputHeight = height;
    input.pixels = samples.data();
    input.targetWidth = targetWidth;
    input.targetHeight = targetHeight;
    input.arrivalTime = 12.5;
    input.calibration.leftIntrinsics = KV::Intrinsics(1280, 960, 1000, 1001, 640, 480, 0.1f, 0, 0, 0, 0);
    input.calibration.rightIntrinsics = KV::Intrinsics(1280, 960, 1010, 1011, 650, 470, 0, 0, 0, 0, 0);
    input.pose = Pose3f::identity();
    input.extrinsics.setExtrinsics(0.05f, 0, 0, 0, 0, 0, 1);
    return input;
}

TEST(LiveDepth, DecimatesToTheTarget)
{
    struct Case {
        int width, height, targetWidth, targetHeight, factor;
    };
    // The factor is input width over target width, for example 1280 / 320 = 4. Factor 1 has to
    // pass the samples through unchanged.
    for (const Case& c : {Case{1280, 960, 640, 480, 2}, Case{1280, 960, 320, 240, 4},
                          Case{640, 480, 640, 480, 1}, Case{320, 240, 320, 240, 1},
                          Case{640, 480, 320, 240, 2}}) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " -> " << c.targetWidth);
        const std::vector<uint16_t> samples = patternSamples(c.width, c.height);
        DepthImageMetadata metadata;
        const auto kind = bv::createLiveDepthPayload(
            inputOf(samples, c.width, c.height, c.targetWidth, c.targetHeight), &metadata);
        ASSERT_TRUE(kind);
        const DisparityRecord& record = kind->primary;
        ASSERT_EQ(record.width, c.targetWidth);
        ASSERT_EQ(record.height, c.targetHeight);
        // Target pixel (x, y) must be exactly the input sample at (factor * x, factor * y), with
        // no averaging. Steps of 37 and 29 keep the number of checks low while visiting changing
        // columns and rows.
        for (int y = 0; y < c.targetHeight; y += 37)
            for (int x = 0; x < c.targetWidth; x += 29)
                ASSERT_EQ(record.row(y)[x],
                          samples[size_t(c.factor * y) * size_t(c.width) + size_t(c.factor * x)])
                    << x << "," << y;
        // The steps above never land on the last row, so the far corner is checked on its own. An
        // error in the row length or the factor adds up to its largest offset there.
        EXPECT_EQ(record.row(c.targetHeight - 1)[c.targetWidth - 1],
                  samples[size_t(c.factor * (c.targetHeight - 1)) * size_t(c.width) +
                          size_t(c.factor * (c.targetWidth - 1))]);

        // The scale is relative to the 1280 wide calibration and not to the input. For 640x480 to
        // 320x240 the samples are decimated by 2 while the intrinsics shrink by 4.
        const float s = float(c.targetWidth) / 1280.f;
        const KV::Intrinsics& depth = record.calibration.depthIntrinsics;
        EXPECT_EQ(depth.width, c.targetWidth);
        // The depth intrinsics derive from the right camera, with cx moved by 7.5 before scaling.
        // At a target width of 640 this gives 642.5 * 0.5 + 0.25 = 321.5, at 320 it gives 160.875.
        // The 0.25 is the same at both scales.
        EXPECT_NEAR(depth.cx, (650 - 7.5f) * s + 0.25f, 1e-3);
        EXPECT_NEAR(depth.fx, 1010 * s, 1e-3);
        EXPECT_NEAR(record.calibration.leftIntrinsics.cx, 640 * s + 0.25f, 1e-3);
        EXPECT_NEAR(record.calibration.rightIntrinsics.cy, 470 * s + 0.25f, 1e-3);
        // Element 0 is the x translation set in inputOf; element 6 is the last quaternion value, 1
        // where there is no rotation.
        EXPECT_FLOAT_EQ(record.calibration.extrinsicsReference2[0], 0.05f);
        EXPECT_FLOAT_EQ(record.calibration.extrinsicsReference0[6], 1.f);

        // inputOf sets none of these three values, so they are the creation's own and do not
        // change with the resolution.
        EXPECT_FLOAT_EQ(metadata.shiftModel.cmosAndEmitterDistance, 6.5f);
        EXPECT_FLOAT_EQ(metadata.shiftModel.referencePlaneDistance, 90.f);
        EXPECT_FLOAT_EQ(metadata.shiftModel.planePixelSize, 0.078f);
        EXPECT_EQ(metadata.pixelSizeFactor, 1);
        EXPECT_EQ(metadata.depthSource, kDepthSourceStereo);
        // The metadata must repeat the rescaled depth intrinsics, not those of the full
        // calibration; a reader of either gets the same camera.
        EXPECT_NEAR(metadata.recordedIntrinsics.cx, depth.cx, 1e-6);
        EXPECT_DOUBLE_EQ(metadata.arrivalTimestamp, 12.5);
    }
}

TEST(LiveDepth, InputsThatDoNotFitGiveNoFrame)
{
    struct Case {
        const char* name;
        int width, height, targetWidth, targetHeight;
    };
    // In the second case 700 / 640 is 1 in whole numbers, which leaves 60 samples a row too many.
    // In the third the widths match, but 600 rows do not go into 480. Both are refused rather than
    // cropped.
    for (const Case& c : {Case{"target wider than the nominal input", 640, 480, 1280, 960},
                          Case{"rows wider than the target at factor 1", 700, 480, 640, 480},
                          Case{"more rows than the target", 640, 600, 640, 480},
                          Case{"empty input", 0, 0, 640, 480},
                          Case{"empty target", 640, 480, 0, 0}}) {
        // At least one sample is allocated even for the empty input, so its pixel pointer is not
        // null and the refusal has to come from the size.
        const std::vector<uint16_t> samples =
            patternSamples(std::max(c.width, 1), std::max(c.height, 1));
        const bv::DepthFrameInput input =
            inputOf(samples, c.width, c.height, c.targetWidth, c.targetHeight);
        DepthImageMetadata metadata;
        // Both entry points must refuse the same inputs, the payload alone and the whole frame.
        EXPECT_FALSE(bv::createLiveDepthPayload(input, &metadata)) << c.name;
        EXPECT_FALSE(bv::createLiveDepthFrameData(input)) << c.name;
    }
}

TEST(LiveDepth, FrameCarriesTheKindAndMetadata)
{
    const std::vector<uint16_t> samples = patternSamples(1280, 960);
    const auto frame = bv::createLiveDepthFrameData(inputOf(samples, 1280, 960, 640, 480));
    ASSERT_TRUE(frame);
    ASSERT_TRUE(frame->kind);
    // The frame holds its kind through a base pointer. The cast gives null for any other kind, and
    // the assertion then stops the test before the pointer is used.
    const auto* kind = dynamic_cast<const StereoDisparityDepthKind*>(frame->kind.get());
    ASSERT_NE(kind, nullptr);
    // Target pixel (10, 10) at factor 2 is input pixel (20, 20), hence row 20 of 1280 samples and
    // column 20.
    EXPECT_EQ(kind->primary.row(10)[10], samples[20 * 1280 + 20]);
    EXPECT_EQ(frame->metadata.recordedIntrinsics.width, 640);
    EXPECT_NEAR(frame->metadata.recordedIntrinsics.cx, (650 - 7.5f) * 0.5f + 0.25f, 1e-3);
    EXPECT_DOUBLE_EQ(frame->metadata.arrivalTimestamp, 12.5);
}

} // namespace
