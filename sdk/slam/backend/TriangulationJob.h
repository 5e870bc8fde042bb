#pragma once

// The snapshot job of new-point triangulation: copies of the configuration, the new keyframe and
// its neighbour keyframes, and the observation records that tell which of their keypoints already
// observe landmarks. The body pairs the keyframe with each neighbour in list order and collects
// every pair's point candidates into one result. It reads nothing but its snapshot, so it runs
// inline on the World's queue or on a task slot's own queue; it takes no lock.

#include "slam/backend/TriangulationRecords.h"
#include "slam/records/FeatureMatch.h"
#include "slam/records/Frame.h"
#include "slam/records/SparseConfig.h"

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

namespace bv {
namespace slam {

using ObservationsByFrame = std::unordered_map<FrameId, std::vector<FeatureMatch>, FrameIdHash>;

struct TriangulationJob {
    SparseConfig config;
    std::shared_ptr<std::vector<std::shared_ptr<Frame>>> neighbours; // copies, in pairing order
    double medianDepth = kNaN; // of a monocular keyframe's points, else NaN
    std::vector<int32_t> cameras; // camera records to pair (FeatureRef::kFrameCamera: the frame)
    // The keyframe's observations (extended by the body with every keypoint it pairs) and the
    // neighbours' observations by neighbour id.
    std::shared_ptr<std::vector<FeatureMatch>> keyframePointObservations;
    std::shared_ptr<std::vector<FeatureMatch>> keyframeLineObservations;
    std::shared_ptr<ObservationsByFrame> neighbourPointObservations;
    std::shared_ptr<ObservationsByFrame> neighbourLineObservations;
    std::shared_ptr<Frame> keyframe;
    MapGauge gauge{}; // the map similarity when the snapshot was taken

    // The body. For every neighbour N in order (N's id is appended to the result's frames): with
    // points enabled, N's point observations are looked up (a missing entry throws
    // std::out_of_range "invalid unordered_map<K, T> key"); a neighbour without camera records is
    // paired as a whole frame, otherwise every listed camera whose record holds keypoints in both
    // frames is paired. Each candidate's keyframe keypoint is then marked as used, so a keyframe
    // keypoint gives at most one candidate per job, with the earliest neighbour. With lines
    // enabled the same follows for line segments, with the line observations and
    // createLineCandidates; a camera record pair is tried only when both records hold segments.
    // Exceptions of the pairing leave the body; no partial result.
    std::shared_ptr<TriangulationResult> operator()() const;
};

// A frame copy with what the triangulation job reads: id, camera kind, poses, intrinsics, stereo
// extrinsics, level scales, colour metadata, the frame's own keypoints, the camera records named
// in `cameras` (others left empty so indices stay), the keypoint grid (search mode 1) and the
// descriptor indexes (search mode 2; shared, not copied), and the line segments when lines are
// triangulated. Images, features and match lists are not copied.
void copyFrameForTriangulation(const Frame& source, const SparseConfig& config,
                               const std::vector<int32_t>& cameras, Frame& out);

// The observation record that marks a keyframe keypoint as used by a new candidate: no landmark
// yet, the candidate's first camera and keypoint.
FeatureMatch pendingObservationOf(const FrameId& keyframe, const PointCandidate& candidate);
// The same for a new line candidate's keyframe segment.
FeatureMatch pendingObservationOf(const FrameId& keyframe, const LineCandidate& candidate);

} // namespace slam
} // namespace bv
