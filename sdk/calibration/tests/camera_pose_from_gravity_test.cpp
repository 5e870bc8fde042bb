// Camera placement from gravity on synthetic depth images, with a detector that returns given
// planes and records what it was handed.

#include "calibration/geometry/CameraPoseFromGravity.h"
#include "calibration/geometry/PlaneDetector.h"
#include "frames/camera/UndistortionMapCache.h"
#include "frames/geometry/PoseGeometry.h"
#include "frames/images/DepthImage.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

// Feeds synthetic depth images and a gravity direction to CameraPoseInitializerState and compares
// the resulting pose with positions worked out by hand. The plane detector is passed in by
// reference and returns planes set by the test, so choosing a plane and placing the volume are
// exercised apart from detection itself. Each test sets up the detector, runs an update and then
// reads estimate(). The state remembers earlier updates through lookingDownCount, so the heading
// test depends on repeated calls to one object.
constexpr int kWidth = 64;
constexpr int kHeight = 48;

// The three result lists belong together: counts has one entry for each plane and candidates holds
// indices into planes. Left empty, they stand for a scene in which nothing was found.
class FakePlaneDetector : public PlaneDetector
{
public:
    std::vector<PointImagePlane> planes;
    std::vector<std::int32_t> counts;
    std::vector<std::int32_t> candidates;
    int calls = 0;
    PlaneDetectionSettings lastSettings;
    float centreZ = 0.0f;

    void detect(const PlaneDetectionSettings& settings, const PointImage& points,
                std::vector<PointImagePlane>& outPlanes, std::vector<std::int32_t>& outCounts,
                std::vector<std::int32_t>& outCandidates) override
    {
        ++calls;
        lastSettings = settings;
        // Picks z of pixel (32, 24) from packed xyz triples: (24 · 64 + 32) · 3 + 2 = 4706. The
        // index is valid only for point images of kWidth by kHeight.
        centreZ = points.xyz[size_t((kHeight / 2 * kWidth + kWidth / 2) * 3 + 2)];
        outPlanes = planes;
        outCounts = counts;
        outCandidates = candidates;
    }
};

KV::Intrinsics intrinsics()
{
    // tableDepth repeats the focal length of 50 and this principal point as literals, so they have
    // to change together.
    return KV::Intrinsics(kWidth, kHeight, 50.0f, 50.0f, 32.0f, 24.0f, 0, 0, 0, 0, 0);
}

BVVector3<float> unit(float x, float y, float z)
{
    // The vector must not be zero, or the division gives NaN components.
    const float l = std::sqrt(x * x + y * y + z * z);
    return {x / l, y / l, z / l};
}

// A table at distance h along gravity g: pixels whose rays meet it get that depth, others 0.
DepthImage tableDepth(const BVVector3<float>& g, float h)
{
    DepthImage depth;
    depth.allocate(kWidth, kHeight);
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) {
            // Pixel centres lie at index + 0.5, so principal point 32 becomes 31.5 here; column 32
            // gives rx = 0.01.
            const float rx = (x - 31.5f) / 50.0f, ry = (y - 23.5f) / 50.0f;
            // A point at depth z on the ray (rx, ry, 1) lies z · along down gravity, so it meets
            // the table at z = h / along. With g = (0, 0.6, 0.8) and h = 1, pixel (32, 24) has
            // along = 0.806 and gets about 1240.7 mm. Rays level with or above the horizon never
            // meet it.
            const float along = g.x * rx + g.y * ry + g.z;
            *depth.pixelAt(x, y) = along > 0.0f ? 1000.0f * h / along : 0.0f;
        }
    return depth;
}

DepthImage flatDepth(float millimetres)
{
    DepthImage depth;
    depth.allocate(kWidth, kHeight);
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x)
            *depth.pixelAt(x, y) = millimetres;
    return depth;
}

// The volume's centre in camera coordinates.
BVVector3<float> volumeCentre(const CameraPoseEstimate& estimate, const BVVector3<float>& v)
{
    // The pose maps volume coordinates to camera coordinates and the volume's origin is a corner,
    // hence half of each edge.
    return estimate.pose * BVVector3<float>{0.5f * v.x, 0.5f * v.y, 0.5f * v.z};
}

TEST(CameraPoseFromGravity, TableTopVolumeRestsOnTheSupportPlane)
{
    const BVVector3<float> g = unit(0.0f, 0.6f, 0.8f);
    const float h = 1.0f;
    FakePlaneDetector detector;
    // A wall (perpendicular to gravity) and the table, which faces the camera.
    detector.planes = {{1.0f, 0.0f, 0.0f, 0.5f}, {-g.x, -g.y, -g.z, h}};
    detector.counts = {kWidth * kHeight / 2, kWidth * kHeight * 6 / 10};
    detector.candidates = {0, 1};
    CameraPoseInitializerState state(detector);
    const BVVector3<float> v{0.5f, 0.4f, 0.6f};
    state.updateTableTopCube(tableDepth(g, h), intrinsics(), g, v);

    EXPECT_EQ(detector.calls, 1);
    EXPECT_EQ(detector.lastSettings.minPlanePixels, 400);
    EXPECT_EQ(detector.lastSettings.windowCellsY, 6);
    // Millimetres became metres (pixel 32, 24 lies half a pixel off the principal point).
    EXPECT_NEAR(detector.centreZ, h / (g.x * 0.01f + g.y * 0.01f + g.z), 1e-5f);
    const CameraPoseEstimate estimate = state.estimate();
    ASSERT_TRUE(estimate.hasValidPose);
    EXPECT_TRUE(estimate.hasSupportPlane);
    EXPECT_TRUE(estimate.supportPlaneFound);
    EXPECT_EQ(estimate.nearestPlaneIndex, 1);
    // Half the volume's height above the table, on the optical axis' meeting point.
    const BVVector3<float> c = volumeCentre(estimate, v);
    // The optical axis meets the table at 1 / 0.8 = 1.25 m. Going up against gravity by half of
    // v.y = 0.4 gives the centre (0, −0.12, 1.09), whose height along g is 0.8 m, as the last
    // check expects.
    const float axisHit = h / g.z;
    EXPECT_NEAR(c.x, -0.5f * v.y * g.x, 1e-4f);
    EXPECT_NEAR(c.y, -0.5f * v.y * g.y, 1e-4f);
    EXPECT_NEAR(c.z, axisHit - 0.5f * v.y * g.z, 1e-4f);
    EXPECT_NEAR(g.x * c.x + g.y * c.y + g.z * c.z, h - 0.5f * v.y, 1e-4f);
}

TEST(CameraPoseFromGravity, LevelCameraUsesTheCentreDepth)
{
    FakePlaneDetector detector;
    detector.planes = {{0.0f, -1.0f, 0.0f, 1.5f}}; // a floor that is found but not used
    detector.counts = {kWidth * kHeight};
    detector.candidates = {0};
    CameraPoseInitializerState state(detector);
    const BVVector3<float> v{1.0f, 1.0f, 1.0f};
    // Gravity along +y makes the optical axis horizontal, so it never meets the floor and the
    // centre pixel's 1 m has to place the volume. The centre lies 0.4 of the depth edge behind
    // that surface, at 1.4 m.
    state.updateTableTopCube(flatDepth(1000.0f), intrinsics(), {0.0f, 1.0f, 0.0f}, v);
    const CameraPoseEstimate estimate = state.estimate();
    // supportPlaneFound reports the detection, while hasSupportPlane tells whether the pose rests
    // on the plane; here they differ.
    EXPECT_TRUE(estimate.supportPlaneFound);
    EXPECT_FALSE(estimate.hasSupportPlane);
    ASSERT_TRUE(estimate.hasValidPose);
    const BVVector3<float> c = volumeCentre(estimate, v);
    EXPECT_NEAR(c.x, 0.0f, 1e-5f);
    EXPECT_NEAR(c.y, 0.0f, 1e-5f);
    EXPECT_NEAR(c.z, 1.0f + 0.4f * v.z, 1e-5f);
}

TEST(CameraPoseFromGravity, CentreDepthLimits)
{
    struct Case
    {
        float millimetres;
        bool valid;
    };
    // Both limits are exclusive: 150 and 2500 mm fail, one millimetre inside passes.
    const Case cases[] = {{150.0f, false}, {2500.0f, false}, {151.0f, true},
                          {2499.0f, true}, {0.0f, false},    {NAN, false}};
    for (const Case& c : cases) {
        FakePlaneDetector detector; // no planes
        CameraPoseInitializerState state(detector);
        state.updateTableTopCube(flatDepth(c.millimetres), intrinsics(), unit(0.0f, 1.0f, 0.1f),
                                 {1.0f, 1.0f, 1.0f});
        const CameraPoseEstimate estimate = state.estimate();
        EXPECT_EQ(estimate.hasValidPose, c.valid) << c.millimetres;
        // No plane and no usable centre: the support flag stays set over a NaN pose.
        EXPECT_EQ(estimate.hasSupportPlane, !c.valid) << c.millimetres;
    }
}

TEST(CameraPoseFromGravity, LookingDownBlendsTheHeading)
{
    // Gravity is about 10° off the optical axis, which counts as looking down.
    const BVVector3<float> g = unit(0.1f, 0.15f, 1.0f);
    FakePlaneDetector detector;
    detector.planes = {{-g.x, -g.y, -g.z, 0.8f}};
    detector.counts = {kWidth * kHeight};
    detector.candidates = {0};
    CameraPoseInitializerState state(detector);
    const DepthImage depth = tableDepth(g, 0.8f);
    Pose3f r1 = Pose3f::identity(), r2 = Pose3f::identity();
    // This heading is perpendicular to g but shrinks to nothing as g nears the optical axis. The
    // fixed x axis used for r2 keeps its direction there, and the blend ends at it.
    rotationFromDirectionAndUp(r1, g, false, unit(g.y, -g.x, 0.0f));
    rotationFromDirectionAndUp(r2, g, false, {1.0f, 0.0f, 0.0f});
    float previous = -1.0f;
    for (int call = 1; call <= 6; ++call) {
        state.updateTableTopCube(depth, intrinsics(), g, {0.4f, 0.4f, 0.4f});
        // The count rises by one per update and stops at 5, so the sixth call still reads 5 and
        // the pose stays at r2.
        EXPECT_EQ(state.lookingDownCount, std::min(call, 5));
        const Pose3f pose = state.estimate().pose;
        // The heading turns about gravity (the second column stays g) towards r2.
        EXPECT_NEAR(pose.r(0, 1), g.x, 1e-5f);
        EXPECT_NEAR(pose.r(2, 1), g.z, 1e-5f);
        // The dot product of the first columns is the cosine between the two headings. It may not
        // fall from call to call, apart from rounding.
        const float towardR2 = pose.r(0, 0) * r2.r(0, 0) + pose.r(1, 0) * r2.r(1, 0) +
                               pose.r(2, 0) * r2.r(2, 0);
        EXPECT_GE(towardR2, previous - 1e-6f) << call;
        previous = towardR2;
        if (call >= 5) {
            for (int row = 0; row < 3; ++row)
                for (int column = 0; column < 3; ++column)
                    EXPECT_NEAR(pose.r(row, column), r2.r(row, column), 1e-5f);
        }
    }
    const float startCosine =
        r1.r(0, 0) * r2.r(0, 0) + r1.r(1, 0) * r2.r(1, 0) + r1.r(2, 0) * r2.r(2, 0);
    EXPECT_LT(startCosine, 0.99f); // the two headings differ, so the blend is seen
    // Looking away again counts down.
    state.updateTableTopCube(depth, intrinsics(), unit(0.0f, 0.6f, 0.8f), {0.4f, 0.4f, 0.4f});
    // One update with gravity well off the axis takes a single step down from 5 instead of
    // resetting. The depth image still belongs to the old gravity, which is harmless since only
    // the count is checked.
    EXPECT_EQ(state.lookingDownCount, 4);
}

TEST(CameraPoseFromGravity, GravityStrategiesAndProperPoses)
{
    FakePlaneDetector detector;
    CameraPoseInitializerState state(detector);
    const BVVector3<float> g = unit(0.2f, 0.9f, 0.3f);
    state.updateFromGravity(g);
    CameraPoseEstimate estimate = state.estimate();
    EXPECT_TRUE(estimate.hasValidPose);
    EXPECT_FALSE(estimate.hasSupportPlane);
    EXPECT_NEAR(estimate.pose.r(1, 1), g.y, 1e-6f);
    EXPECT_EQ(estimate.pose.m[9], 0.0f);

    // Three different edge lengths make a mix-up of axes show in the centre.
    const BVVector3<float> v{2.0f, 1.0f, 3.0f};
    state.updateFromGravityAndVolume(g, v);
    estimate = state.estimate();
    EXPECT_TRUE(estimate.hasValidPose);
    const BVVector3<float> c = volumeCentre(estimate, v);
    EXPECT_NEAR(c.x, 0.0f, 1e-6f);
    EXPECT_NEAR(c.y, 0.0f, 1e-6f);
    EXPECT_NEAR(c.z, 0.0f, 1e-6f);
    // Neither gravity-only strategy may run plane detection.
    EXPECT_EQ(detector.calls, 0);

    // Flipping one axis keeps the columns orthonormal but makes the determinant −1, a reflection
    // and not a rotation.
    Pose3f mirrored = Pose3f::identity();
    mirrored.r(0, 0) = -1.0f;
    EXPECT_TRUE(isProperPose(Pose3f::identity()));
    EXPECT_FALSE(isProperPose(mirrored));
    EXPECT_FALSE(isProperPose(Pose3f()));
}

} // namespace
