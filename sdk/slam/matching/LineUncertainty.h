#pragma once

// How well a refined line landmark's two endpoints are determined: the lines queued in the Map's
// pending set become jobs (their usable observations, the home observation as reference), each
// job is estimated, and the spreads are written back as the line's two segment parameters.
// Mode 0 measures the variance of each endpoint's range along its reference viewing ray over 100
// Monte Carlo trials (camera poses and segment ends jittered, seed 7 for every line), mode 1 the
// variance of the length ratio over the same trials, mode 2 the covariance of the two ranges
// from one Ceres problem; other modes run the trials and store nothing. Lines whose spreads are
// already below the threshold get no job. Modes 0 and 1 run in the World's fourth job slot
// (requestLineSegmentRefresh), the others inline in the refinement pass.

#include "slam/records/FrameId.h"
#include "slam/records/FrameParts.h"

#include "base/geometry/Pose3.h"

#include <KV/Intrinsics.h>

#include <Eigen/Core>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace bv {

struct SparseConfig;

namespace slam {

class Frame;
class World;

// One observation of a job's line: the segment's ends (pixels), the camera and its pose.
struct LineObservationSample {
    Eigen::Vector2d start = Eigen::Vector2d::Zero();
    Eigen::Vector2d end = Eigen::Vector2d::Zero();
    KV::Intrinsics intrinsics;
    Pose3d cameraFromWorld;
    std::shared_ptr<const Frame> holder; // keeps the observing frame alive while the job lives
};

struct LineUncertaintyJob {
    std::vector<LineObservationSample> observations;
    Vector3 endpointA = kNaNVector3; // world coordinates, from the home observation
    Vector3 endpointB = kNaNVector3;
    double spreadA = kNaN; // on entry the line's segment parameters, on exit the estimate
    double spreadB = kNaN;
    int32_t referenceIndex = -1; // the home observation's sample
    FeatureRef landmark;
};

using LineUncertaintyJobs = std::vector<LineUncertaintyJob>;

// Trials of one Monte Carlo estimate and the least number that must succeed for a result.
constexpr int32_t kLineUncertaintyTrials = 100;
constexpr int32_t kLineUncertaintyMinSuccesses = 90;
// The generator's seed at the start of every estimate.
constexpr uint32_t kLineUncertaintySeed = 7;
// Jitter of one trial: rotation angle (radians, ±0.1 degree), translation (metres per axis) and
// segment ends across the segment (pixels).
constexpr double kLineTrialAngle = 0.0017453292;
constexpr float kLineTrialOffset = 0.0025f;

// Takes the Map's pending lines (the set is emptied) and appends one job per line that still
// exists, whose spreads are not both below the mode's threshold (NaN never is), whose home
// observation is among its inlier observations in keyframes of the Map, and that has at least
// lineUncertaintyMinObservations samples. A stereo frame without camera records gives a second
// sample (the predicted second-camera segment) when stereoLineResiduals is set and both segment
// depths are known. An observation naming a camera record or segment the frame does not have
// throws std::out_of_range. Returns true.
bool collectLineUncertaintyJobs(const SparseConfig& config, World& world,
                                LineUncertaintyJobs& jobs);

// Whether trial `trial` (0 to 99) is to be counted as failed whatever it gives; for tests that
// need failures at known trials.
using LineTrialFailure = std::function<bool(int32_t trial)>;

// Estimates one job in the configuration's mode (see the file comment), reading the job's samples
// and its reference sample `referenceIndex` (std::out_of_range when outside). spreadA and spreadB
// are overwritten only when an estimate is made: mode 0 or 1 with at least 90 successful trials,
// mode 2 with positive initial ranges and a covariance.
void estimateLineEndpointUncertainty(const SparseConfig& config, double& spreadA,
                                     double& spreadB, const Vector3& endpointA,
                                     const Vector3& endpointB, const LineUncertaintyJob& job,
                                     int32_t referenceIndex,
                                     const LineTrialFailure& injectedFailure = nullptr);

// estimateLineEndpointUncertainty for every job in order, with the job's own fields.
void estimateLineUncertaintyJobs(const SparseConfig& config, LineUncertaintyJobs& jobs);

// Writes every job's spreads into its line (setSegmentParameters) when the line still exists.
void applyLineUncertaintyResults(const SparseConfig& config, World& world,
                                 const LineUncertaintyJobs& jobs);

// The background line job on the World's fourth job slot (taskSlot4). When the slot is busy (or
// absent) nothing happens and the pending lines stay queued; otherwise the jobs are collected
// now, estimated on the slot's queue with a copy of the configuration, and applied when the
// result comes back (applyLineSegmentRefresh), requested at the live frame's mid-exposure time.
// Returns true.
bool requestLineSegmentRefresh(const SparseConfig& config, World& world);

// The line job's consumer: applyLineUncertaintyResults of the job list the result holds.
void applyLineSegmentRefresh(const SparseConfig& config, World& world,
                             const std::shared_ptr<void>& work);

// The label the line job's results carry.
constexpr const char* kLineRefreshJobLabel = "kv.slam.line-refresh";
// Job priority of the line job (its posted results run at queue priority 0).
constexpr int32_t kLineRefreshJobPriority = 2;

// The pinhole pixel (no distortion) in the second camera of a stereo pair of the first-camera
// pixel (u, v) at `depth`, through secondFromFirst.
Eigen::Vector2d predictSecondCameraPixel(double u, double v, double depth,
                                         const KV::Intrinsics& first, const Pose3d& secondFromFirst,
                                         const KV::Intrinsics& second);

// The names the rest of the SLAM knows the line job and its steps by.
using LineRefreshWork = LineUncertaintyJobs;

} // namespace slam
} // namespace bv
