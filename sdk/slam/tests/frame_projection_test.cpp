// The projections of frames and camera records: clipped segments, the second camera of a stereo
// pair, the line reprojection error, keypoint depth states and the scale-level prediction.

#include "slam/records/FrameProjection.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

namespace {

using bv::PixelPoint;
using bv::slam::Frame;
using bv::slam::Vector3;

constexpr double kInf = std::numeric_limits<double>::infinity();
using bv::slam::kNaN;

// A 640 x 480 camera at the world origin looking along +z, no distortion.
Frame projectionFrame(int32_t kind = 1)
{
    // The kind selects how the second camera and the depths are treated, so tests pass it in. The
    // intrinsics are shared by both cameras: focal length 500 and principal point (320, 240).
    Frame f;
    f.cameraKind = kind;
    f.primaryIntrinsics = KV::Intrinsics(640, 480, 500.0f, 500.0f, 320.0f, 240.0f, 0, 0, 0, 0, 0);
    f.secondaryIntrinsics = f.primaryIntrinsics;
    f.secondaryFromPrimary = Pose3d::identity();
    // Element 9 is the x translation. A point loses 0.1 in x on its way to the second camera,
    // which therefore sits 0.1 to the right of the first.
    f.secondaryFromPrimary.m[9] = -0.1;
    f.setPose(Pose3d::identity());
    return f;
}

// An end that is not in front of the camera is moved to the midpoint between it and the other end
// until its depth is positive. The segment is dropped when no midpoint can get there.
TEST(FrameSegmentProjection, ClipsTheEndBehindTheCameraByHalvings)
{
    const Frame f = projectionFrame();
    struct Case {
        const char* name;
        Vector3 p1, p2;
        bool visible;
        double movedDepth; // depth of the moved end when visible; NaN when none moved
    };
    // From depth -1 towards 1 the midpoints are 0 and then 0.5; depth 0 does not yet count as in
    // front, hence two halvings. From -1e300 it takes about a thousand. From minus infinity the
    // midpoint stays at minus infinity, and a NaN partner makes it NaN, so both must end as not
    // visible.
    const std::vector<Case> cases = {
        {"both at the camera plane", {0, 0, 0}, {0.1, 0, 0}, false, kNaN},
        {"both behind", {0, 0, -1}, {0.1, 0, -2}, false, kNaN},
        {"first behind, two halvings", {0, 0, -1}, {0, 0, 1}, true, 0.5},
        {"second behind, two halvings", {0, 0, 1}, {0, 0, -1}, true, 0.5},
        {"infinitely far behind", {0, 0, -kInf}, {0, 0, 1}, false, kNaN},
        {"behind with a NaN partner", {0, 0, -1}, {0, 0, kNaN}, false, kNaN},
        {"far but finite behind", {0, 0, -1e300}, {0, 0, 1}, true, kNaN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The call moves the ends in place, so it works on copies and the case keeps the starting
        // depths.
        Vector3 p1 = c.p1;
        Vector3 p2 = c.p2;
        PixelPoint q1{-1.0f, -1.0f};
        PixelPoint q2{-1.0f, -1.0f};
        EXPECT_EQ(f.projectSegmentClipped(p1, p2, q1, q2), c.visible);
        if (!std::isnan(c.movedDepth)) {
            // Picks the end that started at or behind the camera plane, which is the one that was
            // moved. Cases with a NaN depth skip this check.
            EXPECT_DOUBLE_EQ(c.p1[2] <= 0 ? p1[2] : p2[2], c.movedDepth);
        }
        if (c.visible) {
            EXPECT_GT(p1[2], 0.0);
            EXPECT_GT(p2[2], 0.0);
        }
    }
}

TEST(FrameSegmentProjection, AnEndOnTheImageBorderCountsAsInside)
{
    const Frame f = projectionFrame();
    // u = 500 · x / 1 + 320 = 640 exactly; the other end far outside.
    Vector3 p1{0.64, 0.0, 1.0};
    Vector3 p2{5.0, 0.0, 1.0};
    PixelPoint q1{};
    PixelPoint q2{};
    EXPECT_TRUE(f.projectSegmentClipped(p1, p2, q1, q2));
    EXPECT_FLOAT_EQ(q1.x, 640.0f);
    // Here u is 820 and 2820, both past the right border, so the segment is rejected. Above, one
    // end on the border was enough although the other lay at 2820.
    Vector3 r1{1.0, 0.0, 1.0};
    Vector3 r2{5.0, 0.0, 1.0};
    EXPECT_FALSE(f.projectSegmentClipped(r1, r2, q1, q2));
}

TEST(FrameSecondCamera, ProjectsOnlyForStereoPairs)
{
    for (const int32_t kind : {1, 2, 3}) {
        SCOPED_TRACE(kind);
        const Frame f = projectionFrame(kind);
        // A value no projection here would produce, so the check below can tell that a refused
        // call left the pixel alone.
        PixelPoint pixel{-7.0f, -7.0f};
        const bool projected = f.projectToSecondCamera({0.2, 0.1, 2.0}, pixel);
        if (kind == 2) {
            ASSERT_TRUE(projected);
            // The point's x falls from 0.2 to 0.1 in the second camera, which gives 500 · 0.1 / 2
            // + 320 = 345. Without the offset it would be 370.
            EXPECT_FLOAT_EQ(pixel.x, float(500.0 * (0.2 - 0.1) / 2.0 + 320.0));
            EXPECT_FLOAT_EQ(pixel.y, float(500.0 * 0.1 / 2.0 + 240.0));
        } else {
            EXPECT_FALSE(projected);
            EXPECT_EQ(pixel.x, -7.0f);
        }
    }
    PixelPoint pixel{};
    EXPECT_FALSE(projectionFrame(2).projectToSecondCamera({0.0, 0.0, -1.0}, pixel));
}

TEST(FrameSecondCamera, CameraRecordsProjectThroughTheirOwnFields)
{
    bv::slam::FrameImageData camera;
    camera.cameraKind = 2;
    camera.secondaryIntrinsics =
        KV::Intrinsics(640, 480, 400.0f, 400.0f, 300.0f, 200.0f, 0, 0, 0, 0, 0);
    camera.secondaryFromPrimary = Pose3d::identity();
    PixelPoint pixel{};
    ASSERT_TRUE(camera.projectToSecondCamera({1.0, 0.0, 2.0}, pixel));
    // 400 · 1 / 2 + 300 = 500, from the record's own second intrinsics; the identity transform
    // adds no offset.
    EXPECT_FLOAT_EQ(pixel.x, 500.0f);
}

TEST(LineReprojectionError, SumsTheSquaredDistancesOfTheObservedEnds)
{
    const Frame f = projectionFrame();
    // The world segment projects onto the row v = 240 from u = 270 to u = 370.
    const Vector3 a{-0.2, 0.0, 2.0};
    const Vector3 b{0.2, 0.0, 2.0};
    // Distances are measured to the projected line and not to its ends: the rows are off by 3 and
    // -4, giving 9 + 16, while the columns 300 and 350 against 270 and 370 add nothing.
    EXPECT_NEAR(bv::slam::lineReprojectionError(a, b, f, {300.0f, 243.0f}, {350.0f, 236.0f}),
                9.0 + 16.0, 1e-6);
    // Projected 0.9 pixels long: too short to have a direction.
    const Vector3 c{0.0, 0.0, 2.0};
    const Vector3 d{0.0036, 0.0, 2.0};
    // Both observed ends lie on the projected row, so without the length test the error would be
    // 0, a perfect match.
    EXPECT_EQ(bv::slam::lineReprojectionError(c, d, f, {320.0f, 240.0f}, {321.0f, 240.0f}),
              bv::slam::kLineNotVisibleError);
    // Wholly behind the camera.
    EXPECT_EQ(bv::slam::lineReprojectionError({0, 0, -1}, {1, 0, -2}, f, {0, 0}, {1, 1}),
              bv::slam::kLineNotVisibleError);
}

TEST(FrameDepthState, FollowsTheCameraKindAndTheKeypointDepth)
{
    for (const int32_t kind : {1, 2, 3}) {
        Frame f = projectionFrame(kind);
        f.detectedKeypoints.depths = {1.5, kNaN};
        // Three keypoints against two depths gives four situations: a depth, a NaN depth, a
        // keypoint with no depth entry, and index 3, which is not a keypoint at all. The first
        // three return a state and the last one throws.
        f.detectedKeypoints.keypoints.resize(3); // keypoint 2 has no depth yet
        const int32_t withDepth = kind == 3   ? bv::slam::FeatureMatch::kNoDepth
                                  : kind == 2 ? bv::slam::FeatureMatch::kDepthFromStereoOrMesh
                                              : bv::slam::FeatureMatch::kDepthFromDepthImage;
        EXPECT_EQ(f.pointDepthState(0), withDepth) << kind;
        EXPECT_EQ(f.pointDepthState(1), bv::slam::FeatureMatch::kNoDepth) << kind;
        EXPECT_EQ(f.pointDepthState(2), bv::slam::FeatureMatch::kNoDepth) << kind;
        if (kind != 3) { // kind 3 reads no depth
            EXPECT_THROW(f.pointDepthState(3), std::out_of_range) << kind;
        }
    }
}

TEST(ScaleLevelPrediction, LevelsFollowTheDistanceWithinThePyramid)
{
    Frame f;
    f.levelScales = {1.0, 2.0, 4.0, 8.0};
    bv::slam::PointFeature point;
    point.valueB = 8.0; // maximum distance, metres
    struct Case {
        double distance;
        int32_t level;
    };
    // The level is the first whose scale reaches 8 / distance, held within 0 to 3. Distance 3
    // gives 2.67, above scale 2, so level 2. Distance 16 gives 0.5 and stays at 0, while 0.01 and
    // 0 run past the top and stop at 3. NaN must end at 0 and not become a wild index.
    const std::vector<Case> cases = {{8.0, 0}, {16.0, 0}, {4.0, 1},  {3.0, 2},  {2.0, 2},
                                     {1.0, 3}, {0.01, 3}, {0.0, 3}, {kNaN, 0}};
    for (const Case& c : cases) {
        EXPECT_EQ(f.predictScaleLevel(point, c.distance), c.level) << c.distance;
    }
    // 8 / 0.5 = 16 would call for a high level, but with one scale the last level is 0. With no
    // scales there is no level to return, so the call throws.
    f.levelScales = {1.0};
    EXPECT_EQ(f.predictScaleLevel(point, 0.5), 0);
    f.levelScales.clear();
    EXPECT_THROW(f.predictScaleLevel(point, 0.5), std::out_of_range);
}

} // namespace
