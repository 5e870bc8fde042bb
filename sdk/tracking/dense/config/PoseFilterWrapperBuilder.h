#pragma once

// Wraps a built tracker in the pose-filter wrapper, with the wrapper's settings read from the
// completed tracker configuration.

#include "tracking/composite/TrackerWrapper.h"

#include <json/Json.h>

#include <memory>

namespace bv {

// The wrapper settings of a completed tracker configuration. Flags and numbers are mandatory
// (OptionMissingValueException); a float given as a string must be "nan" in some capitalisation
// (else OptionInvalidValueException), as must every string of the noise-override array.
TrackerWrapperOptions readTrackerWrapperOptions(const kvjson::Json& trackerOptions);

// The wrapper around `inner` (which it owns from then on), its filters built through
// `factory`. When reading the settings fails, the error propagates and `inner` is destroyed
// unwrapped. A noise-override list of one to four values raises OptionInvalidValueException.
std::unique_ptr<TrackerWrapper> wrapWithPoseFilter(std::unique_ptr<Tracker> inner,
                                                   const kvjson::Json& trackerOptions,
                                                   WrapperFilterFactory factory);

} // namespace bv
