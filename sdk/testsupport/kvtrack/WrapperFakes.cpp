#include "kvtrack/WrapperFakes.h"

#include "frames/color/ColorFrameTiming.h"
#include "frames/depth/DepthFrameData.h"

#include <cmath>
#include <cstddef>

namespace wrappertest {

void ConstantVelocityFilter::setTuning(double a, double b, double c)
{
    std::lock_guard<std::mutex> lock(mutex);
    tuning[0] = a;
    tuning[1] = b;
    tuning[2] = c;
}

void ConstantVelocityFilter::state(bv::TrackerPoseState& out) const
{
    std::lock_guard<std::mutex> lock(mutex);
    // The scripted state is copied whole, then two of its fields are overwritten, so values
    // scripted for numVisionUpdates and time do not come through. The count is of the measurements
    // still kept, so keepLast also caps it.
    out = scriptedState;
    out.numVisionUpdates = static_cast<int32_t>(measurements.size());
    out.time = measurements.empty() ? NAN : measurements.back().time;
}

void ConstantVelocityFilter::addAccelerometer(const KV::AccelerometerEvent&)
{
    std::lock_guard<std::mutex> lock(mutex);
    ++accelerometerEvents;
}

void ConstantVelocityFilter::addGyroscope(const KV::GyroscopeEvent&)
{
    std::lock_guard<std::mutex> lock(mutex);
    ++gyroscopeEvents;
}

void ConstantVelocityFilter::setCameraToImu(const Pose3d& pose, bool online)
{
    std::lock_guard<std::mutex> lock(mutex);
    cameraToImu = pose;
    estimateOnline = online;
    cameraToImuSet = true;
}

bool ConstantVelocityFilter::estimatesCameraToImuOnline() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return estimateOnline;
}

bool ConstantVelocityFilter::hasCameraToImu() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return cameraToImuSet;
}

double ConstantVelocityFilter::currentTime() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return measurements.empty() ? NAN : measurements.back().time;
}

void ConstantVelocityFilter::cameraToImuEstimate(Pose3d& out) const
{
    std::lock_guard<std::mutex> lock(mutex);
    out = cameraToImu;
}

void ConstantVelocityFilter::cameraToImuEstimateWithSigmas(Pose3d& out, double translationSigma[3],
                                                           double rotationSigmaDeg[3]) const
{
    std::lock_guard<std::mutex> lock(mutex);
    out = cameraToImu;
    for (int i = 0; i < 3; ++i) {
        if (translationSigma)
            translationSigma[i] = 0.01;
        if (rotationSigmaDeg)
            rotationSigmaDeg[i] = 0.5;
    }
}

void ConstantVelocityFilter::addPoseMeasurement(const bv::PoseMeasurement& measurement)
{
    std::lock_guard<std::mutex> lock(mutex);
    measurements.push_back(measurement);
    // Drops the oldest entries: with keepLast 3, a fourth measurement erases the first. The
    // default keepLast is the largest size_t, which the size cannot exceed, so nothing is erased
    // then.
    if (measurements.size() > keepLast)
        measurements.erase(measurements.begin(),
                           measurements.end() - static_cast<std::ptrdiff_t>(keepLast));
}

void ConstantVelocityFilter::addEmptyMeasurement(double time)
{
    std::lock_guard<std::mutex> lock(mutex);
    emptyMeasurementTimes.push_back(time);
}

Pose3f ConstantVelocityFilter::predictionAt(double time) const
{
    Pose3f pose = measurements.back().pose.toFloat();
    if (measurements.size() >= 2) {
        const bv::PoseMeasurement& a = measurements[measurements.size() - 2];
        const bv::PoseMeasurement& b = measurements.back();
        const double dt = b.time - a.time;
        // Equal or decreasing times give no usable velocity, so the newest pose is then used
        // unmoved and nothing is divided by zero.
        if (dt > 0.0)
            for (int i = 9; i < 12; ++i)
                pose.m[i] += static_cast<float>((b.pose.m[i] - a.pose.m[i]) / dt * (time - b.time));
    }
    pose.m[9] += kOffsetX;
    return pose;
}

int ConstantVelocityFilter::predictState(Pose3d& pose, double time)
{
    std::lock_guard<std::mutex> lock(mutex);
    // A failed prediction leaves the caller's pose untouched. The check for an empty list is also
    // what predictionAt relies on.
    if (failPrediction || measurements.empty() || std::isnan(time))
        return -1;
    pose = predictionAt(time).toPose3d();
    return 0;
}

int ConstantVelocityFilter::stateForQuery(const bv::StateQuery& query, bv::ReferencedPose& out)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (failPrediction || measurements.empty() || std::isnan(query.time))
        return -1;
    out.pose = predictionAt(query.time);
    out.frameId = 0;
    return 0;
}

int ConstantVelocityFilter::stateAndMotionForQuery(const bv::StateQuery& query,
                                                   bv::ReferencedPose& out, bv::QueryMotion& answer)
{
    // stateForQuery locks the mutex itself and std::mutex is not recursive, so the lock here may
    // be taken only after it has returned.
    const int code = stateForQuery(query, out);
    std::lock_guard<std::mutex> lock(mutex);
    answer = code >= 0 ? motion : bv::unknownQueryMotion();
    return code;
}

void ConstantVelocityFilter::initialiseFrom(const double vector[3])
{
    std::lock_guard<std::mutex> lock(mutex);
    initialValues.push_back({vector[0], vector[1], vector[2]});
}

void ConstantVelocityFilter::setBiases(const double biases[12])
{
    std::lock_guard<std::mutex> lock(mutex);
    biasesSet.emplace_back(biases, biases + 12);
}

void ConstantVelocityFilter::resetUncertainty(const double a[3], const double b[3],
                                              const double c[3], const double d[3],
                                              const double e[3])
{
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<double> sigmas;
    // Flattened in argument order, so values 0 to 2 come from a, 3 to 5 from b, and 12 to 14 from
    // e.
    for (const double* v : {a, b, c, d, e})
        sigmas.insert(sigmas.end(), v, v + 3);
    uncertaintyResets.push_back(sigmas);
}

void RecordingSmoother::addAccelerometer(const KV::AccelerometerEvent&) {}
void RecordingSmoother::addGyroscope(const KV::GyroscopeEvent&) {}

void RecordingSmoother::update(const bv::SmootherUpdate& step, Pose3d& inertialPose)
{
    std::lock_guard<std::mutex> lock(mutex);
    updates.push_back(step);
    // A predict-only step leaves the caller's pose as it is, but is still recorded and still moves
    // the time and lastPose.
    if (!step.predictOnly) {
        const Pose3f next = inertialPose.toFloat() * step.keyframeMotion.toFloat().inversed() *
                            step.measurement.toFloat();
        inertialPose = next.toPose3d();
    }
    currentTime = step.time;
    lastPose = inertialPose;
}

double RecordingSmoother::time() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return currentTime;
}

int RecordingSmoother::predict(Pose3d& pose, double time, bv::PoseQueryStatus& status)
{
    std::lock_guard<std::mutex> lock(mutex);
    // Counted before the check, so failed predictions count too. A successful one returns the last
    // pose unchanged, whatever time is asked for.
    ++predictions;
    if (std::isnan(time) || lastPose.hasNaN())
        return -1;
    pose = lastPose;
    status.time = time;
    status.translationQuality = status.rotationQuality = 2;
    return 0;
}

void RecordingSmoother::reset()
{
    std::lock_guard<std::mutex> lock(mutex);
    // lastPose and the recorded updates survive a reset; only the time goes back to NaN.
    ++resets;
    currentTime = NAN;
}

double ScriptedFloorFinder::cameraHeight(const std::vector<float>& points, int32_t, int32_t,
                                         const float*)
{
    lastPointCount = points.size();
    // The script gets the index before the increment, so the first call asks for height(0).
    const int call = calls++;
    return height ? height(call) : NAN;
}

// The factories capture this, so the FakeFactory must stay in place for as long as the record is
// used. The caller owns each product; the raw pointers kept here dangle once it destroys them.
bv::WrapperFilterFactory FakeFactory::record()
{
    bv::WrapperFilterFactory factory;
    factory.makeVisualInertialFilter = [this](const bv::VisualInertialFilterSettings& s) {
        auto filter = std::make_unique<ConstantVelocityFilter>(s);
        // Runs before the filter is handed over, so a test can script it ahead of the wrapper's
        // first call.
        if (prepareFilter)
            prepareFilter(*filter);
        filters.push_back(filter.get());
        return std::unique_ptr<bv::VisualInertialFilter>(std::move(filter));
    };
    factory.makeInertialSmoother = [this](const bv::InertialSmootherSettings& s) {
        auto smoother = std::make_unique<RecordingSmoother>(s);
        smoothers.push_back(smoother.get());
        return std::unique_ptr<bv::InertialSmoother>(std::move(smoother));
    };
    factory.makeFloorHeightFinder = [this](const bv::FloorFinderSettings&) {
        auto finder = std::make_unique<ScriptedFloorFinder>();
        finder->height = floorHeight;
        floorFinder = finder.get();
        return std::unique_ptr<bv::FloorHeightFinder>(std::move(finder));
    };
    return factory;
}

void SparseReplayTracker::inertialEstimate(double& timestamp, double biases[12],
                                           double vector[3]) const
{
    timestamp = estimateTime;
    std::copy(estimateBiases, estimateBiases + 12, biases);
    std::copy(estimateVector, estimateVector + 3, vector);
}

void SparseReplayTracker::setInertialBiasesAndGravity(const bv::InertialBiasesAndGravity&,
                                                      double time)
{
    biasHandBackTimes.push_back(time);
}

void SparseReplayTracker::setCameraToImuEstimate(const Pose3d&, bool, const double*, const double*)
{
    ++cameraToImuHandBacks;
}

bool KeyframeReplayTracker::trackWithKeyframe(const DepthFrameData* depth,
                                              std::shared_ptr<CameraImage> colour, Pose3f& pose,
                                              Pose3f& keyframeRelativePose, double& time)
{
    DepthFrameData copy;
    // trackDepthFrame takes a frame it may change, while this one is const, so it works on a copy.
    // Without depth the copy stays default-constructed.
    if (depth)
        copy.copyFrom(*depth);
    const double frameTime = copy.metadata.computeExposureTiming().midExposure;
    const bool ok = trackDepthFrame(copy, std::move(colour), pose);
    keyframeRelativePose = Pose3f();
    time = NAN;
    if (!ok)
        return false;
    // The index advances only on tracked frames, because failures have returned by now. With
    // keyframeFrames {0, 2}, the first and third tracked frames become keyframes and the second is
    // measured against the first. A NaN keyframe pose is replaced by any tracked frame.
    if (keyframeFrames.count(frames++) != 0 || keyframePose.hasNaN()) {
        keyframePose = pose;
        keyframeTime = frameTime;
    }
    keyframeRelativePose = keyframePose.inversed() * pose;
    time = keyframeTime;
    return true;
}

bool KeyframeReplayTracker::deviceRotationAt(float rotation[9], double)
{
    if (!hasDeviceRotation)
        return false;
    std::copy(deviceRotation, deviceRotation + 9, rotation);
    return true;
}

} // namespace wrappertest
