#pragma once

// The World's current tracking reference for patch tracking into live images, in the form it is
// created: every list empty, unprepared. The reference update stage fills it from a new reference
// frame and the candidate preparation completes it.

#include "features/keypoints/KeyPoint.h"
#include "features/pyramid/ImagePyramid.h"
#include "frames/images/CameraImage.h"
#include "slam/records/FrameId.h"

#include <array>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

namespace bv {
namespace slam {

// The reference observations with the reference frame; filled by the reference update stage.
struct TrackingReferenceRecord;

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

    std::shared_ptr<TrackingReferenceRecord> reference;
    // Full-resolution image per camera index of the reference frame (entry 0 serves the
    // frame-level camera).
    std::vector<CameraImage> referenceImages;
    std::vector<PatchCandidate> fullResolutionCandidates;
    std::vector<PatchCandidate> coarseCandidates;
    std::vector<PatchCandidate> levelCandidates;
    bool prepared = false;
    std::unordered_map<int32_t, PyramidLevels> pyramids; // camera index to its pyramid
    std::vector<int32_t> referenceCameras;
    std::vector<int32_t> levelHalfSizes;   // patch half-size per pyramid level
    std::vector<int32_t> levelSampleCounts; // (2h+1)² per level
};

} // namespace slam
} // namespace bv
