#pragma once

// What the tracker framework asks of the sparse visual-inertial tracker beyond the tracker
// interface. The sparse tracker lives higher up and implements this; the framework finds it with a
// dynamic cast of a Tracker*.

#include "base/geometry/Pose3.h"

#include <cstdint>

namespace bv {

// Biases and gravity valid at one time, three doubles each.
struct InertialBiasesAndGravity {
    double gyroscopeBias[3];
    double accelerometerBias[3];
    double gravity[3];
};

class SparseTrackerAccess
{
public:
    virtual ~SparseTrackerAccess() = default;
    // The index, within a multi-camera frame, of the camera this tracker tracks.
    virtual int32_t cameraIndex() const = 0;
    // The mode value of the tracker's configuration (0 by default).
    virtual int32_t configurationMode() const = 0;
    // Whether the live frame is stored as a keyframe.
    virtual bool liveFrameIsKeyframe() const = 0;
    // The inertial estimate's time (NaN when none), twelve bias values and a 3-vector.
    virtual void inertialEstimate(double& timestamp, double biases[12], double vector[3]) const = 0;
    virtual void setInertialBiasesAndGravity(const InertialBiasesAndGravity& record,
                                             double time) = 0;
    // A camera-to-IMU estimate with its translation and rotation (degrees) standard deviations.
    virtual void setCameraToImuEstimate(const Pose3d& estimate, bool flag,
                                        const double translationSigma[3],
                                        const double rotationSigmaDeg[3]) = 0;
};

} // namespace bv
