#pragma once

// Helpers the learned-depth sources share to turn a millimetre image into a depth frame and to
// show it in the visual logger.

#include <cstdint>
#include <memory>
#include <string>

class DepthFrameData;
class DepthImage;

namespace bv {
namespace inference {

// A new depth frame holding the millimetre image (NaN = no depth) and its metadata. cameraIndex
// is the colour camera's kind (0-7; others give no reference); registered: the depth lies in that
// camera's frame (zero extrinsics, registered), else the image's own record for it is copied.
std::shared_ptr<DepthFrameData> makeLearnedDepthFrame(const DepthImage& millimetres,
                                                      uint8_t cameraIndex, bool registered);

// Shows the frame's millimetre image in window when the visual logger's verbosity is 2 or more.
void showLearnedDepth(const std::shared_ptr<DepthFrameData>& frame, const std::string& window);

} // namespace inference
} // namespace bv
