#include "frames/depth/DepthFrameData.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

KV::Intrinsics pinhole(int32_t width, int32_t height, float f, float cx, float cy)
{
    return KV::Intrinsics(width, height, f, f, cx, cy, 0, 0, 0, 0, 0);
}

// A width × height millimetre image, every pixel NaN.
DepthImage emptyImage(const KV::Intrinsics& intrinsics)
{
    DepthImage image;
    image.allocate(intrinsics.width, intrinsics.height);
    image.metadata.recordedIntrinsics = intrinsics;
    for (int32_t y = 0; y < image.height; ++y)
        for (int32_t x = 0; x < image.width; ++x)
            *image.pixelAt(x, y) = NAN;
    return image;
}

Pose3f turnAboutY(float angle)
{
    Pose3f pose = Pose3f::identity();
    pose.r(0, 0) = std::cos(angle);
    pose.r(0, 2) = std::sin(angle);
    pose.r(2, 0) = -std::sin(angle);
    pose.r(2, 2) = std::cos(angle);
    return pose;
}

// Pixel (0, 0) of a 4 × 2 source with cx = 2 looks along x = −1.5 / f: a target whose cx is 1
// places it at column −0.5, which truncates to 0; with cx = 0.3 at −1.2, off the image.
TEST(RowReprojection, TruncatesTowardZeroAndDropsOffImagePixels)
{
    DepthImage source = emptyImage(pinhole(4, 2, 100.0f, 2.0f, 1.0f));
    *source.pixelAt(0, 0) = 1000.0f;
    const std::vector<Pose3f> rows(2, Pose3f::identity());
    struct Case {
        float targetCx;
        bool written;
    };
    for (const Case& c : {Case{1.0f, true}, Case{0.3f, false}, Case{2.0f, true}, Case{-0.6f, false}}) {
        SCOPED_TRACE(c.targetCx);
        DepthImage target = emptyImage(pinhole(4, 2, 100.0f, c.targetCx, 1.0f));
        source.reprojectRowsRotationOnly(target, rows.data());
        int written = 0;
        for (int32_t y = 0; y < 2; ++y)
            for (int32_t x = 0; x < 4; ++x)
                written += std::isnan(*target.pixelAt(x, y)) ? 0 : 1;
        EXPECT_EQ(written, c.written ? 1 : 0);
        if (c.written) {
            EXPECT_FLOAT_EQ(*target.pixelAt(0, 0), 1000.0f); // −0.5 and 0.5 both land in column 0
        }
    }
}

// Rows turned so that their rays point behind the camera write nothing (they would otherwise
// land mirrored in the image); a slight turn moves the depth and scales it by the rotated z.
TEST(RowReprojection, RaysTurnedBehindTheCameraWriteNothing)
{
    const KV::Intrinsics intrinsics = pinhole(8, 4, 50.0f, 4.0f, 2.0f);
    DepthImage source = emptyImage(intrinsics);
    for (int32_t y = 0; y < 4; ++y)
        for (int32_t x = 0; x < 8; ++x)
            *source.pixelAt(x, y) = 2000.0f;
    DepthImage target = emptyImage(intrinsics);
    const std::vector<Pose3f> behind(4, turnAboutY(float(M_PI)));
    source.reprojectRowsRotationOnly(target, behind.data());
    for (int32_t y = 0; y < 4; ++y)
        for (int32_t x = 0; x < 8; ++x)
            EXPECT_TRUE(std::isnan(*target.pixelAt(x, y))) << x << "," << y;

    const std::vector<Pose3f> turned(4, turnAboutY(0.02f));
    source.reprojectRowsRotationOnly(target, turned.data());
    // The centre-left pixel (3, 1) looks along x = −0.5 / 50: turned by 0.02 rad about y its ray
    // lands one column to the right at depth 2000 · (cos 0.02 + 0.01 sin 0.02).
    EXPECT_NEAR(*target.pixelAt(4, 1), 2000.0f * (std::cos(0.02f) + 0.01f * std::sin(0.02f)), 1e-2);
}

// A frame whose depth is known in millimetres, read out by a shift sensor.
void makeShiftFrame(DepthFrameData& frame, const KV::Intrinsics& intrinsics, float depthMm)
{
    DepthImage mm = emptyImage(intrinsics);
    for (int32_t y = 0; y < mm.height; ++y)
        for (int32_t x = 0; x < mm.width; ++x)
            *mm.pixelAt(x, y) = (x == 0 && y == 0) ? NAN : depthMm;
    mm.metadata.recordedTimestamp = 10.0;
    mm.metadata.recordedExposureDuration = 0.0;
    const float noExtrinsics[7] = {0, 0, 0, 0, 0, 0, 0};
    frame.buildShiftFromMillimeters(mm, true, 255, noExtrinsics);
}

TEST(RowReprojection, FrameCorrectionChecksItsInputAndRederivesTheShiftImage)
{
    const KV::Intrinsics intrinsics = pinhole(16, 8, 40.0f, 8.0f, 4.0f);
    DepthFrameData frame;
    makeShiftFrame(frame, intrinsics, 1500.0f);
    DepthFrameData target;
    makeShiftFrame(target, pinhole(4, 4, 10.0f, 2.0f, 2.0f), 700.0f);
    auto untouched = [&] {
        return target.millimeterImage.width == 4 && *target.millimeterImage.pixelAt(1, 1) == 700.0f &&
               target.kind != nullptr;
    };
    const std::vector<Pose3f> identity(8, Pose3f::identity());
    // Nothing moves: below any positive threshold.
    EXPECT_FALSE(frame.reprojectRows(identity, target, 0.5f));
    EXPECT_TRUE(untouched());
    // Transforms that do not fit the frame, or hold NaN.
    EXPECT_FALSE(frame.reprojectRows(std::vector<Pose3f>(7, Pose3f::identity()), target, 0.0f));
    std::vector<Pose3f> withNaN = identity;
    withNaN[3] = Pose3f();
    EXPECT_FALSE(frame.reprojectRows(withNaN, target, 0.0f));
    EXPECT_FALSE(frame.reprojectRows(identity, frame, 0.0f));
    EXPECT_TRUE(untouched());

    // A turn of 0.05 rad moves the optical axis by 2 pixels at f = 40: above 1.5, below 2.5.
    const std::vector<Pose3f> turned(8, turnAboutY(0.05f));
    EXPECT_FALSE(frame.reprojectRows(turned, target, 2.5f));
    EXPECT_TRUE(untouched());
    ASSERT_TRUE(frame.reprojectRows(turned, target, 1.5f));
    EXPECT_EQ(target.kind, nullptr);
    ASSERT_EQ(target.millimeterImage.width, 16);
    ASSERT_EQ(target.shiftImage.height, 8);
    EXPECT_FALSE(target.hasStoredMillimeterImage);
    const DepthImage& mm = target.millimeterImage;
    const ShiftConversion c(mm.shiftModel, mm.pixelSizeFactor, mm.depthOffset);
    int valid = 0, missing = 0;
    for (int32_t y = 0; y < 8; ++y)
        for (int32_t x = 0; x < 16; ++x) {
            const float z = *mm.pixelAt(x, y);
            const float s = *target.shiftImage.pixelAt(x, y);
            if (std::isnan(z)) {
                ++missing;
                EXPECT_TRUE(std::isnan(s)) << x << "," << y;
                continue;
            }
            ++valid;
            const double expected = c.shiftOfDepth(z);
            ASSERT_TRUE(expected > 0 && expected < 2047);
            EXPECT_NEAR(s, expected, 1e-2) << x << "," << y;
        }
    // The turn shifts the image sideways: a column's worth of pixels falls off or stays empty.
    EXPECT_GT(valid, 16 * 8 / 2);
    EXPECT_GT(missing, 0);
}

} // namespace
