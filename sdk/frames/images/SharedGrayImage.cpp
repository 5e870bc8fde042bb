/*
 * Default-constructs the image through make_shared; each call returns a separate object.
 */
#include "frames/images/SharedGrayImage.h"

namespace bv {

std::shared_ptr<CameraImage> makeSharedGrayImage() { return std::make_shared<CameraImage>(); }

} // namespace bv
