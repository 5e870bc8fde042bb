#pragma once

// Map points of the sparse SLAM: creation from keypoints with depth, and the three attributes
// that follow a point's observations: its most distinctive descriptor, its mean viewing direction
// (normal) and the distance range at which it can be detected. Shared by the tracking front end,
// the two-view initialisation, the map back end and the window optimiser. No lock of their own:
// they run on the World's queue.
//
// A point slot keeps its normal in `values`, its smallest and largest detection distance in
// `valueA` and `valueB`.

#include "slam/records/Frame.h"
#include "slam/records/SparseConfig.h"
#include "slam/world/World.h"

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace bv {
namespace slam {

// What the helpers read of the configuration.
struct MapPointSettings {
    static constexpr double kDefaultMaxKeypointDepth = 5.0; // metres
    static constexpr int32_t kBinaryDescriptors = 1;

    double maxKeypointDepth = kDefaultMaxKeypointDepth;
    // When set, the depth limit also applies to the newest frame of an IMU chain; otherwise that
    // frame takes every keypoint depth.
    bool limitChainFrameDepth = false;
    int32_t descriptorMode = 0; // kBinaryDescriptors: descriptors are kept current

    // Defaults, with the descriptor mode taken from the configuration.
    static MapPointSettings fromConfig(const SparseConfig& config);
};

// Creates one map point in `target` for every keypoint of `source` whose bit is set in `mask`
// (bit i % 32 of word i / 32) and whose depth is usable (see MapPointSettings), in index order:
// the keypoint back-projected with its depth and the source's intrinsics, then moved into the
// world by the source's world pose. Rays shorter than 1e-4 m make nothing. The largest detection
// distance is the ray length times the scale of the keypoint's level, the smallest that divided
// by the last level's scale (the target's level scales). Each point gets `listeners` and is
// notified once; its handle is appended to `created`. An index outside the keypoint, depth,
// descriptor, mask or level-scale lists throws std::out_of_range (points made so far stay).
void createPointLandmarksFromDepth(const MapPointSettings& settings, const World& world,
                                   Frame& target, const Frame::ImageData& source,
                                   const std::shared_ptr<FeatureListenerList>& listeners,
                                   const std::vector<uint32_t>& mask,
                                   std::vector<FeatureRef>& created);
// The same with the frame-level camera of `source` (camera index kFrameCamera, the frame's own
// keypoints, intrinsics and world pose).
void createPointLandmarksFromDepth(const MapPointSettings& settings, const World& world,
                                   Frame& target, const Frame& source,
                                   const std::shared_ptr<FeatureListenerList>& listeners,
                                   const std::vector<uint32_t>& mask,
                                   std::vector<FeatureRef>& created);

// With binary descriptors in use: the point takes, among the descriptors of the keypoints that
// observe it (observations ordered by frame, camera and keypoint; frames not in the map passed
// over), the one whose median Hamming distance to the others is smallest (the first on ties).
// std::out_of_range when no descriptor is found or an observation's indices do not fit.
void computeDistinctiveDescriptor(const MapPointSettings& settings, PointFeature& point,
                                  const World& world);
// Looks the point up in the map and runs computeDistinctiveDescriptor; an unknown point is
// passed over.
void updateMapPointDescriptor(const MapPointSettings& settings, const World& world,
                              const FeatureRef& ref);

// When `frame` observes the point: the largest detection distance becomes the point's distance
// from the frame times the scale of the observing keypoint's level, the smallest that divided
// by the last level's scale. Otherwise nothing changes.
void updatePointDepthRange(PointFeature& point, const Frame& frame, const World& world);

// The normal becomes the normalised mean of the unit directions from the centres of the
// observing frames found in the map to the point. Returns the new normal's x and y; a point
// without a usable direction keeps its normal.
std::pair<double, double> updatePointNormal(PointFeature& point, const World& world);
// Looks the point up in the map and runs updatePointNormal; (0, 0) for an unknown point.
std::pair<double, double> updateMapPointNormal(const World& world, const FeatureRef& ref);

// After the point moved: its normal and, for the host's observation, its distance range. A host
// observation whose keypoint or level does not fit its frame leaves the range as it was.
void updateViewingStatistics(PointFeature& point, const Frame& host, const World& world);

// For a point whose frame is in the map: its descriptor, distance range and normal, in this order.
void refreshMapPoint(const MapPointSettings& settings, const World& world, const FeatureRef& ref);

} // namespace slam
} // namespace bv
