#pragma once

// How well a 3-D line segment explains a 2-D line observation of a frame or camera record.
// The record projections themselves are members of Frame and FrameImageData.

#include "slam/records/Frame.h"

namespace bv {
namespace slam {

// The error that a line observation scores when its segment cannot be projected.
constexpr double kLineNotVisibleError = 1000.0;

// The squared distances of the observed endpoints o1, o2 (pixels) from the infinite line through
// the projection of the world segment a, b into the record's first camera, summed. The segment
// is brought into the camera through its camera-from-world pose and clipped at the camera plane
// (projectSegmentClipped); kLineNotVisibleError when it is not visible or its projection is
// shorter than one pixel.
double lineReprojectionError(const Vector3& a, const Vector3& b, const Frame& frame,
                             PixelPoint o1, PixelPoint o2);
double lineReprojectionError(const Vector3& a, const Vector3& b, const Frame::ImageData& camera,
                             PixelPoint o1, PixelPoint o2);

} // namespace slam
} // namespace bv
