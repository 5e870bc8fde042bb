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

    explicit TwoViewScene(const TwoViewOptions& o = {})
    {
        std::mt19937 random(o.seed);
        std::uniform_real_distribution<double> unit(0.0, 1.0);
        a = makeView(poseOf(0.0, 0.0, 0.0, 0.0));
        b = makeView(poseOf(-4.0, 0.4, 0.03, 0.08));
        struct Entry {
            bv::KeyPoint k;
            Descriptor d;
            int32_t truth;
        };
        std::vector<Entry> ea, eb;
        while (int32_t(points.size()) < o.pointCount) {
            const std::array<double, 3> x{-3.0 + 6.0 * unit(random), -2.2 + 4.4 * unit(random),
                                          3.0 + 6.0 * unit(random)};
            double u[2], v[2];
            bool visible = true;
            for (int view = 0; view < 2; ++view) {
                const Frame& f = view == 0 ? *a : *b;
                const BVVector3<double> c = f.inversePose * BVVector3<double>{x[0], x[1], x[2]};
                u[view] = kFocal * c.x / c.z + kWidth / 2.0;
                v[view] = kFocal * c.y / c.z + kHeight / 2.0;
                visible = visible && c.z > 0.5 && u[view] > 1.0 && u[view] < kWidth - 1.0 &&
                          v[view] > 1.0 && v[view] < kHeight - 1.0;
            }
            if (!visible)
                continue;
            const int32_t id = int32_t(points.size());
            points.push_back(x);
            const bool odd = unit(random) < o.oddRotationShare;
            oddRotation.push_back(odd);
            const int32_t octave = std::uniform_int_distribution<int32_t>(0, o.maxOctave)(random);
            const float drawn = float(360.0 * unit(random));
            const float angle = o.randomOrientation ? drawn : kFixedAngle;
            float angleB = angle - o.rotation - (odd ? 180.0f : 0.0f);
            angleB = std::fmod(angleB + 720.0f, 360.0f);
            const Descriptor d = randomDescriptor(random);
            const int32_t flips = std::uniform_int_distribution<int32_t>(0, o.maxBitFlips)(random);
            ea.push_back({keypointAt(u[0], v[0], octave, angle), d, id});
            eb.push_back({keypointAt(u[1], v[1], octave, angleB), flipBits(d, flips, random), id});
        }
        const size_t distractors = size_t(std::lround(o.distractorShare * o.pointCount));
        for (std::vector<Entry>* list : {&ea, &eb}) {
            const float fixed = list == &ea ? kFixedAngle
                                            : std::fmod(kFixedAngle - o.rotation + 720.0f, 360.0f);
            for (size_t i = 0; i < distractors; ++i) {
                const double u = 1.0 + (kWidth - 2.0) * unit(random);
                const double v = 1.0 + (kHeight - 2.0) * unit(random);
                const int32_t octave =
                    std::uniform_int_distribution<int32_t>(0, o.maxOctave)(random);
                const float drawn = float(360.0 * unit(random));
                list->push_back({keypointAt(u, v, octave, o.randomOrientation ? drawn : fixed),
                                 randomDescriptor(random), -1});
            }
        }
        std::shuffle(ea.begin(), ea.end(), random);
        std::shuffle(eb.begin(), eb.end(), random);
        for (int view = 0; view < 2; ++view) {
            Frame& f = view == 0 ? *a : *b;
            std::vector<int32_t>& truth = view == 0 ? truthA : truthB;
            for (const Entry& e : view == 0 ? ea : eb) {
                f.detectedKeypoints.keypoints.push_back(e.k);
                f.detectedKeypoints.descriptors.push_back(e.d);
                truth.push_back(e.truth);
            }
            buildGrid(f);
        }
        b->detectedKeypoints.buildDescriptorIndex(12, 20, 2, false);
    }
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
