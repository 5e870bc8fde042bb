#pragma once

// The map start of a World without depth that replays a recorded start (map start mode 7 with a
// usable loaded record, MapInitState::loadedFrames): the frame at the recorded reference time
// becomes the reference keyframe; at the recorded live time both frames take the recorded poses,
// their matches are triangulated with that fixed relative pose and the map is started from them,
// scaled to median depth 1 in the reference camera. No motion is estimated and no acceptance
// test is made.
//
// Runs on the World's queue inside the per-frame step; keeps no state of its own.

#include "slam/backend/TwoViewInitialisation.h"

namespace bv {
namespace slam {

// A frame this close to a recorded time (seconds) is the recorded frame.
constexpr double kKnownPoseTimeTolerance = 0.001;
// Squared reprojection error (pixels²) a triangulated match may have in each view.
constexpr double kKnownPoseReprojection2 = 4.0;

// One call for the live frame. True when the map was started with it; false for every other
// frame, for a reference time that matched no frame and for a start whose points give no median
// depth (that attempt counts as failed and asks for a fresh reference).
bool initializeMapFromKnownPoses(const SparseConfig& config, World& world,
                                 const MapInitServices& services = {});

} // namespace slam
} // namespace bv
