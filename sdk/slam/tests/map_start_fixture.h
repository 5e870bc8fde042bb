#pragma once

// A World without depth and two 640 × 480 pinhole views of a known scene for the map start's
// tests: a reference at the origin and a live view moved by a known motion. Every scene point
// gives one keypoint in each view at its exact projection, with one random 32-byte descriptor
// shared by both views (the live keypoints in another order), so that descriptor matching finds
// exactly the scene's correspondences. Deterministic.

#include "slam/records/Frame.h"
#include "slam/records/SparseConfig.h"
#include "slam/world/LiveFrameSlot.h"
#include "slam/world/World.h"

#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>
#include <memory>
#include <numeric>
#include <random>
#include <vector>

namespace map_start_test {

constexpr int32_t kWidth = 640;
constexpr int32_t kHeight = 480;
constexpr float kFocal = 500.0f;
constexpr uint64_t kSession = 3;
constexpr int32_t kLevels = 8;
constexpr double kLevelFactor = 1.2;

Pose3d scenePose(const Eigen::Matrix3d& r, const Eigen::Vector3d& t);

Eigen::Matrix3d sceneRotation(const Pose3d& pose);

inline Eigen::Vector3d sceneTranslation(const Pose3d& pose)
{
    return {pose.m[9], pose.m[10], pose.m[11]};
}

// A frame of the session at `time` seconds (mid-exposure) with the pinhole camera and the
// pyramid's level scales.
std::shared_ptr<bv::slam::Frame> makeFrame(uint64_t index, double time, const Pose3d& pose);

inline std::shared_ptr<bv::slam::LiveFrameSlot> slotOf(std::shared_ptr<bv::slam::Frame> frame)
{
    auto slot = std::make_shared<bv::slam::LiveFrameSlot>();
    slot->frame = std::move(frame);
    return slot;
}

inline bv::slam::Descriptor randomDescriptor(std::mt19937& random)
{
    bv::slam::Descriptor d;
    for (uint8_t& b : d)
        b = uint8_t(random() & 0xFF);
    return d;
}

inline bv::KeyPoint keypointAt(const Eigen::Vector2d& pixel)
{
    bv::KeyPoint k(float(pixel.x()), float(pixel.y()), 31.0f, 0.0f, 1.0f);
    k.octave = 0;
    return k;
}

// Appends `count` keypoints with fresh random descriptors (they match nothing).
void addLoneKeypoints(bv::slam::Frame& f, size_t count, std::mt19937& random);

struct StartScene {
    std::shared_ptr<bv::slam::Frame> reference;
    std::shared_ptr<bv::slam::Frame> live;
    Pose3d liveFromReference;          // the true motion
    std::vector<Eigen::Vector3d> truth; // scene points in reference camera coordinates
};

bool project(const Eigen::Vector3d& x, Eigen::Vector2d& pixel);

// The scene seen from the reference (world pose `referencePose`) and from the live view moved by
// `liveFromReference`; points that leave either image are dropped. The reference's id is index
// 0 at time 1.0 s, the live view's index 1 at time 1.5 s.
StartScene makeScene(const std::vector<Eigen::Vector3d>& points, const Pose3d& liveFromReference,
                       const Pose3d& referencePose = Pose3d::identity(), uint32_t seed = 5);

// Points spread through a box 3 to 7 m ahead of the reference.
std::vector<Eigen::Vector3d> boxPoints(size_t count, uint32_t seed = 9);

// Points on a slanted plane about 4 m ahead of the reference.
std::vector<Eigen::Vector3d> planePoints(size_t count, uint32_t seed = 9);

// Rotation of `degrees` about the axis.
inline Eigen::Matrix3d turn(double degrees, const Eigen::Vector3d& axis)
{
    return Eigen::AngleAxisd(degrees * M_PI / 180.0, axis.normalized()).toRotationMatrix();
}

// A World without depth in the given start mode, monocular point landmarks.
bv::SparseConfig monocularConfig(int32_t mode);

} // namespace map_start_test
