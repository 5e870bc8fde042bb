/*
 * Builds the synthetic two-camera scenes used by the two-view tests, with helpers that move
 * matrices between Eigen, OpenCV and the pose type. makeScene places the second camera relative to
 * the first, derives the relative motion and projects random points into both views until it has
 * kScenePoints pairs. pinhole, cameraK and project describe one and the same camera, with focal
 * length 500 and centre (320, 240), and must be changed together.
 */
#pragma once

#include "base/geometry/Pose3.h"
#include "base/geometry/Rotations.h"

#include <KV/Intrinsics.h>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include <opencv2/core.hpp>

#include <random>
#include <vector>

namespace twoview {

constexpr int kWidth = 640;
constexpr int kHeight = 480;
constexpr float kFocal = 500.0f;
constexpr int kScenePoints = 200;

inline KV::Intrinsics pinhole()
{
    return KV::Intrinsics(kWidth, kHeight, kFocal, kFocal, kWidth / 2.0f, kHeight / 2.0f, 0, 0, 0,
                          0, 0);
}

inline Eigen::Matrix3d cameraK()
{
    Eigen::Matrix3d k;
    k << kFocal, 0, kWidth / 2.0, 0, kFocal, kHeight / 2.0, 0, 0, 1;
    return k;
}

inline cv::Mat toCv(const Eigen::Matrix3d& m)
{
    // Copied entry by entry because OpenCV stores rows one after another and Eigen columns by
    // default.
    cv::Mat out(3, 3, CV_64F);
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            out.at<double>(r, c) = m(r, c);
    return out;
}

inline Eigen::Matrix3d fromCv(const cv::Mat& m)
{
    Eigen::Matrix3d out;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            out(r, c) = m.at<double>(r, c);
    // The matrix must hold doubles and be at least 3×3, since at<double> does not convert other
    // element types.
    return out;
}

inline Eigen::Matrix3d rotationOf(const Pose3d& pose)
{
    // The first nine pose entries are the rotation, column by column; returning by value copies
    // them, so the result does not depend on the pose's lifetime.
    return Eigen::Map<const Eigen::Matrix3d>(pose.m);
}

inline Eigen::Vector3d translationOf(const Pose3d& pose)
{
    return {pose.m[9], pose.m[10], pose.m[11]};
}

inline Pose3d poseFrom(const Eigen::Matrix3d& rotation, const Eigen::Vector3d& translation)
{
    Pose3d pose = Pose3d::identity();
    Eigen::Map<Eigen::Matrix3d>(pose.m) = rotation;
    pose.m[9] = translation.x();
    pose.m[10] = translation.y();
    pose.m[11] = translation.z();
    return pose;
}

// Unit-norm copy with a fixed sign (largest-magnitude entry positive), for comparing matrices
// known up to scale and sign.
inline Eigen::Matrix3d canonical(const Eigen::Matrix3d& m)
{
    // Example: if the largest magnitude belongs to an entry of -2, the whole matrix changes sign.
    // A zero matrix has no norm to divide by and must not be passed.
    Eigen::Index row = 0, column = 0;
    m.cwiseAbs().maxCoeff(&row, &column);
    const double sign = m(row, column) < 0 ? -1.0 : 1.0;
    return m * (sign / m.norm());
}

// Two cameras (camera to world) viewing random points; the relative motion x₂ = R·x₁ + t.
struct Scene {
    Pose3d first;
    Pose3d second;
    Eigen::Matrix3d rotation;    // of inverse(second)·first
    Eigen::Vector3d translation; // of inverse(second)·first
    // Index i is the same scene point in all four lists; the cv lists repeat the pixels for OpenCV
    // calls.
    std::vector<Eigen::Vector2d> pixels1, pixels2;
    std::vector<cv::Point2d> cvPixels1, cvPixels2;
};

inline Eigen::Vector2d project(const Eigen::Vector3d& cameraPoint)
{
    // The point (1, 0, 5) lands at 500·1/5 + 320 = 420 across and 240 down; z must not be zero.
    return {kFocal * cameraPoint.x() / cameraPoint.z() + kWidth / 2.0,
            kFocal * cameraPoint.y() / cameraPoint.z() + kHeight / 2.0};
}

// Camera 1 at `firstPose`; camera 2 moved by a rotation vector and a position offset. Points lie
// in a box 3 to 7 units in front of camera 1 and are kept only when both cameras see them.
inline Scene makeScene(unsigned seed, const Pose3d& firstPose, const Eigen::Vector3d& rotationVector,
                       const Eigen::Vector3d& offset)
{
    Scene scene;
    scene.first = firstPose;
    const BVVector4<double> q =
        quaternionFromRotationVector3d({rotationVector.x(), rotationVector.y(), rotationVector.z()});
    // Eigen's constructor takes w first, unlike its storage order.
    const Eigen::Matrix3d turn = Eigen::Quaterniond(q.w, q.x, q.y, q.z).toRotationMatrix();
    const Eigen::Matrix3d r1 = rotationOf(firstPose);
    // Both the turn and the offset are given in camera 1's axes, hence the multiplication by r1.
    scene.second = poseFrom(r1 * turn, translationOf(firstPose) + r1 * offset);
    // Camera 1 to world, then world to camera 2: this gives x₂ = R·x₁ + t.
    const Pose3d relative = scene.second.inversed() * scene.first;
    scene.rotation = rotationOf(relative);
    scene.translation = translationOf(relative);

    std::mt19937 random(seed);
    std::uniform_real_distribution<double> lateral(-2.0, 2.0), depth(3.0, 7.0);
    while (int(scene.pixels1.size()) < kScenePoints) {
        const Eigen::Vector3d x1(lateral(random), lateral(random) * 0.75, depth(random));
        const Eigen::Vector3d x2 = scene.rotation * x1 + scene.translation;
        const Eigen::Vector2d p1 = project(x1), p2 = project(x2);
        // Points behind or very close to camera 2 are dropped, as their projection would be
        // mirrored or huge. The loop runs until enough points pass, so the motion must keep part
        // of the box in view.
        if (x2.z() <= 0.5 || p2.x() < 0 || p2.x() > kWidth || p2.y() < 0 || p2.y() > kHeight)
            continue;
        scene.pixels1.push_back(p1);
        scene.pixels2.push_back(p2);
        scene.cvPixels1.emplace_back(p1.x(), p1.y());
        scene.cvPixels2.emplace_back(p2.x(), p2.y());
    }
    return scene;
}

} // namespace twoview
