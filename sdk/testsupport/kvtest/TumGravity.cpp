/*
 * Finds which way is down in the motion-capture world and builds the rotation that makes it the y
 * axis. Accelerometer readings are carried into the world by the ground-truth rotations at their
 * times and averaged into one axis, whose sign the first depth frame decides. rotatedPose then
 * moves cameras into the turned world, working in double precision and going back to float at the
 * end.
 */
#include "kvtest/TumGravity.h"

#include <Eigen/Geometry>

#include <cmath>
#include <vector>

namespace kvtest {

Eigen::Matrix3d poseRotation(const Pose3f& pose)
{
    Eigen::Matrix3d r;
    for (int c = 0; c < 3; ++c)
        for (int k = 0; k < 3; ++k)
            r(k, c) = pose.r(k, c);
    return r;
}

Pose3f rotatedPose(const Eigen::Matrix3d& g, const Pose3f& pose)
{
    const Eigen::Matrix3d r = g * poseRotation(pose);
    const Eigen::Vector3d t = g * Eigen::Vector3d(pose.m[9], pose.m[10], pose.m[11]);
    Pose3f out = Pose3f::identity();
    for (int c = 0; c < 3; ++c)
        for (int k = 0; k < 3; ++k)
            out.r(k, c) = float(r(k, c));
    for (int k = 0; k < 3; ++k)
        out.m[9 + k] = float(t[k]);
    return out;
}

bool tumGravityAlignment(const TumStretch& stretch, Eigen::Matrix3d& rotation)
{
    const std::vector<TumStretch::AccelerometerSample>& samples = stretch.accelerometerSamples();
    Pose3f first;
    DepthImage depth;
    if (samples.empty() || stretch.size() == 0 || !stretch.groundTruthPose(stretch.frame(0).colourTime, first) ||
        !stretch.loadDepth(0, depth))
        return false;
    // Four sign sets stand for all eight: negating a set only negates the mean and leaves the
    // spread unchanged, and the depth test further down settles that sign.
    const Eigen::Vector3d flips[4] = {{1, 1, 1}, {1, -1, -1}, {-1, -1, 1}, {-1, 1, -1}};
    double bestSpread = INFINITY;
    Eigen::Vector3d axis(0, 0, 0);
    for (const Eigen::Vector3d& flip : flips) {
        std::vector<Eigen::Vector3d> directions;
        for (const TumStretch::AccelerometerSample& s : samples) {
            Pose3f pose;
            const Eigen::Vector3d value(s.value[0], s.value[1], s.value[2]);
            if (stretch.groundTruthPose(s.time, pose))
                directions.push_back(poseRotation(pose) * flip.cwiseProduct(value).normalized());
        }
        if (directions.empty())
            return false;
        Eigen::Vector3d mean = Eigen::Vector3d::Zero();
        for (const auto& d : directions)
            mean += d;
        mean.normalize();
        double spread = 0;
        for (const auto& d : directions)
            spread += (d - mean).squaredNorm();
        if (spread < bestSpread) {
            bestSpread = spread;
            axis = mean;
        }
    }
    // Down is where the first frame's measured points lie.
    const Eigen::Matrix3d r = poseRotation(first);
    const KV::Intrinsics in = TumStretch::intrinsics();
    // Each valid sample on an 8-pixel grid votes with the ray through its pixel centre at unit
    // depth, so its measured distance carries no weight; NaN depth fails the test and is skipped.
    double along = 0;
    for (int32_t v = 0; v < depth.height; v += 8)
        for (int32_t u = 0; u < depth.width; u += 8)
            if (depth.row(v)[u] > 0)
                along += axis.dot(r * Eigen::Vector3d((u + 0.5 - in.cx) / in.fx, (v + 0.5 - in.cy) / in.fy, 1.0));
    if (along < 0)
        axis = -axis;
    // Only the axis is fixed; the heading about y is whatever the shortest turn leaves.
    rotation = Eigen::Quaterniond::FromTwoVectors(axis, Eigen::Vector3d::UnitY()).toRotationMatrix();
    return true;
}

} // namespace kvtest
