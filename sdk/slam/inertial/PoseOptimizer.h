#pragma once

// bv::slam::FramePoseOptimizer refines the 6-degree-of-freedom pose of one reference camera
// against geometry already known in world coordinates: map points seen as keypoints (single
// camera, rectified stereo, two-camera rig, measured depth) and map line segments seen as image
// segments. It runs its own Levenberg-Marquardt solver with analytic Jacobians
// (PoseLevenbergMarquardt.h) over several passes: observations far from their projection at
// the initial pose start as outliers, each pass reclassifies every observation by its
// pyramid level's gate, and the final pass of several drops the robust weighting.
//
// The live pose solve borrows one from the World's scratch pools, fills the public members,
// points it at the configuration and calls optimize; emptyForReuse then empties it for the next
// solve, keeping the room of its containers and of the working sets optimize keeps between
// calls, so a warm solve allocates nothing. A reused optimiser solves exactly as a new one. No
// threads or locks: the call runs on the caller's thread. A copy shares the node pools of its
// hash tables with the original, so keep copies on the original's thread.
//
// Poses: `initialPose` and the result's pose are world-from-camera; the solver works on
// camera-from-world. Camera extrinsics are body-from-camera.

#include "slam/inertial/PoseInertialPrior.h"
#include "slam/inertial/PoseResidualSets.h"

#include "base/geometry/Pose3.h"
#include "base/pools/PooledHashContainers.h"
#include "features/keypoints/KeyPoint.h"
#include "slam/records/FrameId.h"
#include "slam/records/SparseConfig.h"

#include <KV/Intrinsics.h>

#include <Eigen/Core>

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

class CameraImage;

namespace bv {
namespace slam {

class Frame;
class World;
struct InertialState;
struct LiveImuRecord;
struct PointFeature;
struct PoseLossTable;
struct PointCostEntry;
struct LineCostEntry;

// One camera of the optimiser's camera table.
struct PoseOptimizerCamera {
    // Camera kinds: a camera with a depth sensor enables the depth residual, a stereo pair the
    // right-image residual, the third kind neither.
    static constexpr int32_t kDepthCamera = 1;
    static constexpr int32_t kStereoPair = 2;
    static constexpr int32_t kPlainCamera = 3;

    int32_t kind = kPlainCamera;
    KV::Intrinsics primary;
    KV::Intrinsics second; // the second camera of a stereo pair
    KV::Intrinsics third;  // the camera whose image patch residuals sample
    KV::Intrinsics fourth; // carried for the caller
    Pose3d secondPose;     // second-camera-from-first-camera
    // Maps a measured depth z to a/(z + b) + c, the quantity the depth residual compares.
    std::array<double, 3> depthModel = {1.0, 0.0, 0.0};
    Pose3d extrinsic; // body-from-camera
};

// One keypoint observing points[i] (element i observes point i).
struct OptimizerPointObservation {
    KeyPoint keypoint;      // x, y (pixels) and octave (pyramid level) are read
    KeyPoint rightKeypoint; // the right image's match: present when its size is positive
    double depth = std::numeric_limits<double>::quiet_NaN(); // measured depth, map units
    int32_t cameraIndex = -1;
    int32_t keypointIndex = -1;
    std::array<int32_t, 2> pointId = {-1, -1};
};

// One image segment observing lines[j].
struct OptimizerLineObservation {
    float x1 = std::numeric_limits<float>::quiet_NaN(); // first observed endpoint, pixels
    float y1 = std::numeric_limits<float>::quiet_NaN();
    float x2 = std::numeric_limits<float>::quiet_NaN(); // second observed endpoint
    float y2 = std::numeric_limits<float>::quiet_NaN();
    float stereo = std::numeric_limits<float>::quiet_NaN(); // no second-image measurement
    int32_t cameraIndex = -1;
    // Observations of the line's landmark in the map (1 for a provisional match); carried for
    // the solver.
    int32_t observationCount = 1;
    bool usable = true; // false: carried, never evaluated
};

// A world line segment by its two endpoints.
struct PoseOptimizerLine {
    Eigen::Vector3d first;
    Eigen::Vector3d second;
};

struct FramePoseOptimizerResult {
    static constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

    Pose3d pose; // refined world-from-camera pose of the reference camera
    Eigen::Vector3d startVelocity = Eigen::Vector3d::Constant(kNaN); // world frame
    Eigen::Vector3d endVelocity = Eigen::Vector3d::Constant(kNaN);
    Pose3d startPose;                   // world-from-camera at the start frame; inertial mode only
    std::vector<int32_t> inlierIndices; // point observations, ascending
    std::vector<bool> lineInliers;      // one bit per line observation
    // The passes the Ceres refinement solved: a pass that would solve the problem of the pass
    // before (no flag changed, the same losses) is not solved again.
    int32_t solvedPasses = 0;

    // Back to the values of a new result; the lists are emptied and keep their room.
    void emptyForReuse();
};

class FramePoseOptimizer
{
public:
    // Key of a frame's combined virtual camera in the camera table.
    static constexpr int32_t kFrameCamera = FeatureRef::kFrameCamera;
    // Landmark modes of the World: 1 and 3 refine against points, the others against lines.
    static constexpr int32_t kPointLandmarks = 1;
    static constexpr int32_t kPointAndLineLandmarks = 3;
    // Inliers needed after a pass: points mode fails below both point and line minima, lines
    // mode below the line minimum alone.
    static constexpr int32_t kMinPointInliers = 10;
    static constexpr int32_t kMinLineInliersWithPoints = 5;
    static constexpr int32_t kMinLineInliers = 4;

    FramePoseOptimizer();

    // Empties every input list and the camera table, keeping their room (the camera table its
    // pooled nodes), and puts every other input back to its default; the working sets of
    // optimize are emptied likewise. What follows solves exactly as a new optimiser would.
    void emptyForReuse();

    // The configuration the optimiser reads: *sharedConfig when set, else config.
    const SparseConfig& settings() const { return sharedConfig ? *sharedConfig : config; }

    // Refines the reference camera's pose. `landmarkMode` is the World's landmark mode
    // (kPointLandmarks without a World). True with the pose, the ascending point inlier indices
    // and the line inlier bits in `result`; false when too few inliers remain after a pass (or
    // no finite pose came out), and then the result keeps NaN values, an empty index list and
    // all line bits clear. A level count of the configured keypoint pyramid above
    // kMaxPyramidLevels also fails. Throws std::out_of_range for a camera index missing from
    // the camera table (also the reference camera's), an observation without its point or line,
    // or a keypoint level outside the configured pyramid.
    bool optimize(FramePoseOptimizerResult& result, int32_t landmarkMode = kPointLandmarks);

    // Empties both working sets (their room kept) and fills them from the members (see
    // optimize). False, with the sets untouched, when the configured pyramid level count is not
    // 1 to kMaxPyramidLevels.
    bool buildResidualSets(PointResidualSet& pointSet, LineResidualSet& lineSet) const;

    // Fills the inertial prior from the live IMU record, the inertial state, gravity and the
    // velocities, and the three velocity vectors (world frame; all NaN while no prior is
    // formed). Without a live record, an inertial state, a positive IMU mode or a valid
    // pre-integration the prior stays disabled (NaN weight) and the pose is refined from the
    // visual residuals alone. IMU mode 2 with gravity known gives the full prior (velocities as
    // variables; with fixedSigmaStartPrior also the start pose), otherwise a rotation-only one.
    // The start-velocity estimate stays NaN: no previous-state prior is formed.
    void buildInertialPrior(PoseInertialPrior& prior, Eigen::Vector3d& startVelocityEstimate,
                            Eigen::Vector3d& startVelocity, Eigen::Vector3d& endVelocity) const;

    // The Ceres variant of optimize (points mode): one Ceres cost per observation, a rotation
    // prior or full inertial cost against the live IMU record's start state (IMU mode 1, or
    // modes 2 and 3 with known gravity; needs a valid live record and the inertial state), and
    // passes that each start again from the initial pose, all robust but the last of several.
    // After each pass every point and usable line is reclassified by its gate; fewer than 10
    // point inliers and fewer than 5 passing lines fail. True with the pose, the inlier lists
    // and, with the full inertial cost only, both velocities. False, with the result's pose and
    // velocities untouched, also when the pass count is not positive, a solve fails or a pass
    // would have no residual at all. Throws std::out_of_range like optimize.
    bool optimizeWithCeres(FramePoseOptimizerResult& result) const;

    // The direct intensity residuals of the final pass: for every inlier point whose source
    // observation names a frame the World holds (keyframe map first, then its other frame
    // holders), a (2R+1)² patch (R the configured patch radius) around the point's projection
    // into that frame's image, each pixel back-projected at the point's depth into the world,
    // with its bilinear intensity and gradients; points behind the source camera or whose patch
    // with a one-pixel border leaves the image give none. Sets the set's patch weight and the
    // current image and camera it is evaluated in. Nothing without referenceFrame.
    // std::out_of_range when the camera table has no frame camera (17765).
    void preparePatchResiduals(PointResidualSet& pointSet, const World& world) const;

    // The Ceres cost entries of every point and line observation, in observation order.
    void buildCeresCosts(const PoseLossTable& losses, std::vector<PointCostEntry>& points,
                         std::vector<LineCostEntry>& lines) const;

    // Inputs, filled by the caller.
    std::vector<const PointFeature*> mapPoints; // index-aligned with points, or empty
    std::vector<Eigen::Vector3d> points;        // world points
    std::vector<PoseOptimizerLine> lines;       // world line segments
    std::vector<OptimizerPointObservation> pointObservations;
    std::vector<OptimizerLineObservation> lineObservations;
    int32_t referenceCamera = 0;
    // Keyed by camera index; its nodes come from a pool of its own, so a reused optimiser's table
    // allocates nothing once warm.
    PooledHashMap<int32_t, PoseOptimizerCamera> cameras;
    SparseConfig config;
    // When set, read in place of config (not owned; it must outlive the calls), so a caller that
    // holds the configuration already copies nothing.
    const SparseConfig* sharedConfig = nullptr;
    Pose3d initialPose; // world-from-camera of the reference camera
    FrameId frameId;
    // Inertial inputs (world frame): the velocities at the start of the live IMU interval and
    // of the refined frame, and gravity (a NaN component: not available).
    Eigen::Vector3d startVelocity = Eigen::Vector3d::Constant(FramePoseOptimizerResult::kNaN);
    Eigen::Vector3d endVelocity = Eigen::Vector3d::Constant(FramePoseOptimizerResult::kNaN);
    Eigen::Vector3d gravity = Eigen::Vector3d::Constant(FramePoseOptimizerResult::kNaN);
    const LiveImuRecord* liveImu = nullptr;      // not owned; null when absent
    const InertialState* inertialState = nullptr; // not owned; null when absent
    bool usePreviousState = false;
    bool fixedSigmaStartPrior = false;
    // Observations farther than 75 pixels from their projection at the initial pose start as
    // outliers.
    bool reprojectionGate = true;
    // Start-state prior sigmas: radians, metres, metres per second; while any is NaN the
    // configuration's start-prior sigmas are used.
    Eigen::Vector3d startPriorSigmas = Eigen::Vector3d::Constant(FramePoseOptimizerResult::kNaN);
    // The patch residuals of the final pass (with config.posePatchResiduals()): the World whose
    // frames the patches are cut from, the reference frame and the current camera image. The
    // World's pose-refinement steps leave them empty, and then no patch residual is formed.
    const World* world = nullptr; // not owned
    std::shared_ptr<Frame> referenceFrame;
    std::shared_ptr<CameraImage> currentImage;
    // Compare every analytic Jacobian with central differences and print mismatches to
    // standard output (PoseJacobianCheck.h).
    bool checkJacobians = false;

private:
    // The working sets of optimize, kept between calls for their room (buildResidualSets empties
    // them before filling).
    PointResidualSet m_pointSet;
    LineResidualSet m_lineSet;
};

} // namespace slam
} // namespace bv
