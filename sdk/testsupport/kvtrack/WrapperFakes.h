#pragma once

// Recording stand-ins for what the tracker wrapper builds and wraps: a constant-velocity
// visual-inertial filter, an inertial smoother, a floor finder with scripted heights, and replay
// trackers that also answer as the sparse tracker or as an RGB-D keyframe tracker.

#include "kvtrack/ReplayTracker.h"
#include "tracking/inertial/WrapperFilterFactory.h"
#include "tracking/tracker/RgbdKeyframeTracking.h"
#include "tracking/tracker/SparseTrackerAccess.h"

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

namespace wrappertest {

// Predicts the last measured pose moved on at the velocity of the last two measurements, plus a
// fixed offset along x so that its poses differ from the measured ones. Records every call.
class ConstantVelocityFilter : public bv::VisualInertialFilter
{
public:
    explicit ConstantVelocityFilter(const bv::VisualInertialFilterSettings& settings)
        : settings(settings)
    {
    }

    void setTuning(double a, double b, double c) override;
    void state(bv::TrackerPoseState& out) const override;
    void addAccelerometer(const KV::AccelerometerEvent&) override;
    void addGyroscope(const KV::GyroscopeEvent&) override;
    void setCameraToImu(const Pose3d& cameraToImu, bool estimateOnline) override;
    bool estimatesCameraToImuOnline() const override;
    bool hasCameraToImu() const override;
    double currentTime() const override;
    void cameraToImuEstimate(Pose3d& out) const override;
    void cameraToImuEstimateWithSigmas(Pose3d& out, double translationSigma[3],
                                       double rotationSigmaDeg[3]) const override;
    void addPoseMeasurement(const bv::PoseMeasurement& measurement) override;
    void addEmptyMeasurement(double time) override;
    int predictState(Pose3d& pose, double time) override;
    int stateForQuery(const bv::StateQuery& query, bv::ReferencedPose& out) override;
    // Answers with `motion` as the predicted motion.
    int stateAndMotionForQuery(const bv::StateQuery& query, bv::ReferencedPose& out,
                               bv::QueryMotion& motion) override;
    void initialiseFrom(const double vector[3]) override;
    void setBiases(const double biases[12]) override;
    void resetUncertainty(const double attitudeSigma[3], const double gyroBiasSigma[3],
                          const double translationSigma[3], const double velocitySigma[3],
                          const double accelBiasSigma[3]) override;

    // The pose predicted at time (no lock).
    Pose3f predictionAt(double time) const;

    static constexpr float kOffsetX = 0.5f;

    const bv::VisualInertialFilterSettings settings;
    mutable std::mutex mutex;
    std::vector<bv::PoseMeasurement> measurements;
    std::vector<double> emptyMeasurementTimes;
    std::vector<std::vector<double>> uncertaintyResets; // the five sigmas, 15 values
    std::vector<std::vector<double>> biasesSet;
    std::vector<std::vector<double>> initialValues;
    double tuning[3] = {0.039968039870670144, 0.3, 0.01};
    int accelerometerEvents = 0;
    int gyroscopeEvents = 0;
    bool estimateOnline = false;
    bool cameraToImuSet = false;
    Pose3d cameraToImu;
    bool failPrediction = false;
    bv::QueryMotion motion = bv::unknownQueryMotion(); // what stateAndMotionForQuery reports
    size_t keepLast = static_cast<size_t>(-1); // measurements kept (the newest)
    bv::TrackerPoseState scriptedState; // what state() hands out (numVisionUpdates counted)
};

class RecordingSmoother : public bv::InertialSmoother
{
public:
    explicit RecordingSmoother(const bv::InertialSmootherSettings& settings) : settings(settings) {}

    void addAccelerometer(const KV::AccelerometerEvent&) override;
    void addGyroscope(const KV::GyroscopeEvent&) override;
    // new inertial pose = old · keyframeMotion⁻¹ · measurement; the time moves to step.time.
    void update(const bv::SmootherUpdate& step, Pose3d& inertialPose) override;
    double time() const override;
    int predict(Pose3d& pose, double time, bv::PoseQueryStatus& status) override;
    void reset() override;

    const bv::InertialSmootherSettings settings;
    mutable std::mutex mutex;
    std::vector<bv::SmootherUpdate> updates;
    double currentTime = NAN;
    Pose3d lastPose;
    int resets = 0;
    int predictions = 0;
};

class ScriptedFloorFinder : public bv::FloorHeightFinder
{
public:
    double cameraHeight(const std::vector<float>& points, int32_t width, int32_t height,
                        const float up[3]) override;
    // The height of each call (from 0); NaN without a script.
    std::function<double(int)> height;
    int calls = 0;
    size_t lastPointCount = 0;
};

// A factory record whose products stay reachable from the test.
struct FakeFactory {
    std::vector<ConstantVelocityFilter*> filters;
    std::vector<RecordingSmoother*> smoothers;
    ScriptedFloorFinder* floorFinder = nullptr;
    std::function<double(int)> floorHeight; // given to the floor finder when it is built
    std::function<void(ConstantVelocityFilter&)> prepareFilter;

    bv::WrapperFilterFactory record();
    ConstantVelocityFilter& filter() { return *filters.back(); }
    RecordingSmoother& smoother() { return *smoothers.back(); }
};

// A replay tracker that is also the sparse tracker: scripted inertial estimates, recorded
// hand-backs.
class SparseReplayTracker : public kvtest::ReplayTracker, public bv::SparseTrackerAccess
{
public:
    using kvtest::ReplayTracker::ReplayTracker;

    int32_t cameraIndex() const override { return 0; }
    int32_t configurationMode() const override { return mode; }
    bool liveFrameIsKeyframe() const override { return keyframe; }
    void inertialEstimate(double& timestamp, double biases[12], double vector[3]) const override;
    void setInertialBiasesAndGravity(const bv::InertialBiasesAndGravity& record,
                                     double time) override;
    void setCameraToImuEstimate(const Pose3d& estimate, bool flag, const double translationSigma[3],
                                const double rotationSigmaDeg[3]) override;

    int32_t mode = 0;
    bool keyframe = false;
    double estimateTime = NAN;
    double estimateBiases[12] = {};
    double estimateVector[3] = {NAN, NAN, NAN};
    std::vector<double> biasHandBackTimes;
    int cameraToImuHandBacks = 0;
};

// A replay tracker that is also the RGB-D keyframe tracker: the tracked frames whose index (from 0)
// is listed become the keyframe; the device rotation is scripted.
class KeyframeReplayTracker : public kvtest::ReplayTracker, public bv::RgbdKeyframeTracking
{
public:
    using kvtest::ReplayTracker::ReplayTracker;

    bool trackWithKeyframe(const DepthFrameData* depth, std::shared_ptr<CameraImage> colour,
                           Pose3f& pose, Pose3f& keyframeRelativePose,
                           double& keyframeTime) override;
    bool deviceRotationAt(float rotation[9], double time) override;

    std::set<int> keyframeFrames = {0};
    bool hasDeviceRotation = true;
    float deviceRotation[9] = {1, 0, 0, 0, 0, 1, 0, -1, 0}; // Rx(+90°): the camera level
    double keyframeTime = NAN;
    Pose3f keyframePose;
    int frames = 0;
};

} // namespace wrappertest
