#pragma once

// The set-up every tracker built from a tracker configuration receives before it is used: its
// inertial configuration, its tracking and quality modes and its four flags, read from the
// completed configuration and handed over through the tracker's own setters.

#include "tracking/tracker/Tracker.h"

#include <json/Json.h>

namespace bv {

// `imuDisabled` and `imuAvailable` are the engine's switches handed to the motion model
// (`imuAvailable` is true when the engine options do not carry it). When imuDisabled is set
// or the IMU is unavailable, the tracker runs without prediction and without pose history and the
// configuration's inertial rows are not read. Then, in order: the tracking mode, the quality mode
// (so the quality preset in force is the one of the final tracking mode), the model-depth-only,
// asynchronous-reference, synchronous-reference and render flags.
//
// A missing member raises OptionMissingValueException and a word outside its table
// OptionInvalidValueException (key, word); the steps before the failing one stay applied.
void applyCommonTrackerOptions(Tracker& tracker, const kvjson::Json& trackerOptions,
                               bool imuDisabled, bool imuAvailable);

} // namespace bv
