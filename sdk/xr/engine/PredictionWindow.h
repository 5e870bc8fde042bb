#pragma once

// The engine's window of predicted states (the third prediction-quality window): the states
// that camera-pose queries predicted, kept at most every 5 ms and up to a fixed count, for the
// metrics to compare with the reference after the run.

#include "calibration/groundtruth/TrackingSampleLog.h"

#include <cstddef>

namespace PE {

// The window stops growing at this many samples.
constexpr size_t kMaxPredictedSamples = 60000;
// A state closer than this (seconds) after the window's last sample is skipped.
constexpr double kMinPredictionSpacing = 0.005;

// Whether a predicted state at stateTime (seconds) joins the window: it has room and is empty
// or its last sample is at least kMinPredictionSpacing older.
bool acceptsPrediction(const TrackingSampleLog& window, double stateTime);

// Appends the predicted state (its pose, velocity and flag; no angular velocity) when the window
// accepts it; true when it was appended.
bool appendPrediction(TrackingSampleLog& window, const PoseInFrame& pose,
                      const BVVector3<float>& velocity, bool flag, double stateTime);

} // namespace PE
