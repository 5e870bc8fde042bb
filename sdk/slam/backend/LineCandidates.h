#pragma once

// Candidate map lines from one pair of views: the new keyframe (first view) and one of its
// neighbour keyframes (second view). Segments of either view that already observe a line
// landmark are masked; the rest are matched both ways through the relative pose and only mutual
// matches are kept. Each kept pair is placed in space by trying the depths of the reference
// segment's two endpoints on a fixed grid and keeping the pair of endpoints whose projection lies
// best on the observed segments of both views. Every operation exists for whole frames (camera
// index FeatureRef::kFrameCamera) and for one camera record of each frame. Reads the views only;
// no lock.

#include "slam/backend/LineSegmentMatching.h"
#include "slam/backend/TriangulationRecords.h"
#include "slam/records/FeatureMatch.h"
#include "slam/records/Frame.h"

#include <cstdint>
#include <vector>

namespace bv {
namespace slam {

// The depth grid of the endpoint search (metres): both endpoint depths run from the first value
// in steps of kLineDepthStep, added up in double, while they stay at or below kLineDepthLimit
// (25 values each, 0.5 to 2.9).
constexpr double kLineDepthFirst = 0.5;
constexpr double kLineDepthStep = 0.1;
constexpr double kLineDepthLimit = 3.0;
// A grid point is kept only when its summed cost in both views (pixels²) is below this.
constexpr double kLineCandidateMaxCost = 64.0;

// One bit per line segment of the view, set for every observation whose camera index is the
// view's (the observation's keypoint index names the segment); a segment index outside the
// view's segments throws std::out_of_range.
std::vector<bool> markObservedLines(const Frame& view,
                                    const std::vector<FeatureMatch>& observations);
std::vector<bool> markObservedLines(const Frame::ImageData& view,
                                    const std::vector<FeatureMatch>& observations);

// Appends one candidate per mutual pair that the depth grid places: forward entry i (segment i of
// the first view) naming j, whose backward entry j names i. The reference view (selector 0 the
// first, 1 the second) and its segment give the endpoint rays through the segment's start and end
// pixels (the reference rotation made orthonormal first); A and B are tried at every pair of grid
// depths, the cost being lineReprojectionCost in the second view's segment j plus that in the
// first view's segment i; the cheapest below kLineCandidateMaxCost wins, the earlier grid point
// (smaller A depth, then smaller B depth) on ties. The candidate names the reference view first.
// `out` is emptied first. An index outside the backward list or either view's segments throws
// std::out_of_range.
void triangulateMatchedLines(const Frame& first, const Frame& second,
                             const std::vector<LineMatch>& forward,
                             const std::vector<LineMatch>& backward,
                             const int32_t* referenceSelector, std::vector<LineCandidate>& out);
void triangulateMatchedLines(const Frame::ImageData& first, const Frame::ImageData& second,
                             const std::vector<LineMatch>& forward,
                             const std::vector<LineMatch>& backward,
                             const int32_t* referenceSelector, std::vector<LineCandidate>& out);

// The whole pair: nothing without hasTriangulationBaseline; otherwise masks from the two
// observation lists, segment matching first-to-second and second-to-first (default
// LineMatchSettings), then triangulateMatchedLines; the candidates are appended to `out`.
void createLineCandidates(const int32_t* referenceSelector,
                          const Frame& first, const Frame& second,
                          const std::vector<FeatureMatch>& firstObservations,
                          const std::vector<FeatureMatch>& secondObservations,
                          double medianDepth, std::vector<LineCandidate>& out);
void createLineCandidates(const int32_t* referenceSelector,
                          const Frame::ImageData& first, const Frame::ImageData& second,
                          const std::vector<FeatureMatch>& firstObservations,
                          const std::vector<FeatureMatch>& secondObservations,
                          double medianDepth, std::vector<LineCandidate>& out);

} // namespace slam
} // namespace bv
