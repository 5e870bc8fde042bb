#pragma once

// Camera-model helpers around KV::Intrinsics: camera matrices, the OpenGL projection, field of
// view, rescaling to other image sizes, the radial-only undistortions used by the depth code, and
// the 28-byte extrinsics value with its pose conversions. Pixel centres lie at +0.5.

#include "base/geometry/BVVector.h"
#include "base/geometry/Pose3.h"

#include <KV/Intrinsics.h>
#include <KV/Matrix4.h>

#include <cstdint>

// The placement of one camera relative to another: translation in metres and a rotation as the
// quaternion (x, y, z, w). The all-zero value marks a camera in the other camera's own frame.
struct CameraExtrinsics {
    float tx, ty, tz;
    float qx, qy, qz, qw;
};
static_assert(sizeof(CameraExtrinsics) == 28, "the extrinsics value is 28 bytes");

// A camera's pinhole model as a plain record: image size, focal lengths and principal point in
// pixels, and the distortion block (k1, k2, p1, p2, k3). NaN marks unset values.
struct CameraModel {
    static constexpr int kDistortionTerms = 5;

    int32_t width = 0;
    int32_t height = 0;
    float fx, fy, cx, cy;
    float distortion[kDistortionTerms]; // k1, k2, p1, p2, k3

    // 0 × 0 with every value NaN.
    CameraModel();
    // The model of the intrinsics: size, focal lengths, principal point and distortion copied.
    static CameraModel fromIntrinsics(const KV::Intrinsics& intrinsics);
};

namespace Intrinsics {

// Column-major camera matrices: columns (fx, 0, 0), (0, fy, 0), (cx, cy, 1), and the same
// embedded in a 4x4 with a unit fourth column.
BVMatrix3<float> toCameraMatrix3f(const KV::Intrinsics& in);
KV::Matrix4 toCameraMatrix4f(const KV::Intrinsics& in);

// Horizontal field of view in degrees, measured between the undistorted mid-height edge points.
float horizontalFieldOfViewDegrees(const KV::Intrinsics& in);
// Wider than 77 degrees.
bool isWideAngle(const KV::Intrinsics& in);
// Whether the radial distortion (k1, k2) moves the left-edge point of the principal row by at
// most `pixels` pixels of a 640-wide image: the distorted column of column 0, divided by the
// image width, lies within pixels / 640 of 0. NaN parameters or an empty image count as not
// negligible.
bool hasNegligibleDistortion(const KV::Intrinsics& in, float pixels);
// Clears the distortion and sets the focal length of a horizontal field of view (degrees); fy
// keeps its ratio to fx. Returns the new fy.
float setHorizontalFieldOfView(KV::Intrinsics& in, float degrees);

// The source at a new size: fx, cx by the width ratio, fy, cy by the height ratio.
KV::Intrinsics scaledToSize(int32_t width, int32_t height, const KV::Intrinsics& source);
// One focal scale for both axes (the larger ratio when takeLarger, else the smaller); the
// principal point follows each axis' own ratio.
KV::Intrinsics scaledToSizeUniformFocal(int32_t width, int32_t height,
                                        const KV::Intrinsics& source, bool takeLarger);
// A calibration of size W × H rescaled by the width ratio and centred vertically in w × h.
KV::Intrinsics fromScaledCalibration(const KV::Intrinsics& calibration, int32_t width,
                                     int32_t height);

// Whether the column x of a 640-wide image lies further out than the radially distorted left
// edge of this camera.
bool exceedsLeftEdgeDistortion(const KV::Intrinsics& in, float x);

// The undistorted pixel of (x, y) by the full model (ten fixed-point iterations).
void undistortPixel(const KV::Intrinsics& in, float x, float y, float& outX, float& outY);
// The distorted pixel of the ideal pixel (x, y) by the full model (radial k1, k2, k3 and
// tangential p1, p2 terms); the inverse of undistortPixel for moderate distortion.
void distortPixel(const KV::Intrinsics& in, float x, float y, float& outX, float& outY);
// Fixed-point undistortion with the radial term 1 + k1·r² (coefficients[0]) or
// 1 + k1·r² + k2·r⁴ (coefficients[0], [1]) only, for the given number of iterations.
void undistortPixelRadial1(float x, float y, float fx, float fy, float cx, float cy,
                           const float* coefficients, float& outX, float& outY, int iterations);
void undistortPixelRadial2(float x, float y, float fx, float fy, float cx, float cy,
                           const float* coefficients, float& outX, float& outY, int iterations);
// The largest squared normalised radius of the four undistorted pixel-centre corners (k1, k2
// only), 0 when every corner lies at the centre.
float maxUndistortedCornerRadiusSquared(int32_t width, int32_t height, float fx, float fy,
                                        float cx, float cy, float k1, float k2);

// Distortion-free pinhole intrinsics for a camera with radial distortion: size and principal
// point of the camera, focal lengths reduced in steps of 1 percent until the camera's four
// pixel-centre corners, with their k1, k2 distortion removed (the corners whose largest radius
// maxUndistortedCornerRadiusSquared reports), map inside the image. Without barrel distortion the
// focal lengths stay. False, with out untouched, for intrinsics that are not valid.
bool undistortedIntrinsics(KV::Intrinsics& out, const KV::Intrinsics& camera);

} // namespace Intrinsics

namespace bv {

// The OpenGL projection of a camera looking along +z (distortion ignored): depth `near` maps to
// normalised depth −1 and `far` to +1; pixel (0, 0) is the top-left corner.
KV::Matrix4 glProjectionMatrixFromIntrinsics(const KV::Intrinsics& in, float near, float far);

} // namespace bv
