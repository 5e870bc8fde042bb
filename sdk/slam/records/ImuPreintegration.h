#pragma once

// The IMU pre-integration record between two frames, in its least form: the interval's times, a
// valid byte set by a successful integration, the integrated deltas (NaN until computed), the two
// sample lists the integration was given, the biases it used and two identifier words. The
// inertial factors complete the deltas' computation, Jacobians and covariances.

#include "slam/records/FrameParts.h"
#include "slam/records/ImuData.h"

#include <array>
#include <cstdint>

namespace bv {
namespace slam {

struct InertialState;

struct ImuPreintegration {
    double startTime = kNaN; // seconds
    double endTime = kNaN;
    uint8_t valid = 0;         // set by a successful integration
    uint8_t reintegrated = 0;
    std::array<double, 9> deltaRotation;  // column-major 3x3
    Vector3 deltaVelocity = kNaNVector3;
    Vector3 deltaPosition = kNaNVector3;
    IMUData samples; // the two sample lists handed to the integration
    ImuBiases biases;
    int64_t idA = -1;
    int64_t idB = -1;

    ImuPreintegration();
    // Copies every member of other into this record.
    void assign(const ImuPreintegration& other);
};

// Integrates samples over [start, end] with the given biases into out: 0 on success (times,
// samples and biases stored, valid set), 1 with fewer than two samples or samples that do not
// cover the interval (out's valid byte cleared, nothing else changed). `state` and `flag` are the
// inertial model's inputs.
int preintegrateImu(double start, double end, const IMUData& samples, const InertialState& state,
                    const ImuBiases& biases, bool flag, ImuPreintegration& out);

} // namespace slam
} // namespace bv
