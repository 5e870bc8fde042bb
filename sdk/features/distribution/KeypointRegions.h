#pragma once

// Spreading one level's keypoints over its rectangle: the rectangle is cut into regions and the
// regions holding several keypoints are split into quadrants, breadth-first, until there are about
// as many regions as keypoints wanted; the caller then keeps one keypoint per region. Two ways:
// from a single root rectangle with the regions held by value, and from an initial grid of cells
// with the regions in a caller-kept storage handed out by pointer.

#include "features/keypoints/KeyPoint.h"

#include <cstdint>
#include <deque>
#include <limits>
#include <vector>

namespace bv {

// A rectangle with the keypoints it holds, in arrival order. Quadrants of a region, with half
// sizes hw and hh: 0 (x, y), 1 (x + hw, y), 2 (x, y + hh), 3 (x + hw, y + hh). A rectangle
// contains (kx, ky) when x <= kx < x + width and y <= ky < y + height.
struct KeypointRegion {
    std::vector<KeyPoint> keypoints;
    float x = std::numeric_limits<float>::quiet_NaN();
    float y = std::numeric_limits<float>::quiet_NaN();
    float width = std::numeric_limits<float>::quiet_NaN();
    float height = std::numeric_limits<float>::quiet_NaN();

    bool contains(float kx, float ky) const
    {
        return x <= kx && y <= ky && kx < x + width && ky < y + height;
    }
    // Replaces `children` by the quadrants that receive a keypoint, in quadrant order; each
    // keypoint goes, in order, to the first quadrant that contains it (none: it is dropped).
    void splitInto(std::vector<KeypointRegion>& children) const;
    // Fills storage[index … index + 3] with the four quadrants (empty ones included), each
    // keypoint going by its offset from the corner (on a mid-line: the right or lower quadrant).
    // False, changing nothing, when storage has no room for four regions at index.
    bool splitInPlace(std::vector<KeypointRegion>& storage, int32_t index) const;
};

// The rectangle to cover and the number of regions wanted.
struct RegionSplitRequest {
    float x = 0;
    float y = 0;
    float width = 0;
    float height = 0;
    int64_t targetCount = 0;
};

// Regions from one root rectangle: the root takes every keypoint it contains; regions with
// several keypoints are split breadth-first while queued plus finished regions are fewer than the
// target, each by `KeypointRegion::splitInto`. Regions of one keypoint come first in the order
// found, then those still queued. With a target of at most 1 the root alone (possibly empty) is
// returned. Returns regions.size().
int64_t distributeKeypointsByRegionSplitting(const RegionSplitRequest& request,
                                             const std::vector<KeyPoint>& keypoints,
                                             std::vector<KeypointRegion>& regions);

// Side of the initial grid for a target count N: 2^max(1, round(N^0.25)).
int32_t regionGridSide(int64_t targetCount);

// Regions from a c × c grid of cells (c = regionGridSide) in `storage`, which the caller keeps
// and reuses: it is grown to c² + 4N + 128 regions when smaller and never during the call, so
// the pointers in `output` stay valid until the next call with it. Splits stop when the storage
// runs out (coincident keypoints keep splitting): `failed` is then set and `output` holds every
// region found so far plus the queued ones. The request's rectangle must lie at the origin for
// keypoints to land in the cell containing them; a keypoint outside every cell throws
// std::out_of_range. Returns output.size().
int64_t distributeKeypointsByGridSplitting(const RegionSplitRequest& request,
                                           const std::vector<KeyPoint>& keypoints,
                                           std::vector<KeypointRegion>& storage,
                                           std::vector<KeypointRegion*>& output, bool& failed);

} // namespace bv
