#pragma once

// The stereo consistency monitor's pair records and the residual that refines a stereo rig's
// relative rotation: keypoints matched between the two images of stereo camera records are kept
// as pixel pairs, and the signed distance of each second-image point from the epipolar line of its
// partner (and, when symmetric, the reverse) is minimised over a rotation correction (and, held at
// zero by the driver, corrections of the two pinhole cameras).

#include "base/geometry/Pose3.h"
#include "slam/geometry/PoseConversions.h"
#include "slam/geometry/QuaternionExpMap.h"

#include <KV/Intrinsics.h>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include <array>
#include <cmath>
#include <cstdint>
#include <list>
#include <vector>

namespace ceres {
class CostFunction;
}

namespace bv {
namespace slam {

class Frame;
struct FrameImageData;

// One stereo source's matched pixels with the rig they were seen through.
struct StereoPairRecord {
    Pose3d stereoPose;               // first-camera into second-camera coordinates (X2 = R·X1 + t)
    KV::Intrinsics intrinsicsFirst;  // unset: size 0, parameters NaN
    KV::Intrinsics intrinsicsSecond;
    std::vector<std::array<float, 4>> correspondences; // (x1, y1, x2, y2), pixels
    uint64_t keypointCount = 0; // keypoints of the source, matched or not

    StereoPairRecord();
};

// The record side of the stereo consistency monitor.
struct StereoConsistencyMonitor {
    std::list<StereoPairRecord> pairRecords; // oldest first
    int32_t residualCount = 0;               // correspondences held
    int32_t keypointTotal = 0;               // sum of the records' keypoint counts

    StereoPairRecord& appendPairRecord();
};

// Appends a record of the source's stereo matches (keypoint i with its second-camera match when
// that match's size is above 0) and returns its number of correspondences; 0, appending nothing,
// unless the source is a stereo pair (camera kind 2) with a non-empty match list.
int32_t addStereoCorrespondences(FrameImageData& imageRecord, StereoConsistencyMonitor& monitor);
int32_t addStereoCorrespondences(Frame& frame, StereoConsistencyMonitor& monitor);

// Parameter blocks: 0, corrections of the first camera's fx, fy, cx, cy; 1, the same for the
// second camera; 2, a rotation-vector correction applied before the stored relative rotation.
// The rig and the cameras are the first record's; the pairs are all records', in order.
struct EpipolarDistanceFunctor {
    static constexpr int kStride = 4;

    bool symmetric = false;
    const StereoConsistencyMonitor* monitor = nullptr;

    template <typename T>
    bool operator()(T const* const* parameters, T* residuals) const
    {
        using std::sqrt;
        if (!monitor || monitor->pairRecords.empty())
            return true;
        using Matrix3 = Eigen::Matrix<T, 3, 3>;
        using Vector3 = Eigen::Matrix<T, 3, 1>;
        const StereoPairRecord& first = monitor->pairRecords.front();

        Eigen::Quaternion<T> correction;
        quaternionExpMap(correction, Vector3(parameters[2][0], parameters[2][1], parameters[2][2]));
        correction.normalize();
        const Se3Pose<double> rig = toQuaternionTranslation(first.stereoPose);
        Eigen::Quaternion<double> stored(rig.values[3], rig.values[0], rig.values[1], rig.values[2]);
        stored.normalize();
        const Eigen::Quaternion<T> rotation = correction * stored.cast<T>();
        const Vector3 t = correction * Vector3(T(rig.values[4]), T(rig.values[5]), T(rig.values[6]));
        const Matrix3 R = rotation.toRotationMatrix();

        const Matrix3 inverseK1 = inversePinhole(pinholeFromIntrinsics(first.intrinsicsFirst), parameters[0]);
        const Matrix3 inverseK2 = inversePinhole(pinholeFromIntrinsics(first.intrinsicsSecond), parameters[1]);
        Matrix3 cross;
        cross << T(0), -t[2], t[1], t[2], T(0), -t[0], -t[1], t[0], T(0);
        const Matrix3 F = inverseK2.transpose() * cross * R * inverseK1;

        int index = 0;
        for (const StereoPairRecord& record : monitor->pairRecords)
            for (const std::array<float, 4>& pair : record.correspondences) {
                const Vector3 p1{T(pair[0]), T(pair[1]), T(1)};
                const Vector3 p2{T(pair[2]), T(pair[3]), T(1)};
                const Vector3 l = F * p1;
                residuals[index++] = p2.dot(l) / sqrt(l[0] * l[0] + l[1] * l[1]);
                if (symmetric) {
                    const Vector3 m = F.transpose() * p2;
                    residuals[index++] = p1.dot(m) / sqrt(m[0] * m[0] + m[1] * m[1]);
                }
            }
        return true;
    }

private:
    // The inverse of [[fx + b0, 0, cx + b2], [0, fy + b1, cy + b3], [0, 0, 1]].
    template <typename T>
    static Eigen::Matrix<T, 3, 3> inversePinhole(const PinholeParameters& p, const T* correction)
    {
        const T fx = T(p.fx) + correction[0], fy = T(p.fy) + correction[1];
        const T cx = T(p.cx) + correction[2], cy = T(p.cy) + correction[3];
        Eigen::Matrix<T, 3, 3> inverse;
        inverse << T(1) / fx, T(0), -cx / fx, T(0), T(1) / fy, -cy / fy, T(0), T(0), T(1);
        return inverse;
    }
};

// The functor in Ceres' dynamic automatic differentiation (stride 4, blocks of 4, 4 and 3 values),
// with one residual per correspondence held by the monitor (two when symmetric). The caller owns
// the result; the monitor must outlive it.
ceres::CostFunction* makeEpipolarCostFunction(const StereoConsistencyMonitor& monitor, bool symmetric);

} // namespace slam
} // namespace bv
