#pragma once

// How well a 3-D segment lies on a segment observed in one view: the two world endpoints are
// carried into the view's camera, projected with its pinhole intrinsics, and the observed
// segment's endpoints are measured against the image line through the two projections. For a
// whole frame (its frame-level camera) and for one camera record.

#include "slam/records/Frame.h"

namespace bv {
namespace slam {

// The cost of a projection that fails (an endpoint not in front of the camera, or not finite) or
// whose two projected endpoints lie less than kMinProjectedLineLength pixels apart.
constexpr double kFailedLineReprojectionCost = 1000.0;
constexpr double kMinProjectedLineLength = 1.0; // pixels

// The sum of the squared perpendicular distances (pixels²) of the segment's start and end
// points from the image line through the projections of A and B (world coordinates, mapped by
// the view's camera-from-world pose), or kFailedLineReprojectionCost. Distortion is ignored.
double lineReprojectionCost(const Vector3& a, const Vector3& b, const Frame& view,
                            const ImageLineSegment& segment);
double lineReprojectionCost(const Vector3& a, const Vector3& b, const Frame::ImageData& view,
                            const ImageLineSegment& segment);

} // namespace slam
} // namespace bv
