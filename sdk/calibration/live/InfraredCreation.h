#pragma once

// Infrared frames of the live sensor: the depth camera's 16-bit image with its calibration, the
// sensor's shift model and the capture times, timed from the start of the exposure.

#include "calibration/live/FrameInputs.h"
#include "frames/infrared/InfraredFrameData.h"

#include <memory>

namespace bv {

// The infrared payload of one driver frame (sync id −1); null when the input has no pixels or an
// empty size.
std::shared_ptr<InfraredFrameData> createInfraredFrameData(const InfraredFrameInput& input);

} // namespace bv
