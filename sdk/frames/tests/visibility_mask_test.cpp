// The mask of depth pixels a second camera cannot see.

#include "frames/images/DepthImage.h"
#include "frames/mesh/VisibilityMask.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace {

constexpr float kMaskNaN = std::numeric_limits<float>::quiet_NaN();

DepthImage depthImageOf(int32_t width, int32_t height, const std::vector<float>& millimetres)
{
    DepthImage image;
    image.resetTo(width, height);
    for (int32_t r = 0; r < height; ++r)
        for (int32_t c = 0; c < width; ++c)
            *image.pixelAt(c, r) = millimetres[size_t(r * width + c)];
    return image;
}

std::vector<uint8_t> maskValues(const bv::VisibilityMaskWork& work)
{
    std::vector<uint8_t> values;
    for (int32_t r = 0; r < work.mask.height; ++r)
        for (int32_t c = 0; c < work.mask.width; ++c)
            values.push_back(work.mask.pixels.data()[r * work.mask.stride + c]);
    return values;
}

// A pinhole camera of the given size without distortion.
KV::Intrinsics pinhole(int32_t width, int32_t height, float f, float cx, float cy)
{
    return KV::Intrinsics(width, height, f, f, cx, cy, 0, 0, 0, 0, 0);
}

TEST(VisibilityMask, ZBufferAndSkippedPixelsAsOneTable)
{
    // A 2 × 2 depth image whose four pixels all land on the single pixel of the target grid
    // (the same camera, downscaled by 2).
    const KV::Intrinsics camera = pinhole(2, 2, 100, 1, 1);
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* what;
        std::vector<float> depth;
        std::vector<uint8_t> expected;
    } cases[] = {
        {"the farther of two is hidden", {1000, 2000, kMaskNaN, kMaskNaN}, {0, 255, 0, 0}},
        {"a nearer later point hides the owner", {2000, 1000, kMaskNaN, kMaskNaN}, {255, 0, 0, 0}},
        {"equal depths: the later is hidden", {1500, 1500, kMaskNaN, kMaskNaN}, {0, 255, 0, 0}},
        {"three points: only the nearest stays", {3000, 1000, 2000, kMaskNaN}, {255, 0, 255, 0}},
        // Depth 0 means no measurement: skipped like NaN, so the later point owns the pixel.
        {"zero and negative depths are skipped", {0, -5, 1000, kMaskNaN}, {0, 0, 0, 0}},
        {"an infinite depth projects nowhere", {inf, 1000, kMaskNaN, kMaskNaN}, {255, 0, 0, 0}},
    };
    bv::VisibilityMaskWork work;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const DepthImage depth = depthImageOf(2, 2, c.depth);
        ASSERT_TRUE(bv::rasterizeMaskImage(work, depth, camera, Pose3f::identity(), camera, 2));
        EXPECT_EQ(maskValues(work), c.expected);
        EXPECT_EQ(work.owners.width, 1);
        EXPECT_EQ(work.owners.height, 1);
    }
}

TEST(VisibilityMask, PointsBehindTheTargetCameraAreHidden)
{
    const KV::Intrinsics camera = pinhole(4, 2, 100, 2, 1);
    const DepthImage depth =
        depthImageOf(4, 2, {1000, 1000, kMaskNaN, 0, 2000, 2000, 2000, 2000});
    // The target camera looks the other way (half a turn about y).
    Pose3f turned = Pose3f::identity();
    turned.r(0, 0) = -1;
    turned.r(2, 2) = -1;
    bv::VisibilityMaskWork work;
    ASSERT_TRUE(bv::rasterizeMaskImage(work, depth, camera, turned, camera, 1));
    EXPECT_EQ(maskValues(work), (std::vector<uint8_t>{255, 255, 0, 0, 255, 255, 255, 255}));
}

TEST(VisibilityMask, PlaneBehindAnOccluderSeenFromASecondCamera)
{
    // The depth camera sees a wall at 2 m and, in front of it, a square occluder at 0.98 m. The
    // second camera sits 0.49 m to the right: on its grid the wall moves 12.25 pixels left and
    // the occluder 25 pixels, so the occluder covers wall points that the depth camera saw
    // beside it.
    const int32_t width = 64, height = 48;
    const KV::Intrinsics camera = pinhole(width, height, 50, 32, 24);
    const int32_t left = 30, right = 45, top = 10, bottom = 30; // occluder pixels, inclusive
    std::vector<float> millimetres(size_t(width * height), 2000.0f);
    for (int32_t r = top; r <= bottom; ++r)
        for (int32_t c = left; c <= right; ++c)
            millimetres[size_t(r * width + c)] = 980.0f;
    const DepthImage depth = depthImageOf(width, height, millimetres);
    Pose3f targetFromSource = Pose3f::identity();
    targetFromSource.m[9] = -0.49f;

    bv::VisibilityMaskWork work;
    ASSERT_TRUE(bv::rasterizeMaskImage(work, depth, camera, targetFromSource, camera, 1));
    std::vector<uint8_t> expected;
    int hiddenBehindOccluder = 0;
    for (int32_t r = 0; r < height; ++r)
        for (int32_t c = 0; c < width; ++c) {
            const bool occluder = r >= top && r <= bottom && c >= left && c <= right;
            bool hidden;
            if (occluder) {
                hidden = c - 25 < 0;
            } else {
                const int32_t column = c - 12; // u = c + 0.5 − 12.25
                const bool covered = r >= top && r <= bottom && column >= left - 25 && column <= right - 25;
                hidden = column < 0 || covered;
                hiddenBehindOccluder += covered && column >= 0;
            }
            expected.push_back(hidden ? 255 : 0);
        }
    EXPECT_GT(hiddenBehindOccluder, 100);
    EXPECT_EQ(maskValues(work), expected);

    // The same work record with another depth camera of the same size (its cached pixel
    // centres must follow) gives what a fresh record gives.
    const KV::Intrinsics shifted(width, height, 50, 50, 20, 24, 0.1f, 0, 0, 0, 0);
    bv::VisibilityMaskWork fresh;
    ASSERT_TRUE(bv::rasterizeMaskImage(work, depth, shifted, targetFromSource, camera, 1));
    ASSERT_TRUE(bv::rasterizeMaskImage(fresh, depth, shifted, targetFromSource, camera, 1));
    EXPECT_EQ(maskValues(work), maskValues(fresh));
    EXPECT_NE(maskValues(work), expected);

    // A second call of another size reuses the work record.
    const DepthImage small = depthImageOf(2, 2, {1000, kMaskNaN, kMaskNaN, kMaskNaN});
    ASSERT_TRUE(bv::rasterizeMaskImage(work, small, pinhole(2, 2, 100, 1, 1), Pose3f::identity(),
                                       pinhole(2, 2, 100, 1, 1), 1));
    EXPECT_EQ(maskValues(work), (std::vector<uint8_t>{0, 0, 0, 0}));
}

TEST(VisibilityMask, BadArgumentsLeaveAnEmptyMask)
{
    const KV::Intrinsics camera = pinhole(2, 2, 100, 1, 1);
    const DepthImage depth = depthImageOf(2, 2, {1000, 1000, 1000, 1000});
    bv::VisibilityMaskWork work;
    EXPECT_FALSE(bv::rasterizeMaskImage(work, depth, camera, Pose3f::identity(), camera, 0));
    EXPECT_EQ(maskValues(work), (std::vector<uint8_t>{0, 0, 0, 0}));
    DepthImage unbacked;
    unbacked.width = 4;
    unbacked.height = 4;
    unbacked.stride = 16;
    EXPECT_FALSE(bv::rasterizeMaskImage(work, unbacked, camera, Pose3f::identity(), camera, 1));
}

} // namespace
