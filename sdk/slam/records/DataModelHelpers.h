#pragma once

// Small lookups on the sparse SLAM data model that the tracker and the World's stages share.

#include "tracking/tracker/TrackerRecords.h"

#include <memory>

class ColorFrameData;

namespace bv {
namespace slam {

// The first image of a tracker input: the colour frame, else the second colour frame, else the
// multi-camera frame's image at its selected camera (std::out_of_range when that index is not
// below its camera count); an empty reference (one process-wide value) when none is present.
const std::shared_ptr<ColorFrameData>& firstAvailableFrame(const TrackerInputSample& input);

} // namespace slam
} // namespace bv
