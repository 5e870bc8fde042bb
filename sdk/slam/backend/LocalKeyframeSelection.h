#pragma once

// The local keyframes of the live frame: the keyframes whose landmarks the live search and
// refinement look for in it. selectLocalKeyframes rewrites the World's localKeyframeIds by the
// configured mode, then optionally tops the list up with keyframes whose cameras look at the
// scene from near the query pose:
//
//   0 neighbourhood: observers of the matched landmarks, the reference keyframe and its
//     neighbours, then neighbours of the list's keyframes until it holds more than 80;
//   1 covisibility tree: observers (the one sharing most becomes the reference keyframe), then the
//     best 10 neighbours, tree children and parent of the list's keyframes until more than 80;
//   2 bounded: observers of the matched points (lines in landmark mode 2), optionally trimmed to
//     the cap, each adding at most one strong neighbour and one child, the walk ending at the
//     first new parent; filled from the recently tracked frames up to the least size;
//   3 newest: the 10 largest keyframe ids; 4 all keyframes in the map's order.
//
// The World's referenceKeyframeId is the reference keyframe (modes 1 and 2 may move it). Runs on
// the World's queue; modes 2 and the top-up borrow their containers from the World's pools.

#include "slam/records/FeatureMatch.h"
#include "slam/records/FrameId.h"

#include "base/geometry/Pose3.h"
#include "base/pools/PooledHashContainers.h"

#include <cstdint>
#include <vector>

namespace bv {

struct SparseConfig;

namespace slam {

class World;

// A keyframe with one of its cameras (kFrameCamera for a keyframe without camera records).
struct KeyframeCameraRef {
    FrameId keyframe;
    int32_t camera = FeatureRef::kFrameCamera;

    bool operator==(const KeyframeCameraRef& other) const
    {
        return keyframe == other.keyframe && camera == other.camera;
    }
};

using MatchList = std::vector<FeatureMatch>;
using ObserverCounts = PooledHashMap<FrameId, uint32_t, FrameIdHash>;
using FrameIdSet = PooledHashSet<FrameId, FrameIdHash>;

// Runs the configured mode, then the spatial top-up. Without pointMatches both lists come from
// the live frame: its slot's lists for camera kFrameCamera, else those of that camera record
// (std::out_of_range for an index past the records, before anything changes). queryPose is read
// by the top-up only; a pose with a NaN is replaced by the live frame's pose (composed with the
// camera's extrinsics for a camera record).
void selectLocalKeyframes(const SparseConfig& config, World& world, int32_t camera,
                          const MatchList* pointMatches, const MatchList* lineMatches,
                          Pose3d& queryPose);

void selectLocalKeyframesByNeighbourhood(const SparseConfig& config, World& world,
                                         const MatchList& pointMatches);
void selectLocalKeyframesByCovisibilityTree(const SparseConfig& config, World& world,
                                            const MatchList& pointMatches);
// Keyframe insertion calls it without a line list; in landmark mode 2 that counts as empty.
void selectLocalKeyframesBounded(const SparseConfig& config, World& world,
                                 const MatchList& pointMatches, const MatchList* lineMatches);
void selectNewestKeyframes(const SparseConfig& config, World& world);

// Counts, per observing keyframe, the observations of the matched landmarks of kind (0 points
// from pointMatches, 1 lines from lineMatches; another kind or an absent list counts nothing).
// best becomes the keyframe whose count before an increment first exceeded maximum; new
// observers are appended to observers in first-seen order.
void countSharedObservations(const MatchList* pointMatches, const MatchList* lineMatches,
                             int kind, const World& world, uint32_t& maximum, FrameId& best,
                             ObserverCounts& counts, FrameIdSet& members,
                             std::vector<FrameId>& observers);

// Appends the keyframe cameras within maxDistance metres and maxAngleDegrees of the query pose
// (a NaN measure does not reject): a keyframe without camera records by its own pose, otherwise
// each camera record passing the filter (-1 any, else its position) that has a pose and is not
// of role 1. Keyframes in the map's order.
void collectKeyframeCamerasNearPose(const SparseConfig& config, const World& world,
                                    double maxDistance, double maxAngleDegrees,
                                    const Pose3d& queryPose, int32_t cameraFilter,
                                    std::vector<KeyframeCameraRef>& out);

} // namespace slam
} // namespace bv
