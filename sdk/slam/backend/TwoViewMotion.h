#pragma once

// Relative motion of a monocular map start from two views: a fundamental matrix and a homography
// fitted by RANSAC on the same random sets of eight correspondences (the two searches run at the
// same time on the process-wide queue), the model chosen by the ratio of their scores, then the
// motion recovered and the initial points triangulated (MotionRecovery.h).
//
// The reference (first) camera is the frame of all geometry: the returned pose maps reference
// camera coordinates to live camera coordinates. Pixels are used as given (no undistortion).

#include "base/geometry/Pose3.h"
#include "slam/matching/MatchingScratch.h"
#include "slam/records/SparseConfig.h"
#include "slam/world/MapInitRecords.h"

#include <KV/Intrinsics.h>

#include <Eigen/Core>

#include <array>
#include <functional>
#include <cstdint>
#include <vector>

namespace bv {
namespace slam {

// A correspondence: query = reference keypoint index, index = live keypoint index, cost carried.
using TwoViewMatch = KeypointPairMatch;

constexpr int kTwoViewSampleSetCount = 200;
constexpr int kTwoViewSampleSize = 8;
using TwoViewSampleSet = std::array<int32_t, kTwoViewSampleSize>;

// Chi-square bounds of one and two degrees of freedom at 95 %.
constexpr double kChiSquare1Dof = 3.841;
constexpr double kChiSquare2Dof = 5.991;
constexpr double kTwoViewSigma = 1.0;
// Homography share of the summed scores: above the lower bound the homography is tried, up to
// the upper bound (the double just above 0.6) the fundamental matrix is tried.
constexpr double kHomographyRatioLow = 0.4;
constexpr double kHomographyRatioHigh = 0.6000000000000001;

// The two views as the estimation reads them: pixel position of every keypoint, the pinhole
// camera models and, when both frames carry an external pose, their world-from-camera poses.
struct TwoViewFrames {
    KV::Intrinsics referenceIntrinsics;
    KV::Intrinsics liveIntrinsics;
    std::vector<Eigen::Vector2d> referencePixels;
    std::vector<Eigen::Vector2d> livePixels;
    bool externalPoses = false;
    Pose3d referencePose; // world from camera
    Pose3d livePose;
};

// The 200 index sets for n ≥ 8 correspondences, from a linear congruential generator that
// starts afresh at every call: equal n gives equal sets on every platform.
std::vector<TwoViewSampleSet> makeTwoViewSampleSets(size_t correspondenceCount);

// Mean-absolute-deviation normalisation; returns T with normalised = T·(x, y, 1). A coordinate
// with no spread keeps scale 1 instead of dividing by zero.
Eigen::Matrix3d normalizeKeypoints(const std::vector<Eigen::Vector2d>& points,
                                   std::vector<Eigen::Vector2d>& normalised);

// Symmetric epipolar score of F (reference pixel → live epipolar line); inlier flags out.
double scoreFundamental(const TwoViewFrames& frames, const std::vector<TwoViewMatch>& matches,
                        const Eigen::Matrix3d& fundamental, double testThreshold,
                        double scoreThreshold, double sigma, std::vector<uint8_t>& inliers);
// Symmetric transfer score of H (reference → live) and its inverse.
double scoreHomography(const TwoViewFrames& frames, const std::vector<TwoViewMatch>& matches,
                       const Eigen::Matrix3d& homography, const Eigen::Matrix3d& inverse,
                       double threshold, double sigma, std::vector<uint8_t>& inliers);

// RANSAC over the given sets; the best model (strictly greater score wins, the first on ties),
// its inlier correspondences in order, and its score (0 when no set scored).
double findFundamental(const TwoViewFrames& frames, const std::vector<TwoViewMatch>& matches,
                       const std::vector<TwoViewSampleSet>& sets, double testThreshold,
                       double scoreThreshold, double sigma, Eigen::Matrix3d& fundamental,
                       std::vector<TwoViewMatch>& inliers);
double findHomography(const TwoViewFrames& frames, const std::vector<TwoViewMatch>& matches,
                      const std::vector<TwoViewSampleSet>& sets, double threshold, double sigma,
                      int32_t sampleSize, Eigen::Matrix3d& homography,
                      std::vector<TwoViewMatch>& inliers);

// What the estimation tried; for tests and statistics.
struct TwoViewModelTrace {
    double homographyScore = 0.0;
    double fundamentalScore = 0.0;
    size_t homographyInliers = 0;
    size_t fundamentalInliers = 0;
    bool triedHomography = false;
    bool triedFundamental = false;
    bool usedHomography = false;
};

// Model recovery, replaceable for tests; the defaults are the MotionRecovery.h routines.
using TwoViewRecovery = std::function<bool(const SparseConfig&, const TwoViewFrames&,
                                           const Eigen::Matrix3d&,
                                           const std::vector<TwoViewMatch>&, double, float, int32_t,
                                           std::vector<Eigen::Vector3d>&, Pose3d&,
                                           MapInitCounts&)>;

// Chooses between the scores: returns whether the homography, then the fundamental matrix, is to
// be tried. Both scores 0 tries neither.
void chooseTwoViewModels(double homographyScore, double fundamentalScore, bool disableFundamental,
                         bool& tryHomography, bool& tryFundamental);

// Estimates the live camera's motion relative to the reference camera and triangulates the
// inlier correspondences of the chosen model (reference camera coordinates, NaN where none
// kept; one per inlier in `usedMatches`). Fewer than 8 correspondences or a sample size outside
// 4..8 fails without counting. `pose` is written only on success (NaN otherwise).
bool estimateTwoViewMotion(const SparseConfig& settings, const TwoViewFrames& frames,
                           const std::vector<TwoViewMatch>& matches, Pose3d& pose,
                           std::vector<Eigen::Vector3d>& points,
                           std::vector<TwoViewMatch>& usedMatches, MapInitCounts& counts,
                           bool& resetRequested, TwoViewModelTrace* trace = nullptr,
                           const TwoViewRecovery& homographyRecovery = {},
                           const TwoViewRecovery& fundamentalRecovery = {});

} // namespace slam
} // namespace bv
