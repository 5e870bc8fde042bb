#pragma once

// The similarity between two keyframes A and B for loop closure: the transform that carries
// points of A's camera into B's camera, fitted in three Ceres stages:
// 1. rotation and translation direction from keypoint bearing matches (a robust pass over all
//    matches, a gate on the weighted residual norm, then a plain pass over the inliers);
// 2. translation length and relative scale from 3-D point pairs;
// 3. both composed into a 4x4 matrix [s·R | t] over (0, 0, 0, 1).
// The fit returns the number of gated bearing matches; the caller decides with its own minimum.
//
// Relative pose record: seven doubles in bv::Sim3 layout (quaternion x, y, z, w whose squared
// norm is the scale, then the translation). Everything here is stateless and runs on the
// caller's thread; the frames are only read. A keypoint index beyond its frame's keypoints, or a
// point-match or frame-A point list shorter than frame B's point list, throws
// std::out_of_range. Solver failures are not reported: the blocks keep what the solver left.

#include "slam/matching/MatchingScratch.h"
#include "slam/records/SparseConfig.h"

#include <Eigen/Core>

#include <cstdint>
#include <memory>
#include <vector>

namespace bv {
namespace slam {

class Frame;

// A bearing match: query is the keypoint index in frame A, index the one in frame B; cost is
// carried along unread.
using LoopMatch = KeypointPairMatch;
using LoopPointList = std::vector<Eigen::Vector3f>;

// The residual of one bearing match over the quaternion block (4) and the translation
// direction block (3): weight·(nB − nA), the unit normals of the epipolar plane seen from each
// bearing (nB = t × bB, nA = t × (q·bA), each normalised when not zero). Independent of the
// length of t. The quaternion rotates by the unit formula, unnormalised.
struct ReprojectionFunctor {
    double bearingA[3];
    double bearingB[3];
    double weight;

    template <typename T>
    bool operator()(const T* quaternion, const T* translation, T* residual) const;
};

// The residual of one point pair for the translation length sT and the rotation scale sR,
// against a fixed relative pose (q, t): pB − (sR·R(q)·pA + sT·t).
struct TranslationScaleFunctor {
    double pointA[3];
    double pointB[3];
    double pose[7];

    template <typename T>
    bool operator()(const T* translationLength, const T* rotationScale, T* residual) const;
};

// Fits the similarity and writes it into transform (column-major [s·R | t; 0 0 0 1], single
// precision). A transform with any NaN entry is first replaced by (pose of B)⁻¹·(pose of A);
// only the direction of its translation and the rotation of its upper-left block seed the fit.
// inliers is cleared and receives the gated bearing matches, in match order; their count is
// returned. The point lists pair pointsA[i] with pointsB[i] for i below pointsB.size();
// pointMatches must be at least as long (only its length is read).
uint64_t fitRelativeSim3(const SparseConfig& config, Eigen::Matrix4f& transform,
                         const std::vector<LoopMatch>& matches,
                         std::vector<LoopMatch> pointMatches, std::shared_ptr<const Frame> frameA,
                         std::shared_ptr<const Frame> frameB, const LoopPointList& pointsA,
                         const LoopPointList& pointsB, std::vector<LoopMatch>& inliers);

// Stage 1: unit quaternion and unit translation direction of pose (in/out), from the bearings;
// fills inliers (matches whose weighted residual norm after the robust pass is at most the mono
// inlier threshold) and returns their count.
uint64_t fitRotationAndDirection(const SparseConfig& config, double* pose,
                                 const std::vector<LoopMatch>& matches,
                                 std::vector<LoopMatch>& inliers, const Frame& frameA,
                                 const Frame& frameB);

// Appends to inliers (cleared first) every match whose norm is at most gate (a NaN norm fails);
// norms are index-aligned with matches.
void selectBearingInliers(const std::vector<LoopMatch>& matches, const std::vector<double>& norms,
                          double gate, std::vector<LoopMatch>& inliers);

// One solve of the bearing residuals of matches over the rotation and direction of pose
// (in/out), with the loop-fit Huber loss when robust, else plain. norms receives the weighted
// residual norm of every match at the solution, in match order.
void solveBearingProblem(const SparseConfig& config, double* pose,
                         const std::vector<LoopMatch>& matches, const Frame& frameA,
                         const Frame& frameB, std::vector<double>& norms, bool robust);

// Stage 2: the translation length and the rotation scale from the point pairs (robust), applied
// to pose: its quaternion becomes normalised times √sR, its translation sT times the direction.
// Without pairs both stay 1.
void fitTranslationAndScale(const SparseConfig& config, double* pose, const LoopPointList& pointsA,
                            const LoopPointList& pointsB,
                            const std::vector<LoopMatch>& pointMatches);

} // namespace slam
} // namespace bv
