#pragma once

// The tracker factory's constructions of the classes whose headers cannot meet in one
// translation unit (the live intensity tracker's and the RGB-D trackers' reference slots), each
// in a source file of its own.

#include "tracking/dense/config/MultiTrackerBuilder.h"

#include <json/Json.h>

#include <memory>

namespace bv {

class Tracker;

// The live intensity tracker of resolved options (its settings read in the engine's order).
std::unique_ptr<Tracker> makeLiveIntensityTracker(const kvjson::Json& options,
                                                  const TrackerBuildArgs& args);
// The RGB-D dense tracker (fixed settings) when `dense`, else the upright RGB-D tracker with its
// height clamp, gravity alignment and floor anchor read from the options when `imuInUse` and
// off otherwise.
std::unique_ptr<Tracker> makeRgbdTracker(const kvjson::Json& options, bool dense, bool imuInUse,
                                         const TrackerBuildArgs& args);

} // namespace bv
