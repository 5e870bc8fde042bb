// The point model of RGB-D references: transfer, disagreement, the cap on carried points, points
// behind the camera, hole filling and zoom-out.

#include "RgbdFixtures.h"

#include "tracking/dense/variants/rgbd/ReferencePointModel.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace bv;
using rgbdtest::RgbdInput;

namespace {

constexpr int32_t kW = 80, kH = 60;

// A built (not prepared) frame with depth from a function.
void frameWithDepth(RgbdTrackingFrame& frame, const std::function<float(int32_t, int32_t)>& mm)
{
    RgbdInput input;
    const KV::Intrinsics in = rgbdtest::pinhole(kW, kH, 60.0f);
    rgbdtest::makeInput(input, in, 1.0, mm, rgbdtest::texture);
    frame.build(RgbdFrameSettings(), input.depth, input.intensity, in, in, 1);
}

ModelPoint point(float x, float y, float z, int32_t age)
{
    ModelPoint p;
    p.x = x;
    p.y = y;
    p.z = z;
    p.age = age;
    p.footprint = z;
    return p;
}

// The ray of pixel (c, r) of the test camera at depth z.
ModelPoint pointAtPixel(int32_t c, int32_t r, float z, int32_t age)
{
    return point((float(c) + 0.5f - 40.0f) / 60.0f * z, (float(r) + 0.5f - 30.0f) / 60.0f * z, z, age);
}

int32_t countAge(const RgbdTrackingFrame& frame, int32_t age)
{
    int32_t n = 0;
    for (const ModelPoint& m : frame.modelPoints)
        n += m.age == age ? 1 : 0;
    return n;
}

} // namespace

TEST(ReferencePointModel, CarriedPointsOnValidDepthAreDroppedOthersKeptAndAged)
{
    // Left half of the new depth is a hole.
    RgbdTrackingFrame frame, previous;
    frameWithDepth(frame, [](int32_t x, int32_t) { return x < 40 ? NAN : 1000.0f; });
    previous.modelPoints = {
        pointAtPixel(60, 30, 1.0f, 0),  // on valid depth, consistent: dropped
        pointAtPixel(61, 30, 3.0f, 2),  // on valid depth, inconsistent: dropped too
        pointAtPixel(10, 30, 1.5f, 1),  // in the hole: splatted, kept with age 2
        point(5.0f, 0.0f, 1.0f, 0),     // outside the image: kept with age 1, not rendered
        point(0.0f, 0.0f, 0.0f, 0),     // at the camera: dropped before projecting
        point(0.1f, 0.0f, -1.0f, 0),    // behind the camera: dropped
    };
    mergeModel(frame, previous, Pose3f::identity());
    const int32_t own = 40 * kH;
    EXPECT_EQ(countAge(frame, 0), own);
    EXPECT_EQ(countAge(frame, 2), 1);
    EXPECT_EQ(countAge(frame, 1), 1);
    EXPECT_EQ(frame.modelPoints.size(), size_t(own + 2));
    // The kept point fills its pixel (and its one-pixel splat) in the hole.
    EXPECT_EQ(frame.levels[0].depth.row(30)[10], 1500.0f);
    EXPECT_EQ(frame.levels[0].modelFilled.pixels.data()[30 * frame.levels[0].modelFilled.stride + 10], 255);
    EXPECT_TRUE(std::isnan(frame.levels[0].depth.row(10)[10]));
    // Valid depth is never replaced.
    EXPECT_EQ(frame.levels[0].depth.row(30)[60], 1000.0f);
}

TEST(ReferencePointModel, DisagreeingModelFillsNoHoles)
{
    struct Case {
        float carriedDepth; // metres, the new depth is 1 m
        int32_t points;
        bool filled;
    };
    const Case cases[] = {{1.0f, 6000, true},   // agree
                          {1.5f, 6000, false},  // disagree, enough to judge
                          {1.5f, 4000, true}};  // disagree, too few to judge
    for (const Case& c : cases) {
        RgbdTrackingFrame frame, previous;
        // The right part is measured at 1 m; column 0 is a hole.
        frameWithDepth(frame, [](int32_t x, int32_t) { return x == 0 ? NAN : 1000.0f; });
        for (int32_t i = 0; i < c.points; ++i)
            previous.modelPoints.push_back(pointAtPixel(1 + i % (kW - 1), (i / (kW - 1)) % kH, c.carriedDepth, 0));
        previous.modelPoints.push_back(pointAtPixel(0, 20, 1.0f, 0)); // lands in the hole
        mergeModel(frame, previous, Pose3f::identity());
        EXPECT_EQ(!std::isnan(frame.levels[0].depth.row(20)[0]), c.filled) << c.carriedDepth << " " << c.points;
        EXPECT_EQ(countAge(frame, 1), c.filled ? 1 : 0) << c.carriedDepth << " " << c.points;
        EXPECT_EQ(countAge(frame, 0), (kW - 1) * kH);
    }
}

TEST(ReferencePointModel, TheCapDropsTheOldestCarriedPointsFirst)
{
    RgbdTrackingFrame frame, previous;
    frameWithDepth(frame, [](int32_t, int32_t) { return NAN; }); // no own points: all carried
    // Behind the image border (outside the view) so none is compared: 100000 points of age 9,
    // 100000 of age 4 and 100000 of age 0.
    for (int32_t age : {9, 4, 0})
        for (int32_t i = 0; i < 100000; ++i)
            previous.modelPoints.push_back(point(10.0f, 0.0f, 1.0f + 1e-5f * float(i), age));
    mergeModel(frame, previous, Pose3f::identity());
    // 300000 carried exceed 230400 by 69600: the oldest (age 10 now) go, the rest stay.
    EXPECT_EQ(countAge(frame, 10), 0);
    EXPECT_EQ(countAge(frame, 5), 100000);
    EXPECT_EQ(countAge(frame, 1), 100000);
}

TEST(ReferencePointModel, ZoomOutLeavesThePixelsOutsideTheOldViewEmpty)
{
    RgbdTrackingFrame frame;
    frameWithDepth(frame, [](int32_t x, int32_t y) { return 1000.0f + float(x) + 100.0f * float(y); });
    frame.levelsReady = true;
    zoomOut(frame, 0.5f);
    const RgbdPyramidLevel& level = frame.levels[0];
    EXPECT_EQ(level.depthIntrinsics.fx, 30.0f);
    EXPECT_EQ(level.depthIntrinsics.cx, 40.0f);
    EXPECT_FALSE(frame.levelsReady);
    EXPECT_TRUE(std::isnan(level.depth.row(2)[2]));
    EXPECT_TRUE(std::isnan(level.depth.row(30)[5]));
    // The centre pixel (column 40 at x + 0.5 − 40 = 0.5) maps to old column trunc(41) = 41.
    EXPECT_EQ(level.depth.row(30)[40], 1000.0f + 41.0f + 100.0f * 31.0f);
}
