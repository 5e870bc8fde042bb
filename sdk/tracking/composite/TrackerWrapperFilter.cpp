// The tracker wrapper's post-tracking filter: building it, the per-frame hand-off of the inner
// pose (warm-up inflation and blend, prediction over short gaps, re-initialisation after long
// ones), the coupling with an inner sparse tracker, and what queries and reports read from it.

#include "tracking/composite/TrackerWrapper.h"

#include "base/geometry/Rotations.h"
#include "base/metrics/MetricsRegistry.h"
#include "frames/calibration/DeviceCalibrationRegistry.h"
#include "tracking/composite/TrackerWrapperMath.h"
#include "tracking/history/PoseHistory.h"
#include "tracking/tracker/SparseTrackerAccess.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace bv {

namespace {

// Construction values of the visual-inertial filter (standard deviations per axis).
constexpr double kAttitudeSigma = 0.4363323129985824; // 25 degrees
// The attitude, gyroscope-bias, translation and velocity deviations serve both a new filter and a
// re-initialised one; only the accelerometer bias has a separate value for re-initialisation.
constexpr double kGyroBiasSigma = 0.02;
constexpr double kGyroNoise = 0.01;
constexpr double kTranslationSigma = 100.0;
constexpr double kVelocitySigma = 0.5;
constexpr double kAccelBiasSigma = 0.15;
constexpr double kAccelNoise = 0.01962;
constexpr double kGravity = 9.81;
constexpr double kGravitySigma = 100.0;
// The accelerometer-bias deviation a re-initialisation starts from.
constexpr double kReinitAccelBiasSigma = 0.2;

// Default measurement noise per unit of noise scale, and the smallest scale used.
constexpr double kRotationSigmaPerScale = 0.0034906585560035243; // 0.2 degrees
constexpr float kTranslationSigmaPerScale = 0.007f;              // metres
// Keeps the default deviations above zero when the configured noise scale is zero: 1e-5 still
// gives about 3.5e-8 rad and 7e-8 m.
constexpr double kMinNoiseScale = 1e-5;
// Close to zero but not zero, so a frame with a known pose pins the filter while its variance
// stays positive.
constexpr double kKnownPoseSigma = 1e-10;
// Measurements over which the sigmas fall from four times to their nominal value.
constexpr int32_t kWarmUpInflationFrames = 10;
constexpr double kWarmUpInflation = 4.0;
constexpr size_t kNoiseOverrideCount = 5;
constexpr double kDegreesPerRadian = 57.29577951308232;

void fill3(double v[3], double value) { v[0] = v[1] = v[2] = value; }

// The six values (Euler angles in degrees, translation) of a pose.
std::vector<double> eulerAndTranslation(const Pose3f& pose)
{
    // Widens the column-major 3x4 pose to a 4x4 matrix. The column stride changes from 3 to 4, so
    // the translation moves from elements 9 to 11 to elements 12 to 14, and the bottom row becomes
    // 0, 0, 0, 1.
    BVMatrix4<float> m;
    for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 4; ++r)
            m.m[r + 4 * c] = (r == 3) ? (c == 3 ? 1.0f : 0.0f) : pose.m[r + 3 * c];
    const EulerDegreesAndTranslation e = poseToEulerAndTranslation(m);
    return {e.angleX, e.angleY, e.angleZ, e.tx, e.ty, e.tz};
}

} // namespace

std::shared_ptr<VisualInertialFilter> TrackerWrapper::postFilter() const
{
    // The returned reference keeps the filter alive for its caller even if buildFilters swaps the
    // member meanwhile. Callers take it once and use that copy throughout, so one step never mixes
    // two filters.
    return std::atomic_load(&m_postFilter);
}

std::shared_ptr<InertialSmoother> TrackerWrapper::smoother() const
{
    return std::atomic_load(&m_inertialSmoother);
}

// Builds one of the two filters, as useInertialSmoother says, and leaves the other pointer null.
// The override count is checked before any member changes, so a bad list leaves the current
// filters in place.
void TrackerWrapper::buildFilters()
{
    const std::vector<float>& overrides = m_options.noiseOverrides;
    // An empty list means the default noise values. The code reads indexes 0 to 4, so one to four
    // values are refused, while values after the fifth are ignored.
    if (!overrides.empty() && overrides.size() < kNoiseOverrideCount)
        throw std::out_of_range("TrackerWrapper: the noise overrides need five values (rotation "
                                "sigma, position sigma, three tuning values), got " +
                                std::to_string(overrides.size()));
    // Both pointers are emptied before the factory runs, so the mode not chosen has no leftover
    // filter, and a failed build leaves none rather than the old one.
    std::atomic_store(&m_postFilter, std::shared_ptr<VisualInertialFilter>());
    std::atomic_store(&m_inertialSmoother, std::shared_ptr<InertialSmoother>());
    // The starting transform is a fixed axis rotation with zero translation; a filter that
    // estimates this transform online can move away from it.
    const Pose3d cameraToImu = Pose3f::fromRotationAndTranslation(
                                   [] {
                                       BVMatrix3<float> r;
                                       std::copy(kImuToCameraAxes, kImuToCameraAxes + 9, r.m);
                                       return r;
                                   }(),
                                   {0.0f, 0.0f, 0.0f})
                                   .toPose3d();
    if (m_options.useInertialSmoother) {
        InertialSmootherSettings settings;
        settings.cameraToImu = cameraToImu;
        fill3(settings.gyroNoise, kGyroNoise);
        fill3(settings.accelNoise, kAccelNoise);
        std::atomic_store(&m_inertialSmoother,
                          std::shared_ptr<InertialSmoother>(m_factory.makeInertialSmoother(settings)));
    } else {
        VisualInertialFilterSettings s;
        s.cameraToImu = cameraToImu;
        s.mode = 1;
        fill3(s.attitudeSigma, kAttitudeSigma);
        fill3(s.gyroBias, 0.0);
        fill3(s.gyroBiasSigma, kGyroBiasSigma);
        fill3(s.gyroNoise, kGyroNoise);
        fill3(s.translation, 0.0);
        // With a deviation this large the zero start position carries almost no weight, so the
        // first pose measurements decide where the filter is.
        fill3(s.translationSigma, kTranslationSigma);
        fill3(s.velocity, 0.0);
        fill3(s.velocitySigma, kVelocitySigma);
        fill3(s.accelBias, 0.0);
        fill3(s.accelBiasSigma, kAccelBiasSigma);
        fill3(s.accelNoise, kAccelNoise);
        // Gravity starts along positive Y, and its wide deviation lets the measurements change
        // that direction.
        s.gravity[0] = 0.0;
        s.gravity[1] = kGravity;
        s.gravity[2] = 0.0;
        fill3(s.gravitySigma, kGravitySigma);
        std::shared_ptr<VisualInertialFilter> filter(m_factory.makeVisualInertialFilter(s));
        if (!filter)
            throw std::invalid_argument("TrackerWrapper: the factory built no visual-inertial filter");
        // Overrides 2 to 4 are handed over once here, whereas 0 and 1 are the rotation and
        // translation deviations that filterStep reads for each measurement.
        if (!overrides.empty())
            filter->setTuning(overrides[2], overrides[3], overrides[4]);
        // Stored only after tuning, so another thread never picks up a filter that is still being
        // set up.
        std::atomic_store(&m_postFilter, filter);
    }
    m_filterMeasurements = 0;
    m_totalMeasurements = 0;
    m_framesWithoutMeasurement = 0;
}

// Restarts the warm-up without building new filters. m_totalMeasurements is left alone, so
// filterStep can tell the first measurement after a build from the first one after a long gap.
void TrackerWrapper::reinitialiseFilters()
{
    // filterStep calls this on each frame it can neither measure nor predict, so the zero count
    // keeps a long gap from resetting the filter again and again.
    if (m_filterMeasurements == 0)
        return;
    if (auto filter = postFilter()) {
        double attitude[3], gyroBias[3], translation[3], velocity[3], accelBias[3];
        fill3(attitude, kAttitudeSigma);
        fill3(gyroBias, kGyroBiasSigma);
        fill3(translation, kTranslationSigma);
        fill3(velocity, kVelocitySigma);
        fill3(accelBias, kReinitAccelBiasSigma);
        // Only deviations are passed, no new state values.
        filter->resetUncertainty(attitude, gyroBias, translation, velocity, accelBias);
    }
    if (auto s = smoother())
        s->reset();
    m_filterMeasurements = 0;
}

// With noiseScale 1, impactNoiseScale 5 and a decay of 2 s, a time 0.5 s after the impact gives
// (1.5 * 5 + 1 * 0.5) / 2 = 4, and 2 s after it the result is back at 1.
double TrackerWrapper::noiseScaleAt(double t) const
{
    const double base = m_options.noiseScale;
    const double impactScale = m_options.impactNoiseScale;
    const double decay = m_options.impactDecaySeconds;
    const double since = t - m_lastImpactTime.load();
    // The negated comparison is also true for NaN, so before the first impact, when the stored
    // time is NaN, the base scale is returned. A NaN impactNoiseScale turns the impact handling
    // off.
    if (std::isnan(impactScale) || !(since <= decay))
        return base;
    // Guards the division below against a decay time of zero.
    if (!(decay > 0.0))
        return impactScale;
    // Linear from impactNoiseScale at the impact to noiseScale after the decay time.
    const double scale = ((decay - since) * impactScale + base * since) / decay;
    // Queries may ask for a time before the impact, where the line would run past its end: in the
    // example above, 1 s before gives 7, which is cut to 5.
    return std::clamp(scale, std::min(base, impactScale), std::max(base, impactScale));
}

// Handles one frame in one of three ways: a usable inner pose is fed to the filter and the
// filter's prediction read back; an unusable one is bridged by prediction; or, if that is not
// possible, the filter is re-initialised and the inner result passed on. Each way sets the status
// code and details that the wrapper reports.
bool TrackerWrapper::filterStep(bool innerResult, double t, bool knownPose,
                                const Pose3f& previousOutput, double previousOutputTime,
                                Pose3f& pose)
{
    const int32_t s = m_inner->lastStatus();
    const TrackerStatusDetails d = m_inner->lastStatusDetails();
    const std::shared_ptr<VisualInertialFilter> filter = postFilter();
    // A sparse tracker reports a usable pose from status 1, the dense trackers from 3.
    const int32_t minStatus = m_sparse ? 1 : 3;
    const bool measurement = innerResult && s >= minStatus && !d.flag0 && !d.flag3 && filter;
    if (measurement) {
        // When prediction through gaps is on, the branch below can keep predicting without a limit
        // and so never resets the filter. The reset happens here instead, once the inner pose is
        // back: after five missed frames the filter goes on, after six it starts afresh.
        if (m_predictThroughGaps && m_framesWithoutMeasurement > kMaxFramesWithoutMeasurement)
            reinitialiseFilters();
        double rotationSigma = kKnownPoseSigma, translationSigma = kKnownPoseSigma;
        if (!knownPose) {
            const double f = std::max(noiseScaleAt(t), kMinNoiseScale);
            if (m_options.noiseOverrides.empty()) {
                // At noise scale 1 this gives 0.2 degrees and 7 mm. The override values below
                // replace the scaled ones entirely, so impacts have no effect on them.
                rotationSigma = static_cast<float>(f * kRotationSigmaPerScale);
                translationSigma = static_cast<float>(f) * kTranslationSigmaPerScale;
            } else {
                rotationSigma = m_options.noiseOverrides[0];
                translationSigma = m_options.noiseOverrides[1];
            }
        }
        // Read after the possible reset above and before the increment below, so the first
        // measurement of a warm-up sees 0.
        const int32_t n = m_filterMeasurements;
        if (n < kWarmUpInflationFrames) {
            const double k = static_cast<double>(n) / kWarmUpInflationFrames;
            // Falls linearly: 4 at n = 0, 0.5 * 4 + 0.5 = 2.5 at n = 5, and no inflation from n =
            // 10. Known poses and override values are inflated too.
            const double inflation = (1.0 - k) * kWarmUpInflation + k;
            rotationSigma *= inflation;
            translationSigma *= inflation;
        }
        if (m_sparse) {
            double timestamp = NAN, biases[12], vector[3];
            m_sparse->inertialEstimate(timestamp, biases, vector);
            // The sparse tracker's vector starts the filter only at the first measurement after a
            // build, and only if all three components are numbers. Later measurements take over
            // its biases instead.
            if (m_totalMeasurements == 0) {
                if (!std::isnan(vector[0]) && !std::isnan(vector[1]) && !std::isnan(vector[2]))
                    filter->initialiseFrom(vector);
            } else if (!std::isnan(timestamp) &&
                       (std::isnan(m_lastAppliedBiasTime) || timestamp > m_lastAppliedBiasTime)) {
                // Reached only for an estimate newer than the last one applied, so the same biases
                // are not set again on each frame and the filter can refine them in between.
                filter->setBiases(biases);
                m_lastAppliedBiasTime = timestamp;
            }
        }
        PoseMeasurement m;
        m.pose = pose.toPose3d();
        m.time = t;
        // The measurement takes variances, hence the squares.
        fill3(m.rotationVariance, rotationSigma * rotationSigma);
        fill3(m.translationVariance, translationSigma * translationSigma);
        m.useVelocity = m_useVelocityMeasurement;
        m.previousPose = previousOutput.toPose3d();
        m.previousTime = previousOutputTime;
        // Another thread may change this setting, so it is read once and both factors of the
        // square are the same value.
        const double previousSigma = m_previousPoseSigma;
        fill3(m.previousVariance, previousSigma * previousSigma);
        filter->addPoseMeasurement(m);
        // The other half of the coupling: after the measurement is in, the filter's updated
        // biases, gravity and, where estimated, camera-to-IMU transform go back to the sparse
        // tracker.
        if (m_sparse) {
            TrackerPoseState state;
            filter->state(state);
            InertialBiasesAndGravity record;
            std::copy(state.gyroBias, state.gyroBias + 3, record.gyroscopeBias);
            std::copy(state.accelBias, state.accelBias + 3, record.accelerometerBias);
            std::copy(state.gravity, state.gravity + 3, record.gravity);
            m_sparse->setInertialBiasesAndGravity(record, t);
            if (filter->estimatesCameraToImuOnline() && filter->hasCameraToImu()) {
                Pose3d estimate;
                double translationSigmas[3], rotationSigmasDeg[3];
                filter->cameraToImuEstimateWithSigmas(estimate, translationSigmas, rotationSigmasDeg);
                m_sparse->setCameraToImuEstimate(estimate, m_calibrationFlag, translationSigmas,
                                                 rotationSigmasDeg);
            }
        }
        Pose3d predicted;
        // A negative result leaves pose as the inner tracker gave it, and the frame still counts
        // as a measurement.
        if (filter->predictState(predicted, t) >= 0) {
            const double weight =
                std::min(static_cast<double>(n) / static_cast<double>(kBlendFrames), 1.0);
            pose = wrappermath::interpolatePoses(m_lastOutputPose, predicted.toFloat(), weight);
        }
        ++m_filterMeasurements;
        ++m_totalMeasurements;
        m_framesWithoutMeasurement = 0;
        m_lastStatusCode = s;
        m_lastStatusDetails = d;
        return innerResult;
    }

    bool result = innerResult;
    bool predictedThrough = false;
    // Prediction needs more than 60 measurements, so a filter still being blended in is not
    // trusted alone. The counter holds the misses before this frame, so values 0 to 4 cover five
    // frames; the sixth is predicted only with m_predictThroughGaps. With the orientation hold on,
    // gaps are not bridged here.
    if (filter && !m_options.useOrientationHold && m_filterMeasurements > kBlendFrames &&
        (m_framesWithoutMeasurement < kMaxFramesWithoutMeasurement || m_predictThroughGaps)) {
        if (m_predictThroughGaps)
            filter->addEmptyMeasurement(t);
        Pose3d predicted;
        if (filter->predictState(predicted, t) >= 0) {
            // The filter carries the pose through the frame the inner tracker could not use, but
            // nothing measured it: the frame is not reported tracked, nor its quality good. The
            // inner result does not say otherwise: the sparse tracker answers true for every
            // frame it processed, lost or not placed (status -1 between a map restart and its
            // first tracked frame), and a fast turn carried on at the last filtered rate lands
            // degrees off.
            pose = predicted.toFloat();
            m_lastStatusCode = 2;
            m_lastStatusDetails = TrackerStatusDetails();
            m_lastStatusDetails.flag6 = true;
            m_lastStatusDetails.flag4 = false;
            result = false;
            predictedThrough = true;
        }
    }
    // Reached when prediction was not allowed or failed: pose stays as it came in, the inner
    // status is reported, and the next measurement begins a new warm-up.
    if (!predictedThrough) {
        reinitialiseFilters();
        m_lastStatusCode = s;
        m_lastStatusDetails = d;
    }
    // Counts predicted frames as well, which is what ends the prediction after five of them.
    ++m_framesWithoutMeasurement;
    return result;
}

bool TrackerWrapper::filterQuery(const StateQuery& query, const TrackerStatusDetails& details,
                                 StateQueryAnswer& answer)
{
    // During warm-up the query fails outright, without falling back to the pose history, unless
    // answerDuringWarmUp is set.
    if (m_options.usePostTrackingFilter && m_filterFeedingEnabled &&
        m_filterMeasurements < m_options.warmUpMeasurements && !m_options.answerDuringWarmUp)
        return false;
    const std::shared_ptr<VisualInertialFilter> filter = postFilter();
    // The filter answers for its current time and later, or when a second time is given. Other
    // queries about the past, and those with flag5 set, go to the recorded pose history, as does a
    // query the filter rejects.
    if (m_options.usePostTrackingFilter && filter && !details.flag5 &&
        (query.time >= filter->currentTime() || !std::isnan(query.secondTime))) {
        ReferencedPose out;
        if (filter->stateAndMotionForQuery(query, out, answer.motion) >= 0) {
            // Only the pose and the motion come from the filter; the frame id and extrinsic
            // inverses are filled in here.
            answer.state.pose = out.pose;
            answer.state.frameId = poseFrameId();
            extrinsicInverses(answer.state.frameTransform1, answer.state.frameTransform2);
            return true;
        }
    }
    return historyQuery(*m_poseHistory, query.time, 5, answer, nullptr, 0.0);
}

void TrackerWrapper::filterState(TrackerPoseState& out) const
{
    if (auto filter = postFilter())
        filter->state(out);
    else
        out = TrackerPoseState();
}

void TrackerWrapper::cameraToImuEstimate(Pose3d& out) const
{
    if (auto filter = postFilter())
        filter->cameraToImuEstimate(out);
    else
        out = Pose3d();
}

TrackingReport TrackerWrapper::trackingReport()
{
    TrackingReport report = m_inner->trackingReport();
    TrackerPoseState state;
    filterState(state);
    // The run of doubles after the report's pose: gyroscope bias, accelerometer bias, velocity
    // and the deviations of the two biases.
    double* values = report.valuesB;
    // These values overwrite the inner tracker's, with the default record's if there is no filter.
    // Entries 6 to 8 are not written and keep what the inner report held.
    std::copy(state.gyroBias, state.gyroBias + 3, values + 0);
    std::copy(state.accelBias, state.accelBias + 3, values + 3);
    std::copy(state.linearVelocity, state.linearVelocity + 3, values + 9);
    TrackerPoseState::diagonalSigmas(state.gyroBiasCovariance, values + 12);
    TrackerPoseState::diagonalSigmas(state.accelBiasCovariance, values + 15);
    return report;
}

void TrackerWrapper::clearMetrics(MetricsRegistry* registry)
{
    // The inner tracker clears first, so the series written below come after its clearing and
    // remain in the registry.
    m_inner->clearMetrics(registry);
    const std::shared_ptr<VisualInertialFilter> filter = postFilter();
    if (!registry || !filter || !filter->estimatesCameraToImuOnline())
        return;
    Pose3d estimate;
    filter->cameraToImuEstimate(estimate);
    registry->doubleSeries(kCameraToImuMetric) = eulerAndTranslation(estimate.toFloat());
    DeviceCalibrationRecord record;
    // The record is examined only if the lookup succeeded. The second series is the same estimate
    // composed with the stored calibration pose, so it is written only when a record of a matching
    // kind exists.
    if (DeviceCalibrationRegistry::instance().latestExtrinsics(&record) &&
        (record.kind == 1 || record.kind == 2 || record.kind == 4))
        registry->doubleSeries(kCalibratedCameraToImuMetric) =
            eulerAndTranslation(record.firstPose * estimate.toFloat());
}

} // namespace bv
