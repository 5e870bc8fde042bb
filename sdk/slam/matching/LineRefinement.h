#pragma once

// Refining the line landmarks matched in the live frame, once per frame: each matched landmark's
// two endpoints are re-estimated on Ceres from all its observations plus the live segment, refit
// to the extent its views saw, and written back (oriented like its home segment); outlier line
// matches whose refined landmark fits the live segment again within lineGate are re-admitted.
// Then, with lineUncertaintyEnabled, the refined lines' endpoint spreads are estimated (in the
// World's fourth job slot for modes 0 and 1, inline otherwise). On the World's queue; no lock.
//
// The whole-frame form works on the live frame and the slot's line lists (matchesC inliers,
// matchesD outliers); the per-camera form on one camera record of the live frame and its lists
// (matchListC, matchListD), reading the record of the same index in every frame it touches, and
// copies both lists to the slot at the end.

#include "slam/records/FeatureMatch.h"

#include <Eigen/Core>

#include <cstdint>
#include <memory>

namespace bv {

struct SparseConfig;

namespace slam {

class Frame;
class World;
struct LineFeature;

// The whole-frame pass. Nothing without a live frame. Returns true.
bool refineLiveLineMatches(const SparseConfig& config, World& world);
// The per-camera pass on the live frame's record `cameraIndex` (std::out_of_range when the live
// frame has no such record). Returns true.
bool refineLiveLineMatches(const SparseConfig& config, World& world, int32_t cameraIndex);

// Refines `landmark` (of `homeFrame`) against the live match and the landmark's observations;
// endpointA and endpointB (world coordinates) start the solve and receive its result. The
// landmark is rewritten only when the solve converged, the extent refit held and the live error
// is below lineGate (`accepted`) or the match is `established`. Observations of stereo frames
// (camera kind 2) with both segment depths get the two-camera cost when stereoLineResiduals is
// set. Returns whether the landmark was rewritten. cameraIndex selects the per-camera form
// (kWholeFrame: the whole frame); liveError, when given, receives the live segment's error at the
// refitted endpoints (NaN when the solve or the refit failed).
constexpr int32_t kWholeFrame = -1;
bool refineLineLandmark(const SparseConfig& config, World& world, const FeatureMatch& liveMatch,
                        bool established, bool& accepted, std::shared_ptr<Frame> homeFrame,
                        LineFeature& landmark, double* endpointA, double* endpointB,
                        int32_t cameraIndex = kWholeFrame, double* liveError = nullptr);

// Sets the landmark's refined flag and its endpoints from the world points a and b carried into
// the home camera, swapped when their projection into the home image runs against the home
// segment. cameraIndex as above.
void storeRefinedLineEndpoints(LineFeature& landmark, std::shared_ptr<Frame> homeFrame,
                               const Eigen::Vector3f& a, const Eigen::Vector3f& b,
                               int32_t cameraIndex = kWholeFrame);

} // namespace slam
} // namespace bv
