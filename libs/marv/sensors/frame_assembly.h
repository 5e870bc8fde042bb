#pragma once

// The per-frame pixel work of the OpenNI2 and Kinect grabbers, apart from the devices so that it
// can be measured on its own: colour copies with channel swaps, depth registration into the colour
// view and mirroring.

#include <cstddef>
#include <cstdint>

namespace cv {
class Mat;
}

namespace ntk {

// Copies packed RGB bytes into an 8-bit three-channel plane as BGR: at most `bytes` rounded down to
// whole pixels, and never more than the plane holds. Returns the number of bytes copied.
size_t copyRgbAsBgr(const void* rgb, size_t bytes, cv::Mat& bgrPlane);

// Registers a depth frame into the colour camera's view at depth resolution. `packedDepth` holds
// millimetres << 3 per depth pixel (row-major, registered.total() values); `colorCoordinates`
// holds the colour pixel (x, y) of each, at colour resolution, scaled by `scale` (depth width /
// colour width) and truncated. Pixels that land outside stay 0; a later pixel overwrites an
// earlier one. `registered` must be CV_16UC1.
void registerDepthToColor(const uint16_t* packedDepth, const long* colorCoordinates, double scale,
                          cv::Mat& registered);

} // namespace ntk
