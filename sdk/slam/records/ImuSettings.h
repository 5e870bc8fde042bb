#pragma once

// The sparse SLAM's IMU settings: the two noise sets of the pre-integration covariances and the
// settings of the visual-inertial initialisation. Part of SparseConfig (its base), so that each
// is read as a member of the configuration; kept here so that the inertial code finds its
// settings in one place. Read only while the World runs.
//
// Whether IMU quantities are estimated at all is SparseConfig::estimatedImuBiases (also named
// imuEstimationLevel): at 0 the initialisation estimates nothing.

#include <cstdint>

namespace bv {

struct ImuSettings {
    // The two noise sets of the two pre-integration covariances, as standard deviations of one
    // sample on every axis; the World turns them into the inertial state's variances.
    double imuGyroNoise1Deg = 1.1459155902616465; // text 1063; degrees/s (0.02 rad/s)
    double imuAccelNoise1 = 0.4;                 // text 1064; m/s²
    double imuGyroNoise2Deg = 0.3;               // degrees/s
    double imuAccelNoise2 = 0.015;               // m/s²
    // Propagate the first noise set as one error that stays constant over an interval instead of
    // white noise.
    bool imuNoise1IntervalConstant = false;

    // Initialisation. The IMU chain's pose count must exceed imuInitMinMeasurements, and the
    // gyroscope-rate estimator's smallest rate-pair count must reach it.
    int32_t imuInitMinMeasurements = 30;
    double imuInitMinTimeSpan = 4.0; // seconds the intervals must cover at least
    bool imuInitUseConfidenceTest = false; // confidence test instead of the condition number
    double imuInitMaxConditionNumber = 50.0;
    double imuInitMaxAccelBiasHalfWidth = 0.1;     // text 2; m/s², confidence test
    double imuInitMaxScaleHalfWidthPercent = 10.0; // text 506; %, confidence test
    // Every call is an attempt, on the frames the window has worked on (instead of intervals at
    // a spacing).
    bool imuInitFromKeyframes = false;
    // One joint solve of velocities, gravity, bias and scale instead of three refinements.
    bool imuInitJointSolve = false;
    // Acceptance is forced once the live frame reaches the World's deadline.
    bool imuInitDeadlineEnabled = false;
    // Align the World to gravity when the result is applied (the gravity-alignment switch).
    bool imuInitAlignGravity = false;
    // Progress reporting only: by intervals, and their count.
    bool imuInitProgressByIntervals = true;
    int32_t imuInitProgressIntervals = 6;
    // The input the tracker runs on; the initialisation progress means something only for input
    // mode 1 with an input variant from 3 to 7 (the visual-inertial inputs) and reads 100 %
    // otherwise.
    int32_t inputMode = 1;
    int32_t inputVariant = 3;
};

} // namespace bv
