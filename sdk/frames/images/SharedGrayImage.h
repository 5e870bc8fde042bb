#pragma once

// A new, empty 8-bit camera image held by a shared pointer: the keyframe images of the keyframe
// index, the SLAM frames and the attached 8-bit (mask) image of a halved camera image start from
// it.

#include "frames/images/CameraImage.h"

#include <memory>

namespace bv {

// Image and reference count in one allocation; default metadata (zero size, NaN intrinsics and
// times), no pixel bytes, zero width, height and stride.
std::shared_ptr<CameraImage> makeSharedGrayImage();

} // namespace bv
