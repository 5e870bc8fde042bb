#pragma once

// A snapshot of the tracking engine's internals for diagnostic views (KV::InternalStateRenderer):
// calibration estimates, tracking events and timings. A plain record copied whole; values not
// known are NaN (ids −1). Rotations are column-major; poses are 3 × 3 rotations followed by the
// translation (metres).

#include <cstdint>
#include <limits>

namespace KV {

struct PontraEngineInternalState {
    static constexpr double kUnset = std::numeric_limits<double>::quiet_NaN();
    static constexpr float kUnsetF = std::numeric_limits<float>::quiet_NaN();

    double gyroTimeFromImage = kUnset;                         // seconds
    double liveImuFromCameraRotation[4] = {kUnset, kUnset, kUnset, kUnset}; // quaternion x, y, z, w
    double gyroScale[3] = {kUnset, kUnset, kUnset};
    double saturationReferenceAngles[3] = {kUnset, kUnset, kUnset}; // degrees
    double saturationAngles[3] = {kUnset, kUnset, kUnset};          // degrees
    float referenceImuFromCamera[12] = {kUnsetF, kUnsetF, kUnsetF, kUnsetF, kUnsetF, kUnsetF,
                                        kUnsetF, kUnsetF, kUnsetF, kUnsetF, kUnsetF, kUnsetF};
    int32_t trackingStrategy = -1;                             // 1 ORB, 2 direct, 3 KLT
    double inlierCount = kUnset;
    int64_t kltReferenceIds[2] = {-1, -1};
    double keyframeCount = kUnset;                             // a whole number
    double bundleAdjustmentStamp = kUnset;
    double stereoCheckPixelError = kUnset;
    double stereoCheckPixelErrorReference = kUnset;
    double stereoCheckAngleDeg = kUnset;
    double stereoCheckScore = kUnset;
    double stereoCheckCorrelationA = kUnset;
    double stereoCheckCorrelationB = kUnset;
    double liveStereoCalibration[3] = {kUnset, kUnset, kUnset}; // NaN while off
    double worldFromColor[12] = {kUnset, kUnset, kUnset, kUnset, kUnset, kUnset,
                                 kUnset, kUnset, kUnset, kUnset, kUnset, kUnset};
    double trackingDurationMs = kUnset;
    double trackingPeriodMs = kUnset;
    double eoeToStartTrackingMs = kUnset;
    double predictionGapMs = kUnset;
    double predictionPeriodMs = kUnset;
    double gyroPeriodMs = kUnset;
    double gyroPeriodSecondaryMs = kUnset;
    double accelPeriodMs = kUnset;
    double accelPeriodSecondaryMs = kUnset;
    double sampleTime = kUnset;                                // seconds of the SDK clock
    float translationPredictionError100ms[3] = {kUnsetF, kUnsetF, kUnsetF}; // fractions
    double deltaPoseWithLH[12] = {kUnset, kUnset, kUnset, kUnset, kUnset, kUnset,
                                  kUnset, kUnset, kUnset, kUnset, kUnset, kUnset};
};

} // namespace KV
