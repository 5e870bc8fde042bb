#pragma once

// The nominal state record that the IMU fusion filter hands the tracker wrapper: attitude, biases,
// position, velocity and gravity, four covariance blocks, the estimated camera-to-IMU transform,
// the filter time and the count of vision updates. Units: radians, metres, seconds, m/s, m/s².

#include <cmath>
#include <cstdint>

namespace bv {

struct TrackerPoseState {
    double attitude[4];        // quaternion x, y, z, w
    double gyroBias[3];        // rad/s
    double translation[3];     // metres
    double linearVelocity[3];  // m/s
    double gravity[3];         // m/s²
    double accelBias[3];       // m/s²
    // 3x3 covariance blocks, row by row.
    double linearVelocityCovariance[9];
    double gyroBiasCovariance[9];
    double accelBiasCovariance[9];
    double gravityCovariance[9];
    double imuTranslation[3];  // estimated camera-to-IMU translation, metres
    double imuRotation[3];     // estimated camera-to-IMU rotation vector, radians
    double imuRotationQuaternion[4];
    double time;
    double lastQueryTime;
    double lastHorizonQueryTime;
    int32_t numVisionUpdates;
    double angularVelocityInImu[3];
    double linearAcceleration[3];

    // Every double NaN, no vision update.
    TrackerPoseState();

    // The square roots of a covariance block's diagonal.
    static void diagonalSigmas(const double block[9], double out[3])
    {
        for (int i = 0; i < 3; ++i)
            out[i] = std::sqrt(block[i * 4]);
    }
};

inline TrackerPoseState::TrackerPoseState()
{
    auto fill = [](double* v, int n) {
        for (int i = 0; i < n; ++i)
            v[i] = NAN;
    };
    fill(attitude, 4);
    fill(gyroBias, 3);
    fill(translation, 3);
    fill(linearVelocity, 3);
    fill(gravity, 3);
    fill(accelBias, 3);
    fill(linearVelocityCovariance, 9);
    fill(gyroBiasCovariance, 9);
    fill(accelBiasCovariance, 9);
    fill(gravityCovariance, 9);
    fill(imuTranslation, 3);
    fill(imuRotation, 3);
    fill(imuRotationQuaternion, 4);
    time = lastQueryTime = lastHorizonQueryTime = NAN;
    numVisionUpdates = 0;
    fill(angularVelocityInImu, 3);
    fill(linearAcceleration, 3);
}

} // namespace bv
