#pragma once

// The search of one point landmark of the sparse map among the keypoints of a frame (its
// frame-level camera) or of one camera record: the landmark is carried into the target camera
// through its keyframe's pose, gated by viewing angle and distance range, projected with the
// pinhole model, and the keypoints of the grid window around the projection on the predicted
// pyramid levels are compared by binary descriptor. Every routine exists for a Frame and for a
// Frame::ImageData with the same behaviour. They run on the World's queue and take no lock.

#include "slam/matching/MatchingScratch.h"
#include "slam/records/Frame.h"

#include <cstdint>
#include <vector>

namespace bv {
namespace slam {

// How the single-landmark search decides.
struct PointSearchParams {
    // Reject a landmark seen from outside 0.8 × its minimum to 1.2 × its maximum distance.
    bool checkDistanceRange = true;
    // Least cosine between the landmark's mean viewing direction and the current viewing ray.
    float minViewCosine = 0.5f;
    // Choose firstRadius (true) or secondRadius (false), pixels.
    bool useFirstRadius = false;
    float firstRadius = 2.5f;
    float secondRadius = 7.5f;
    // Radius factor when the viewing cosine is not above kFrontalViewCosine.
    float obliqueRadiusFactor = 1.6f;
    // Largest accepted Hamming distance.
    uint32_t maxDescriptorDistance = 100;
    // Best to second-best distance ratio for candidates on the same pyramid level.
    float ratio = 0.8f;
};

// The plain nearest-candidate rule.
struct NearestCandidateParams {
    float secondCameraRadius = 0.0f; // pixels, for the second-camera position check
    uint32_t maxDescriptorDistance = 100;
};

// Above this viewing cosine the landmark is seen frontally and the radius is not widened.
constexpr double kFrontalViewCosine = 0.998;

// Searches the landmark (slot of `keyframe`) in the target. `frame` supplies the pyramid scale
// factors of the level prediction (for a camera record, the frame that holds it). With
// countVisible the landmark's visible counter (projectedCount) grows once the projection lies in
// front of the camera, whether or not a keypoint is found. On success `match` is (0, keypoint,
// Hamming distance); on failure it is untouched and only the counter and the scratch change.
bool searchPointByProjection(const PointSearchParams& params, const Frame& keyframe,
                             PointFeature& landmark, const Frame& target, const Frame& frame,
                             ProjectionScratch& scratch, KeypointPairMatch& match,
                             bool countVisible);
bool searchPointByProjection(const PointSearchParams& params, const Frame& keyframe,
                             PointFeature& landmark, const Frame::ImageData& target,
                             const Frame& frame, ProjectionScratch& scratch,
                             KeypointPairMatch& match, bool countVisible);

// Chooses among the grid candidates (keypoint copies and their indices) of a landmark at camera
// point `cameraPoint` (target camera coordinates, metres), projected at `pixel`: candidates whose
// second-camera partner lies farther than scale × radius from the point's second-camera
// projection are passed over (stereo targets only); the nearest descriptor wins when within
// maxDescriptorDistance and, when the runner-up is on the same level, not above ratio × its
// distance. Ties keep the earlier candidate. A candidate index outside the target's descriptor
// rows (or second-camera keypoints) throws std::out_of_range.
bool chooseProjectionCandidate(const PointSearchParams& params, float radius, const Frame& target,
                               const PointFeature& landmark, const Vector3& cameraPoint,
                               PixelPoint pixel, const std::vector<KeyPoint>& candidates,
                               const std::vector<uint64_t>& indices, KeypointPairMatch& match);
bool chooseProjectionCandidate(const PointSearchParams& params, float radius,
                               const Frame::ImageData& target, const PointFeature& landmark,
                               const Vector3& cameraPoint, PixelPoint pixel,
                               const std::vector<KeyPoint>& candidates,
                               const std::vector<uint64_t>& indices, KeypointPairMatch& match);

// The same without the ratio test, with the second-camera check at secondCameraRadius.
bool chooseNearestCandidate(const NearestCandidateParams& params, const Frame& target,
                            const PointFeature& landmark, const Vector3& cameraPoint,
                            const std::vector<KeyPoint>& candidates,
                            const std::vector<uint64_t>& indices, KeypointPairMatch& match);
bool chooseNearestCandidate(const NearestCandidateParams& params, const Frame::ImageData& target,
                            const PointFeature& landmark, const Vector3& cameraPoint,
                            const std::vector<KeyPoint>& candidates,
                            const std::vector<uint64_t>& indices, KeypointPairMatch& match);

} // namespace slam
} // namespace bv
