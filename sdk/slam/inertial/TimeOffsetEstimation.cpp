/*
 * Estimates the time offset between the live session's IMU samples and its camera motion with a
 * coarse search, then a finer one around the coarse best. estimateImuTimeOffset fills a report and
 * can also fit a rotation, which it publishes as a corrected extrinsic. updateImuTimeOffset either
 * just stores such a report or tracks the estimate from call to call; once two consecutive
 * estimates agree, it shifts the samples by the latest one and moves them all into the World's
 * pending lists.
 */
#include "slam/inertial/TimeOffsetEstimation.h"

#include "slam/inertial/GyroRateEstimator.h"
#include "slam/records/SparseConfig.h"
#include "slam/world/World.h"

#include "base/geometry/QuaternionMath3d.h"
#include "base/geometry/Rotations.h"
#include "frames/calibration/DeviceCalibrationRegistry.h"

#include <cmath>
#include <memory>
#include <stdexcept>

namespace bv {
namespace slam {

namespace {

constexpr double kDegreesPerRadian = 57.29577951308232;

const ImuIntervalChain& liveChain(const World& world)
{
    // at() throws std::out_of_range when the session has no entry, and the null check below raises
    // the same type, so callers meet one exception for both cases.
    const std::shared_ptr<ImuIntervalChain>& chain = world.imuChains.at(world.sessionId);
    if (!chain)
        throw std::out_of_range("the live session has no IMU chain");
    return *chain;
}

// The chain's samples followed by the World's pending samples later than them.
void gatherLiveSamples(const World& world, IMUData& out)
{
    IMUData pending;
    pending.gyroscope = world.imuSamples;
    pending.accelerometer = world.imuSamplesAux;
    liveChain(world).collectSamples(&pending, out);
}

Vector3 inDegrees(const Vector3& v)
{
    return {v[0] * kDegreesPerRadian, v[1] * kDegreesPerRadian, v[2] * kDegreesPerRadian};
}

// The World's extrinsic corrected by the fitted rotation: imuFromColor ∘ (R(fit⁻¹), 0).
Pose3f correctedExtrinsic(const World& world, const std::array<double, 4>& fitRotation)
{
    double inverse[4];
    quaternionInverse3d(fitRotation.data(), inverse);
    const BVMatrix3<double> r =
        rotationMatrixFromQuaternion3d({inverse[0], inverse[1], inverse[2], inverse[3]});
    const Pose3d correction = Pose3d::fromRotationAndTranslation(r, {0.0, 0.0, 0.0});
    return (world.inertialState.imuFromColor * correction).toFloat();
}

void shiftSamples(std::vector<ImuEventValues>& samples, double offset)
{
    // The shifted time goes into both timestamps and the sample's own offset is cleared: a time of
    // 10.000 with an offset of 0.004 becomes 9.996 in both.
    for (ImuEventValues& sample : samples) {
        const double t = IMUData::timeOf(sample) - offset;
        sample.deviceTimestamp = t;
        sample.correctedTimestamp = t;
        sample.offset = 0.0;
    }
}

} // namespace

bool estimateImuTimeOffset(World& world, bool rotationFit, bool biasMode,
                           ImuCalibrationReport& report)
{
    if (world.map.frameCount() < kMinOffsetMapFrames)
        return false;
    GyroRateEstimator estimator;
    auto samples = std::make_shared<IMUData>();
    gatherLiveSamples(world, *samples);
    if (samples->gyroscope.size() < kMinOffsetGyroSamples)
        return false;
    estimator.setSamples(samples);

    estimator.configure(world, kCoarseOffsetHalfRange, kCoarseOffsetStep, false, false, 0.0);
    // Unlike the fine pass, a failed or thinly supported coarse pass ends the estimate, with the
    // report still untouched.
    if (!estimateGyroRates(world, estimator) || estimator.minCount() < kMinCoarseDifferences)
        return false;
    // A best value at either end of the grid may mean that the true one lies outside it, so it is
    // refused. With 41 offsets, indices 1 to 39 pass.
    const int32_t coarseBest = estimator.bestIndex();
    if (coarseBest <= 0 || coarseBest + 1 >= static_cast<int32_t>(estimator.offsets().size()))
        return false;

    // bestOffset() is evaluated as an argument, before configure runs, so it still gives the
    // coarse result on which the fine search is centred.
    estimator.configure(world, kFineOffsetHalfRange, kFineOffsetStep, rotationFit, biasMode,
                        estimator.bestOffset());
    estimateGyroRates(world, estimator); // a failed fine pass keeps the coarse result

    report.offset = estimator.bestOffset();
    report.imuFromColor = Pose3f();
    report.gyroBias = biasMode ? estimator.gyroBias() : kNaNVector3;
    report.rateScales = biasMode ? estimator.rateScales() : kNaNVector3;
    report.maxCameraRateDeg = inDegrees(estimator.maxCameraRate());
    report.maxGyroRateDeg = inDegrees(estimator.maxGyroRate());

    const std::array<double, 4>& fit = estimator.fitRotation();
    // A NaN in any component counts as no fit; the report then keeps the default pose set above
    // and the registry is not updated.
    const bool fitted = !(std::isnan(fit[0]) || std::isnan(fit[1]) || std::isnan(fit[2]) ||
                          std::isnan(fit[3]));
    if (rotationFit && fitted) {
        report.imuFromColor = correctedExtrinsic(world, fit);
        if (!report.imuFromColor.hasNaN()) {
            DeviceCalibrationRecord record;
            record.slot = kTimeOffsetCalibrationSlot;
            record.kind = kTimeOffsetCalibrationKind;
            record.firstPose = report.imuFromColor;
            record.secondPose = Pose3f();
            record.refined = false;
            DeviceCalibrationRegistry::instance().setUpdatedImuExtrinsics(record);
        }
    }
    return true;
}

double updateImuTimeOffset(const SparseConfig& config, World& world)
{
    // Report mode leaves the offset state and the samples alone, and returns 0.0 whether or not
    // the estimate succeeded.
    if (config.imuCalibrationReportMode) {
        estimateImuTimeOffset(world, true, true, world.liveTimeOffsetEstimate());
        return 0.0;
    }
    TimeOffsetState& state = world.liveTimeOffset();
    // Read before state.offset is overwritten, since convergence compares two consecutive
    // estimates.
    const double previous = state.offset;
    ImuCalibrationReport scratch;
    const bool estimated = estimateImuTimeOffset(world, false, false, scratch);
    // A failed estimate stores NaN, and a comparison with NaN is false, so the next success cannot
    // converge at once: two successes in a row are needed.
    const double offset = estimated ? scratch.offset : kNaN;
    state.offset = offset;
    state.converged = estimated && std::fabs(offset - previous) < kOffsetConvergence;
    if (!state.converged)
        return estimated ? kOffsetStageNotSettled : 0.0;

    // Gathering has to precede clearSamples, or the chain's part would be gone. The merged,
    // shifted lists then replace the pending ones, so the old samples are not kept in two places.
    IMUData samples;
    gatherLiveSamples(world, samples);
    world.imuChains.at(world.sessionId)->clearSamples();
    shiftSamples(samples.gyroscope, offset);
    shiftSamples(samples.accelerometer, offset);
    world.imuSamples = std::move(samples.gyroscope);
    world.imuSamplesAux = std::move(samples.accelerometer);
    return 0.0;
}

} // namespace slam
} // namespace bv
