#pragma once

// Frames without depth in the dense depth tracker: they are refined only after a well-tracked
// frame, against the remembered metadata of the last frame that carried depth.

#include "frames/depth/DepthImageMetadata.h"

#include <cstdint>

namespace bv {

// Only after status 3 or 4 (tracked) may a frame without depth be tracked.
bool mayTrackWithoutDepth(int32_t lastStatusCode);

// The metadata of a frame without depth: a copy of the last depth metadata with its exposure
// time, arrival time and sync id cleared (NaN, NaN, -1). False when that metadata is not usable:
// invalid intrinsics or, for a shift source, an incomplete shift model, correction or pixel-size
// factor.
bool metadataForDepthlessFrame(const DepthImageMetadata& last, DepthImageMetadata& out);

} // namespace bv
