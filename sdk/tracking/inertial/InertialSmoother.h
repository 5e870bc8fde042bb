#pragma once

// What the tracker wrapper asks of the inertial smoother that it drives with a dense tracker's
// keyframe results: IMU intake, a keyframe-relative pose update (or a prediction without a
// measurement), its time, prediction at a query time and reset. The smoother lives in the SLAM
// layer above and implements this; the wrapper gets one from its factory record.
//
// Threads: the smoother guards its own state; update and queries may come from different threads.

#include "base/geometry/Pose3.h"
#include "tracking/history/PoseHistory.h"

#include <cmath>

namespace KV {
class AccelerometerEvent;
class GyroscopeEvent;
} // namespace KV

namespace bv {

struct InertialSmootherSettings {
    Pose3d cameraToImu;
    double gyroNoise[3];  // rad/s
    double accelNoise[3]; // m/s²
};

// One smoother step from previousTime to time. measurement: the camera pose relative to the
// keyframe taken at keyframeTime; keyframeMotion: the motion from that keyframe to the pose at
// previousTime. orientation: the device orientation (x, y, z, w) at previousTime, NaN when unknown.
// With predictOnly the two poses are ignored and the smoother only advances.
struct SmootherUpdate {
    Pose3d measurement;
    Pose3d keyframeMotion;
    double keyframeTime = NAN;
    double previousTime = NAN;
    double time = NAN;
    double orientation[4] = {NAN, NAN, NAN, NAN};
    double rotationVariance[3] = {NAN, NAN, NAN};
    double translationVariance[3] = {NAN, NAN, NAN};
    bool predictOnly = false;
};

class InertialSmoother
{
public:
    virtual ~InertialSmoother() = default;

    virtual void addAccelerometer(const KV::AccelerometerEvent& event) = 0;
    virtual void addGyroscope(const KV::GyroscopeEvent& event) = 0;
    // Runs the step; inertialPose is the pose at previousTime on entry and at time on return.
    virtual void update(const SmootherUpdate& step, Pose3d& inertialPose) = 0;
    // The time of the smoother's state; NaN before its first step.
    virtual double time() const = 0;
    // The pose predicted at time with the quality of the answer; negative on failure.
    virtual int predict(Pose3d& pose, double time, PoseQueryStatus& status) = 0;
    virtual void reset() = 0;
};

} // namespace bv
