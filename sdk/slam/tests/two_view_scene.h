#pragma once

// Two posed 640 × 480 views of random 3-D points in front of both cameras for the two-view
// matchers' tests: keypoints at the points' exact projections with octaves, scale values and
// orientations, 32-byte descriptors a few bits apart between the views, distractor keypoints
// with random descriptors, and the truth of every keypoint (its point, or -1). Deterministic.

#include "slam/records/Frame.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <numeric>
#include <random>
#include <vector>

namespace two_view_test {

using bv::slam::Descriptor;
using bv::slam::Frame;

struct TwoViewOptions {
    int32_t pointCount = 1000;
    double distractorShare = 0.3;
    int32_t maxBitFlips = 10;
    int32_t maxOctave = 3;
    // B's orientations are A's minus this (degrees); a share of the pairs turns by 180 more.
    float rotation = 0.0f;
    double oddRotationShare = 0.0;
    // Off: every keypoint of A (distractors too) has orientation kFixedAngle and every one of B
    // kFixedAngle − rotation, so that only the turned pairs leave the dominant bin.
    bool randomOrientation = true;
    uint32_t seed = 11;
};

constexpr int32_t kWidth = 640;
constexpr int32_t kHeight = 480;
constexpr float kFocal = 520.0f;
constexpr double kLevelFactor = 1.2;
constexpr int32_t kGridCell = 10;
constexpr float kFixedAngle = 10.0f;

inline Pose3d poseOf(double yawDegrees, double tx, double ty, double tz)
{
    const double r = yawDegrees * 3.14159265358979323846 / 180.0;
    BVMatrix3<double> m{};
    m(0, 0) = std::cos(r);
    m(0, 2) = std::sin(r);
    m(1, 1) = 1.0;
    m(2, 0) = -std::sin(r);
    m(2, 2) = std::cos(r);
    return Pose3d::fromRotationAndTranslation(m, {tx, ty, tz});
}

inline std::shared_ptr<Frame> makeView(const Pose3d& pose)
{
    auto f = bv::slam::makeSharedFrame();
    f->cameraKind = 1;
    f->primaryIntrinsics = KV::Intrinsics(kWidth, kHeight, kFocal, kFocal, kWidth / 2.0f,
                                          kHeight / 2.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f);
    f->setPose(pose);
    return f;
}

inline void buildGrid(Frame& f)
{
    f.featureGrid.build(kGridCell, kGridCell, {0.0f, 0.0f}, {float(kWidth), float(kHeight)},
                        f.detectedKeypoints.keypoints);
}

inline bv::KeyPoint keypointAt(double u, double v, int32_t octave, float angle)
{
    bv::KeyPoint k(float(u), float(v), 31.0f, angle, 1.0f);
    k.octave = octave;
    k.levelScale = float(std::pow(kLevelFactor, octave));
    k.relativeAngle = angle;
    return k;
}

inline Descriptor flipBits(const Descriptor& source, int32_t flips, std::mt19937& random)
{
    std::vector<int> bits(256);
    std::iota(bits.begin(), bits.end(), 0);
    std::shuffle(bits.begin(), bits.end(), random);
    Descriptor d = source;
    for (int32_t i = 0; i < flips; ++i)
        d[size_t(bits[size_t(i)] / 8)] ^= uint8_t(1u << (bits[size_t(i)] % 8));
    return d;
}

inline Descriptor randomDescriptor(std::mt19937& random)
{
    Descriptor d;
    for (uint8_t& b : d)
        b = uint8_t(random() & 0xFF);
    return d;
}

struct TwoViewScene {
    std::shared_ptr<Frame> a;
    std::shared_ptr<Frame> b;
    std::vector<std::array<double, 3>> points; // world, metres
    std::vector<int32_t> truthA;               // point of each keypoint of a, -1 distractor
    std::vector<int32_t> truthB;
    std::vector<bool> oddRotation;             // per point: turned by 180 more in b

    explicit TwoViewScene(const TwoViewOptions& o = {});
};

// A camera record carrying the frame-level camera of a view (camera index 0).
inline Frame::ImageData recordOf(const Frame& f)
{
    Frame::ImageData r;
    r.cameraKind = f.cameraKind;
    r.cameraIndex = 0;
    r.primaryIntrinsics = f.primaryIntrinsics;
    r.cameraPose = f.pose;
    r.inverseCameraPose = f.inversePose;
    r.detectedKeypoints = f.detectedKeypoints;
    r.featureGrid = f.featureGrid;
    return r;
}

} // namespace two_view_test
