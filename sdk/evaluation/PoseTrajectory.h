#pragma once

#include "frames/trajectory/TrajectoryText.h"
#include "slam/geometry/Se3Pose.h"

#include <Eigen/Core>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

// A recorded trajectory and its pose at any time: the sample's own pose at a sample time, the
// slerp of the two samples around it otherwise. Generic over the time's scalar (double or
// ceres::Jet): comparisons look at value parts only, derivatives flow through the interpolation
// fraction.

namespace bv {

// A trajectory of timed poses (`StampedPose`: device to world, seconds) keeps them in
// non-decreasing timestamp order, which the lookup relies on (it bisects) and neither sorts nor
// checks.
using PoseTrajectory = std::vector<StampedPose>;

// Below 1 − ε of |q0 · q1| (ε the double machine epsilon) the slerp weights become the linear ones.
constexpr double kSlerpLinearLimit = 1.0 - std::numeric_limits<double>::epsilon();

// The 4x4 homogeneous form of a pose, each value widened to Scalar (constants for a Jet).
template <typename Scalar>
Eigen::Matrix<Scalar, 4, 4> homogeneousOf(const Pose3f& pose)
{
    Eigen::Matrix<Scalar, 4, 4> m = Eigen::Matrix<Scalar, 4, 4>::Identity();
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c)
            m(r, c) = Scalar(double(pose.r(r, c)));
        m(r, 3) = Scalar(double(pose.m[9 + r]));
    }
    return m;
}

// The rigid transform a fraction α of the way from m0 to m1: the quaternions of the two rotation
// blocks (quaternionFromRotationMatrix) are slerped along the shorter arc (weights
// sin((1 − α)θ)/sin θ and sin(αθ)/sin θ with θ = acos|q0 · q1|, the linear weights 1 − α and α
// when |q0 · q1| ≥ 1 − ε), the sum is not renormalised and becomes the rotation block by the
// unit-quaternion formula; the translations are interpolated linearly.
template <typename Scalar>
Eigen::Matrix<Scalar, 4, 4> interpolatePose(const Eigen::Matrix<Scalar, 4, 4>& m0,
                                            const Eigen::Matrix<Scalar, 4, 4>& m1, const Scalar& alpha)
{
    using std::abs;
    using std::acos;
    using std::sin;
    Scalar q0[4], q1[4];
    quaternionFromRotationMatrix(Eigen::Matrix<Scalar, 3, 3>(m0.template topLeftCorner<3, 3>()), q0);
    quaternionFromRotationMatrix(Eigen::Matrix<Scalar, 3, 3>(m1.template topLeftCorner<3, 3>()), q1);
    const Scalar dot = q0[0] * q1[0] + q0[1] * q1[1] + q0[2] * q1[2] + q0[3] * q1[3];
    const Scalar absDot = abs(dot);
    const Scalar one(1.0);
    Scalar w0, w1;
    if (absDot >= Scalar(kSlerpLinearLimit)) {
        w0 = one - alpha;
        w1 = alpha;
    } else {
        const Scalar theta = acos(absDot);
        const Scalar s = sin(theta);
        w0 = sin((one - alpha) * theta) / s;
        w1 = sin(alpha * theta) / s;
    }
    if (dot < Scalar(0.0))
        w1 = -w1;
    Scalar q[4];
    for (int i = 0; i < 4; ++i)
        q[i] = w0 * q0[i] + w1 * q1[i];
    const Scalar x = q[0], y = q[1], z = q[2], w = q[3];
    const Scalar two(2.0);
    Eigen::Matrix<Scalar, 4, 4> out = Eigen::Matrix<Scalar, 4, 4>::Identity();
    out(0, 0) = one - two * (y * y + z * z);
    out(0, 1) = two * (x * y - z * w);
    out(0, 2) = two * (x * z + y * w);
    out(1, 0) = two * (x * y + z * w);
    out(1, 1) = one - two * (x * x + z * z);
    out(1, 2) = two * (y * z - x * w);
    out(2, 0) = two * (x * z - y * w);
    out(2, 1) = two * (y * z + x * w);
    out(2, 2) = one - two * (x * x + y * y);
    for (int r = 0; r < 3; ++r)
        out(r, 3) = m0(r, 3) + alpha * (m1(r, 3) - m0(r, 3));
    return out;
}

// The pose of the trajectory at `time` (seconds) into `out`; true when there is one:
// - at a sample's timestamp, the first such sample's pose (constant: no derivative), whatever
//   the intervals around it;
// - strictly between two samples at most maxGap seconds apart (NaN: no limit), interpolatePose
//   with α = (time − t_a)/(t_b − t_a).
// False, with `out` untouched, for an empty trajectory, a time outside its span, a wider gap and
// a NaN time.
template <typename Scalar>
bool poseAtTime(const PoseTrajectory& trajectory, const Scalar& time, double maxGap,
                Eigen::Matrix<Scalar, 4, 4>& out)
{
    if (trajectory.empty())
        return false;
    if (time < trajectory.front().timestamp || time > trajectory.back().timestamp)
        return false;
    const auto after = std::lower_bound(
        trajectory.begin(), trajectory.end(), time,
        [](const StampedPose& sample, const Scalar& t) { return sample.timestamp < t; });
    if (after == trajectory.end())
        return false;
    if (after->timestamp == time) {
        out = homogeneousOf<Scalar>(after->pose);
        return true;
    }
    // Also where a NaN time ends: no timestamp compares as smaller, nor as equal.
    if (after == trajectory.begin())
        return false;
    const StampedPose& before = *(after - 1);
    const double interval = after->timestamp - before.timestamp;
    if (!std::isnan(maxGap) && interval > maxGap)
        return false;
    const Scalar alpha = (time - before.timestamp) / interval;
    out = interpolatePose(homogeneousOf<Scalar>(before.pose), homogeneousOf<Scalar>(after->pose),
                          alpha);
    return true;
}

} // namespace bv
