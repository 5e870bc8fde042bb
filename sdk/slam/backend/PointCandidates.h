#pragma once

// Candidate map points from one pair of views: the new keyframe (first view) and one of its
// neighbour keyframes (second view). Keypoints of either view that already observe a landmark are
// masked; the rest are matched by descriptor along the epipolar lines, each match is placed in
// space (two-ray triangulation, or the stereo depth of a keypoint whose stereo pair sees it at a
// wider angle) and kept when it lies in front of both cameras, reprojects within the gate of its
// keypoint's level and has consistent scales in both views. Every operation exists for whole
// frames (their frame-level camera, camera index FeatureRef::kFrameCamera) and for one camera
// record of each frame (same camera index in both). Reads the views only; no lock.

#include "slam/backend/TriangulationRecords.h"
#include "slam/matching/EpipolarMatching.h"
#include "slam/records/FeatureMatch.h"
#include "slam/records/Frame.h"
#include "slam/records/SparseConfig.h"

#include <cstdint>
#include <vector>

namespace bv {
namespace slam {

// A view's stereo geometry, built once per view: the stereo baseline (absolute x translation of
// the stereo extrinsic, metres) and the second camera's camera-from-world pose; NaN and unset
// unless the view is a stereo pair (camera kind 2).
struct StereoRig {
    double baseline = kNaN;
    Pose3d secondCameraFromWorld;
};

// Camera kinds of a view.
constexpr int32_t kDepthCameraKind = 1;
constexpr int32_t kStereoCameraKind = 2;
constexpr int32_t kMonocularCameraKind = 3;

// Gates on the squared pixel error, per unit of the keypoint's level scale squared: chi-square
// 95 % bounds of one view (2 dof) and of a stereo pair's two views.
constexpr double kMonoReprojectionGate = 2.447651936;
constexpr double kStereoReprojectionGate = 8.831760866;

// The reference selector: 0 makes the first view (the keyframe) the host of every candidate, 1
// the second view.
constexpr int32_t kFirstViewReference = 0;
constexpr int32_t kSecondViewReference = 1;

StereoRig stereoRigOf(const Frame& view);
StereoRig stereoRigOf(const Frame::ImageData& view);

// Whether the camera centres lie far enough apart, by the second view's camera kind: kind 1 needs
// a centre distance of at least 1 % of its depth model's first value (a view without a depth
// model always passes), kind 2 at least its stereo baseline, kind 3 a distance of at least 1 % of
// the median point depth (NaN: passes); other kinds pass. A NaN comparison passes.
bool hasTriangulationBaseline(const Frame& first, const Frame& second, double medianDepth);
bool hasTriangulationBaseline(const Frame::ImageData& first, const Frame::ImageData& second,
                              double medianDepth);

// One bit per first-camera keypoint of the view, set for every observation whose camera index is
// the view's; a keypoint index at or past the keypoint count throws std::out_of_range.
KeypointExclusion markObservedKeypoints(const Frame& view,
                                        const std::vector<FeatureMatch>& observations);
KeypointExclusion markObservedKeypoints(const Frame::ImageData& view,
                                        const std::vector<FeatureMatch>& observations);

// The reprojection gate of a new point at keypoint `keypoint` of the view: against both cameras
// of a stereo pair when that keypoint has a stereo partner (squared error ≤ (8.83·s)²), else
// against the first camera (≤ (2.45·s)²), s the keypoint's level scale. Pinhole projections.
bool passesReprojectionGate(const StereoRig& rig, const Frame& view, size_t keypoint,
                            const Vector3& worldPoint);
bool passesReprojectionGate(const StereoRig& rig, const Frame::ImageData& view, size_t keypoint,
                            const Vector3& worldPoint);

// The matches (index in first, index in second, distance) placed in space and tested; the
// survivors are appended to `out` in match order. `scaleFrame` supplies the level scales (the
// keyframe's). A reference keypoint whose octave is outside the level scales, or level scales
// without a second level (the scale-consistency test needs the step between levels), throw
// std::out_of_range when there is a match to test. The selector is an int the caller owns (0 or 1).
void triangulateMatchedKeypoints(const Frame& first, const Frame& second, const Frame& scaleFrame,
                                 const std::vector<KeypointPairMatch>& matches,
                                 const SparseConfig& config, const int32_t* referenceSelector,
                                 std::vector<PointCandidate>& out);
void triangulateMatchedKeypoints(const Frame::ImageData& first, const Frame::ImageData& second,
                                 const Frame& scaleFrame,
                                 const std::vector<KeypointPairMatch>& matches,
                                 const SparseConfig& config, const int32_t* referenceSelector,
                                 std::vector<PointCandidate>& out);

// The whole pair: baseline test, masks from the two observation lists, the matcher of the
// configuration's triangulation search mode (0 every keypoint, 1 the keypoint grid, 2 the
// descriptor index; another mode matches nothing), then triangulateMatchedKeypoints. Returns the
// number of matches (0, nothing appended, when the baseline is too short).
uint64_t createPointCandidates(const SparseConfig& config, const int32_t* referenceSelector,
                               const Frame& first, const Frame& second, const Frame& scaleFrame,
                               const std::vector<FeatureMatch>& firstObservations,
                               const std::vector<FeatureMatch>& secondObservations,
                               double medianDepth, std::vector<PointCandidate>& out);
uint64_t createPointCandidates(const SparseConfig& config, const int32_t* referenceSelector,
                               const Frame::ImageData& first, const Frame::ImageData& second,
                               const Frame& scaleFrame,
                               const std::vector<FeatureMatch>& firstObservations,
                               const std::vector<FeatureMatch>& secondObservations,
                               double medianDepth, std::vector<PointCandidate>& out);

// The matcher settings new-point triangulation uses.
KeypointMatchParams triangulationMatchParams(const SparseConfig& config);

} // namespace slam
} // namespace bv
