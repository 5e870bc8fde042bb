#pragma once

// Depth images, raw disparity images and depth frames for the ICP and mesh tracker tests: analytic
// planes and spheres, frames of the textured room along its orbit, and pose comparisons.

#include "frames/depth/DepthFrameData.h"
#include "kvtest/RoomFrames.h"

#include <cmath>
#include <functional>

namespace icptest {

constexpr double kPi = 3.14159265358979323846;

// A depth image (millimetres from depthAt) with the room camera's conversion.
inline void makeDepth(DepthImage& image, const KV::Intrinsics& in, const std::function<float(int32_t, int32_t)>& depthAt)
{
    image.resetTo(in.width, in.height);
    for (int32_t y = 0; y < in.height; ++y)
        for (int32_t x = 0; x < in.width; ++x)
            image.row(y)[x] = depthAt(x, y);
    DepthImageMetadata metadata;
    metadata.intrinsics = in;
    metadata.recordedIntrinsics = in;
    image.setConversion(metadata, kvtest::kinectShiftModel(), kvtest::kKinectPixelSizeFactor, 0.0f, nullptr);
}

// The raw disparity (shift) image of a depth image by the Kinect model; NaN where there is no depth.
inline void makeRaw(DepthImage& raw, const DepthImage& depth)
{
    const ShiftConversion conversion(kvtest::kinectShiftModel(), kvtest::kKinectPixelSizeFactor, 0.0f);
    raw.resetTo(depth.width, depth.height);
    raw.metadata = depth.metadata;
    for (int32_t y = 0; y < depth.height; ++y)
        for (int32_t x = 0; x < depth.width; ++x) {
            const float mm = depth.row(y)[x];
            raw.row(y)[x] = mm > 0 ? float(conversion.shiftOfDepth(mm)) : NAN;
        }
}

// The depth (mm) at pixel (x, y) of the plane n · P = d (camera frame, metres); NaN where the ray
// misses it or meets it behind the camera.
inline float planeDepthMm(const KV::Intrinsics& in, const double n[3], double d, int32_t x, int32_t y)
{
    const double rx = (x + 0.5 - in.cx) / in.fx, ry = (y + 0.5 - in.cy) / in.fy;
    const double along = n[0] * rx + n[1] * ry + n[2];
    const double z = d / along;
    return z > 0 ? float(z * 1000.0) : NAN;
}

// The nearer depth (mm) of a sphere (centre c, radius r, metres); NaN off the sphere.
inline float sphereDepthMm(const KV::Intrinsics& in, const double c[3], double r, int32_t x, int32_t y)
{
    const double ray[3] = {(x + 0.5 - in.cx) / in.fx, (y + 0.5 - in.cy) / in.fy, 1.0};
    const double a = ray[0] * ray[0] + ray[1] * ray[1] + 1.0;
    const double b = -2.0 * (ray[0] * c[0] + ray[1] * c[1] + ray[2] * c[2]);
    const double cc = c[0] * c[0] + c[1] * c[1] + c[2] * c[2] - r * r;
    const double disc = b * b - 4 * a * cc;
    if (disc < 0)
        return NAN;
    return float((-b - std::sqrt(disc)) / (2 * a) * 1000.0);
}

// A depth frame of the room seen from pose at time seconds (mid-exposure), with its shift image.
inline void makeRoomFrame(DepthFrameData& frame, const Pose3f& pose, double seconds, uint32_t seed = 1,
                          bool faults = true)
{
    kvtest::RoomRgbdFrame room;
    kvtest::RoomFrameOptions options;
    options.seed = seed;
    options.noise = options.quantise = options.edgeHoles = faults;
    kvtest::renderRoomFrame(room, pose, options);
    frame.reset();
    frame.millimeterImage.assign(room.depth);
    frame.metadata = room.depth.metadata;
    frame.metadata.recordedTimestamp = seconds;
    frame.metadata.timestamp = seconds;
    frame.metadata.depthSource = kDepthSourceShiftRecorded;
    frame.millimeterImage.metadata = frame.metadata;
    frame.computeShiftImage();
}

// The angle of a pose's rotation (degrees) and the length of its translation (metres).
inline double rotationDegrees(const Pose3f& pose)
{
    const double sx = 0.5 * (double(pose.r(2, 1)) - pose.r(1, 2));
    const double sy = 0.5 * (double(pose.r(0, 2)) - pose.r(2, 0));
    const double sz = 0.5 * (double(pose.r(1, 0)) - pose.r(0, 1));
    const double c = (double(pose.m[0]) + pose.m[4] + pose.m[8] - 1) / 2;
    return std::atan2(std::sqrt(sx * sx + sy * sy + sz * sz), c) * 180.0 / kPi;
}

inline double translationLength(const Pose3f& pose)
{
    return std::sqrt(double(pose.m[9]) * pose.m[9] + double(pose.m[10]) * pose.m[10] + double(pose.m[11]) * pose.m[11]);
}

// A rotation of degrees about a unit axis, then a translation.
inline Pose3f rotationAndTranslation(double degrees, double ax, double ay, double az, float tx, float ty, float tz)
{
    const double a = degrees * kPi / 180.0;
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

} // namespace icptest
