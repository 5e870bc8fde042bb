#pragma once

// Motion recovery of a two-view model: the hypotheses of a homography (eight) or a fundamental
// matrix (four) are each triangulated over the inlier correspondences, and the best is accepted
// only when it clearly beats the others, keeps enough well-conditioned points and has enough
// parallax. Failures are counted in MapInitCounts: ambiguity and low parallax in the second
// count, too few points in the failure count.

#include "base/dispatch/DispatchQueue.h"
#include "slam/backend/TwoViewMotion.h"

#include <Eigen/Core>

#include <functional>
#include <vector>

namespace bv {
namespace slam {

// A point with a parallax cosine at or above this is counted but not kept as a map point.
constexpr double kInitParallaxCosineLimit = 0.99998;
// The parallax of a hypothesis is read at this index of its ascending cosines (or the last).
constexpr size_t kInitParallaxRank = 50;
// The best hypothesis needs factor × best > second.
constexpr double kHomographyAmbiguity = 0.75;
constexpr double kFundamentalAmbiguity = 0.7;
// Share of the inliers that must triangulate.
constexpr double kInitGoodShare = 0.9;
// Squared reprojection threshold in units of sigma².
constexpr double kInitReprojectionSigmas2 = 4.0;

// Triangulates every correspondence under the motion (R, t) (reference camera to live camera).
// `points` gets one entry per correspondence: the point in reference camera coordinates when it
// passed every test and has parallax, NaN otherwise. Returns the number of points that passed;
// `parallaxDeg` is the parallax at the 51st smallest angle (0 when none passed).
int32_t triangulateTwoViews(const SparseConfig& settings, const TwoViewFrames& frames,
                            const Eigen::Matrix3d& rotation, const Eigen::Vector3d& translation,
                            const std::vector<TwoViewMatch>& matches, double squaredThreshold,
                            std::vector<Eigen::Vector3d>& points, float& parallaxDeg,
                            int32_t& parallaxGood);

// Runs task(0) … task(count − 1) one after another, each synchronously on the queue.
void runIndexedTasks(size_t count, const cxx_dispatch_queue_t& queue,
                     const std::function<void(size_t)>& task);

bool recoverMotionFromHomography(const SparseConfig& settings, const TwoViewFrames& frames,
                                 const Eigen::Matrix3d& homography,
                                 const std::vector<TwoViewMatch>& inliers, double sigma,
                                 float minParallaxDeg, int32_t minTriangulated,
                                 std::vector<Eigen::Vector3d>& points, Pose3d& pose,
                                 MapInitCounts& counts);

bool recoverMotionFromFundamental(const SparseConfig& settings, const TwoViewFrames& frames,
                                  const Eigen::Matrix3d& fundamental,
                                  const std::vector<TwoViewMatch>& inliers, double sigma,
                                  float minParallaxDeg, int32_t minTriangulated,
                                  std::vector<Eigen::Vector3d>& points, Pose3d& pose,
                                  MapInitCounts& counts);

// The acceptance rules on the hypotheses' figures, shared by the recoveries above.
struct HypothesisFigures {
    int32_t good = 0;
    int32_t parallaxGood = 0;
    float parallaxDeg = 0.0f;
};
enum class RecoveryVerdict { Accepted, Ambiguous, LowParallax, TooFewPoints };
// Homography: best and second by the ranking key, the inlier count N.
RecoveryVerdict judgeHomographyHypotheses(const HypothesisFigures& best,
                                          const HypothesisFigures& second, bool rankByGood,
                                          size_t inlierCount, float minParallaxDeg,
                                          int32_t minTriangulated);
// Fundamental: the four hypotheses in order; `chosen` gets the accepted one's index.
RecoveryVerdict judgeFundamentalHypotheses(const std::vector<HypothesisFigures>& hypotheses,
                                           size_t inlierCount, float minParallaxDeg,
                                           int32_t minTriangulated, int& chosen);

} // namespace slam
} // namespace bv
