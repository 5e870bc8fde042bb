// The line functor of the Ceres pose refinement (LineSegmentFunctor) at a general camera pose:
// zero residuals on the projected line, the symmetries of its signed distances, the repair of an
// endpoint behind the camera and the constant residuals of a segment wholly behind it.

#include "slam/geometry/LineSegmentCosts.h"
#include "slam/geometry/LineSegmentResidual.h"

#include <ceres/autodiff_cost_function.h>
#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <array>
#include <cmath>

namespace {

using bv::LineSegmentFunctor;
using bv::ObservedEndpoint;
using Residuals = std::array<double, 2>;

const KV::Intrinsics kCamera(640, 480, 500.0f, 480.0f, 320.0f, 240.0f, 0, 0, 0, 0, 0);

// Camera from world: a rotation and a translation.
struct Camera {
    Eigen::Quaterniond q{Eigen::AngleAxisd(0.3, Eigen::Vector3d(0.2, -1.0, 0.4).normalized())};
    Eigen::Vector3d t{0.1, -0.3, 0.5};

    std::array<double, 7> block() const
    {
        return {q.x(), q.y(), q.z(), q.w(), t.x(), t.y(), t.z()};
    }
    // The world point seen at camera coordinates c.
    Eigen::Vector3d world(const Eigen::Vector3d& c) const { return q.conjugate() * (c - t); }
    ObservedEndpoint pixel(const Eigen::Vector3d& c) const
    {
        return {kCamera.fx * c.x() / c.z() + kCamera.cx, kCamera.fy * c.y() / c.z() + kCamera.cy};
    }
};

Residuals residuals(const LineSegmentFunctor& f, const Camera& camera)
{
    const std::array<double, 7> pose = camera.block();
    Residuals r;
    EXPECT_TRUE(f(pose.data(), r.data()));
    return r;
}

TEST(LineSegmentFunctor, SignedDistancesAndTheirSymmetries)
{
    const Camera camera;
    const Eigen::Vector3d a(-0.4, 0.2, 2.0), b(0.5, -0.1, 3.0); // camera coordinates
    const Eigen::Vector3d wa = camera.world(a), wb = camera.world(b);
    const ObservedEndpoint onA = camera.pixel(a), onB = camera.pixel(b);

    // Observed ends on the projected line (one beyond B on the same image line).
    LineSegmentFunctor on(wa, wb, onA, onA + 1.7 * (onB - onA), kCamera, 1.0);
    const Residuals zero = residuals(on, camera);
    EXPECT_NEAR(zero[0], 0.0, 1e-9);
    EXPECT_NEAR(zero[1], 0.0, 1e-9);
    EXPECT_NEAR(on.error(camera.block().data()), 0.0, 1e-9);

    const ObservedEndpoint o1 = onA + ObservedEndpoint(3.0, -4.0);
    const ObservedEndpoint o2 = onB + ObservedEndpoint(-2.0, 1.0);
    LineSegmentFunctor f(wa, wb, o1, o2, kCamera, 1.0);
    LineSegmentFunctor swapped(wa, wb, o2, o1, kCamera, 1.0);
    LineSegmentFunctor reversed(wb, wa, o1, o2, kCamera, 1.0);
    const Residuals r = residuals(f, camera), s = residuals(swapped, camera),
                    v = residuals(reversed, camera);
    ASSERT_GT(std::abs(r[0]), 0.5);
    ASSERT_GT(std::abs(r[1]), 0.1);
    EXPECT_NEAR(s[0], r[1], 1e-9);
    EXPECT_NEAR(s[1], r[0], 1e-9);
    EXPECT_NEAR(v[0], -r[0], 1e-9);
    EXPECT_NEAR(v[1], -r[1], 1e-9);
    EXPECT_NEAR(f.error(camera.block().data()), std::hypot(r[0], r[1]), 1e-9);
    EXPECT_NEAR(reversed.error(camera.block().data()), f.lastError, 1e-9);
}

TEST(LineSegmentFunctor, EndpointsBehindTheCamera)
{
    const Camera camera;
    const ObservedEndpoint o1(200.0, 150.0), o2(420.0, 300.0);
    // A at depth −1 with B at depth 3 is moved halfway, to depth 1.
    const Eigen::Vector3d a(0.3, -0.2, -1.0), b(-0.5, 0.4, 3.0);
    LineSegmentFunctor behind(camera.world(a), camera.world(b), o1, o2, kCamera, 1.0);
    LineSegmentFunctor moved(camera.world(0.5 * (a + b)), camera.world(b), o1, o2, kCamera, 1.0);
    const Residuals r = residuals(behind, camera), m = residuals(moved, camera);
    EXPECT_NEAR(r[0], m[0], 1e-9);
    EXPECT_NEAR(r[1], m[1], 1e-9);

    // Both behind: constant residuals without derivatives, never an inlier.
    const Eigen::Vector3d c(0.3, -0.2, -1.0), d(-0.5, 0.4, -3.0);
    LineSegmentFunctor both(camera.world(c), camera.world(d), o1, o2, kCamera, 1.0);
    EXPECT_NEAR(both.error(camera.block().data()), std::sqrt(2.0) * bv::kLineBehindCameraResidual,
                1e-9);
    ceres::AutoDiffCostFunction<LineSegmentFunctor, 2, 7> cost(&both, ceres::DO_NOT_TAKE_OWNERSHIP);
    const std::array<double, 7> pose = camera.block();
    const double* parameters[1] = {pose.data()};
    Residuals value;
    std::array<double, 14> jacobian;
    double* jacobians[1] = {jacobian.data()};
    ASSERT_TRUE(cost.Evaluate(parameters, value.data(), jacobians));
    EXPECT_EQ(value, (Residuals{bv::kLineBehindCameraResidual, bv::kLineBehindCameraResidual}));
    for (double entry : jacobian)
        EXPECT_EQ(entry, 0.0);
}

} // namespace
