#pragma once

// The debug views of the two reference-patch modes, handed to the visual logger as RGBA images:
// where a reference's samples could land in the current frame, their matches and candidates,
// and their cost curves. Each view is built only when the logger's verbosity reaches its level.

#include "reloc/planes/ReferencePatchSweep.h"

#include <vector>

namespace bv {
namespace planes {

// Window labels; those ending in "[" are followed by the reference key and "]".
namespace patchViewLabel {
constexpr const char* kPossibleMatches = "Possible Sample Matches [";
constexpr const char* kHorizontalPlanes = "Horizontal Planes [";
constexpr const char* kInlierSamples = "Inlier Samples [";
constexpr const char* kGlobalHistogram = "Global Histogram";
// "Converged Ref[<key>] Samples in Current " (with the trailing space).
constexpr const char* kConvergedPrefix = "Converged Ref[";
constexpr const char* kConvergedSuffix = "] Samples in Current ";
} // namespace patchViewLabel

// Side of the squares at the candidates' positions: the sampled-patch and the vote modes.
constexpr float kCandidateSquareSide = 10.0f;
constexpr float kVoteSquareSide = 4.0f;

// Reference and current image side by side: a dot at each sample and a square at its mapped
// position for every height of [start, stop) (verbosity 2).
void showPossibleSampleMatches(const PlaneHeightMatcher::Config& config, const PatchReference& reference,
                               const FrameData& current, float start, float stop);
// Reference and current side by side: for each sample with a curve, the line between its mapped
// positions at the first and last swept height, a dot at the sample and a square at each taken
// candidate, in colour firstColour + sample index; with frameText the current key (verbosity 1).
void showReferenceMatches(const char* label, const PatchReference& reference, const FrameData& current,
                          const std::vector<std::vector<CostAtHeight>>& curves,
                          const std::vector<std::vector<CostAtHeight>>& candidates, int64_t firstColour,
                          float squareSide, bool frameText);
// The cost curves: ten columns a sample, one row per histogram bin (verbosity 1).
void showReferenceCosts(const PlaneHeightMatcher::Config& config, float lowest, float binWidth, int32_t bins,
                        const PatchReference& reference, const std::vector<std::vector<CostAtHeight>>& curves);

} // namespace planes
} // namespace bv
