#pragma once

// The map points of an accepted two-view motion: one point feature per kept correspondence on
// the receiving frame, and one observation per view for the observation index and the live
// frame's slot.

#include "slam/backend/TwoViewMotion.h"
#include "slam/records/Frame.h"

#include <vector>

namespace bv {
namespace slam {

// One view's observation of a new landmark.
struct InitialObservation {
    FrameId frame;
    FeatureRef landmark;
    int32_t camera = Frame::kFrameCamera;
    int32_t keypoint = -1;
    float weights[2] = {0.0f, 0.0f};
    int32_t depthState = 0;
};

// The two views of a pair of frames as the motion estimation reads them: keypoint pixels, the
// frames' intrinsics and their world-from-body poses, used when `externalPoses` (both frames'
// poses come from outside the tracker).
TwoViewFrames twoViewFramesOf(const Frame& reference, const Frame& live, bool externalPoses);

// Creates the points on `receiver` (positions in A's camera coordinates, carried to the world by
// A's pose; NaN entries and, with triangulation methods 1 and 2, pairs the linear
// re-triangulation refuses are skipped). The three outputs keep equal length. Correspondences
// or points past the keypoint lists are skipped.
void createInitialPoints(const SparseConfig& settings, Frame& receiver, const Frame& a,
                         const Frame& b, const std::vector<TwoViewMatch>& matches,
                         const Pose3d& bFromA, const std::vector<Eigen::Vector3d>& points,
                         std::vector<FeatureRef>& created,
                         std::vector<InitialObservation>& observationsA,
                         std::vector<InitialObservation>& observationsB);

} // namespace slam
} // namespace bv
