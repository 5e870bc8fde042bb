/*
 * Checks looking up a pose by time in a list of stamped samples: a time on a sample returns that
 * sample, a time between two interpolates them, and a time outside the span or in too wide an
 * interval is refused. A table of cases compares rotation, translation and the untouched output of
 * a refusal. A second test passes the time as a Ceres Jet and compares the derivative it carries
 * with finite differences of the plain lookup.
 */
#include "evaluation/PoseTrajectory.h"

#include <ceres/jet.h>
#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

constexpr double kPi = 3.141592653589793;
// Passed as the gap limit, NaN means that there is no limit.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Builds the pose in double and rounds it to the float storage, so expectations computed in double
// agree with a looked-up pose to about 1e-6, not exactly.
Pose3f poseOf(double angle, const Eigen::Vector3d& translation,
              const Eigen::Vector3d& axis = Eigen::Vector3d::UnitZ())
{
    const Eigen::Matrix3d r = Eigen::AngleAxisd(angle, axis).toRotationMatrix();
    Pose3f pose = Pose3f::identity();
    for (int c = 0; c < 3; ++c)
        for (int row = 0; row < 3; ++row)
            pose.r(row, c) = float(r(row, c));
    // The translation follows the nine rotation elements, at the indices 9 to 11.
    for (int i = 0; i < 3; ++i)
        pose.m[9 + i] = float(translation[i]);
    return pose;
}

StampedPose sampleOf(double timestamp, double angle, const Eigen::Vector3d& translation,
                        const Eigen::Vector3d& axis = Eigen::Vector3d::UnitZ())
{
    StampedPose s;
    s.pose = poseOf(angle, translation, axis);
    s.timestamp = timestamp;
    return s;
}

// One row of the table. The angle, translation and axis are read only when found is true, so the
// rows of refused lookups carry placeholders there, and a row that leaves the axis out turns about
// z.
struct LookupCase {
    std::string name;
    bv::PoseTrajectory trajectory;
    double time;
    double maxGap;
    bool found;
    // When found: the expected rotation and translation.
    double angle;
    Eigen::Vector3d translation;
    Eigen::Vector3d axis = Eigen::Vector3d::UnitZ();
};

TEST(PoseLookup, Cases)
{
    const Eigen::Vector3d a(0, 0, 0), b(1, 2, -4), c(3, 0, 1);
    const bv::PoseTrajectory one = {sampleOf(2.0, 0.3, b)};
    const bv::PoseTrajectory two = {sampleOf(1.0, 0.0, a), sampleOf(2.0, kPi / 2, b)};
    // Intervals of 1 s and 2 s, so 2.5 is a quarter and 3.0 half of the way through the second
    // one.
    const bv::PoseTrajectory three = {sampleOf(1.0, 0.0, a), sampleOf(2.0, kPi / 2, b),
                                      sampleOf(4.0, 0.2, c)};
    // −100° about x converts on the trace branch to (−sin 50°, 0, 0, cos 50°), −170° on the
    // diagonal branch to (sin 85°, 0, 0, −cos 85°): a negative dot product. The shorter arc passes
    // through −135°, the longer one through 45°.
    const double degree = kPi / 180.0;
    const Eigen::Vector3d x = Eigen::Vector3d::UnitX();
    const bv::PoseTrajectory arc = {sampleOf(0.0, -100 * degree, a, x),
                                    sampleOf(1.0, -170 * degree, a, x)};
    // Two different samples share the time 2.0, so the result shows which of them answers.
    const bv::PoseTrajectory repeated = {sampleOf(1.0, 0.0, a), sampleOf(2.0, 0.5, b),
                                         sampleOf(2.0, 1.0, c), sampleOf(3.0, 0.0, a)};
    {
        // Confirms that the arc samples really convert to quaternions of opposite sign. If the
        // conversion chose other signs, the shorter-arc case would pass without testing the sign
        // handling.
        Eigen::Matrix4d m0 = Eigen::Matrix4d::Identity(), m1 = Eigen::Matrix4d::Identity();
        m0.topLeftCorner<3, 3>() = Eigen::AngleAxisd(-100 * degree, x).toRotationMatrix();
        m1.topLeftCorner<3, 3>() = Eigen::AngleAxisd(-170 * degree, x).toRotationMatrix();
        double q0[4], q1[4];
        bv::quaternionFromRotationMatrix(Eigen::Matrix3d(m0.topLeftCorner<3, 3>()), q0);
        bv::quaternionFromRotationMatrix(Eigen::Matrix3d(m1.topLeftCorner<3, 3>()), q1);
        // Both turns are about x, so the elements 1 and 2 are zero and two products make up the
        // dot product: −(sin 50° sin 85° + cos 50° cos 85°) = −cos 35°, about −0.82.
        ASSERT_LT(q0[0] * q1[0] + q0[3] * q1[3], 0.0);
    }
    // Between turns about one axis the angle runs linearly with time: at 2.5 it is π/2 − 0.25 ·
    // (π/2 − 0.2), about 1.228, and the translation is (1.5, 1.5, −2.75). The gap limit is
    // inclusive, 2.0 accepting the 2 s interval and 1.999 refusing it, and it does not apply to a
    // time that falls on a sample.
    const std::vector<LookupCase> cases = {
        {"empty", {}, 0.0, kNaN, false, 0, a},
        {"one sample at its time", one, 2.0, kNaN, true, 0.3, b},
        {"one sample before it", one, 1.999, kNaN, false, 0, a},
        {"one sample after it", one, 2.001, kNaN, false, 0, a},
        {"first sample with a tiny gap limit", three, 1.0, 1e-3, true, 0.0, a},
        {"last sample with a tiny gap limit", three, 4.0, 1e-3, true, 0.2, c},
        {"inner sample with a tiny gap limit", three, 2.0, 1e-3, true, kPi / 2, b},
        {"before the span", three, 0.5, kNaN, false, 0, a},
        {"after the span", three, 4.5, kNaN, false, 0, a},
        {"midway to a quarter turn", two, 1.5, kNaN, true, kPi / 4, (a + b) / 2},
        {"a quarter of the way", three, 2.5, kNaN, true, kPi / 2 - 0.25 * (kPi / 2 - 0.2),
         0.75 * b + 0.25 * c},
        {"negative dot takes the shorter arc", arc, 0.5, kNaN, true, -135 * degree, a, x},
        {"gap limit NaN", three, 3.0, kNaN, true, kPi / 2 - 0.5 * (kPi / 2 - 0.2), (b + c) / 2},
        {"gap limit equal to the interval", three, 3.0, 2.0, true, kPi / 2 - 0.5 * (kPi / 2 - 0.2),
         (b + c) / 2},
        {"gap limit below the interval", three, 3.0, 1.999, false, 0, a},
        {"equal timestamps answer the first", repeated, 2.0, kNaN, true, 0.5, b},
        {"NaN time", three, kNaN, kNaN, false, 0, a},
    };
    for (const LookupCase& lc : cases) {
        // A fill that no expected pose contains, so a refused lookup that wrote to part of the
        // output would be noticed.
        Eigen::Matrix4d m = Eigen::Matrix4d::Constant(7.0);
        const bool found = bv::poseAtTime(lc.trajectory, lc.time, lc.maxGap, m);
        ASSERT_EQ(found, lc.found) << lc.name;
        if (!found) {
            EXPECT_TRUE((m.array() == 7.0).all()) << lc.name << ": the output is left as it was";
            continue;
        }
        const Eigen::Matrix3d expected =
            Eigen::AngleAxisd(lc.angle, lc.axis).toRotationMatrix();
        EXPECT_LT((m.topLeftCorner<3, 3>() - expected).cwiseAbs().maxCoeff(), 1e-6) << lc.name;
        EXPECT_LT((m.topRightCorner<3, 1>() - lc.translation).cwiseAbs().maxCoeff(), 1e-6) << lc.name;
        EXPECT_EQ(m.row(3), Eigen::RowVector4d(0, 0, 0, 1)) << lc.name;
    }
}

// The derivative of the pose with respect to a Jet time: that of the slerp inside an interval (a
// central difference agrees), zero at a sample.
TEST(PoseLookup, JetTimeCarriesTheDerivativeInsideAnInterval)
{
    using Jet = ceres::Jet<double, 1>;
    const bv::PoseTrajectory trajectory = {sampleOf(1.0, 0.1, {0, 0, 0}),
                                           sampleOf(1.5, 1.2, {1, -2, 0.5}),
                                           sampleOf(2.5, -0.4, {2, 0, 0})};
    // Each time lies well inside an interval, so t − h and t + h use the same two samples and the
    // difference does not straddle a kink at a sample.
    for (double t : {1.2, 1.9, 2.45}) {
        Eigen::Matrix<Jet, 4, 4> m;
        // Jet(t, 0) has the value t and a derivative of 1 in slot 0, so v[0] of each output
        // element is its derivative with respect to time.
        ASSERT_TRUE(bv::poseAtTime(trajectory, Jet(t, 0), kNaN, m));
        const double h = 1e-6;
        Eigen::Matrix4d plus, minus;
        ASSERT_TRUE(bv::poseAtTime(trajectory, t + h, kNaN, plus));
        ASSERT_TRUE(bv::poseAtTime(trajectory, t - h, kNaN, minus));
        const Eigen::Matrix4d numeric = (plus - minus) / (2 * h);
        double largest = 0.0;
        for (int r = 0; r < 4; ++r) {
            for (int c = 0; c < 4; ++c) {
                EXPECT_NEAR(m(r, c).v[0], numeric(r, c), 1e-6) << t << " " << r << " " << c;
                // The mean of the two neighbours differs from the value at t only by a term in h²,
                // far below the tolerance.
                EXPECT_NEAR(m(r, c).a, 0.5 * (plus(r, c) + minus(r, c)), 1e-9);
                largest = std::max(largest, std::abs(m(r, c).v[0]));
            }
        }
        // Guards against a vacuous match in which both derivatives are zero.
        EXPECT_GT(largest, 0.1) << t;
    }
    // The first, an inner and the last sample: the stored pose is returned as a constant, so the
    // derivative is exactly zero although the motion has a slope on either side.
    for (double t : {1.0, 1.5, 2.5}) {
        Eigen::Matrix<Jet, 4, 4> m;
        ASSERT_TRUE(bv::poseAtTime(trajectory, Jet(t, 0), kNaN, m));
        for (int r = 0; r < 4; ++r)
            for (int c = 0; c < 4; ++c)
                EXPECT_EQ(m(r, c).v[0], 0.0) << t << " " << r << " " << c;
    }
}

} // namespace
