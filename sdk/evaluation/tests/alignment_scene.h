#pragma once

#include "evaluation/EvaluationReference.h"
#include "evaluation/PoseTrajectory.h"
#include "evaluation/TrajectoryAlignmentResult.h"
#include "slam/geometry/Se3Pose.h"

#include <Eigen/Geometry>

#include <array>
#include <cmath>
#include <vector>

// Two trajectories of rigidly coupled devices made from chosen alignment blocks: trajectory 1 at
// every trajectory-0 time shifted by the clock offset, world1FromDevice1 = world1FromWorld0 ·
// (scaled world0FromDevice0) · device0FromDevice1, so that every alignment residual vanishes at
// the blocks.

namespace alignment_test {

constexpr double kPi = 3.141592653589793;
constexpr double kDegree = kPi / 180.0;

// The search settings the evaluator takes from a reference with default settings.
inline bv::TrajectoryAlignmentOptions evaluatorSearchOptions()
{
    const bv::EvaluationReferenceSettings settings;
    bv::TrajectoryAlignmentOptions options;
    options.maxTimeShift = settings.maxTimeShift;
    options.searchWindow = settings.searchWindow;
    options.resamplePeriod = settings.resamplePeriod;
    options.minOverlap = settings.minOverlap;
    options.maxTimeGap = settings.maxTimeGap;
    return options;
}

inline Pose3f pose3fOf(const Eigen::Isometry3d& pose)
{
    Pose3f out = Pose3f::identity();
    for (int c = 0; c < 3; ++c)
        for (int r = 0; r < 3; ++r)
            out.r(r, c) = float(pose.linear()(r, c));
    for (int i = 0; i < 3; ++i)
        out.m[9 + i] = float(pose.translation()[i]);
    return out;
}

inline Eigen::Isometry3d isometryOf(const Pose3f& pose)
{
    Eigen::Isometry3d out = Eigen::Isometry3d::Identity();
    for (int c = 0; c < 3; ++c)
        for (int r = 0; r < 3; ++r)
            out.linear()(r, c) = pose.r(r, c);
    for (int i = 0; i < 3; ++i)
        out.translation()[i] = pose.m[9 + i];
    return out;
}

inline Eigen::Isometry3d isometryOf(double angle, const Eigen::Vector3d& axis,
                                    const Eigen::Vector3d& translation)
{
    Eigen::Isometry3d out = Eigen::Isometry3d::Identity();
    out.linear() = Eigen::AngleAxisd(angle, axis.normalized()).toRotationMatrix();
    out.translation() = translation;
    return out;
}

// Seven block values (quaternion x, y, z, w, translation) of a rigid transform.
inline std::array<double, 7> blockOf(const Eigen::Isometry3d& pose)
{
    const Eigen::Quaterniond q(pose.linear());
    const Eigen::Vector3d t = pose.translation();
    return {q.x(), q.y(), q.z(), q.w(), t.x(), t.y(), t.z()};
}

inline Eigen::Isometry3d isometryOf(const bv::Se3Pose<double>& pose)
{
    Eigen::Isometry3d out = Eigen::Isometry3d::Identity();
    const Eigen::Quaterniond q(pose.values[3], pose.values[0], pose.values[1], pose.values[2]);
    out.linear() = q.normalized().toRotationMatrix();
    out.translation() = Eigen::Vector3d(pose.values[4], pose.values[5], pose.values[6]);
    return out;
}

struct TruthBlocks {
    Eigen::Isometry3d world1FromWorld0;
    Eigen::Isometry3d device0FromDevice1;
    double scaleWorld1FromWorld0;
    double time1FromTime0;
};

// 30° / 1 m world transform, 10° / 5 cm device transform, scale 0.8, clock offset 0.37 s.
inline TruthBlocks chosenBlocks()
{
    return {isometryOf(30 * kDegree, {0.2, -0.6, 0.77}, {0.6, -0.48, 0.64}),
            isometryOf(10 * kDegree, {-0.5, 0.3, 0.8}, {0.03, 0.04, 0.0}), 0.8, 0.37};
}

// world1FromDevice1 of a world0FromDevice0 pose under the blocks: rotation R_X·R_A·R_D,
// translation s·R_X·t_A + t_X + R_X·R_A·t_D.
inline Eigen::Isometry3d world1FromDevice1Of(const TruthBlocks& truth, const Eigen::Isometry3d& a)
{
    Eigen::Isometry3d scaled = a;
    scaled.translation() *= truth.scaleWorld1FromWorld0;
    Eigen::Isometry3d out = truth.world1FromWorld0 * scaled;
    out.linear() = out.linear() * truth.device0FromDevice1.linear();
    out.translation() += truth.world1FromWorld0.linear() * a.linear() *
                         truth.device0FromDevice1.translation();
    return out;
}

// A smooth hand-held motion sampled at 100 Hz from t = 10 s: a turn of up to about 40° about a
// wandering axis and a few decimetres of travel.
inline bv::PoseTrajectory movingTrajectory(int count)
{
    bv::PoseTrajectory out;
    for (int i = 0; i < count; ++i) {
        const double s = i * 0.01;
        const Eigen::Vector3d axis(std::cos(1.3 * s), std::sin(0.7 * s), 0.5);
        const Eigen::Vector3d t(0.3 * std::sin(1.1 * s), 0.2 * std::cos(0.9 * s) - 0.2, 0.1 * s);
        StampedPose sample;
        sample.pose = pose3fOf(isometryOf(0.7 * std::sin(0.8 * s), axis, t));
        sample.timestamp = 10.0 + s;
        out.push_back(sample);
    }
    return out;
}

// Trajectory 1 of trajectory 0 under the blocks: one sample at t0 + time1FromTime0 for each.
inline bv::PoseTrajectory coupledTrajectory(const bv::PoseTrajectory& trajectory0,
                                            const TruthBlocks& truth)
{
    bv::PoseTrajectory out;
    for (const StampedPose& s : trajectory0) {
        StampedPose t;
        t.pose = pose3fOf(world1FromDevice1Of(truth, isometryOf(s.pose)));
        t.timestamp = s.timestamp + truth.time1FromTime0;
        out.push_back(t);
    }
    return out;
}

} // namespace alignment_test
