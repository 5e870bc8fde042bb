#pragma once

// What the visual-inertial SLAM knows about its inertial sensor as a whole (the World holds one):
// the sensor pose taken over from the post-tracking filter, two parameter blocks of the inertial
// model, the result of the visual-inertial initialisation, the IMU bias priors with their mode,
// and the scale and offset the initialisation applied to the map. Plain values, copied member by
// member; no lock (written on the World's queue).

#include "base/geometry/Pose3.h"
#include "slam/records/FrameId.h"

#include <array>
#include <cstdint>
#include <limits>
#include <unordered_map>

namespace bv {
namespace slam {

// Fifteen doubles, NaN at construction: a value block of the inertial residuals and of the
// plane-based relocaliser's reference records.
struct DoubleBlock15 {
    std::array<double, 15> values;

    DoubleBlock15() { values.fill(std::numeric_limits<double>::quiet_NaN()); }
};

// The result block of the visual-inertial initialisation.
struct InertialInitResult {
    static constexpr size_t kInitialBuckets = 8;
    static constexpr float kMaxLoadFactor = 1.0f;

    // Values 7-9 and 10-12 (1-based) are the two 3-vectors a successful initialisation writes
    // into the live frame's state; value 14 the factor by which the map is rescaled.
    std::array<double, 14> estimates;
    int32_t resultValue = 0;
    double accumulatedMeasure = 0.0;
    // Value 1 NaN means the initialisation has not run.
    std::array<double, 9> statistics;
    // Filled by the initialisation's time-window search: frame to its time, seconds.
    std::unordered_map<FrameId, double, FrameIdHash> frameTable;

    InertialInitResult();
};

struct InertialState {
    Pose3d sensorPose; // NaN; mounting pose of the sensor, from the filter's pose prior
    int8_t sensorPoseMode = 0;       // low byte of the filter prior's mode
    std::array<double, 6> parameterBlockA;
    std::array<double, 6> parameterBlockB;
    InertialInitResult initResult;
    std::array<double, 3> gyroBiasPrior;  // rad/s
    std::array<double, 3> accelBiasPrior; // m/s²
    int8_t biasPriorMode = 0;             // low byte of the prior mode given with the priors
    bool imuModelSwitch = true;
    double mapScale = 1.0;
    std::array<double, 3> mapOffset = {0.0, 0.0, 0.0};

    InertialState();
};

} // namespace slam
} // namespace bv
