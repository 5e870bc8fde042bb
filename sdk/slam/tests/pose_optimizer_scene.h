#pragma once

// Synthetic scenes for the frame pose optimiser: random map points and line segments in front
// of a pinhole camera at a known pose, observed with Gaussian pixel noise and a share of gross
// outliers, and an optimiser filled to refine that pose from a perturbed start. Shared by the
// optimiser's tests and its benchmark.

#include "slam/inertial/PoseOptimizer.h"

#include "base/geometry/Pose3.h"

#include <KV/Intrinsics.h>

#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

namespace pose_scene {

enum class SceneKind { Mono, RectifiedStereo, Rig, Depth };

struct SceneSettings {
    SceneKind kind = SceneKind::Mono;
    int points = 300;
    int lines = 30;
    double pixelNoise = 0.5;       // standard deviation, pixels
    double lineNoise = 0.1;        // perpendicular noise of observed segment endpoints, pixels
    double depthNoise = 0.002;     // relative standard deviation of measured depths
    double outlierShare = 0.1;     // of the points and of the lines
    double minOutlierShift = 20.0; // pixels
    double maxOutlierShift = 60.0;
    double baseline = 0.1;          // rectified stereo, metres
    double startRotationDegrees = 2.0;
    double startTranslation = 0.05; // metres
    int maxOctave = 1;
    uint32_t seed = 7;
};

constexpr int32_t kReferenceCamera = 0;
constexpr int kImageWidth = 640;
constexpr int kImageHeight = 480;
constexpr double kMinDepth = 0.5; // metres
constexpr double kMaxDepth = 4.0;
constexpr float kFocal = 500.0f; // pixels
constexpr double kImageMargin = 20.0; // pixels
constexpr double kDepthModelScale = 50.0;

inline KV::Intrinsics primaryIntrinsics()
{
    return KV::Intrinsics(kImageWidth, kImageHeight, kFocal, kFocal, 320.0f, 240.0f, 0.0f, 0.0f,
                          0.0f, 0.0f, 0.0f);
}

inline KV::Intrinsics rigSecondIntrinsics()
{
    return KV::Intrinsics(kImageWidth, kImageHeight, 450.0f, 455.0f, 330.0f, 235.0f, 0.0f, 0.0f,
                          0.0f, 0.0f, 0.0f);
}

inline Pose3d poseFrom(const Eigen::Matrix3d& r, const Eigen::Vector3d& t)
{
    Pose3d pose;
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j)
            pose.r(i, j) = r(i, j);
        pose.m[9 + i] = t[i];
    }
    return pose;
}

inline Eigen::Matrix3d rotationOf(const Pose3d& pose)
{
    Eigen::Matrix3d r;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            r(i, j) = pose.r(i, j);
    return r;
}

inline Eigen::Vector3d translationOf(const Pose3d& pose)
{
    return {pose.m[9], pose.m[10], pose.m[11]};
}

inline Eigen::Vector3d apply(const Pose3d& pose, const Eigen::Vector3d& p)
{
    return rotationOf(pose) * p + translationOf(pose);
}

// Angle between the rotations of two poses, degrees.
inline double rotationErrorDegrees(const Pose3d& a, const Pose3d& b)
{
    const Eigen::AngleAxisd d(rotationOf(a).transpose() * rotationOf(b));
    return std::abs(d.angle()) * 180.0 / M_PI;
}

inline double translationError(const Pose3d& a, const Pose3d& b)
{
    return (translationOf(a) - translationOf(b)).norm();
}

// The second camera of the rig: rotated and offset, with intrinsics of its own.
inline Pose3d rigSecondPose()
{
    const Eigen::Matrix3d r = Eigen::AngleAxisd(10.0 * M_PI / 180.0, Eigen::Vector3d::UnitY())
                                  .toRotationMatrix();
    return poseFrom(r, Eigen::Vector3d(-0.15, 0.02, 0.01));
}

struct Scene {
    bv::slam::FramePoseOptimizer optimizer;
    Pose3d truePose; // world-from-camera
    std::vector<bool> pointOutlier;
    std::vector<bool> lineOutlier;
};

class SceneGenerator
{
public:
    explicit SceneGenerator(uint32_t seed) : m_random(seed) {}

    double uniform(double a, double b)
    {
        return std::uniform_real_distribution<double>(a, b)(m_random);
    }
    double normal(double sigma) { return std::normal_distribution<double>(0.0, sigma)(m_random); }
    Eigen::Vector3d unitVector()
    {
        Eigen::Vector3d v(normal(1.0), normal(1.0), normal(1.0));
        return v.normalized();
    }
    Eigen::Vector2d shift(double minLength, double maxLength)
    {
        const double angle = uniform(0.0, 2.0 * M_PI);
        const double length = uniform(minLength, maxLength);
        return {length * std::cos(angle), length * std::sin(angle)};
    }
    // A camera-frame point that projects inside the image at a depth of 0.5 to 4 m.
    Eigen::Vector3d cameraPoint(const KV::Intrinsics& k)
    {
        const double u = uniform(kImageMargin, k.width - kImageMargin);
        const double v = uniform(kImageMargin, k.height - kImageMargin);
        const double z = uniform(kMinDepth, kMaxDepth);
        return {(u - k.cx) * z / k.fx, (v - k.cy) * z / k.fy, z};
    }

private:
    std::mt19937 m_random;
};

inline Eigen::Vector2d project(const KV::Intrinsics& k, const Eigen::Vector3d& x)
{
    return {k.fx * x.x() / x.z() + k.cx, k.fy * x.y() / x.z() + k.cy};
}

bv::slam::PoseOptimizerCamera cameraFor(SceneKind kind, double baseline);

// The true pose of every scene and a start pose rotated and moved away from it.
Pose3d sceneTruePose();

std::unique_ptr<Scene> makeScene(const SceneSettings& settings);

// Adds camera `index` to the scene's optimiser, `offset` metres to the right of the reference
// camera and turned `turnDegrees` about y, and carries every `step`-th point observation that is
// no outlier and lies in front of it over to it, reprojected there. Returns how many moved.
int addSideCamera(Scene& scene, int32_t index, double offset, double turnDegrees, size_t step);

} // namespace pose_scene
