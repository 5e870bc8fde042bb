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

inline Pose3d scenePose(const Eigen::Matrix3d& r, const Eigen::Vector3d& t)
{
    Pose3d pose = Pose3d::identity();
    for (int c = 0; c < 3; ++c)
        for (int k = 0; k < 3; ++k)
            pose.r(k, c) = r(k, c);
    for (int k = 0; k < 3; ++k)
        pose.m[9 + k] = t[k];
    return pose;
}

inline Eigen::Matrix3d sceneRotation(const Pose3d& pose)
{
    Eigen::Matrix3d r;
    for (int c = 0; c < 3; ++c)
        for (int k = 0; k < 3; ++k)
            r(k, c) = pose.r(k, c);
    return r;
}

inline Eigen::Vector3d sceneTranslation(const Pose3d& pose)
{
    return {pose.m[9], pose.m[10], pose.m[11]};
}

// A frame of the session at `time` seconds (mid-exposure) with the pinhole camera and the
// pyramid's level scales.
inline std::shared_ptr<bv::slam::Frame> makeFrame(uint64_t index, double time, const Pose3d& pose)
{
    auto f = bv::slam::makeSharedFrame();
    f->id = bv::slam::FrameId{kSession, index};
    f->cameraKind = 1;
    f->primaryIntrinsics = KV::Intrinsics(kWidth, kHeight, kFocal, kFocal, kWidth / 2.0f,
                                          kHeight / 2.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f);
    f->primaryMetadata.cameraKind = 0;
    f->primaryMetadata.instantExposure = 1;
    f->primaryMetadata.timestamp = time;
    for (int32_t level = 0; level < kLevels; ++level)
        f->levelScales.push_back(std::pow(kLevelFactor, level));
    f->setPose(pose);
    return f;
}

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
inline void addLoneKeypoints(bv::slam::Frame& f, size_t count, std::mt19937& random)
{
    std::uniform_real_distribution<double> u(10.0, kWidth - 10.0), v(10.0, kHeight - 10.0);
    for (size_t i = 0; i < count; ++i) {
        f.detectedKeypoints.keypoints.push_back(keypointAt({u(random), v(random)}));
        f.detectedKeypoints.descriptors.push_back(randomDescriptor(random));
    }
}

struct StartScene {
    std::shared_ptr<bv::slam::Frame> reference;
    std::shared_ptr<bv::slam::Frame> live;
    Pose3d liveFromReference;          // the true motion
    std::vector<Eigen::Vector3d> truth; // scene points in reference camera coordinates
};

inline bool project(const Eigen::Vector3d& x, Eigen::Vector2d& pixel)
{
    if (x.z() <= 0.1)
        return false;
    pixel = {kFocal * x.x() / x.z() + kWidth / 2.0, kFocal * x.y() / x.z() + kHeight / 2.0};
    return pixel.x() > 1.0 && pixel.x() < kWidth - 1.0 && pixel.y() > 1.0 &&
           pixel.y() < kHeight - 1.0;
}

// The scene seen from the reference (world pose `referencePose`) and from the live view moved by
// `liveFromReference`; points that leave either image are dropped. The reference's id is index
// 0 at time 1.0 s, the live view's index 1 at time 1.5 s.
inline StartScene makeScene(const std::vector<Eigen::Vector3d>& points, const Pose3d& liveFromReference,
                       const Pose3d& referencePose = Pose3d::identity(), uint32_t seed = 5)
{
    std::mt19937 random(seed);
    StartScene s;
    s.liveFromReference = liveFromReference;
    s.reference = makeFrame(0, 1.0, referencePose);
    s.live = makeFrame(1, 1.5, referencePose * liveFromReference.inversed());
    const Eigen::Matrix3d r = sceneRotation(liveFromReference);
    const Eigen::Vector3d t = sceneTranslation(liveFromReference);
    std::vector<std::pair<bv::KeyPoint, bv::slam::Descriptor>> liveEntries;
    for (const Eigen::Vector3d& x : points) {
        Eigen::Vector2d p1, p2;
        if (!project(x, p1) || !project(r * x + t, p2))
            continue;
        const bv::slam::Descriptor d = randomDescriptor(random);
        s.reference->detectedKeypoints.keypoints.push_back(keypointAt(p1));
        s.reference->detectedKeypoints.descriptors.push_back(d);
        liveEntries.emplace_back(keypointAt(p2), d);
        s.truth.push_back(x);
    }
    std::shuffle(liveEntries.begin(), liveEntries.end(), random);
    for (const auto& e : liveEntries) {
        s.live->detectedKeypoints.keypoints.push_back(e.first);
        s.live->detectedKeypoints.descriptors.push_back(e.second);
    }
    return s;
}

// Points spread through a box 3 to 7 m ahead of the reference.
inline std::vector<Eigen::Vector3d> boxPoints(size_t count, uint32_t seed = 9)
{
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> x(-2.5, 2.5), y(-2.0, 2.0), z(3.0, 7.0);
    std::vector<Eigen::Vector3d> out;
    for (size_t i = 0; i < count; ++i)
        out.emplace_back(x(random), y(random), z(random));
    return out;
}

// Points on a slanted plane about 4 m ahead of the reference.
inline std::vector<Eigen::Vector3d> planePoints(size_t count, uint32_t seed = 9)
{
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> x(-3.0, 3.0), y(-2.2, 2.2);
    std::vector<Eigen::Vector3d> out;
    for (size_t i = 0; i < count; ++i) {
        const double px = x(random), py = y(random);
        out.emplace_back(px, py, 4.0 + 0.3 * px - 0.2 * py);
    }
    return out;
}

// Rotation of `degrees` about the axis.
inline Eigen::Matrix3d turn(double degrees, const Eigen::Vector3d& axis)
{
    return Eigen::AngleAxisd(degrees * M_PI / 180.0, axis.normalized()).toRotationMatrix();
}

// A World without depth in the given start mode, monocular point landmarks.
inline bv::SparseConfig monocularConfig(int32_t mode)
{
    bv::SparseConfig config;
    config.worldMode = 1;
    config.mapInitMode = mode;
    config.sensorMode = 1;
    return config;
}

} // namespace map_start_test
