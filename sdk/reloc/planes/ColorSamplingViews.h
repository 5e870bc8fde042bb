#pragma once

// The debug views of the reference-sampling mode, handed to the visual logger as RGBA images:
// where a reference's samples were placed, the cost curves of a full search, the candidate
// matches of a reference in the current frame, and the global histogram's counts and weights.
// Each view is built only when the logger's verbosity reaches its level.

#include "reloc/planes/ColorSamplingRecords.h"
#include "reloc/planes/PlaneHeightMatcher.h"
#include "slam/records/CameraImageDrawing.h"

#include <memory>
#include <string>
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

// Helpers of every mode's views.
// True when the visual logger's verbosity is at least level.
bool viewVerbosityReaches(int level);
// Hands the RGBA image to the visual logger under label (the logger shares it).
void showView(const std::shared_ptr<CameraImage>& image, const std::string& label);
// label, the key and "]".
std::string bracketedLabel(const char* label, int64_t key);
// The colour of item k: (k·3989, k·5939, k·7919) modulo 256.
DrawColor itemColor(int64_t k);
// Sizes the image to width × height RGBA pixels, all opaque black.
void fillOpaqueBlack(CameraImage& image, int32_t width, int32_t height);
// Copies an RGBA image into the target from column offset on.
void pasteRgba(const CameraImage& source, CameraImage& target, int32_t offset);
// In the rows of the peaks of a bar chart, the bar (the pixels up to the first black one)
// takes rampColor(peak bin, 0, bins).
void recolourPeakRows(CameraImage& image, const std::vector<int32_t>& peaks, int32_t bins);

// Columns 10·sample to 10·sample + 8 of the cost view (one row per histogram bin from lowest)
// take rampColor(cost, 0, fullScale) in the rows of the curve's heights.
void paintCostColumn(CameraImage& view, size_t sample, const std::vector<CostAtHeight>& curve, float lowest,
                     float binWidth, float fullScale);
// Two grey images side by side as one RGBA image (null when either is not grey).
std::shared_ptr<CameraImage> sideBySideRgba(const CameraImage& left, const CameraImage& right);

// The outline of the gradient grid and a white dot at every sample of the reference with the
// given key (verbosity 2).
void showSamplingPoints(const CameraImage& image, int64_t key, const std::vector<PixelPoint>& points);
// After a search or refinement of R in F: the cost curves of a full search (verbosity 1) and the
// candidate matches (verbosity 1).
void showMatchViews(const PlaneHeightMatcher::Config& config, const EntryHistogram& histogram,
                    const ReferenceKeyframe& R, const SamplingFrame& F, bool full);
// The entry counts (full bar at 50) and the smoothed weights (full bar at fullWeight) of the
// global histogram, peak bins coloured (verbosity 2).
void showHistogramViews(const EntryHistogram& histogram, const std::vector<float>& smoothed,
                        const std::vector<int32_t>& peaks, float fullWeight);

} // namespace planes
} // namespace bv
