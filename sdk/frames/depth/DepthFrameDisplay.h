#pragma once

// Showing a depth frame's millimetre image in a window of the visual logger.

#include <memory>
#include <string>

class DepthFrameData;

namespace bv {

// Shows the frame's millimetre image (in metres) in the visual logger's window `label` when the
// logger's verbosity is at least `minimumVerbosity`; the view keeps the frame alive. Nothing for
// a null frame.
void showMillimeterDepth(const std::shared_ptr<DepthFrameData>& frame, const std::string& label,
                         int minimumVerbosity);

} // namespace bv
