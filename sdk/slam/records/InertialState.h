#pragma once

// What the visual-inertial SLAM knows about its inertial sensor as a whole (the World holds one,
// the window optimisation keeps a copy): the IMU-from-colour-camera extrinsic, the noise settings
// of the pre-integration, the block of the visual-inertial initialisation, the IMU bias priors
// with their mode, and the scale and offset the initialisation applied to the map. Plain values,
// copied member by member; no lock (written on the World's queue).

#include "base/geometry/Pose3.h"
#include "slam/records/FrameId.h"
#include "slam/records/InertialInitResult.h"

#include <array>
#include <cstdint>
#include <limits>

namespace bv {

struct ImuSettings;

namespace slam {

// Fifteen doubles, NaN at construction: a value block of the inertial residuals and of the
// plane-based relocaliser's reference records.
struct DoubleBlock15 {
    std::array<double, 15> values;

    DoubleBlock15() { values.fill(std::numeric_limits<double>::quiet_NaN()); }
};

struct InertialState {
    // Maps colour-camera coordinates into IMU coordinates; NaN until the extrinsics are known
    // (also taken over from the post-tracking filter's pose prior).
    Pose3d imuFromColor;
    int8_t sensorPoseMode = 0; // low byte of the filter prior's mode
    // Per-sample noise variances of the two noise sets: gyroscope x, y, z in (rad/s)², then
    // accelerometer x, y, z in (m/s²)². NaN until the settings are copied in.
    std::array<double, 6> noiseVariances1;
    std::array<double, 6> noiseVariances2;
    // Propagate the first noise set as an error constant over each interval (not white noise).
    bool noise1IntervalConstant = true;
    InertialInitResult initResult;
    std::array<double, 3> gyroBiasPrior;  // rad/s, NaN when none is given
    std::array<double, 3> accelBiasPrior; // m/s², NaN when none is given
    int8_t biasPriorMode = 0;             // low byte of the prior mode given with the priors
    double appliedScale = 1.0;            // scale the initialisation applied to the map
    std::array<double, 3> appliedOffset = {0.0, 0.0, 0.0};

    InertialState();
    // Copies the noise settings: the variances are the squared standard deviations (the
    // gyroscope's converted from degrees to radians), the same on every axis.
    void applyNoiseSettings(const ImuSettings& settings);
};

} // namespace slam
} // namespace bv
