#pragma once

// Depth images and frames for the dense alignment tests: flat and hand-made depth images with a
// Kinect-class shift model, frames of the textured room, and relative poses.

#include "kvtest/RoomFrames.h"
#include "tracking/dense/alignment/DenseTrackingFrame.h"

#include <cmath>
#include <functional>

namespace densetest {

// A depth image of the given size and intrinsics with millimetres from `depthAt(x, y)` and the
// Kinect model as its conversion.
inline void makeDepth(DepthImage& image, const KV::Intrinsics& in,
                      const std::function<float(int32_t, int32_t)>& depthAt)
{
    image.resetTo(in.width, in.height);
    for (int32_t y = 0; y < in.height; ++y)
        for (int32_t x = 0; x < in.width; ++x)
            image.row(y)[x] = depthAt(x, y);
    DepthImageMetadata metadata;
    metadata.intrinsics = in;
    metadata.recordedIntrinsics = in;
    image.setConversion(metadata, kvtest::kinectShiftModel(), kvtest::kKinectPixelSizeFactor, 0.0f,
                        nullptr);
}

inline void makeFlatDepth(DepthImage& image, const KV::Intrinsics& in, float millimetres)
{
    makeDepth(image, in, [millimetres](int32_t, int32_t) { return millimetres; });
}

// Builds a frame from a depth image alone (no shift source; the depth gives the size).
inline void buildFrame(DenseTrackingFrame& frame, const DepthImage& depth, int32_t levels)
{
    const DepthImage noShift;
    frame.build(noShift, depth, depth, levels);
}

// A rotation of `degrees` about a unit axis followed by a translation, as a pose.
inline Pose3f rotationAndTranslation(double degrees, double ax, double ay, double az, float tx,
                                     float ty, float tz)
{
    const double a = degrees * M_PI / 180.0;
    const double c = std::cos(a), s = std::sin(a), t = 1 - c;
    Pose3f pose = Pose3f::identity();
    const double r[3][3] = {{t * ax * ax + c, t * ax * ay - s * az, t * ax * az + s * ay},
                            {t * ax * ay + s * az, t * ay * ay + c, t * ay * az - s * ax},
                            {t * ax * az - s * ay, t * ay * az + s * ax, t * az * az + c}};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            pose.r(i, j) = float(r[i][j]);
    pose.m[9] = tx;
    pose.m[10] = ty;
    pose.m[11] = tz;
    return pose;
}

// The angle of a pose's rotation in degrees and the length of its translation in metres.
inline double rotationDegrees(const Pose3f& pose)
{
    // atan2 of the sine (half the skew part) and the cosine keeps small angles precise.
    const double sx = 0.5 * (double(pose.r(2, 1)) - pose.r(1, 2));
    const double sy = 0.5 * (double(pose.r(0, 2)) - pose.r(2, 0));
    const double sz = 0.5 * (double(pose.r(1, 0)) - pose.r(0, 1));
    const double c = (double(pose.m[0]) + pose.m[4] + pose.m[8] - 1) / 2;
    return std::atan2(std::sqrt(sx * sx + sy * sy + sz * sz), c) * 180.0 / M_PI;
}

inline double translationLength(const Pose3f& pose)
{
    return std::sqrt(double(pose.m[9]) * pose.m[9] + double(pose.m[10]) * pose.m[10] +
                     double(pose.m[11]) * pose.m[11]);
}

} // namespace densetest
