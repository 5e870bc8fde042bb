// The two-view triangulation primitives: exactness on clean data for the linear (on normalised
// observations and on pixels with K · [R | t]), midpoint and least-squares forms, the pixel
// projection matrix, the acceptance tests (parallax, depth, reprojection threshold inclusive),
// the point at infinity, the single-precision pixels of the pixel-pair form and the optimal
// correction of epipolar observations.

#include "slam/backend/TwoViewTriangulation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace two_view_triangulation_test {

using bv::TwoViewObservation;
using bv::TwoViewPoint;

constexpr double kCosMax = 0.9998;
constexpr double kWide = 1.0; // a reprojection threshold nothing exceeds here

Pose3d cameraAt(double x, double y, double z)
{
    Pose3d p = Pose3d::identity();
    p.m[9] = x;
    p.m[10] = y;
    p.m[11] = z;
    return p;
}

TwoViewObservation observe(const Pose3d& worldFromCamera, const TwoViewPoint& X)
{
    const BVVector3<double> c =
        worldFromCamera.inversed() * BVVector3<double>{X[0], X[1], X[2]};
    return {c.x / c.z, c.y / c.z};
}

double distance(const TwoViewPoint& a, const TwoViewPoint& b)
{
    return std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) +
                     (a[2] - b[2]) * (a[2] - b[2]));
}

const TwoViewPoint kPoint{0.3, -0.2, 5.0};

// Non-square pixels and an off-centre principal point, so that a mix-up of fx and fy, of the
// principal point or of the matrix order shows.
const KV::Intrinsics kCamera1(640, 480, 517.3f, 516.5f, 318.6f, 255.3f, 0, 0, 0, 0, 0);
const KV::Intrinsics kCamera2(640, 480, 610.0f, 540.0f, 300.0f, 250.0f, 0, 0, 0, 0, 0);

TwoViewObservation pixelOf(const KV::Intrinsics& k, const TwoViewObservation& n)
{
    return {k.fx * n[0] + k.cx, k.fy * n[1] + k.cy};
}

TEST(TwoViewTriangulation, CleanObservationsGiveThePointInEveryForm)
{
    const Pose3d t1 = cameraAt(0, 0, 0), t2 = cameraAt(1.0, 0.1, -0.2);
    const TwoViewObservation n1 = observe(t1, kPoint), n2 = observe(t2, kPoint);
    const TwoViewPoint c1{0, 0, 0}, c2{1.0, 0.1, -0.2};
    struct Case {
        const char* name;
        bool (*run)(const Pose3d&, const Pose3d&, const TwoViewObservation&,
                    const TwoViewObservation&, const TwoViewPoint&, const TwoViewPoint&,
                    TwoViewPoint&);
    };
    const Case cases[] = {
        {"linear",
         [](const Pose3d& a, const Pose3d& b, const TwoViewObservation& x1,
            const TwoViewObservation& x2, const TwoViewPoint&, const TwoViewPoint&,
            TwoViewPoint& out) { return bv::triangulateLinear(a.inversed(), b.inversed(), x1, x2, out); }},
        {"linear with tests",
         [](const Pose3d& a, const Pose3d& b, const TwoViewObservation& x1,
            const TwoViewObservation& x2, const TwoViewPoint&, const TwoViewPoint&,
            TwoViewPoint& out) {
             return bv::triangulateTwoViewsDlt(a.inversed(), b.inversed(), x1, x2, kCosMax, 1e-9,
                                               1e-9, out);
         }},
        {"linear from pixels",
         [](const Pose3d& a, const Pose3d& b, const TwoViewObservation& x1,
            const TwoViewObservation& x2, const TwoViewPoint&, const TwoViewPoint&,
            TwoViewPoint& out) {
             return bv::triangulateLinear(bv::projectionMatrix(kCamera1, a.inversed()),
                                          bv::projectionMatrix(kCamera2, b.inversed()),
                                          pixelOf(kCamera1, x1), pixelOf(kCamera2, x2), out);
         }},
        {"midpoint",
         [](const Pose3d& a, const Pose3d& b, const TwoViewObservation& x1,
            const TwoViewObservation& x2, const TwoViewPoint& o1, const TwoViewPoint& o2,
            TwoViewPoint& out) { return bv::triangulateMidpoint(a, b, o1, o2, x1, x2, out); }},
        {"two views, midpoint",
         [](const Pose3d& a, const Pose3d& b, const TwoViewObservation& x1,
            const TwoViewObservation& x2, const TwoViewPoint&, const TwoViewPoint&,
            TwoViewPoint& out) {
             return bv::triangulateTwoViews(a, b, x1, x2, kCosMax, 1e-9, 1e-9, out, true);
         }},
        {"two views, least squares",
         [](const Pose3d& a, const Pose3d& b, const TwoViewObservation& x1,
            const TwoViewObservation& x2, const TwoViewPoint&, const TwoViewPoint&,
            TwoViewPoint& out) {
             return bv::triangulateTwoViews(a, b, x1, x2, kCosMax, 1e-9, 1e-9, out, false);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TwoViewPoint out{};
        ASSERT_TRUE(c.run(t1, t2, n1, n2, c1, c2, out));
        EXPECT_LT(distance(out, kPoint), 1e-9);
    }
}

TEST(TwoViewTriangulation, AcceptanceTestsRejectWhatTheyShould)
{
    const Pose3d t1 = cameraAt(0, 0, 0);
    struct Case {
        const char* name;
        Pose3d second;
        TwoViewPoint point;
        int linearFinds; // 1 found, 0 not, -1 either (an undetermined system)
        bool accepted;
    };
    const Case cases[] = {
        {"good pair", cameraAt(1.0, 0, 0), kPoint, 1, true},
        // Zero error, but the point lies behind the second camera.
        {"behind the second camera", cameraAt(0.5, 0, 10.0), kPoint, 1, false},
        // Both rays identical: parallax cosine 1.
        {"zero baseline", cameraAt(0, 0, 0), kPoint, -1, false},
        // A tiny baseline keeps the rays within the parallax bound.
        {"parallax below the bound", cameraAt(0.001, 0, 0), kPoint, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TwoViewObservation n1 = observe(t1, c.point), n2 = observe(c.second, c.point);
        TwoViewPoint linear{};
        const bool found = bv::triangulateLinear(t1.inversed(), c.second.inversed(), n1, n2, linear);
        if (c.linearFinds >= 0) {
            EXPECT_EQ(found, c.linearFinds == 1);
        }
        TwoViewPoint out{};
        EXPECT_EQ(bv::triangulateTwoViewsDlt(t1.inversed(), c.second.inversed(), n1, n2, kCosMax,
                                             kWide, kWide, out),
                  c.accepted);
        EXPECT_EQ(bv::triangulateTwoViews(t1, c.second, n1, n2, kCosMax, kWide, kWide, out, true),
                  c.accepted);
    }
}

TEST(TwoViewTriangulation, ZeroBaselineHasCosineOneAndNoMidpoint)
{
    const Pose3d t = cameraAt(0, 0, 0);
    const TwoViewObservation n = observe(t, kPoint);
    EXPECT_NEAR(bv::parallaxCosine(t, t, n, n), 1.0, 1e-15);
    TwoViewPoint out{};
    EXPECT_FALSE(bv::midpointOfRays({0, 0, 0}, {0, 0, 0}, {n[0], n[1], 1.0}, {n[0], n[1], 1.0}, out));
    EXPECT_FALSE(std::isfinite(out[0]));
}

TEST(TwoViewTriangulation, PointAtInfinityFailsAndLeavesTheOutputAlone)
{
    // Parallel rays from two centres: the homogeneous solution has a zero fourth component.
    const Pose3d t1 = cameraAt(0, 0, 0), t2 = cameraAt(1.0, 0, 0);
    const TwoViewObservation n{0.1, 0.05};
    TwoViewPoint out{7.0, 8.0, 9.0};
    EXPECT_FALSE(bv::triangulateLinear(t1.inversed(), t2.inversed(), n, n, out));
    EXPECT_EQ(out, (TwoViewPoint{7.0, 8.0, 9.0}));
    const TwoViewObservation pixel = pixelOf(kCamera1, n);
    EXPECT_FALSE(bv::triangulateLinear(bv::projectionMatrix(kCamera1, t1.inversed()),
                                       bv::projectionMatrix(kCamera1, t2.inversed()), pixel, pixel,
                                       out));
    EXPECT_EQ(out, (TwoViewPoint{7.0, 8.0, 9.0}));
}

TEST(TwoViewTriangulation, ProjectionMatrixMapsWorldPointsToPixels)
{
    // A turned and shifted camera: K · [R | t] gives the pinhole pixel of the camera point R X + t.
    Pose3d worldFromCamera = cameraAt(0.4, -0.3, -1.0);
    const double a = 0.3;
    worldFromCamera.r(0, 0) = std::cos(a);
    worldFromCamera.r(2, 0) = -std::sin(a);
    worldFromCamera.r(0, 2) = std::sin(a);
    worldFromCamera.r(2, 2) = std::cos(a);
    for (const KV::Intrinsics& k : {kCamera1, kCamera2}) {
        const bv::ProjectionMatrix p = bv::projectionMatrix(k, worldFromCamera.inversed());
        const Eigen::Vector3d h = p * Eigen::Vector4d(kPoint[0], kPoint[1], kPoint[2], 1.0);
        const TwoViewObservation expected = pixelOf(k, observe(worldFromCamera, kPoint));
        EXPECT_NEAR(h.x() / h.z(), expected[0], 1e-9);
        EXPECT_NEAR(h.y() / h.z(), expected[1], 1e-9);
    }
}

TEST(TwoViewTriangulation, ReprojectionThresholdIsInclusive)
{
    const Pose3d t1 = cameraAt(0, 0, 0), t2 = cameraAt(1.0, 0, 0);
    const TwoViewObservation n1 = observe(t1, kPoint);
    TwoViewObservation n2 = observe(t2, kPoint);
    n2[0] += 0.002; // off the epipolar geometry: a residual in both views
    TwoViewPoint X{};
    ASSERT_TRUE(bv::triangulateLinear(t1.inversed(), t2.inversed(), n1, n2, X));
    const double d2 = bv::reprojectionDistance(t2.inversed(), X, n2);
    ASSERT_GT(d2, 0.0);
    TwoViewPoint out{};
    EXPECT_TRUE(bv::triangulateTwoViewsDlt(t1.inversed(), t2.inversed(), n1, n2, kCosMax, kWide, d2,
                                           out));
    EXPECT_FALSE(bv::triangulateTwoViewsDlt(t1.inversed(), t2.inversed(), n1, n2, kCosMax, kWide,
                                            std::nextafter(d2, 0.0), out));
}

TEST(TwoViewTriangulation, PixelPairUsesSinglePrecisionPixels)
{
    // Principal point at 2^24, where single precision keeps only even pixels: 100.3 pixels right
    // of it becomes 100 after rounding, a difference the triangulated point shows plainly.
    constexpr float kCentre = 16777216.0f;
    const KV::Intrinsics k(640, 480, 500.f, 500.f, kCentre, kCentre, 0.f, 0.f, 0.f, 0.f, 0.f);
    const Pose3d p1 = cameraAt(0, 0, 0).inversed(), p2 = cameraAt(1.0, 0, 0).inversed();
    const double c = kCentre;
    const TwoViewObservation u1{c + 100.3, c + 50.7}, u2{c + 20.9, c + 50.7};
    TwoViewPoint fromPixels{};
    ASSERT_TRUE(bv::triangulatePixelPair(k, p1, u1, k, p2, u2, kCosMax, 5.0, fromPixels));

    // Rounded: 100, 50 and 20 pixels from the centre: x1 = 0.2, y = 0.1, x2 = 0.04, so the
    // point lies at depth 1 / (0.2 − 0.04) = 6.25. Unrounded it would lie at 1 / 0.1588.
    EXPECT_NEAR(fromPixels[0], 1.25, 1e-9);
    EXPECT_NEAR(fromPixels[1], 0.625, 1e-9);
    EXPECT_NEAR(fromPixels[2], 6.25, 1e-9);
}

TEST(TwoViewTriangulation, OptimalCorrectionKeepsConsistentAndMendsInconsistentPairs)
{
    // Camera 1 at the origin, camera 2 at t = (1, 0, 0), both unrotated: x1ᵀ·[−t]×·x2 = 0 with
    // x1 = X and x2 = X − t.
    const bv::EssentialMatrix E{0, 0, 0, 0, 0, 1, 0, -1, 0}; // [t]× column by column
    const TwoViewObservation x1 = observe(cameraAt(0, 0, 0), kPoint);
    const TwoViewObservation x2 = observe(cameraAt(1, 0, 0), kPoint);
    const auto residual = [&](const TwoViewObservation& a, const TwoViewObservation& b) {
        // a ᵀ E b with homogeneous a, b.
        const double eb[3] = {E[0] * b[0] + E[3] * b[1] + E[6], E[1] * b[0] + E[4] * b[1] + E[7],
                              E[2] * b[0] + E[5] * b[1] + E[8]};
        return a[0] * eb[0] + a[1] * eb[1] + eb[2];
    };
    ASSERT_NEAR(residual(x1, x2), 0.0, 1e-15);
    TwoViewObservation y1, y2;
    bv::correctObservationsOptimal(E, x1, x2, y1, y2);
    EXPECT_NEAR(y1[0], x1[0], 1e-15);
    EXPECT_NEAR(y1[1], x1[1], 1e-15);
    EXPECT_NEAR(y2[0], x2[0], 1e-15);
    EXPECT_NEAR(y2[1], x2[1], 1e-15);

    TwoViewObservation noisy = x2;
    noisy[1] += 0.01;
    bv::correctObservationsOptimal(E, x1, noisy, y1, y2);
    EXPECT_LT(std::abs(residual(y1, y2)), 1e-2 * std::abs(residual(x1, noisy)));
    TwoViewPoint out{};
    EXPECT_TRUE(bv::triangulateOptimal(E, cameraAt(0, 0, 0), cameraAt(1, 0, 0), {0, 0, 0},
                                       {1, 0, 0}, x1, noisy, out));
    EXPECT_LT(distance(out, kPoint), 0.1);
}

TEST(TwoViewTriangulation, SquaredPixelErrorsAddUp)
{
    const KV::Intrinsics k(640, 480, 500.f, 500.f, 320.f, 240.f, 0.f, 0.f, 0.f, 0.f, 0.f);
    const Pose3d p1 = cameraAt(0, 0, 0).inversed(), p2 = cameraAt(1.0, 0, 0).inversed();
    const TwoViewObservation exact1{320.0 + 500.0 * 0.3 / 5.0, 240.0 - 500.0 * 0.2 / 5.0};
    const TwoViewObservation off2{320.0 + 500.0 * -0.7 / 5.0 + 3.0, 240.0 - 500.0 * 0.2 / 5.0 + 4.0};
    EXPECT_NEAR(bv::squaredPixelError(p1, k, kPoint, exact1, false), 0.0, 1e-6);
    EXPECT_NEAR(bv::squaredPixelError(p2, k, kPoint, off2, false), 25.0, 1e-3);
    EXPECT_NEAR(bv::squaredPixelErrorTwoViews(p1, p2, k, k, kPoint, exact1, off2, false), 25.0, 1e-3);
    EXPECT_NEAR(bv::squaredPixelErrorInCamera(k, {0.3, -0.2, 5.0}, exact1, false), 0.0, 1e-6);
}

} // namespace two_view_triangulation_test
