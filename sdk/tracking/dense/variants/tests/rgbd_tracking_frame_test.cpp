// The RGB-D tracking frame: depth pyramid, level intrinsics, point selection, thinning and
// Jacobians.

#include "RgbdFixtures.h"

#include "tracking/dense/variants/rgbd/RgbdTrackerConfig.h"
#include "tracking/dense/variants/rgbd/RgbdTrackingFrame.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

using namespace bv;
using rgbdtest::RgbdInput;

namespace {

// A frame of a tilted, textured plane, prepared.
void preparedPlane(RgbdTrackingFrame& frame, const RgbdFrameSettings& settings, int32_t levels = 3)
{
    RgbdInput input;
    const KV::Intrinsics in = rgbdtest::pinhole(160, 120, 150.0f);
    // Depth runs from 900 mm at the top left to 900 + 2 * 159 + 119 = 1337 mm at the bottom right,
    // so every pixel is valid and neighbours differ by only 1 or 2 mm, with no depth edge.
    rgbdtest::makeInput(input, in, 1.0, [](int32_t x, int32_t y) { return 900.0f + 2.0f * x + 1.0f * y; },
                        rgbdtest::texture);
    // Depth and intensity get the same intrinsics. The input is local, so the frame must itself
    // keep alive whatever the tests read after this returns.
    frame.build(settings, input.depth, input.intensity, in, in, levels);
    frame.prepare();
}

} // namespace

TEST(RgbdTrackingFrame, MinimumDownsamplingIsNaNExactlyWhenTheTopLeftPixelIs)
{
    struct Case {
        float tl, tr, bl, br;
        float expected; // NaN: NaN
    };
    // The top-left value decides whether the result is valid; the other three only take part in
    // the minimum and are skipped when NaN. So {NAN, 1, 2, 3} gives NaN despite three valid
    // depths, while {2, NAN, 3, 1} gives 1.
    const Case cases[] = {
        {4, 3, 2, 1, 1},       {1, 2, 3, 4, 1},       {NAN, 1, 2, 3, NAN}, {2, NAN, 3, 1, 2},
        {2, 1, NAN, 3, 1},     {3, 1, 2, NAN, 1},     {5, NAN, NAN, NAN, 5},
    };
    for (const Case& c : cases) {
        DepthImage source, target;
        source.resetTo(2, 2);
        source.row(0)[0] = c.tl;
        source.row(0)[1] = c.tr;
        source.row(1)[0] = c.bl;
        source.row(1)[1] = c.br;
        minimumHalfDepth(source, target);
        ASSERT_EQ(target.width, 1);
        const float got = target.row(0)[0];
        // NaN never compares equal, even to itself, so this case needs its own check.
        if (std::isnan(c.expected))
            EXPECT_TRUE(std::isnan(got)) << c.tl << " " << c.tr << " " << c.bl << " " << c.br;
        else
            EXPECT_EQ(got, c.expected) << c.tl << " " << c.tr << " " << c.bl << " " << c.br;
    }
}

TEST(RgbdTrackingFrame, LevelIntrinsicsHalveDepthWithAQuarterPixelShiftAndIntensityPlainly)
{
    RgbdTrackingFrame frame;
    preparedPlane(frame, RgbdFrameSettings());
    const KV::Intrinsics& d1 = frame.levels[1].depthIntrinsics;
    const KV::Intrinsics& i1 = frame.levels[1].intensityIntrinsics;
    EXPECT_EQ(d1.width, 80);
    EXPECT_EQ(d1.fx, 75.0f);
    // From a centre of 80 at level 0, depth gives 80 * 0.5 + 0.25 = 40.25, while intensity below
    // gives plain 40. These values are exact in binary floating point, so equality is a fair test.
    EXPECT_EQ(d1.cx, 40.25f);
    EXPECT_EQ(d1.cy, 30.25f);
    EXPECT_EQ(i1.width, 80);
    EXPECT_EQ(i1.fx, 75.0f);
    EXPECT_EQ(i1.cx, 40.0f);
    const KV::Intrinsics& d2 = frame.levels[2].depthIntrinsics;
    // The shift is applied again at each halving, on the already shifted centre: 20.125 + 0.25 =
    // 20.375.
    EXPECT_EQ(d2.cx, 40.25f * 0.5f + 0.25f);
    EXPECT_EQ(frame.levels[2].intensity->width, 40);
    EXPECT_EQ(frame.levels[2].depth.width, 40);
}

TEST(RgbdTrackingFrame, DepthWithoutValidPixelsGivesNoPoints)
{
    RgbdInput input;
    const KV::Intrinsics in = rgbdtest::pinhole(64, 48, 60.0f);
    rgbdtest::makeInput(input, in, 2.0, [](int32_t, int32_t) { return NAN; }, rgbdtest::texture);
    RgbdTrackingFrame frame;
    frame.build(RgbdFrameSettings(), input.depth, input.intensity, in, in, 3);
    // With nothing to average the mean is NaN, but the valid fraction stays a real 0. Preparation
    // must then cope with such a frame and leave every level empty.
    EXPECT_TRUE(std::isnan(frame.meanDepth));
    EXPECT_EQ(frame.validDepthFraction, 0.0f);
    EXPECT_EQ(frame.timestamp, 2.0);
    frame.prepare();
    for (const RgbdPyramidLevel& level : frame.levels)
        EXPECT_EQ(level.pointCount, 0);
}

TEST(RgbdTrackingFrame, ThinningIsDeterministicAndNearTheTarget)
{
    RgbdFrameSettings settings;
    settings.samplingFraction = 0.2f;
    RgbdTrackingFrame a, b;
    preparedPlane(a, settings);
    preparedPlane(b, settings);
    for (size_t i = 0; i < a.levels.size(); ++i) {
        // Both frames come from the same input, so the thinning has to pick the same points in the
        // same order; a differently seeded choice per frame would fail here.
        ASSERT_EQ(a.levels[i].pointCount, b.levels[i].pointCount);
        EXPECT_EQ(a.levels[i].points, b.levels[i].points);
        const int32_t pixels = a.levels[i].vertices.width * a.levels[i].vertices.height;
        // The target is a share of all pixels of the level, not of the selectable ones: for 160 x
        // 120 = 19200 pixels, 3840 points give or take 576.
        EXPECT_NEAR(a.levels[i].pointCount, 0.2 * pixels, 0.03 * pixels) << "level " << i;
        EXPECT_EQ(a.levels[i].pointCount % 4, 0);
    }
    RgbdFrameSettings all = settings;
    all.randomSubsampling = false;
    RgbdTrackingFrame c;
    preparedPlane(c, all);
    // Keeping everything would give about five times a 0.2 share; the bound of three leaves room
    // for pixels that are not selectable, such as the border.
    EXPECT_GT(c.levels[0].pointCount, 3 * a.levels[0].pointCount);
}

TEST(RgbdTrackingFrame, DepthEdgesAreNotSelectedAtTheFinestLevelOnly)
{
    RgbdInput input;
    const KV::Intrinsics in = rgbdtest::pinhole(80, 60, 70.0f);
    // A step from 1 m to 2 m at column 40.
    rgbdtest::makeInput(input, in, 1.0, [](int32_t x, int32_t) { return x < 40 ? 1000.0f : 2000.0f; },
                        rgbdtest::texture);
    RgbdFrameSettings settings;
    // Without random thinning, a pixel missing from the selection was rejected for its depth or
    // position, not by chance.
    settings.randomSubsampling = false;
    RgbdTrackingFrame frame;
    frame.build(settings, input.depth, input.intensity, in, in, 2);
    frame.prepare();
    const CameraImage& s0 = frame.levels[0].selection;
    // Both sides of the step are rejected, columns 39 and 40, but column 38, one pixel further
    // away, is kept.
    EXPECT_EQ(s0.pixels.data()[30 * s0.stride + 39], 0);
    EXPECT_EQ(s0.pixels.data()[30 * s0.stride + 40], 0);
    EXPECT_EQ(s0.pixels.data()[30 * s0.stride + 38], RgbdTrackingFrame::kSelected);
    const CameraImage& s1 = frame.levels[1].selection;
    // Column 20 here covers columns 40 and 41 of the finest level, so it lies right at the step
    // and is still selected.
    EXPECT_EQ(s1.pixels.data()[15 * s1.stride + 20], RgbdTrackingFrame::kSelected);
    EXPECT_EQ(s0.pixels.data()[0], 0) << "the border is never selected";
}

TEST(RgbdTrackingFrame, RegisteredAndGeneralJacobiansAgreeForCoincidentCameras)
{
    RgbdFrameSettings settings;
    settings.randomSubsampling = false;
    RgbdTrackingFrame registered, general;
    preparedPlane(registered, settings, 1);
    ASSERT_TRUE(registered.registeredToDepth);
    RgbdInput input;
    const KV::Intrinsics in = rgbdtest::pinhole(160, 120, 150.0f);
    rgbdtest::makeInput(input, in, 1.0, [](int32_t x, int32_t y) { return 900.0f + 2.0f * x + 1.0f * y; },
                        rgbdtest::texture);
    // Both registration marks are cleared before the build, which sends the same images through
    // the general path. The cameras still coincide, so the results must match the registered ones.
    input.depth.metadata.references[0].registered = 0;
    input.depth.metadata.reference0Registered = 0;
    general.build(settings, input.depth, input.intensity, in, in, 1);
    ASSERT_FALSE(general.registeredToDepth);
    general.prepare();
    const RgbdPyramidLevel& r = registered.levels[0];
    const RgbdPyramidLevel& g = general.levels[0];
    ASSERT_EQ(r.pointCount, g.pointCount);
    // Guards against an empty comparison: with a stride of 97, over 1000 points means at least 11
    // are checked per entry.
    ASSERT_GT(r.pointCount, 1000);
    for (int32_t k = kPointJ0; k <= kPointJ5; ++k)
        for (int32_t i = 0; i < r.pointCount; i += 97)
            EXPECT_NEAR(r.array(k)[i], g.array(k)[i], 1e-2f * (1.0f + std::fabs(r.array(k)[i])))
                << "entry " << k << " point " << i;
}

TEST(RgbdTrackingFrame, QualityPresets)
{
    struct Case {
        int32_t mode;
        float fraction;
        float converged;
        std::vector<int32_t> iterations;
    };
    const RgbdTrackerConfig defaults;
    // Modes 0 and 2 share one preset, mode 1 samples less and iterates less, and an unknown mode
    // such as 7 leaves the configuration at its defaults.
    const Case cases[] = {{0, 0.2f, 0.0003f, {4, 5, 10}},
                          {2, 0.2f, 0.0003f, {4, 5, 10}},
                          {1, 0.1f, 0.001f, {1, 5, 5}},
                          {7, defaults.samplingFraction, defaults.convergedUpdate, defaults.iterationsPerLevel}};
    for (const Case& c : cases) {
        // A fresh configuration per case keeps one preset's values from carrying over into the
        // next, which the unknown mode relies on.
        RgbdTrackerConfig config;
        applyRgbdQualityPreset(config, c.mode);
        EXPECT_EQ(config.samplingFraction, c.fraction) << c.mode;
        EXPECT_EQ(config.convergedUpdate, c.converged) << c.mode;
        EXPECT_EQ(config.iterationsPerLevel, c.iterations) << c.mode;
    }
}
