/*
 * Finds the time offset between camera poses and gyroscope samples by comparing angular rates over
 * a grid of candidate offsets. configure has to come first: it builds the grid and the
 * per-candidate sums, which share one index. addPose turns consecutive poses into camera rates,
 * and addRates compares each with the gyroscope at every candidate's shifted time; without samples
 * nothing accumulates. evaluate then picks the candidate with the lowest mean error and, on
 * request, derives a rotation or a bias from its data. estimateGyroRates drives this sequence over
 * the live session's chain.
 */
#include "slam/inertial/GyroRateEstimator.h"

#include "slam/records/ImuChainMotion.h"
#include "slam/world/World.h"

#include "base/estimation/SharedProducts.h"
#include "base/geometry/PoseHelpers.h"
#include "base/geometry/QuaternionMath3d.h"
#include "base/geometry/Rotations.h"

#include <Eigen/Core>
#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace bv {
namespace slam {

namespace {

constexpr size_t kRateRows = 3;

bool finite3(const Vector3& v)
{
    return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]);
}

bool anyNaN3(const Vector3& v) { return std::isnan(v[0]) || std::isnan(v[1]) || std::isnan(v[2]); }

// m·v and mᵀ·v for a column-major 3x3 matrix.
Vector3 times(const std::array<double, 9>& m, const Vector3& v)
{
    return {m[0] * v[0] + m[3] * v[1] + m[6] * v[2], m[1] * v[0] + m[4] * v[1] + m[7] * v[2],
            m[2] * v[0] + m[5] * v[1] + m[8] * v[2]};
}

// For a rotation the transpose is the inverse, so with m_cameraFromImuMatrix this takes a
// camera-frame vector into the IMU frame.
Vector3 transposedTimes(const std::array<double, 9>& m, const Vector3& v)
{
    return {m[0] * v[0] + m[1] * v[1] + m[2] * v[2], m[3] * v[0] + m[4] * v[1] + m[5] * v[2],
            m[6] * v[0] + m[7] * v[1] + m[8] * v[2]};
}

// std::max keeps its first argument when the comparison is false, so a NaN component does not
// disturb the maximum.
void raiseMaxima(Vector3& maxima, const Vector3& v)
{
    for (int k = 0; k < 3; ++k)
        maxima[k] = std::max(maxima[k], std::fabs(v[k]));
}

} // namespace

void GyroRateEstimator::configure(const World& world, double halfRange, double step,
                                  bool rotationFit, bool biasMode, double centre)
{
    configure(world.inertialState.imuFromColor, halfRange, step, rotationFit, biasMode, centre);
}

void GyroRateEstimator::configure(const Pose3d& imuFromColor, double halfRange, double step,
                                  bool rotationFit, bool biasMode, double centre)
{
    m_halfRange = halfRange;
    m_step = step;
    m_rotationFit = rotationFit;
    m_biasMode = biasMode;
    m_offsets.clear();
    m_errors.clear();
    m_gyroRates.clear();
    m_cameraRates.clear();
    m_biasSums.clear();
    // With a NaN time, dt is NaN for the first pose and both gap tests fail, so that pose is
    // stored without producing a rate.
    m_previousTime = kNaN;
    m_previousPose = Pose3d();

    const bool single = halfRange == 0.0;
    // Comparisons with NaN are false, so a NaN range or step gives an empty grid and evaluate
    // returns false. A zero range needs no valid step.
    const bool validGrid = halfRange >= 0.0 && std::isfinite(halfRange) && std::isfinite(centre) &&
                           (single || (step > 0.0 && std::isfinite(step)));
    // The grid holds about 2 · halfRange / step + 1 offsets, so limiting the ratio to half of
    // kMaxCandidates bounds the memory and the work per pose.
    if (validGrid && (single || halfRange / step < static_cast<double>(kMaxCandidates) / 2.0)) {
        // Adding step repeatedly gathers rounding error, and the tolerance keeps the final offset
        // from being lost. A range of 0.1 with a step of 0.01 is meant to give 21 offsets, both
        // ends included.
        const double last = centre + halfRange + kGridEndTolerance;
        for (double o = centre - halfRange; o <= last; o += step) {
            m_offsets.push_back(o);
            // The step is unchecked in this case, and a step of 0 would never advance the loop.
            if (single)
                break; // one candidate, whatever the step
        }
    }
    m_errors.assign(m_offsets.size(), ErrorSum{});
    // Allocated at full capacity because addRates writes columns in place and never grows the
    // vectors.
    if (rotationFit) {
        m_gyroRates.assign(m_offsets.size(), std::vector<double>(kRateRows * kRateCapacity));
        m_cameraRates.assign(m_offsets.size(), std::vector<double>(kRateRows * kRateCapacity));
    }
    if (biasMode)
        m_biasSums.assign(m_offsets.size(), Vector3{0.0, 0.0, 0.0});

    BVMatrix3<double> rotation = imuFromColor.rotation();
    if (std::any_of(rotation.m, rotation.m + 9, [](double v) { return !std::isfinite(v); })) {
        // No extrinsic: no gyroscope rate can be turned into the camera frame.
        m_cameraFromImu.fill(std::numeric_limits<double>::quiet_NaN());
        // The NaN matrix makes addRates skip every pair, so all counts stay at zero and evaluate
        // returns false.
        m_cameraFromImuMatrix.fill(std::numeric_limits<double>::quiet_NaN());
        return;
    }
    // The rotation is made orthonormal before the quaternion conversion, and the matrix is then
    // rebuilt from the inverse quaternion so that both members describe the same rotation.
    orthonormalizeRotation3d(rotation);
    const BVVector4<double> q = quaternionFromRotationMatrix3d(rotation);
    const double imuQuaternion[4] = {q.x, q.y, q.z, q.w};
    quaternionInverse3d(imuQuaternion, m_cameraFromImu.data());
    const BVMatrix3<double> cameraFromImu = rotationMatrixFromQuaternion3d(
        {m_cameraFromImu[0], m_cameraFromImu[1], m_cameraFromImu[2], m_cameraFromImu[3]});
    std::copy(cameraFromImu.m, cameraFromImu.m + 9, m_cameraFromImuMatrix.begin());
}

int32_t GyroRateEstimator::storedPairs(size_t candidate) const
{
    if (!m_rotationFit || candidate >= m_errors.size())
        return 0;
    // The count keeps rising after the rate storage is full, because the error sums use every
    // pair; only the first kRateCapacity pairs are stored.
    return std::min(m_errors[candidate].count, kRateCapacity);
}

// The relative rotation vector divided by dt is the mean angular rate, assigned to the middle of
// the gap: a turn of 0.02 rad in 0.05 s gives 0.4 rad/s.
void GyroRateEstimator::addPose(const Pose3d& pose, double time)
{
    const double dt = time - m_previousTime;
    // Repeated or backward timestamps and long gaps give no rate, yet the pose still becomes the
    // previous one, so pairing resumes from it.
    if (dt > 0.0 && dt <= kMaxPoseGap) {
        const Pose3d relative = m_previousPose.inversed() * pose;
        const BVVector3<double> phi =
            rotationVectorFromQuaternion3d(quaternionFromRotationMatrix3d(relative.rotation()));
        const Vector3 cameraRate = {phi.x / dt, phi.y / dt, phi.z / dt};
        if (finite3(cameraRate)) {
            raiseMaxima(m_maxCameraRate, cameraRate);
            addRates(cameraRate, 0.5 * (m_previousTime + time));
        }
    }
    m_previousTime = time;
    m_previousPose = pose;
}

void GyroRateEstimator::addRates(const Vector3& cameraRate, double midTime)
{
    if (!m_samples)
        return;
    // One search position for all candidates: they are visited in ascending offset order.
    size_t index = 0;
    for (size_t i = 0; i < m_offsets.size(); ++i) {
        // A candidate offset is added to pose time to get gyroscope time. Candidates can miss
        // samples independently, so their counts may differ and evaluate compares means, not sums.
        const Vector3 g = interpolateGyroscope(*m_samples, midTime + m_offsets[i], index);
        if (anyNaN3(g))
            continue;
        const Vector3 rotated = times(m_cameraFromImuMatrix, g);
        if (anyNaN3(rotated))
            continue; // no extrinsic to rotate the rate with
        raiseMaxima(m_maxGyroRate, rotated);
        ErrorSum& error = m_errors[i];
        if (m_rotationFit && error.count < kRateCapacity) {
            // The count serves as the next free column, so it must not be raised until the rates
            // are stored.
            const size_t column = kRateRows * static_cast<size_t>(error.count);
            std::copy(rotated.begin(), rotated.end(), m_gyroRates[i].begin() + column);
            std::copy(cameraRate.begin(), cameraRate.end(), m_cameraRates[i].begin() + column);
        }
        if (m_biasMode) {
            const Vector3 cameraInImu = transposedTimes(m_cameraFromImuMatrix, cameraRate);
            for (int k = 0; k < 3; ++k)
                m_biasSums[i][k] += g[k] - cameraInImu[k];
        }
        double squared = 0.0;
        for (int k = 0; k < 3; ++k)
            squared += (rotated[k] - cameraRate[k]) * (rotated[k] - cameraRate[k]);
        error.sum += squared;
        ++error.count;
    }
}

bool GyroRateEstimator::evaluate()
{
    int32_t best = -1;
    double bestMean = 0.0;
    int32_t minCount = std::numeric_limits<int32_t>::max();
    for (size_t i = 0; i < m_errors.size(); ++i) {
        const ErrorSum& error = m_errors[i];
        // Taken before the empty candidates are skipped, so one candidate without pairs brings the
        // minimum to 0.
        minCount = std::min(minCount, error.count);
        if (error.count <= 0)
            continue;
        const double mean = error.sum / error.count;
        // The strict comparison keeps the smaller offset on a tie.
        if (best < 0 || mean < bestMean) {
            best = static_cast<int32_t>(i);
            bestMean = mean;
        }
    }
    if (best < 0)
        return false;

    const size_t b = static_cast<size_t>(best);
    m_bestIndex = best;
    m_minCount = minCount;
    m_residual = std::sqrt(bestMean);
    m_bestOffset = m_offsets[b];

    // Parabola through the best mean and its two neighbours' means.
    if (b > 0 && b + 1 < m_errors.size() && m_errors[b - 1].count > 0 &&
        m_errors[b + 1].count > 0) {
        const double d = m_errors[b - 1].sum / m_errors[b - 1].count;
        const double e = m_errors[b + 1].sum / m_errors[b + 1].count;
        const double c = bestMean;
        // Both neighbours must be strictly worse, which keeps the denominator negative. For means
        // d = 3, c = 1, e = 2, f = −1 / −6 ≈ 0.17, a shift of a sixth of a step towards the better
        // neighbour. m_residual still belongs to the grid point.
        if (d > c && e > c) {
            const double f = (e - d) / (4.0 * c - 2.0 * (e + d));
            if (f >= -1.0 && f <= 1.0)
                m_bestOffset = m_offsets[b] + f * m_step;
        }
    }

    // With the rotation fit on, the bias comes from that fit and the averaged sums below are not
    // used.
    if (m_rotationFit) {
        fitRotation(b);
        return true;
    }
    if (m_biasMode) {
        const double count = m_errors[b].count;
        for (int k = 0; k < 3; ++k)
            m_gyroBias[k] = m_biasSums[b][k] / count;
    }
    return true;
}

// Fits gyro ≈ R · camera + offset without scaling. The gyroscope rates were already rotated by the
// extrinsic, so R is the rotation that remains, and the offset is a constant rate error in camera
// axes.
void GyroRateEstimator::fitRotation(size_t best)
{
    using RateMatrix = Eigen::Matrix<double, 3, Eigen::Dynamic>;
    const int32_t m = storedPairs(best);
    if (m < kMinFitPairs)
        return; // too few pairs to fix a rotation: the earlier results stay
    // The maps view only the m filled columns; the zeros in the rest of the storage would distort
    // the fit.
    const Eigen::Map<const RateMatrix> camera(m_cameraRates[best].data(), 3, m);
    const Eigen::Map<const RateMatrix> gyro(m_gyroRates[best].data(), 3, m);
    const Eigen::Matrix4d transform = Eigen::umeyama(camera, gyro, false);
    if (!transform.allFinite())
        return;
    const Eigen::Matrix3d fitted = transform.topLeftCorner<3, 3>();
    const Eigen::Vector3d offset = transform.topRightCorner<3, 1>();

    BVMatrix3<double> r;
    Eigen::Map<Eigen::Matrix3d>(r.m) = fitted;
    const BVVector4<double> q = quaternionFromRotationMatrix3d(r);
    const double values[4] = {q.x, q.y, q.z, q.w};
    // The fit maps camera rates to gyroscope rates; its inverse is what gets stored.
    quaternionInverse3d(values, m_fitRotation.data());
    const BVVector3<double> v = rotationVectorFromQuaternion3d(
        {m_fitRotation[0], m_fitRotation[1], m_fitRotation[2], m_fitRotation[3]});
    m_fitRotationVector = {v.x, v.y, v.z};
    if (!m_biasMode)
        return;

    m_gyroBias = transposedTimes(m_cameraFromImuMatrix, {offset.x(), offset.y(), offset.z()});
    const RateMatrix mapped = (fitted * camera).colwise() + offset;
    // Per-axis least-squares factor from the fitted to the measured rates: mapped (1, 2) and gyro
    // (1.1, 2.2) give 5.5 / 5 = 1.1.
    for (int k = 0; k < 3; ++k)
        m_rateScales[k] = mapped.row(k).dot(gyro.row(k)) / mapped.row(k).squaredNorm();
}

// A session with no entry makes at() throw std::out_of_range, the same type as for a null chain.
// Intervals that are null or lack an end frame are skipped.
bool estimateGyroRates(const World& world, GyroRateEstimator& estimator)
{
    const std::shared_ptr<ImuIntervalChain>& chain = world.imuChains.at(world.sessionId);
    if (!chain)
        throw std::out_of_range("the live session has no IMU chain");
    for (const ImuIntervalChain::IntervalPtr& interval : chain->intervals()) {
        if (!interval)
            continue;
        const std::shared_ptr<Frame> start = world.map.findFrameShared(interval->startFrameId());
        const std::shared_ptr<Frame> end = world.map.findFrameShared(interval->endFrameId());
        if (!start || !end)
            continue;
        // Only the first usable interval adds its start frame; later ones continue from the last
        // pose added, and the gap test in addPose drops the pair if skipped intervals left too
        // long a gap.
        if (!estimator.hasPreviousPose())
            estimator.addPose(start->pose, frameTimestamp(*start));
        for (const TimedPose& entry : interval->poses()) {
            // Composed in double: R = R_f·R_e, t = R_f·t_e + t_f.
            estimator.addPose(start->pose * entry.pose.toPose3d(), entry.timestamp);
        }
        estimator.addPose(end->pose, frameTimestamp(*end));
    }
    return estimator.evaluate();
}

} // namespace slam
} // namespace bv
