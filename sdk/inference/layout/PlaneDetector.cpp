/*
 * Stateless helpers that let the plane stages agree on the time of a depth frame and on the order
 * in which planes of several kinds are returned.
 */
#include "inference/layout/PlaneDetector.h"

#include "frames/depth/DepthImageMetadata.h"

#include <algorithm>
#include <cmath>
#include <iterator>

namespace bv {
namespace layout {

bool containsKind(const std::vector<PlaneKind>& kinds, PlaneKind kind)
{
    return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
}

double depthFrameTime(const DepthImageMetadata& metadata)
{
    const ExposureTiming timing = metadata.computeExposureTiming();
    // A NaN mid-exposure falls back to the timestamp as well, since a NaN time would fail the age
    // test in RegionPlaneTracker::update() and drop its regions.
    return timing.kind != 0 && !std::isnan(timing.midExposure) ? timing.midExposure : metadata.timestamp;
}

std::vector<DetectedPlane> planesByKind(const std::vector<PlaneKind>& kinds,
                                        const std::function<std::vector<DetectedPlane>(PlaneKind)>& planesOf)
{
    std::vector<DetectedPlane> planes;
    for (PlaneKind kind : kinds) {
        std::vector<DetectedPlane> found = planesOf(kind);
        planes.insert(planes.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
    }
    return planes;
}

} // namespace layout
} // namespace bv
