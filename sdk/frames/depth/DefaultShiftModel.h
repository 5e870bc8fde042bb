#pragma once

#include "frames/depth/DepthImageMetadata.h"

// The projector model by which depth known only in millimetres maps to shifts: the model a shift
// frame built from millimetres gets, and the one the dense trackers compare such depth by.
inline constexpr ShiftModel kDefaultShiftModel{6.5f, 90.0f, 0.078f};
