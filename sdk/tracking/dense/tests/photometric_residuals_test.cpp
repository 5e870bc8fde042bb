#include "PhotometricFixtures.h"
#include "tracking/dense/photometric/PhotometricResiduals.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

using namespace phototest;

namespace {

constexpr float kFocal = 50.0f;

// A reference keyframe of one level whose points sit at z = 1 m and project, through the
// identity, to the given live pixel positions with the given reference intensities; and a live
// keyframe holding a 40 × 30 image of constant grey.
struct ResidualFixture {
    PhotometricKeyframe reference;
    PhotometricKeyframe live;
    KV::Intrinsics in = pinhole(40, 30, kFocal);

    ResidualFixture(const std::vector<std::array<float, 3>>& points, float liveGrey)
    {
        reference.levels.resize(1);
        reference.levelCount = 1;
        PhotometricKeyframeLevel& level = reference.levels[0];
        level.depth.resetTo(in.width, in.height);
        level.depth.metadata.intrinsics = in;
        level.allocatePoints(int32_t(points.size()));
        level.pointCount = level.allocatedPoints;
        for (size_t i = 0; i < points.size(); ++i) {
            level.array(kPointX)[i] = (points[i][0] - in.cx) / in.fx;
            level.array(kPointY)[i] = (points[i][1] - in.cy) / in.fy;
            level.array(kPointZ)[i] = 1.0f;
            level.array(kPointIntensity)[i] = points[i][2];
        }
        level.selectedCount = 10;
        level.pixelCount = 100;
        live.levels.resize(1);
        live.levelCount = 1;
        live.extrinsics = Pose3f::identity();
        live.registered = 1;
        live.levels[0].intensity = makeIntensity(in, [liveGrey](float, float) { return liveGrey; });
    }

    double run(const PhotometricOptions& options, std::vector<float>* out = nullptr,
               PhotometricLanes lanes = PhotometricLanes::Sse2)
    {
        PhotometricLevelRequest request;
        request.level = 0;
        return computePhotometricResiduals(request, reference, live, Pose3f::identity(), options,
                                           out, nullptr, nullptr, lanes);
    }
    float weight(int i) const { return reference.levels[0].array(kPointWeight)[i]; }
    float residual(int i) const { return reference.levels[0].array(kPointResidual)[i]; }
};

} // namespace

TEST(PhotometricResidualsTest, ResidualPassTable)
{
    PhotometricOptions plain;
    PhotometricOptions margin5;
    margin5.intensityMargin = 5.0f;

    // u = 0.9 is out of view: weight 0, residual = reference intensity, and it does not count
    // towards the two points the statistics need.
    {
        ResidualFixture f({{10, 10, 120}, {0.9f, 10, 120}, {-5, 10, 120}, {-5, 10, 120}}, 100.0f);
        EXPECT_EQ(f.run(plain), 0.0);
        EXPECT_EQ(f.weight(0), 1.0f);
        EXPECT_EQ(f.weight(1), 0.0f);
        EXPECT_EQ(f.residual(1), 120.0f);
        EXPECT_NEAR(f.residual(0), 20.0f, 1e-4f);
    }
    // Two points in view are enough; u = 1.0 is still inside.
    {
        ResidualFixture f({{10, 10, 120}, {1.0f, 10, 120}, {-5, 10, 120}, {-5, 10, 120}}, 100.0f);
        EXPECT_GT(f.run(plain), 0.0);
        EXPECT_EQ(f.weight(1), 1.0f);
    }
    // With margin 5 a reference of 251 is rejected though the live image matches; 250 is not.
    {
        ResidualFixture f({{10, 10, 251}, {12, 10, 250}, {14, 10, 251}, {16, 10, 250}}, 250.0f);
        f.run(margin5);
        EXPECT_EQ(f.weight(0), 0.0f);
        EXPECT_EQ(f.weight(1), 1.0f);
    }
    // Centring: a live image 10 grey levels brighter moves every residual by the median (a bin
    // centre, -9.75), those of out-of-view points too.
    {
        ResidualFixture f({{10, 10, 100}, {12, 10, 100}, {14, 10, 100}, {-5, 10, 100}}, 110.0f);
        PhotometricOptions centre;
        centre.centreResiduals = true;
        std::vector<float> kept;
        const double scale = f.run(centre, &kept);
        EXPECT_NEAR(f.residual(0), -0.25f, 1e-4f);
        EXPECT_NEAR(f.residual(3), 109.75f, 1e-4f);
        EXPECT_NEAR(kept[3], 100.0f, 1e-4f); // the output holds the residuals before centring
        EXPECT_DOUBLE_EQ(scale, 0.25);       // all centred residuals share one bin
    }
}

TEST(PhotometricResidualsTest, SseAndPlainLanesAgree)
{
    std::mt19937 random(5);
    std::uniform_real_distribution<float> u(-3.0f, 43.0f), v(-3.0f, 33.0f), g(0.0f, 255.0f);
    std::vector<std::array<float, 3>> points;
    for (int i = 0; i < 203; ++i)
        points.push_back({u(random), v(random), g(random)});
    ResidualFixture a(points, 0.0f), b(points, 0.0f);
    a.live.levels[0].intensity = makeIntensity(a.in, smoothTexture);
    b.live.levels[0].intensity = a.live.levels[0].intensity;
    a.live.registered = b.live.registered = 0;
    PhotometricOptions options;
    options.intensityMargin = 3.0f;
    EXPECT_EQ(a.run(options, nullptr, PhotometricLanes::Sse2),
              b.run(options, nullptr, PhotometricLanes::Plain));
    EXPECT_EQ(a.reference.levels[0].pointArrays, b.reference.levels[0].pointArrays);
}

TEST(PhotometricResidualsTest, ResidualOutputFollowsTheLevelBeingComputed)
{
    // Depth only on even pixels: level 0 selects nothing (every diagonal neighbour is missing),
    // level 1 (even pixels) selects everything inside its border.
    const KV::Intrinsics in = pinhole(48, 40, 40.0f);
    DepthImage depth;
    fillDepth(depth, in, [](int32_t x, int32_t y) { return x % 2 == 0 && y % 2 == 0 ? 1200.0f : NAN; });
    PhotometricKeyframeOptions options;
    options.randomThinning = 0;
    PhotometricKeyframe reference, live;
    auto image = makeIntensity(in, smoothTexture);
    reference.setFrame(options, depth, image, 2, Pose3f::identity());
    reference.build();
    live.setFrame(options, depth, image, 2, Pose3f::identity());
    live.build();
    ASSERT_EQ(reference.levels[0].pointCount, 0);
    ASSERT_GT(reference.levels[1].pointCount, 300);

    PhotometricLevelRequest request;
    request.level = 1;
    PhotometricTermResult result;
    PhotometricOptions photometric;
    photometric.keepResiduals = true;
    buildPhotometricNormalEquations(request, reference, live, Pose3f::identity(), result,
                                    photometric, nullptr, nullptr);
    EXPECT_EQ(int32_t(result.residuals.size()), reference.levels[1].pointCount);
    EXPECT_GT(result.accepted, 300);
    // The same images agree with themselves up to rounding of the halved intensities.
    EXPECT_LE(result.sigma, 1.0);
}

TEST(PhotometricResidualsTest, CoverageClasses)
{
    struct Case {
        int32_t selected, pixels, expected;
    } cases[] = {{5, 100, 0}, {10, 100, 1}, {19, 100, 1}, {20, 100, 2}, {60, 100, 2}, {0, 0, 2}};
    for (const Case& c : cases) {
        ResidualFixture f({{10, 10, 100}, {12, 10, 100}, {14, 10, 100}, {16, 10, 100}}, 100.0f);
        f.reference.levels[0].selectedCount = c.selected;
        f.reference.levels[0].pixelCount = c.pixels;
        PhotometricLevelRequest request;
        PhotometricTermResult result;
        const int32_t coverage = photometricLevelStep(0.1f, 0.2f, request, f.reference, f.live,
                                                      Pose3f::identity(), result,
                                                      PhotometricOptions(), nullptr, nullptr);
        EXPECT_EQ(coverage, c.expected) << c.selected << "/" << c.pixels;
        EXPECT_EQ(result.computed, 1);
        // Zero Jacobians: a singular system, eigenvalue left unset.
        EXPECT_EQ(result.wellConditioned, 0);
        EXPECT_TRUE(std::isnan(result.largestEigenvalue));
    }
}

TEST(PhotometricResidualsTest, DebugImagesAreDrawn)
{
    ResidualFixture f({{10.5f, 10.5f, 120}, {0.5f, 10.5f, 120}, {12.5f, 10.5f, 252}, {14.5f, 10.5f, 100}}, 100.0f);
    PhotometricOptions options;
    options.intensityMargin = 5.0f;
    options.centreResiduals = true;
    PhotometricLevelRequest request;
    request.lastIteration = request.finestLevel = 1;
    CameraImage first, second;
    computePhotometricResiduals(request, f.reference, f.live, Pose3f::identity(), options, nullptr,
                                &first, &second);
    ASSERT_EQ(first.width, 40);
    auto px = [](const CameraImage& image, int x, int y) {
        const uint8_t* p = image.pixels.data() + y * image.stride + x * 4;
        return std::array<int, 4>{p[0], p[1], p[2], p[3]};
    };
    EXPECT_EQ(px(first, 0, 10), (std::array<int, 4>{0, 0, 255, 255}));     // out of view
    EXPECT_EQ(px(first, 12, 10), (std::array<int, 4>{255, 255, 0, 255}));  // rejected
    EXPECT_EQ(px(first, 14, 10), (std::array<int, 4>{0, 0, 0, 255}));      // residual 0
    EXPECT_EQ(px(first, 10, 10), (std::array<int, 4>{255, 255, 255, 255})); // |20| / 16 clips
    EXPECT_EQ(px(second, 20, 20), (std::array<int, 4>{0, 0, 0, 255}));     // nothing there
}
