#pragma once

// The nominal state record that the IMU fusion filter hands the tracker wrapper: attitude, biases,
// position, velocity and gravity, four covariance blocks, the estimated camera-to-IMU transform,
// the filter time and the count of vision updates. Units: radians, metres, seconds, m/s, m/s².

#include <cmath>
#include <cstdint>
#include <cstdio>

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
    double imuRotation[3];     // estimated camera-to-IMU rotation, Euler angles (z-y-x), radians
    double auxiliaryValues[4]; // the filter's working quaternion of the estimated rotation
    double time; // seconds; NaN until the newest state is seeded
    double lastQueryTime;       // the last pose query without a latency allowance
    double lastLaggedQueryTime; // the last pose query with a latency allowance
    int32_t numVisionUpdates;
    double angularVelocityInImu[3];
    double linearAcceleration[3];

    // Every double NaN, no vision update; allocates nothing. A record filled with zero bytes
    // before construction ends up the same.
    TrackerPoseState();

    // Writes the record to standard error under a label: attitude w first, gyroscope bias and
    // rotation in degrees (per second), each vector's norm in brackets.
    void dump(const char* label) const;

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
    fill(auxiliaryValues, 4);
    time = lastQueryTime = lastLaggedQueryTime = NAN;
    numVisionUpdates = 0;
    fill(angularVelocityInImu, 3);
    fill(linearAcceleration, 3);
}

inline void TrackerPoseState::dump(const char* label) const
{
    constexpr double kDegreesPerRadian = 57.29577951308232;
    auto norm = [](const double* v) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); };
    const double* b = gyroBias;
    std::fprintf(stderr,
                 "\nFusionState (%s):\ntime: %f  numVisionUpdates = %d\nattitude: %f %f %f %f\n"
                 "gyroBias: %f %f %f (%f)\ntranslation: %f %f %f\nlinearVelocity: %f %f %f (%f)\n"
                 "gravity = %f %f %f (%f)\naccelBias = %f %f %f (%f)\nimuTranslation = %f %f %f (%f)\n"
                 "imuRotation = %f %f %f\n\n",
                 label, time, numVisionUpdates, attitude[3], attitude[0], attitude[1], attitude[2],
                 b[0] * kDegreesPerRadian, b[1] * kDegreesPerRadian, b[2] * kDegreesPerRadian,
                 norm(b) * kDegreesPerRadian, translation[0], translation[1], translation[2],
                 linearVelocity[0], linearVelocity[1], linearVelocity[2], norm(linearVelocity), gravity[0],
                 gravity[1], gravity[2], norm(gravity), accelBias[0], accelBias[1], accelBias[2],
                 norm(accelBias), imuTranslation[0], imuTranslation[1], imuTranslation[2],
                 norm(imuTranslation), imuRotation[0] * kDegreesPerRadian,
                 imuRotation[1] * kDegreesPerRadian, imuRotation[2] * kDegreesPerRadian);
    std::fprintf(stderr,
                 "\nNonStateDataAfterLastMeasurement:\nangularVelocityInImu: %f %f %f\n"
                 "linearAcceleration: %f %f %f\n\n",
                 angularVelocityInImu[0], angularVelocityInImu[1], angularVelocityInImu[2],
                 linearAcceleration[0], linearAcceleration[1], linearAcceleration[2]);
}

} // namespace bv
