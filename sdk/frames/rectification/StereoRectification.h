#pragma once

// Rectification of a multi-camera rig to a common pinhole pair: cameras 0 and 1 are turned so
// that their epipolar lines become image rows (compact rectification after Fusiello, Trucco and
// Verri), and the camera-model helpers around it: projection matrices, 4 × 4 products, a pose
// adjustment read from a calibration file and required text values of JSON objects.

#include "base/geometry/Pose3.h"

#include <KV/Extrinsics.h>
#include <KV/Intrinsics.h>
#include <json/Json.h>

#include <array>
#include <string>
#include <vector>

using Matrix3d = std::array<double, 9>;  // column-major
using Matrix4d = std::array<double, 16>; // column-major

// The result of computeStereoRectification. Unset: NaN transforms and homographies, 0 × 0 NaN
// intrinsics, empty vectors.
struct StereoRectification {
    // Map points of each camera's own frame into its rectified frame (rectified-from-raw).
    Pose3d rectifiedFromCamera0;
    Pose3d rectifiedFromCamera1;
    // Map a pixel of each camera's unrectified pinhole image to its rectified image.
    Matrix3d homography0;
    Matrix3d homography1;
    // The pinhole model shared by rectified cameras 0 and 1 (no distortion).
    KV::Intrinsics rectifiedIntrinsics;
    // Every camera's rectified pose in rectified camera 0's frame.
    std::vector<KV::Extrinsics> rectifiedExtrinsics;
    // Left for callers to fill.
    std::vector<KV::Intrinsics> extraIntrinsics;
    std::vector<KV::KBIntrinsics> extraFisheyeIntrinsics;
    std::vector<KV::Extrinsics> extraExtrinsics;

    StereoRectification();
    // Whether camera 0's transform and both homographies are set.
    bool isSet() const;
};

// The rectification of cameras 0 and 1 of a rig (extrinsics: each camera's pose in camera 0's
// frame, metres). The camera lying on the positive x side of the other becomes the right camera.
// One camera gives identity homographies and its own intrinsics. With publish, the registry's
// latest IMU extrinsics are refined by camera 0's rectifying transform. Coincident optical
// centres (zero or NaN baseline) give the unset result and publish nothing. Throws
// std::out_of_range with two or more intrinsics but fewer extrinsics than cameras to place.
StereoRectification computeStereoRectification(const std::vector<KV::Intrinsics>& intrinsics,
                                               const std::vector<KV::Extrinsics>& extrinsics,
                                               bool publish);

// One rectified pair, camera B at pose bInA in A's frame.
struct RectifiedPair {
    Matrix3d homographyA, homographyB;
    KV::Intrinsics intrinsics;
    Pose3d rectifiedFromA;      // A-frame points into rectified A
    Pose3d rectifiedBFromA;     // A-frame points into rectified B
    Pose3d rectifiedFromB;      // B-frame points into rectified B
};

// False (pair untouched) when the optical centres coincide or are not finite.
bool rectifyCameraPair(const KV::Intrinsics& a, const KV::Intrinsics& b, const Pose3d& bInA,
                       RectifiedPair& pair);

// P = K · [R t; 0 0 0 1] with K = [[fx, 0, cx, 0], [0, fy, cy, 0], [0, 0, 1, 0], [0, 0, 0, 1]].
Matrix4d projectionMatrix(const Pose3d& pose, const KV::Intrinsics& intrinsics);
Matrix4d multiply4x4(const Matrix4d& a, const Matrix4d& b);

// The pose after the adjustment [rx, ry, rz (radians), tx, ty, tz]: rotation Rz·Ry·Rx·R,
// translation Rz·Ry·Rx·t + (tx, ty, tz), composed in double. Throws std::out_of_range for fewer
// than six entries.
Pose3f applyPoseAdjustment(const kvjson::Json& adjustment, const Pose3f& pose);

// A camera's pose from its extrinsics (translation, quaternion); unset when a value is NaN.
Pose3f poseFromCameraExtrinsics(const KV::Extrinsics& extrinsics);
KV::Extrinsics cameraExtrinsicsFromPose(const Pose3f& pose);

namespace bv {

// The text under key. A non-string value throws the invalid-value option error; a missing or
// null value gives the text of a non-null fallback (empty for a non-string one) and throws the
// missing-value option error when the fallback is null.
std::string jsonRequiredString(const kvjson::Json& object, const std::string& key,
                               const kvjson::Json& fallback);

} // namespace bv
