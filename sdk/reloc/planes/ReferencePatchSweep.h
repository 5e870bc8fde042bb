#pragma once

// What the two reference-patch modes of the plane-height matcher (sampled patches and vote
// histograms) share: their reference keyframes with fixed or gradient sample points and the
// patches around them, the sweep of a sample through candidate heights (the reference patch
// warped into the current image through the horizontal plane at each height), the clear minima
// of the resulting cost curve, and the Monte-Carlo height of a match.
//
// Heights are world y in metres (y down); keys are frame times in whole milliseconds.

#include "reloc/planes/ColorSamplingRecords.h"
#include "reloc/planes/PlaneHeightMatcher.h"
#include "reloc/planes/PlaneHeightTriangulation.h"
#include "tracking/dense/variants/planes/HistogramDistances.h"

#include <map>
#include <memory>
#include <random>
#include <vector>

namespace bv {
namespace planes {

// A sample whose height variance is below this has settled (m²).
constexpr float kSettledHeightVariance = 1e-4f;

// A sample point of a reference with its patch.
struct PatchSample {
    PixelPoint position{{0, 0}}; // pixel-centre coordinates in the reference image
    std::vector<float> intensities; // the patch, row by row
    std::vector<PixelPoint> positions;
    // The sample's height profile on the global histogram's bins (sampled-patch mode only).
    std::shared_ptr<ReferenceHeightSamples> profile;
    // The sample's height once known, and its variance.
    float height = kUnsetHeight;
    float heightVariance = kUnsetHeight;

    bool isSettled() const { return heightVariance < kSettledHeightVariance; }
};

struct PatchReference {
    std::shared_ptr<const FrameData> frame; // its own copy of the image, pose and inverse pose
    int64_t key = 0;
    double midExposure = 0; // seconds
    std::vector<PatchSample> samples;
    // The candidate heights of each sample at its last sweep, best first (vote-histogram mode).
    std::vector<std::vector<CostAtHeight>> candidates;
};

using PatchReferences = std::map<int64_t, std::shared_ptr<PatchReference>>;

class ReferencePatchSweep
{
public:
    using Config = PlaneHeightMatcher::Config;

    // Raises bv::exception naming the field for a costFunction outside 0-2.
    explicit ReferencePatchSweep(const Config& config);

    // A new reference of the frame with the samples of the placement (0 fixed pattern, 1
    // strongest-gradient grid, any other none) for samplePointCount; samples whose patch would
    // leave the image are dropped.
    std::shared_ptr<PatchReference> makeReference(const FrameData& frame, int32_t samplingMode) const;
    // Whether the ray of sample i points down (towards larger world y).
    bool rayPointsDown(const PatchReference& reference, size_t i) const;
    // The costs of sample i at the heights from start in steps of searchStep while below stop
    // (summed in single precision); with stopOnInvalid a NaN cost empties the curve and ends the
    // sweep, otherwise it is kept. Empty when the sample's ray does not point down.
    std::vector<CostAtHeight> sweepCosts(const PatchReference& reference, size_t i, const FrameData& current,
                                         float start, float stop, bool stopOnInvalid) const;
    // The reference patch's cost in current through the plane y = h (NaN when it leaves current).
    float patchCostAtHeight(const PatchReference& reference, size_t i, const FrameData& current, float h) const;
    // Every clear minimum of a curve inside [lowest, highest), in curve order, weighted by the
    // curve's smallest cost over its own.
    std::vector<CurveVote> curveVotes(const std::vector<CostAtHeight>& curve, float lowest, float highest) const;
    // The clear minima in ascending cost, equal costs once (the first).
    std::vector<CostAtHeight> candidateMinima(const std::vector<CostAtHeight>& curve, float lowest,
                                              float highest) const;
    static std::vector<CostAtHeight> byAscendingCost(const std::vector<CurveVote>& votes);
    // The first max(1, candidatesPerSample) of them.
    std::vector<CostAtHeight> takeCandidates(const std::vector<CostAtHeight>& minima) const;
    // The height at which sample i meets its match in current through the plane y = h: the mean
    // and sample variance of jittered triangulations (NaN, NaN with fewer than two).
    HeightEstimate estimateHeight(const PatchReference& reference, size_t i, const FrameData& current, float h,
                                  std::mt19937& generator) const;

private:
    Config m_config;
    HistogramDistance m_distance = nullptr;
};

// Whether a new reference is due: none yet, or the current frame (its inverse pose given) moved
// or turned beyond the configured limits from the newest reference.
bool isNewReferenceDue(const PatchReferences& references, const Pose3f& currentInverse,
                       const PlaneHeightMatcher::Config& config);

} // namespace planes
} // namespace bv
