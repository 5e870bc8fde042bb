#pragma once

// The map start of a World without depth from a single frame (map start mode 6): every keypoint
// is assumed to lie on a horizontal plane one world unit below the camera, the world's +Y axis
// pointing along gravity. Each keypoint ray that meets the plane in front of the camera gives a
// map point hosted and observed by the frame, which becomes the first keyframe.
//
// Runs on the World's queue inside the per-frame step; keeps no state of its own.

#include "slam/backend/TwoViewInitialisation.h"

#include <Eigen/Core>

#include <cstdint>
#include <vector>

namespace bv {
namespace slam {

// A frame needs this many keypoints on the plane to start the map.
constexpr size_t kGroundPlaneMinHits = 100;
// The plane lies this far below the camera (world units).
constexpr double kGroundPlaneDepth = 1.0;

// The rays of the frame's keypoints (undistorted when its camera model has distortion) met with
// the plane n·X + d = 0 (n = plane.head<3>(), d = plane[3], live camera coordinates). A ray
// whose hit is behind the camera, at infinity or undefined gives no hit. `hits` gets the hit
// points in camera coordinates, `keypoints` the index of the keypoint of each. True with at least
// `minHits` hits; on false both lists are empty.
bool intersectKeypointsWithPlane(const SparseConfig& config, const Frame& frame,
                                 const Eigen::Vector4d& plane, size_t minHits,
                                 std::vector<Eigen::Vector3d>& hits,
                                 std::vector<int32_t>& keypoints);

// One ground-plane start with the live frame. With alignInitToGravity and a known gravity, the
// live frame's rotation is first turned so that gravity becomes +Y (this stays when the start
// fails). True when the map was started: the live frame is the first keyframe and hosts and
// observes every point, and the live slot's matches hold those observations.
bool initializeMapOnGroundPlane(const SparseConfig& config, World& world,
                                const MapInitServices& services = {});

} // namespace slam
} // namespace bv
