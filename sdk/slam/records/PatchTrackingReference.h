#pragma once

// The patch-tracking state of the World's tracking reference: the candidate patches cut around
// the reference keypoints that observe map points, the reference cameras' image pyramids and the
// list of reference cameras. It is created empty and unprepared; the candidate preparation fills
// it from the reference frame. The World's TrackingReference (world/) carries it together with the
// reference frame's slot, its camera images and the per-level patch sizes.

#include "features/keypoints/KeyPoint.h"
#include "features/pyramid/ImagePyramid.h"
#include "slam/records/FrameId.h"

#include <array>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

namespace bv {
namespace slam {

// One reference keypoint that observes a map point, with the reference patch cut around it.
struct PatchCandidate {
    FeatureRef ref;                 // the reference feature (its frame holds the map point)
    uint32_t observationKind = 0;
    int32_t cameraIndex = 0;        // camera of the reference image holding the keypoint
    KeyPoint keypoint;
    int32_t level = 0;              // pyramid level of the patch
    float levelScale = 1.0f;        // level-0 coordinates = level coordinates × scale
    double meanIntensity = 0.0;     // of the patch
    std::vector<double> samples;    // row-major over the patch window; empty when none was cut
    std::vector<std::pair<double, double>> gradients; // per sample
    std::array<double, 4> gradientMoments{};          // 2x2 sum of the gradients' outer products
};

class PatchTrackingReference
{
public:
    static constexpr size_t kInitialBuckets = 8;
    static constexpr float kMaxLoadFactor = 1.0f;

    using PyramidLevels = std::shared_ptr<std::vector<PyramidLevel>>;

    // A new empty, unprepared reference held by a shared pointer (one allocation).
    static std::shared_ptr<PatchTrackingReference> create();

    PatchTrackingReference();

    virtual ~PatchTrackingReference() = default;

    // Patch source modes 0, 1 and 4 (and the fine stage of mode 3) track the full-resolution
    // candidates, mode 2 the pyramid-level ones, mode 3 the coarse ones; null for other modes.
    std::vector<PatchCandidate>* candidatesForMode(int32_t patchSourceMode);

    std::vector<PatchCandidate> fullResolutionCandidates;
    std::vector<PatchCandidate> coarseCandidates;
    std::vector<PatchCandidate> levelCandidates;
    bool prepared = false;
    std::unordered_map<int32_t, PyramidLevels> pyramids; // camera index to its pyramid
    std::vector<int32_t> referenceCameras; // ascending; 17765 alone for a frame without records
};

} // namespace slam
} // namespace bv
