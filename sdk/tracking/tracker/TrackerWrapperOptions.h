#pragma once

// The settings a tracker wrapper is built from (copied into it at construction). The tracker
// configuration reads them from the engine options; three of them (useVelocityMeasurement,
// previousPoseSigma, predictThroughGaps) can also be changed at run time through applyOptions.

#include <cmath>
#include <cstdint>
#include <vector>

namespace bv {

struct TrackerWrapperOptions {
    // Keep a second pose history and hold the position while the inner tracker is weak.
    bool useOrientationHold = false;
    // Drive the inertial smoother with the inner dense tracker's keyframe results instead of
    // running the post-tracking filter.
    bool useInertialSmoother = false;
    // The inner tracker is the plain RGB-D dense tracker chosen by the configuration; carried
    // for the filters the factory record builds (the wrapper does not read it).
    bool rgbdDenseInner = false;
    bool estimateFloorHeight = false;    // inertial-smoother mode only
    bool smoothGravityAlignment = false; // inertial-smoother mode only
    bool usePostTrackingFilter = true;   // build and use the filters
    // The hold takes the history's interpolated rotation unchanged.
    bool holdUsesHistoryRotation = false;
    // Queries and the hold decision do not wait for the filter's warm-up.
    bool answerDuringWarmUp = false;
    float noiseScale = 1.0f; // scale of the default measurement noise
    // Accelerometer component (signed, in the unit the accelerometer events carry) at or above
    // which an event counts as an impact.
    float impactThreshold = NAN;
    float impactNoiseScale = NAN;   // noise scale right after an impact; NaN: no impacts
    float impactDecaySeconds = NAN; // time over which the scale returns to noiseScale
    int32_t warmUpMeasurements = 15; // measurements before queries are answered by the filter
    bool estimateExtrinsicsOnline = false;
    // Standard deviation of the extrinsic estimate; carried for the filters the factory record
    // builds (the wrapper does not read it).
    double extrinsicsSigma = NAN;
    // Each measurement also carries the previous output pose (a velocity measurement).
    bool useVelocityMeasurement = false;
    double previousPoseSigma = NAN; // standard deviation of that previous pose
    bool predictThroughGaps = false; // predict through any number of frames without measurement
    // Empty, or at least five values: rotation sigma (radians), position sigma (metres) and the
    // filter's three tuning values.
    std::vector<float> noiseOverrides;
};

} // namespace bv
