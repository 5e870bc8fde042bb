#pragma once

// The motion model every tracker embeds: a short history of device-motion samples turned into
// camera axes, the last tracked camera state with a constant-velocity estimate, the first tracked
// state as an anchor, and the initial pose. It predicts the camera pose at any time near the last
// tracked frame: the tracked rotation composed with the attitude change the device-motion samples
// show between the two times, and a short constant-velocity step of the translation.
//
// Threads: device-motion events arrive on the sensor thread, tracked states and queries on the
// tracking threads; one recursive lock guards the state. The three flag setters write without the
// lock and belong to the tracking thread.

#include "tracking/records/ReferencedPose.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace bv {

class CriticalSection;
struct DeviceMotionEvent;

// One device-motion sample in camera axes. Empty: timestamp -1, identity attitude, zero vectors.
struct MotionSample {
    double timestamp = -1.0;                   // seconds; negative when empty
    float attitude[4] = {0.0f, 0.0f, 0.0f, 1.0f}; // quaternion x, y, z, w
    float rotationRate[3] = {0.0f, 0.0f, 0.0f};   // rad/s
    float acceleration[3] = {0.0f, 0.0f, 0.0f};   // gravity plus user acceleration, m/s²
    float userAcceleration[3] = {0.0f, 0.0f, 0.0f}; // m/s²
    float spareA[3] = {0.0f, 0.0f, 0.0f};         // always zero
    float spareB[3] = {0.0f, 0.0f, 0.0f};         // always zero, interpolated like the others
    float gravity[3] = {0.0f, 0.0f, 0.0f};        // direction of gravity in units of g

    bool empty() const { return !(timestamp >= 0.0); }
};

// The model's whole state; also what getState hands out and setState takes.
struct MotionModelState : public StateSnapshot {
    std::vector<MotionSample> samples; // arrival order
    std::vector<MotionSample> scratch; // working buffer of the trim
    MotionSample lastTrackedSample;    // the sample at lastTrackedTime
    ReferencedPose lastTrackedState;   // last tracked or forced state
    float velocity[3] = {0.0f, 0.0f, 0.0f}; // units per second
    double lastTrackedTime = -1.0;     // negative: none
    ReferencedPose initialState;       // handed out before any tracking
    ReferencedPose anchorState;        // the first tracked state, corrected by forced poses
    float anchorVelocity[3] = {0.0f, 0.0f, 0.0f};
    double anchorTime = -1.0;          // negative: no anchor
    MotionSample anchorSample;         // the sample nearest to anchorTime (before one: the first)
    float anchorGravityRotation[4] = {0.0f, 0.0f, 0.0f, 1.0f};
    int32_t deviceMotionCount = 0;     // samples received since the last reset
    bool velocityPredictionEnabled = true;
    bool imuDisabled = false;
    bool imuAvailable = true;

    MotionModelState();
};

class TrackerMotionModel
{
public:
    // Samples kept: more than kMaxSamples trims the history to the newest kKeptSamples.
    static constexpr size_t kMaxSamples = 1000;
    static constexpr size_t kKeptSamples = 100;
    // How far past the newest sample its attitude is extrapolated by its rate, seconds.
    static constexpr double kExtrapolationLimit = 0.012;
    // Translation prediction: none from kVelocityHorizon on, at most kVelocityStep of velocity.
    static constexpr double kVelocityHorizon = 0.1;
    static constexpr double kVelocityStep = 0.066;

    TrackerMotionModel();
    virtual ~TrackerMotionModel();
    TrackerMotionModel(const TrackerMotionModel&) = delete;
    TrackerMotionModel& operator=(const TrackerMotionModel&) = delete;

    // Drops every sample and the tracked and anchor states; the initial state and the three flags
    // stay.
    virtual void reset();
    // A deep copy of the whole state.
    virtual std::unique_ptr<MotionModelState> getState() const;
    // Copies a MotionModelState in, flags included; another kind of snapshot changes nothing.
    virtual void setState(const StateSnapshot& snapshot);
    // True with the IMU disabled or unavailable; otherwise once an anchor sample exists and more
    // than ten device-motion samples arrived.
    virtual bool isReady() const;
    virtual void setVelocityPrediction(bool enabled);
    virtual void setImuDisabled(bool disabled);
    virtual void setImuAvailable(bool available);
    // Stored only while there is no anchor.
    virtual void setInitialState(const ReferencedPose& state);
    // A forced pose at time: the anchor is moved by the same jump; without a sample at that time
    // the model resets first (losing its anchor).
    virtual void setStateAtTime(const ReferencedPose& state, double time);
    // Turns the event into camera axes and appends it. Events without a finite time are ignored.
    virtual void addDeviceMotion(const DeviceMotionEvent& event);
    // Called after a successful track step with the tracked state and its time.
    virtual void updateWithTrackedState(const ReferencedPose& state, double time);
    virtual Pose3f initialPose() const;
    virtual ReferencedPose initialState() const;
    // The predicted pose at time (rotation only: the translation is held).
    virtual Pose3f poseAt(double time, bool rotationOnly) const;
    virtual void stateAt(ReferencedPose& out, double time, bool rotationOnly) const;
    // The rate (rad/s, camera axes) or the total acceleration (m/s²) of the sample at time; NaN
    // and false when there is none.
    virtual bool rotationRateAt(float out[3], double time) const;
    virtual bool accelerationAt(float out[3], double time) const;
    // The last tracked pose (or the initial one, with time -1).
    virtual Pose3f lastPose(double* timestamp) const;
    virtual void lastState(ReferencedPose& out, double* timestamp) const;
    // The sample at t0, the stored samples strictly between t0 + margin and t1 − margin, then the
    // sample at t1 when there is one; empty when there is no sample at t0.
    virtual std::vector<MotionSample> samplesBetween(double t0, double t1, double margin) const;
    // The orientation (quaternion x, y, z, w) predicted at time from the anchor; false without one.
    virtual bool predictedOrientationAt(float out[4], double time) const;
    // The same operations for callers that already hold the lock.
    virtual void setStateAtTimeLocked(const ReferencedPose& state, double time);
    virtual void stateAtLocked(ReferencedPose& out, double time, bool rotationOnly) const;
    virtual void lastStateLocked(ReferencedPose& out, double* timestamp) const;

    // True once an anchor exists.
    bool hasValidState() const;
    // The anchor pose, the anchor sample's attitude and gravity and the anchor time; false without
    // an anchor or an anchor sample.
    bool anchoredState(Pose3f& pose, float attitude[4], float gravity[3], double& time) const;
    // The gravity direction of the sample at time (true) or of the last tracked sample (false);
    // NaN and false without either.
    bool gravityAt(float out[3], double time) const;
    // The rotation matrix (column-major) of the attitude at time, as gravityAt.
    bool deviceRotationAt(float out[9], double time) const;

    // The sample at time from a list of samples in arrival order (see the class comment);
    // extrapolation past the newest sample only when allowed.
    static MotionSample sampleAt(const std::vector<MotionSample>& samples, double time,
                                 bool extrapolate);

private:
    MotionSample sampleAtLocked(double time) const;
    void trimToSampleLocked(const MotionSample& sample, double time);
    void resetLocked();
    void updateAnchorGravityRotationLocked(const float gravity[3]);

    std::unique_ptr<CriticalSection> m_lock;
    std::unique_ptr<MotionModelState> m_state;
};

} // namespace bv
