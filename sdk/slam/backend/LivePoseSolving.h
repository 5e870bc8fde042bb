#pragma once

// The live pose solve of the pose-solving tracking steps: whether the matches are enough, the
// problem built from them (map points and lines in world coordinates, the live observations, one
// camera record per camera; the frame pose optimiser's inputs), the prior-based refinement or,
// without a usable prior, PnP inside RANSAC, the acceptance of the result, and the split of the
// matches into inliers, which stay, and outliers, which move to the rejected lists. For the live
// frame as a whole and for a set of camera records moved rigidly with one anchor camera. On the
// World's queue, without locks. The optimiser, its result and the working lists are borrowed from
// the World's scratch pools (made for the call without them), so once they are warm a solve by
// the optimiser's own passes allocates nothing.

#include "slam/inertial/PoseOptimizer.h"
#include "slam/records/FeatureMatch.h"
#include "slam/records/Frame.h"
#include "slam/records/LineConstraintRecord.h"

#include <Eigen/Core>

#include <cstdint>
#include <vector>

namespace bv {

struct SparseConfig;

namespace slam {

class World;
struct LiveImuRecord;

// The World's metric counting the solves solveLivePose ran (those given enough matches).
extern const char* const kLivePoseSolveCounter;

// The PnP fallback's RANSAC: iterations and confidence (its gate is monoReprojectionGate).
constexpr int32_t kLivePnpIterations = 1000;
constexpr double kLivePnpConfidence = 0.99999;
constexpr size_t kLivePnpMinPoints = 4;

// Whether the counts allow a solve: landmark modes 1 and 3 need minTrackedPoints points, mode 2
// minTrackedLines lines; other modes never.
bool enoughLiveMatches(const SparseConfig& config, int32_t landmarkMode, size_t points,
                       size_t lines);

// Runs the optimiser that the configuration's livePoseSolver names (1 its Ceres refinement, 2 its
// own Levenberg-Marquardt passes; any other runs nothing and `solved` stays 0). False without
// running when the optimiser holds too few points (landmark modes 1, 3) or lines (mode 2).
// Otherwise points the optimiser at the configuration (its sharedConfig: `config` must outlive
// any further use of the optimiser), sets the initial pose and, with a start velocity free of
// NaN, the IMU record, the inertial state, gravity from the live biases and both velocities
// (all NaN otherwise), runs, and copies the pose, the inliers, the line bits and the velocities
// back; true.
bool runPoseRefinement(const SparseConfig& config, World& world, FramePoseOptimizer& optimizer,
                       Pose3d& pose, uint8_t& solved, Eigen::Vector3d& startVelocity,
                       Eigen::Vector3d& endVelocity, std::vector<int32_t>& inliers,
                       std::vector<bool>& lineInliers, const LiveImuRecord* liveImu = nullptr);

// Accepts a solution with enough inliers (points in landmark modes 1 and 3, set line bits in
// mode 2): the pose becomes the solved one, true. Otherwise the inliers are emptied, the line
// bits cleared (one per line match), the pose and both velocities NaN, false.
bool acceptLivePoseSolution(const SparseConfig& config, const World& world,
                            const std::vector<FeatureMatch>& pointMatches,
                            const std::vector<FeatureMatch>& lineMatches, bool solverOk,
                            const Pose3d& solvedPose, std::vector<int32_t>& inliers,
                            std::vector<bool>& lineInliers, Pose3d& pose,
                            Eigen::Vector3d& startVelocity, Eigen::Vector3d& endVelocity);

// The pose from scratch: the world points of the matches whose landmark is found and the pixels
// of their live keypoints, PnP inside RANSAC (kLivePnpIterations, monoReprojectionGate pixels,
// kLivePnpConfidence) with the pose as its guess when it has no NaN. The inliers index the
// matches. True with at least kLivePnpMinPoints inliers. A keypoint index outside the view's
// keypoints throws std::out_of_range.
bool estimatePoseByPnp(const World& world, const SparseConfig& config, const Frame& view,
                       const std::vector<FeatureMatch>& pointMatches,
                       std::vector<int32_t>& inliers, Pose3d& pose);

// The live frame's solve from its matches (every landmark must exist: solveLivePose drops the
// matches whose landmark has gone). With a livePoseSolver other than 0 and a prior free of NaN
// the problem is built (points unless landmark mode 2, lines with trackLines; the camera record
// under Frame::kFrameCamera with `cameraExtrinsics`) and refined; otherwise PnP, both velocities
// NaN. Then the acceptance. False with nothing written when the counts do not allow a solve.
// Each line observation carries its landmark's observation count (1 for a provisional match)
// and enters the refinement only when lineConstraintMode admits its landmark; a built problem
// with lines copies the line matches, the inverse of the prior and those verdicts into
// `lineRecord` when given (solveLivePose gives the World's lineConstraintRecord). The camera
// variant below admits lines alike.
bool buildAndSolveLivePose(const SparseConfig& config, World& world, const Frame& frame,
                           const Pose3d& cameraExtrinsics,
                           const std::vector<FeatureMatch>& pointMatches,
                           std::vector<int32_t>& inliers,
                           const std::vector<FeatureMatch>& lineMatches,
                           std::vector<bool>& lineInliers, Pose3d& pose,
                           Eigen::Vector3d& startVelocity, Eigen::Vector3d& endVelocity,
                           const LiveImuRecord* liveImu = nullptr,
                           LineConstraintRecord* lineRecord = nullptr);

// The same over camera records of the frame: each match's camera index names the record its
// keypoint or segment belongs to; one camera record per record index, keyed by it; `anchor`'s
// pose is solved (PnP in the anchor's record for the fallback).
bool buildAndSolveCameraPose(const SparseConfig& config, World& world, const Frame& frame,
                             const std::vector<FeatureMatch>& pointMatches,
                             std::vector<int32_t>& inliers,
                             const std::vector<FeatureMatch>& lineMatches,
                             std::vector<bool>& lineInliers, const std::vector<int32_t>& cameras,
                             int32_t anchor, Pose3d& pose, Eigen::Vector3d& startVelocity,
                             Eigen::Vector3d& endVelocity);

// The IMU coupling's write-back of a solve's two velocities (the IMU's velocity in the world at
// the start frame of the pre-integration and at the live frame): the start frame's, then the live
// frame's (Frame::setLinearVelocityFromCamera through imuFromColor). Only when neither velocity
// holds a NaN, for a solver may return a partial one; true when they were set.
bool applySolvedVelocities(Frame& start, Frame& live, const Eigen::Vector3d& startVelocity,
                           const Eigen::Vector3d& liveVelocity, const Pose3d& imuFromColor);
// The same for camera records `cameras` of both frames (the stored camera velocities; a record
// index beyond the start frame's records is left out there, one beyond the live frame's throws
// std::out_of_range).
bool applySolvedVelocities(Frame& start, Frame& live, const std::vector<int32_t>& cameras,
                           const Eigen::Vector3d& startVelocity,
                           const Eigen::Vector3d& liveVelocity);

// The live frame's pose against the live slot's matches. False at once, nothing changed, before
// the first keyframe. The rejected lists are emptied and matches whose landmark has gone are
// dropped; with enough matches the pose is solved and, when accepted, set (with the IMU
// coupling of inertialPoseCoupling 2, valid pre-integration and biases and a previous live
// frame, the velocities of both frames too: applySolvedVelocities). In landmark modes
// 1 and 3 the inliers stay as the point matches, in the order of the inlier list, and the
// others are flagged and move to the rejected points; with trackLines the line matches split
// likewise by their bits. Without an accepted pose and with resetPoseOnSolveFailure the point
// and line lists are emptied and the pose becomes NaN. Each solve counts in the World's
// kLivePoseSolveCounter. The slot's depthCheckedInliers becomes the number of accepted point
// inliers whose measured depth the refinement compared through the plain disparity model (metric
// depth the configuration weighs, depthTermsWithoutShiftModel); 0 for any other solve.
bool solveLivePose(const SparseConfig& config, World& world);

// The pose of camera record `anchor` of the live frame from the matches of the listed records,
// the other listed records moved rigidly with it (T · E_anchor⁻¹ · E_k, E a record's
// body-from-camera pose). The listed records' lists are gathered and emptied; when accepted
// the inliers go back to their records' point (line) lists and the others to their rejected
// lists; when not, the matches are dropped and, with resetPoseOnSolveFailure, the listed
// records' poses become NaN. A record index outside the live frame's records throws
// std::out_of_range.
bool solveCameraPoses(const SparseConfig& config, World& world, const std::vector<int32_t>& cameras,
                      int32_t anchor);

} // namespace slam
} // namespace bv
