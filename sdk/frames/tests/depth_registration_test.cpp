// Undistortion maps and their cache, unprojection of depth images, and the registration of depth
// into another camera.

#include "frames/camera/UndistortionMapCache.h"
#include "frames/depth/DepthRegistration.h"
#include "frames/images/DepthImage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kIdentity[7] = {0, 0, 0, 0, 0, 0, 1};
const DepthConversionParameters kShiftModel{{6.5f, 90.0f, 0.078f}, 1, 0};

DepthImage imageOf(int32_t width, int32_t height, float value)
{
    DepthImage image;
    image.allocate(width, height);
    for (int32_t y = 0; y < height; ++y)
        std::fill(image.row(y), image.row(y) + width, value);
    return image;
}

TEST(UndistortionMap, TablesAndRays)
{
    // The maps below are built here, not found from an earlier test of this process.
    UndistortionMapCache::instance().clear();
    const KV::Intrinsics flat(8, 6, 5, 4, 3.5f, 2.5f, 0, 0, 0, 0, 0);
    const auto plain = UndistortionMapCache::instance().mapFor(flat, true);
    EXPECT_TRUE(plain->noDistortion);
    EXPECT_TRUE(plain->undistortedPositions.empty());
    EXPECT_TRUE(plain->distortedPositions.empty());
    ASSERT_EQ(plain->rays.size(), 8u * 6 * 3);
    const float* ray = plain->rays.data() + (2 * 8 + 5) * 3; // column 5, row 2
    EXPECT_FLOAT_EQ(ray[0], (5.5f - 3.5f) / 5);
    EXPECT_FLOAT_EQ(ray[1], (2.5f - 2.5f) / 4);
    EXPECT_EQ(ray[2], 1);

    // A map asked for without rays gets them added later, in the same object.
    const KV::Intrinsics barrel(40, 30, 30, 30, 20, 15, -0.2f, 0.02f, 0, 0.001f, 0);
    const auto bare = UndistortionMapCache::instance().mapFor(barrel, false);
    EXPECT_FALSE(bare->noDistortion);
    EXPECT_TRUE(bare->rays.empty());
    ASSERT_EQ(bare->undistortedPositions.size(), 40u * 30 * 2);
    const auto withRays = UndistortionMapCache::instance().mapFor(barrel, true);
    EXPECT_EQ(withRays.get(), bare.get());
    ASSERT_EQ(withRays->rays.size(), 40u * 30 * 3);
    // Each entry: the pixel centre through the lens model and back.
    for (int k : {0, 417, 40 * 30 - 1}) {
        float x = k % 40 + 0.5f, y = k / 40 + 0.5f;
        KV::Intrinsics::distortPixel(x, y, barrel);
        EXPECT_FLOAT_EQ(bare->distortedPositions[2 * k], x);
        EXPECT_FLOAT_EQ(bare->distortedPositions[2 * k + 1], y);
        float u = bare->undistortedPositions[2 * k], v = bare->undistortedPositions[2 * k + 1];
        EXPECT_FLOAT_EQ(withRays->rays[3 * k], (u - 20) / 30);
        KV::Intrinsics::distortPixel(u, v, barrel);
        EXPECT_NEAR(u, k % 40 + 0.5f, 0.01);
        EXPECT_NEAR(v, k / 40 + 0.5f, 0.01);
    }
}

TEST(UndistortionMapCache, LeastRecentlyUsedEvictionAndTolerance)
{
    UndistortionMapCache& cache = UndistortionMapCache::instance();
    auto nth = [](int i) { return KV::Intrinsics(16, 12, 10.0f + i, 10, 8, 6, 0.01f, 0, 0, 0, 0); };
    // Fifteen fresh sets push out whatever other users left behind.
    std::vector<std::shared_ptr<const UndistortionMap>> maps;
    for (int i = 0; i < 15; ++i)
        maps.push_back(cache.mapFor(nth(i), false));
    EXPECT_EQ(cache.size(), UndistortionMapCache::kCapacity);
    EXPECT_EQ(cache.mapFor(nth(0), false).get(), maps[0].get()); // 1 is now the oldest
    cache.mapFor(nth(15), false);
    EXPECT_EQ(cache.size(), UndistortionMapCache::kCapacity);
    EXPECT_EQ(cache.mapFor(nth(0), false).get(), maps[0].get());
    EXPECT_EQ(cache.mapFor(nth(2), false).get(), maps[2].get());
    const auto rebuilt = cache.mapFor(nth(1), false);
    EXPECT_NE(rebuilt.get(), maps[1].get());
    EXPECT_EQ(maps[1]->intrinsics.fx, 11.0f); // evicted maps live on for their holders

    KV::Intrinsics near = nth(0), apart = nth(0);
    near.k1 += 5e-8f;
    apart.k1 += 1e-6f;
    EXPECT_EQ(cache.mapFor(near, false).get(), maps[0].get());
    EXPECT_NE(cache.mapFor(apart, false).get(), maps[0].get());
}

TEST(Unprojection, PinholeAndThroughRays)
{
    const KV::Intrinsics flat(640, 480, 500, 500, 320.5f, 240.5f, 0, 0, 0, 0, 0);
    DepthImage depth = imageOf(640, 480, 2000);
    *depth.pixelAt(320, 240) = 1000;
    *depth.pixelAt(0, 0) = kNaN;
    PointImage points;
    bv::unprojectDepthMillimetersToPoints(depth, flat, points, {});
    const float* centre = points.at(320, 240);
    EXPECT_FLOAT_EQ(centre[0], 0);
    EXPECT_FLOAT_EQ(centre[1], 0);
    EXPECT_FLOAT_EQ(centre[2], 1);
    EXPECT_FLOAT_EQ(points.at(420, 240)[0], 100 * 2.0f / 500);
    EXPECT_TRUE(std::isnan(points.at(0, 0)[2]));

    // A pixel list writes only its pixels; indices outside the image are skipped.
    PointImage sparse;
    sparse.resize(640, 480);
    std::fill(sparse.xyz.begin(), sparse.xyz.end(), -1.0f);
    bv::unprojectDepthToPoints(depth, flat, sparse, 1.0f,
                               {{320, 240, 240 * 640 + 320}, {0, 0, -5}, {0, 0, 640 * 480}});
    EXPECT_FLOAT_EQ(sparse.at(320, 240)[2], 1000);
    EXPECT_EQ(sparse.at(321, 240)[2], -1);

    // Through the rays: widths off the four-pixel block take the scalar tail, and every point is
    // its pixel's ray times the depth.
    std::mt19937 random(2);
    for (int width : {21, 24, 3}) {
        SCOPED_TRACE(width);
        const KV::Intrinsics lens(width, 7, 15, 15, width / 2.0f, 3.5f, -0.1f, 0.01f, 0, 0, 0);
        DepthImage d = imageOf(width, 7, 0);
        for (int y = 0; y < 7; ++y)
            for (int x = 0; x < width; ++x)
                d.row(y)[x] = 500.0f + float(random() % 1000);
        PointImage out;
        d.unprojectThroughRays(lens, out, 0.001f);
        const auto map = UndistortionMapCache::instance().mapFor(lens, true);
        ASSERT_EQ(out.xyz.size(), size_t(width) * 7 * 3);
        for (int k = 0; k < width * 7; ++k) {
            const float g = d.row(k / width)[k % width] * 0.001f;
            EXPECT_FLOAT_EQ(out.xyz[3 * k], map->rays[3 * k] * g) << k;
            EXPECT_FLOAT_EQ(out.xyz[3 * k + 1], map->rays[3 * k + 1] * g) << k;
            EXPECT_FLOAT_EQ(out.xyz[3 * k + 2], g) << k;
        }
    }
}

TEST(Reprojection, IntoItselfAndAcrossADepthRange)
{
    const KV::Intrinsics in(16, 12, 12, 12, 8, 6, 0, 0, 0, 0, 0);
    DepthImage source = imageOf(16, 12, 1500);
    source.metadata.recordedIntrinsics = in;
    *source.pixelAt(3, 4) = 900;
    *source.pixelAt(5, 5) = kNaN;
    DepthImage target = imageOf(16, 12, 0);
    target.metadata.recordedIntrinsics = in;
    source.reprojectInto(target, Pose3f::identity(), 0.5f, 5.0f);
    EXPECT_NEAR(*target.pixelAt(3, 4), 900, 1e-3);
    EXPECT_NEAR(*target.pixelAt(10, 7), 1500, 1e-3);
    EXPECT_TRUE(std::isnan(*target.pixelAt(5, 5)));
    // Depths outside the range are not written; a shift of the camera moves the image.
    source.reprojectInto(target, Pose3f::identity(), 1.0f, 5.0f);
    EXPECT_TRUE(std::isnan(*target.pixelAt(3, 4)));
    Pose3f moved = Pose3f::identity();
    moved.m[9] = 0.25f; // 0.25 m at 1.5 m is 2 pixels at f = 12
    source.reprojectInto(target, moved, 0.5f, 5.0f);
    EXPECT_NEAR(*target.pixelAt(12, 7), 1500, 1e-3);
    EXPECT_TRUE(std::isnan(*target.pixelAt(0, 7)));
}

TEST(DepthRegistration, IdentitySplatsTheTwoByTwoMinimum)
{
    const KV::Intrinsics in(12, 9, 10, 10, 6, 4.5f, 0, 0, 0, 0, 0);
    DepthImage source = imageOf(12, 9, 0);
    std::mt19937 random(9);
    for (int y = 0; y < 9; ++y)
        for (int x = 0; x < 12; ++x)
            source.row(y)[x] = 500.0f + float(random() % 2000);
    std::vector<float> mm, shift;
    projectDepthIntoCamera(RayTablePool::instance().tablesFor(in), source, kShiftModel, in,
                           kIdentity, mm, shift, true);
    // A pixel centre lands half a pixel in: the last column and row (u > W − 1, v > H − 1)
    // fall outside the target, so their blocks lose those members.
    const ShiftConversion conversion(kShiftModel.model, 1, 0);
    for (int y = 0; y < 9; ++y)
        for (int x = 0; x < 12; ++x) {
            float smallest = kNaN;
            for (int dy = 0; dy < 2 && y + dy < 8; ++dy)
                for (int dx = 0; dx < 2 && x + dx < 11; ++dx)
                    smallest = std::fmin(smallest, source.row(y + dy)[x + dx]);
            const float got = mm[size_t(y) * 12 + size_t(x)];
            if (std::isnan(smallest)) {
                EXPECT_TRUE(std::isnan(got)) << x << ", " << y;
                continue;
            }
            EXPECT_NEAR(got, smallest, 0.01) << x << ", " << y;
            EXPECT_NEAR(shift[size_t(y) * 12 + size_t(x)], conversion.shiftOfDepth(got), 1e-3);
        }

    // Without the splat each pixel keeps its own depth.
    projectDepthIntoCamera(RayTablePool::instance().tablesFor(in), source, kShiftModel, in,
                           kIdentity, mm, shift, false);
    EXPECT_NEAR(mm[5 * 12 + 7], source.row(5)[7], 0.01);
}

TEST(DepthRegistration, DepthRangeAndEmptyTargets)
{
    const KV::Intrinsics in(4, 2, 2, 2, 2, 1, 0, 0, 0, 0, 0);
    struct Case {
        float depth;
        bool written;
    };
    const Case cases[] = {{9999.9f, true}, {10000.0f, false}, {12000, false}, {kNaN, false},
                          {-5, false}, {0.5f, true}};
    for (const Case& c : cases) {
        DepthImage source = imageOf(4, 2, c.depth);
        std::vector<float> mm, shift;
        projectDepthIntoCamera(RayTablePool::instance().tablesFor(in), source, kShiftModel, in,
                               kIdentity, mm, shift, true);
        ASSERT_EQ(mm.size(), 8u);
        EXPECT_EQ(!std::isnan(mm[0]), c.written) << c.depth;
    }
}

// A tilted plane registered into a camera 5 cm to the side matches the plane rendered there.
TEST(DepthRegistration, PlaneSeenFromASecondCamera)
{
    const KV::Intrinsics source(320, 240, 280, 280, 160, 120, -0.08f, 0.01f, 0, 0, 0);
    const KV::Intrinsics target(320, 240, 300, 300, 158, 121, 0, 0, 0, 0, 0);
    const float slope = 0.3f; // plane z = 1 + slope · x, metres
    RayTables& entry = RayTablePool::instance().tablesFor(source);
    entry.ensureBuilt();
    DepthImage depth = imageOf(320, 240, 0);
    for (int y = 0; y < 240; ++y)
        for (int x = 0; x < 320; ++x) {
            const float a = entry.xRays[size_t(y) * 320 + size_t(x)];
            depth.row(y)[x] = 1000.0f / (1 - slope * a);
        }
    const float beside[7] = {-0.05f, 0, 0, 0, 0, 0, 1};
    std::vector<float> mm, shift;
    projectDepthIntoCamera(entry, depth, kShiftModel, target, beside, mm, shift, true);

    int compared = 0;
    for (int y = 10; y < 230; ++y)
        for (int x = 10; x < 300; ++x) {
            const float registered = mm[size_t(y) * 320 + size_t(x)];
            if (std::isnan(registered))
                continue;
            // In the target frame the plane is z' = 1 + slope · (x' + 0.05).
            const float a = (x + 0.5f - target.cx) / target.fx;
            const float expected = 1000.0f * (1 + slope * 0.05f) / (1 - slope * a);
            EXPECT_NEAR(registered, expected, 3.0f) << x << ", " << y;
            ++compared;
        }
    EXPECT_GT(compared, 280 * 220 * 95 / 100);
}

} // namespace
