#pragma once

// GyroRateEstimator compares the angular rate of the colour camera, taken from successive timed
// camera poses, with the gyroscope rate interpolated at the same instants, for a grid of candidate
// camera-IMU time offsets. Per candidate it sums the squared rate differences; the best candidate
// is the one with the smallest mean, refined by a parabola through its neighbours. On request it
// also fits the rotation between the two rate streams (Umeyama, no scaling) and estimates the
// gyroscope bias and per-axis rate scales. The initialisation runs it with one candidate (offset
// 0) for the gyroscope bias; the time-offset estimation with a coarse and a fine grid.
//
// Offsets are in seconds and added to the camera times: a gyroscope sample stamped s belongs to
// camera time s − offset. Rates are rad/s. No lock: it runs on the task of the World that uses it.

#include "base/geometry/Pose3.h"
#include "slam/records/FrameParts.h"
#include "slam/records/ImuData.h"

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace bv {
namespace slam {

class World;

class GyroRateEstimator
{
public:
    // Rate pairs stored per candidate for the rotation fit; further pairs still count.
    static constexpr int32_t kRateCapacity = 6000;
    // Poses further apart than this give no rate, seconds (a gap of exactly this counts).
    static constexpr double kMaxPoseGap = 0.1;
    // The grid's last candidate may exceed centre + halfRange by this, seconds.
    static constexpr double kGridEndTolerance = 0.00001;
    // A grid with more candidates than this is refused (left empty).
    static constexpr size_t kMaxCandidates = 1001;
    // The rotation fit needs at least this many rate pairs.
    static constexpr int32_t kMinFitPairs = 3;

    // Per candidate: the sum of squared rate differences and their number.
    struct ErrorSum {
        double sum = 0.0;
        int32_t count = 0;
    };

    GyroRateEstimator() = default;

    // Sets up the candidate grid centre − halfRange, + step, … up to centre + halfRange (plus
    // kGridEndTolerance), empties the accumulators and forgets the previous pose. The results,
    // minCount and the largest rates keep their values. cameraFromImu becomes the inverse of the
    // re-orthonormalised rotation of imuFromColor (the World's form takes the World's extrinsic).
    // A NaN or negative half range, a NaN centre, a step that is not positive (with a positive
    // half range) or a grid of more than kMaxCandidates leaves the grid empty.
    void configure(const World& world, double halfRange, double step, bool rotationFit,
                   bool biasMode, double centre);
    void configure(const Pose3d& imuFromColor, double halfRange, double step, bool rotationFit,
                   bool biasMode, double centre);

    // The IMU samples to interpolate, sorted by their corrected time.
    void setSamples(std::shared_ptr<const IMUData> samples) { m_samples = std::move(samples); }

    // Adds the camera rate between the previous pose and this one (world-from-camera, time in
    // seconds) to every candidate whose gyroscope rate can be interpolated at the mid time plus
    // its offset. Nothing is added for the first pose, a gap over kMaxPoseGap, a time that does
    // not increase or a rate that is not finite. The pose always becomes the previous one.
    void addPose(const Pose3d& pose, double time);
    bool hasPreviousPose() const { return m_previousTime == m_previousTime; }

    // Picks the best candidate and writes the results; false, results untouched, when no
    // candidate received a rate difference.
    bool evaluate();

    const std::vector<double>& offsets() const { return m_offsets; }
    const std::vector<ErrorSum>& errors() const { return m_errors; }
    // Rate pairs stored for the rotation fit of candidate i (0 outside rotation-fit mode).
    int32_t storedPairs(size_t candidate) const;

    // Results (NaN until a successful evaluation wrote them).
    int32_t bestIndex() const { return m_bestIndex; } // −1 until evaluated
    double bestOffset() const { return m_bestOffset; }
    double residual() const { return m_residual; }
    int32_t minCount() const { return m_minCount; }
    const Vector3& gyroBias() const { return m_gyroBias; }
    const Vector3& rateScales() const { return m_rateScales; }
    // Inverse of the fitted rotation (x, y, z, w) and its rotation vector.
    const std::array<double, 4>& fitRotation() const { return m_fitRotation; }
    const Vector3& fitRotationVector() const { return m_fitRotationVector; }
    // Largest |component| of the camera rates and of the rotated gyroscope rates seen since
    // construction, per axis, rad/s.
    const Vector3& maxCameraRate() const { return m_maxCameraRate; }
    const Vector3& maxGyroRate() const { return m_maxGyroRate; }

private:
    void addRates(const Vector3& cameraRate, double midTime);
    void fitRotation(size_t best);

    double m_halfRange = kNaN;
    double m_step = kNaN;
    std::vector<double> m_offsets;
    std::vector<ErrorSum> m_errors;
    // Per candidate, rotation-fit mode only: 3 × kRateCapacity values, column-major.
    std::vector<std::vector<double>> m_gyroRates;
    std::vector<std::vector<double>> m_cameraRates;
    std::vector<Vector3> m_biasSums;
    double m_previousTime = kNaN;
    Pose3d m_previousPose;
    std::shared_ptr<const IMUData> m_samples;
    bool m_rotationFit = false;
    bool m_biasMode = false;
    std::array<double, 4> m_cameraFromImu = {kNaN, kNaN, kNaN, kNaN};
    // R(cameraFromImu), column-major.
    std::array<double, 9> m_cameraFromImuMatrix = {kNaN, kNaN, kNaN, kNaN, kNaN,
                                                   kNaN, kNaN, kNaN, kNaN};

    int32_t m_bestIndex = -1;
    double m_bestOffset = kNaN;
    double m_residual = kNaN;
    int32_t m_minCount = 0;
    Vector3 m_gyroBias = kNaNVector3;
    Vector3 m_rateScales = kNaNVector3;
    std::array<double, 4> m_fitRotation = {kNaN, kNaN, kNaN, kNaN};
    Vector3 m_fitRotationVector = kNaNVector3;
    Vector3 m_maxCameraRate = {0.0, 0.0, 0.0};
    Vector3 m_maxGyroRate = {0.0, 0.0, 0.0};
};

// Feeds the camera poses of the live session's IMU chain into estimator, oldest first (each
// interval's start keyframe once at the start of the walk, its intermediate poses placed on the
// start keyframe's pose, then its end keyframe; an interval whose start or end keyframe is not in
// the map adds nothing), then evaluates. Throws std::out_of_range when the live session has no
// chain.
bool estimateGyroRates(const World& world, GyroRateEstimator& estimator);

} // namespace slam
} // namespace bv
