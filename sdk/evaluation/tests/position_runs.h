#pragma once

#include "alignment_scene.h"

#include <cmath>
#include <functional>
#include <limits>

// Runs of positions (identity rotations) for the closed-form fit and the clock search.

namespace alignment_test {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

inline StampedPose at(double timestamp, const Eigen::Vector3d& position)
{
    StampedPose s;
    s.pose = pose3fOf(isometryOf(0.0, Eigen::Vector3d::UnitZ(), position));
    s.timestamp = timestamp;
    return s;
}

// A spread-out, non-planar cloud of positions, one sample per 10 ms.
inline bv::PoseTrajectory cloud(int count = 12)
{
    bv::PoseTrajectory out;
    for (int i = 0; i < count; ++i)
        out.push_back(at(0.01 * i, {std::sin(1.7 * i), std::cos(0.9 * i) + 0.1 * i,
                                    0.5 * std::sin(0.4 * i * i)}));
    return out;
}

// The trajectory with every position p replaced by map(p).
inline bv::PoseTrajectory mapped(const bv::PoseTrajectory& in,
                                 const std::function<Eigen::Vector3d(const Eigen::Vector3d&)>& map)
{
    bv::PoseTrajectory out = in;
    for (StampedPose& s : out) {
        const Eigen::Vector3d p = map(isometryOf(s.pose).translation());
        for (int i = 0; i < 3; ++i)
            s.pose.m[9 + i] = float(p[i]);
    }
    return out;
}

inline Eigen::Matrix3d rotationOf(const Pose3f& pose)
{
    return isometryOf(pose).linear();
}

} // namespace alignment_test
