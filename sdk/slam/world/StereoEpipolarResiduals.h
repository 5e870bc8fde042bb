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
#include <limits>
#include <list>
#include <memory>
#include <vector>

namespace ceres {
class CostFunction;
}

class CameraImage;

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

// The stereo consistency monitor of the sparse tracker: frame after frame it keeps the stereo
// matches of the tracked frames as pair records (at most kMaxResiduals correspondences, the
// newest record always kept), a running-mean map of their signed epipolar residuals over the
// second image with a colour view of it, and every kEstimatePeriod calls fits the rotation by
// which the stored stereo extrinsics are off. It changes no calibration: the tracker copies the
// results. Runs on the tracking thread only; no lock.
struct StereoConsistencyMonitor {
    static constexpr int32_t kGatherPeriod = 5;     // calls between gatherings
    static constexpr int32_t kEstimatePeriod = 30;  // calls between estimates
    static constexpr int32_t kMaxResiduals = 15000; // correspondences held at most
    static constexpr int kColourTableSize = 513;    // residual colours over [−2.5, 2.5] pixels
    static constexpr double kUnsetResult = std::numeric_limits<double>::quiet_NaN();

    std::list<StereoPairRecord> pairRecords; // oldest first
    int32_t residualCount = 0;               // correspondences held
    int32_t keypointTotal = 0;               // sum of the records' keypoint counts

    // Results of the last estimate (NaN until one ran).
    double initialRms = kUnsetResult;       // pixels, before the correction
    double finalRms = kUnsetResult;         // pixels, after it
    double rotationAngleDeg = kUnsetResult; // angle of the correction, degrees
    double pairFraction = kUnsetResult;     // correspondences per keypoint
    double residualXCorrelation = kUnsetResult; // of the residual map with x / width − 0.5
    double residualYCorrelation = kUnsetResult; // and with y / height − 0.5
    std::array<double, 3> eulerAnglesDeg = {kUnsetResult, kUnsetResult, kUnsetResult};
    Pose3d correctedStereoPose; // correction · the oldest record's extrinsics; unset until then

    int32_t callsSinceGather = 0;
    int32_t callsSinceEstimate = 0;
    bool hasNewPairs = false;

    // Per pixel of the second image: the running mean of the signed epipolar residual (pixels)
    // and the number of samples (0: none). Empty until the first gathering.
    int32_t mapWidth = 0;
    int32_t mapHeight = 0;
    std::vector<float> residualMap;
    std::vector<int32_t> sampleCountMap;
    std::array<std::array<uint8_t, 4>, kColourTableSize> residualColourTable{}; // R, G, B, alpha
    std::shared_ptr<CameraImage> residualColourImage; // four bytes per pixel, R first

    StereoPairRecord& appendPairRecord();

    // Once per tracked frame: every kGatherPeriod + 1 calls gathers the frame's stereo matches
    // (each camera record's, or the frame's own without records) and, when there were any, updates
    // the residual map with the newest record and drops the oldest records beyond kMaxResiduals;
    // the estimate runs when kEstimatePeriod calls have passed and new pairs came in since.
    void update(Frame& frame);
    // Fits the rotation correction to all held correspondences and writes the results; nothing
    // when no correspondence is held.
    void estimate();
    // Adds the record's correspondences to the residual map and its colour image: the 11 x 11
    // pixels around each second-image point take the residual as their first sample, later ones
    // blend in with weight 0.01.
    void updateResidualMap(const StereoPairRecord& record);
};

// Appends a record of the source's stereo matches (keypoint i with its second-camera match when
// that match's size is above 0) and returns its number of correspondences; 0, appending nothing,
// unless the source is a stereo pair (camera kind 2) with a non-empty match list.
int32_t addStereoCorrespondences(FrameImageData& imageRecord, StereoConsistencyMonitor& monitor);
int32_t addStereoCorrespondences(Frame& frame, StereoConsistencyMonitor& monitor);

// Parameter blocks: 0, corrections of the first camera's fx, fy, cx, cy; 1, the same for the
// second camera; 2, a rotation-vector correction applied before the stored relative rotation.
// Every record is evaluated with its own rig and cameras under the one shared correction, so that
// records of different stereo pairs (the cameras of one frame) can share a problem.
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

        Eigen::Quaternion<T> correction;
        quaternionExpMap(correction, Vector3(parameters[2][0], parameters[2][1], parameters[2][2]));
        correction.normalize();

        int index = 0;
        for (const StereoPairRecord& record : monitor->pairRecords) {
            const Matrix3 F = fundamentalOf(record, correction, parameters);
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
        }
        return true;
    }

private:
    // F = K2⁻ᵀ·[t]×·R·K1⁻¹ of the record's rig under the correction (R = Rc·Rb, t = Rc·tb) and its
    // cameras plus the intrinsics corrections.
    template <typename T>
    static Eigen::Matrix<T, 3, 3> fundamentalOf(const StereoPairRecord& record,
                                                const Eigen::Quaternion<T>& correction, T const* const* parameters)
    {
        using Matrix3 = Eigen::Matrix<T, 3, 3>;
        using Vector3 = Eigen::Matrix<T, 3, 1>;
        const Se3Pose<double> rig = toQuaternionTranslation(record.stereoPose);
        Eigen::Quaternion<double> stored(rig.values[3], rig.values[0], rig.values[1], rig.values[2]);
        stored.normalize();
        const Eigen::Quaternion<T> rotation = correction * stored.cast<T>();
        const Vector3 t = correction * Vector3(T(rig.values[4]), T(rig.values[5]), T(rig.values[6]));
        const Matrix3 R = rotation.toRotationMatrix();
        const Matrix3 inverseK1 = inversePinhole(pinholeFromIntrinsics(record.intrinsicsFirst), parameters[0]);
        const Matrix3 inverseK2 = inversePinhole(pinholeFromIntrinsics(record.intrinsicsSecond), parameters[1]);
        Matrix3 cross;
        cross << T(0), -t[2], t[1], t[2], T(0), -t[0], -t[1], t[0], T(0);
        return inverseK2.transpose() * cross * R * inverseK1;
    }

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
