#pragma once

// Re-hosting the landmarks of a frame being removed. Every landmark is a feature slot of one host
// frame (a point in the host's body coordinates, a line by its two endpoints); when the host goes
// while other frames still observe the landmark, it is re-created in one of them with the same
// world geometry, its remaining observations are registered again under the new handle, and the
// old feature is dropped (its handle resolves to nothing from then on). The observation index
// calls these during its frame removal and names the new host, a keyframe of the map that
// observes the landmark. Runs on the World's queue.

#include "slam/records/FrameId.h"

namespace bv {

struct SparseConfig;

namespace slam {

class World;

// Moves the point landmark ref (hosted by the frame being removed) into newHostId: with
// rehostPointFeatures off, with at most one observation left, or when the new host is not in the
// map or has no observation of it, the landmark is dropped instead (dropPointFeature). The new
// point keeps the world position, kind, viewing ray, distance range, counters and listener
// registry; its descriptor is the old one with keepDescriptorOnRehost, else that of the new
// host's observed keypoint. The frame context's point listeners are told the new handle, which
// joins the recent-point list; every observation but the old host's is registered again under
// it. An observed keypoint outside the new host's descriptors raises std::out_of_range before
// anything changes.
void rehostPointFeature(const SparseConfig& config, World& world, const FeatureRef& ref,
                        const FrameId& newHostId);

// The same for a line landmark under rehostLineFeatures: the new line keeps both world
// endpoints, kind, segment parameters, counters, sample points (carried into the new host) and
// listener registry, and takes the side profile of the observed segment as descriptor (the
// frame's own segments when the new host has no camera records, else those of the record at the
// observation's camera index; a bad index raises std::out_of_range before anything changes). The
// frame context's line listeners are told the new handle.
void rehostLineFeature(const SparseConfig& config, World& world, const FeatureRef& ref,
                       const FrameId& newHostId);

} // namespace slam
} // namespace bv
