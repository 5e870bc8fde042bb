#pragma once

// What the tracker wrapper asks of the visual-inertial fusion filter that runs after its inner
// tracker: IMU intake, pose measurements, prediction, queries, and the state and camera-to-IMU
// estimate it reads back. The filter itself lives in the SLAM layer above and implements this; the
// wrapper gets one from the factory record it is built with (WrapperFilterFactory.h).
//
// Threads: the filter guards its own state with its own lock; every operation may be called from
// the capture, sensor and query threads at once.

#include "base/geometry/Pose3.h"
#include "tracking/inertial/TrackerPoseState.h"
#include "tracking/tracker/TrackerRecords.h"

#include <cmath>

namespace KV {
class AccelerometerEvent;
class GyroscopeEvent;
} // namespace KV

namespace bv {

// The construction arguments. Standard deviations per axis; SI units (radians, metres, seconds).
struct VisualInertialFilterSettings {
    Pose3d cameraToImu;
    int32_t mode = 1;
    double attitude[4] = {0, 0, 0, 1}; // x, y, z, w
    double attitudeSigma[3];
    double gyroBias[3];
    double gyroBiasSigma[3];
    double gyroNoise[3];
    double translation[3];
    double translationSigma[3];
    double velocity[3];
    double velocitySigma[3];
    double accelBias[3];
    double accelBiasSigma[3];
    double accelNoise[3];
    double gravity[3];
    double gravitySigma[3];
    double lastValue = NAN;
};

// One pose measurement: the camera pose at a time with its rotation (rad²) and translation (m²)
// variances; with useVelocity the previous pose at its time (and variance) is measured as well, so
// that the filter sees a velocity.
struct PoseMeasurement {
    Pose3d pose;
    double time = NAN;
    double rotationVariance[3] = {NAN, NAN, NAN};
    double translationVariance[3] = {NAN, NAN, NAN};
    bool useVelocity = false;
    Pose3d previousPose;
    double previousTime = NAN;
    double previousVariance[3] = {NAN, NAN, NAN};
};

class VisualInertialFilter
{
public:
    virtual ~VisualInertialFilter() = default;

    // The filter's three tuning values.
    virtual void setTuning(double a, double b, double c) = 0;
    // A copy of the current state record.
    virtual void state(TrackerPoseState& out) const = 0;
    virtual void addAccelerometer(const KV::AccelerometerEvent& event) = 0;
    virtual void addGyroscope(const KV::GyroscopeEvent& event) = 0;
    // The fixed camera-to-IMU transform and whether the filter estimates it online.
    virtual void setCameraToImu(const Pose3d& cameraToImu, bool estimateOnline) = 0;
    virtual bool estimatesCameraToImuOnline() const = 0;
    virtual bool hasCameraToImu() const = 0;
    virtual double currentTime() const = 0;
    // The online estimate while estimating one, else the fixed transform.
    virtual void cameraToImuEstimate(Pose3d& out) const = 0;
    // The estimate with the standard deviations of its translation (metres) and rotation
    // (degrees); either output may be null.
    virtual void cameraToImuEstimateWithSigmas(Pose3d& out, double translationSigma[3],
                                               double rotationSigmaDeg[3]) const = 0;
    virtual void addPoseMeasurement(const PoseMeasurement& measurement) = 0;
    // An update at a time without a pose.
    virtual void addEmptyMeasurement(double time) = 0;
    // The camera pose predicted at time; negative on failure.
    virtual int predictState(Pose3d& pose, double time) = 0;
    // Answers a state query; negative on failure.
    virtual int stateForQuery(const StateQuery& query, ReferencedPose& out) = 0;
    // The same with the camera's predicted motion at the query time (left NaN by filters that do
    // not predict it, as here).
    virtual int stateAndMotionForQuery(const StateQuery& query, ReferencedPose& out,
                                       QueryMotion& motion)
    {
        motion = unknownQueryMotion();
        return stateForQuery(query, out);
    }
    // Initial value from the sparse tracker's inertial estimate.
    virtual void initialiseFrom(const double vector[3]) = 0;
    // The sparse tracker's twelve bias values.
    virtual void setBiases(const double biases[12]) = 0;
    // Re-initialises the uncertainty, keeping the state: attitude, gyroscope bias, translation,
    // velocity and accelerometer bias standard deviations.
    virtual void resetUncertainty(const double attitudeSigma[3], const double gyroBiasSigma[3],
                                  const double translationSigma[3], const double velocitySigma[3],
                                  const double accelBiasSigma[3]) = 0;
};

} // namespace bv
