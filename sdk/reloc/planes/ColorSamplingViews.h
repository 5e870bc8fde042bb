#pragma once

// The debug views of the reference-sampling mode, handed to the visual logger as RGBA images:
// where a reference's samples were placed, the cost curves of a full search, the candidate
// matches of a reference in the current frame, and the global histogram's counts and weights.
// Each view is built only when the logger's verbosity reaches its level.

#include "reloc/planes/ColorSamplingRecords.h"
#include "reloc/planes/PlaneHeightMatcher.h"

#include <vector>

namespace bv {
namespace planes {

// Window labels of the views; the first three are followed by the reference key
// ("Sampling Points Ref 1234", "Candidate matches [1234]").
namespace planeViewLabel {
constexpr const char* kSamplingPoints = "Sampling Points Ref ";
constexpr const char* kMatchingCosts = "Reference Matching Costs [";
constexpr const char* kCandidateMatches = "Candidate matches [";
constexpr const char* kHistogramCounts = "Global Histogram Number Samples";
constexpr const char* kHistogramWeights = "Global Histogram Weights";
} // namespace planeViewLabel

// The outline of the gradient grid and a white dot at every sample (verbosity 2).
void showSamplingPoints(const SamplingFrame& frame, const std::vector<PixelPoint>& points);
// After a search or refinement of R in F: the cost curves of a full search (verbosity 1) and the
// candidate matches (verbosity 1).
void showMatchViews(const PlaneHeightMatcher::Config& config, const EntryHistogram& histogram,
                    const ReferenceKeyframe& R, const SamplingFrame& F, bool full);
// The entry counts and the smoothed weights of the global histogram, peak bins coloured
// (verbosity 2).
void showHistogramViews(const EntryHistogram& histogram, const std::vector<float>& smoothed,
                        const std::vector<int32_t>& peaks);

} // namespace planes
} // namespace bv
