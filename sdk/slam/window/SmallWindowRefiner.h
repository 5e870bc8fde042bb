#pragma once

// The small-window refinement of visual-inertial tracking. Every frame, the refiner re-estimates
// the pose, IMU velocity, both biases and gravity of the newest frames (the window, three at
// most by default) against fixed map points, IMU pre-integration, bias and gravity random walks,
// norm priors and one prior on the window's first frame. The window restarts from a keyframe,
// whose covariance from the local bundle adjustment becomes the first frame's prior; after each
// solve the newest frame keeps its marginal information (square-root information and residual),
// and when the window outgrows its size its oldest frame is marginalised into a dense prior on
// the next one.
//
// SmallWindowRefiner.cpp: the driver (gate, restart, solve, write-back, timings);
// SmallWindowProblem.cpp: the factors of a step; SmallWindowMarginalization.cpp: the newest
// frame's information and the marginalisation; SmallWindowDiagnostics.cpp: the window
// covariance's check, the factor graph and the cost report.
//
// Everything runs on the World's thread; the refiner has no lock of its own.

#include "slam/window/LocalBaInertialComponent.h"
#include "slam/window/MarginalRecords.h"
#include "slam/window/WindowFactor.h"

#include "slam/geometry/Se3Pose.h"
#include "slam/inertial/InertialStateBlocks.h"
#include "slam/records/FrameId.h"

#include <ceres/loss_function.h>
#include <ceres/manifold.h>
#include <ceres/problem.h>

#include <Eigen/Core>

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace bv {

struct SparseConfig;

namespace slam {

class Frame;
class World;
struct LiveFrameSlot;

// Tangent dimensions of one frame's state: pose 6, velocity, gyroscope bias, accelerometer bias,
// gravity 3 each.
constexpr int kSmallWindowStateSize = 18;
using SmallWindowMatrix = Eigen::Matrix<double, kSmallWindowStateSize, kSmallWindowStateSize>;
using SmallWindowVector = Eigen::Matrix<double, kSmallWindowStateSize, 1>;

// The factor families of a step (WindowFactor::kind).
enum SmallWindowFactorKind : int32_t {
    kSmallWindowMonoPoint = 0,
    kSmallWindowTwoCameraPoint = 1,
    kSmallWindowRectifiedPoint = 2,
    kSmallWindowInertial = 3,
    kSmallWindowAccelNorm = 4,
    kSmallWindowAccelWalk = 5,
    kSmallWindowGyroWalk = 6,
    kSmallWindowGravityNorm = 7,
    kSmallWindowGravityWalk = 8,
    kSmallWindowFirstFramePrior = 9,
};

// Names of the step's timing series (pairs of live-frame time and milliseconds), each kept only
// while its text is among the configuration's enabled flags.
extern const char* const kSmallWindowStepTimeFlag;
extern const char* const kSmallWindowSolveTimeFlag;
extern const char* const kSmallWindowWriteBackTimeFlag;

// One frame of the window: its five parameter blocks (pose, velocity, gyroscope bias,
// accelerometer bias, gravity) and where it came from.
struct FrameOptimizationData {
    std::shared_ptr<LiveFrameSlot> frameRecord; // empty for a keyframe taken from the map
    std::shared_ptr<Frame> frame;
    FrameId frameId;
    double timestamp;
    double pose[7] = {0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0}; // camera from world (the inverse pose)
    double velocity[3];                                   // of the IMU, world
    double gyroBias[3];
    double accelBias[3];
    double gravity[3];
    bool isMapKeyframe = false;
    std::shared_ptr<ceres::Manifold> poseParameterizationOverride;

    FrameOptimizationData();
    InertialStateBlocks blocks();
    // The current block values with the frame's id.
    MarginalStateMean snapshot() const;
};

using FrameDataList = std::vector<std::shared_ptr<FrameOptimizationData>>;

// One step's frames (the window oldest first, then the live frame) and its factors in the order
// they were built.
struct ProblemOptimizationData {
    FrameDataList frames;
    std::vector<WindowFactor> factors;
};

// Per pyramid level: information weight, its sigma, the single-camera and stereo thresholds;
// then four Huber losses and one trivial loss.
struct ObservationNoiseTables {
    static constexpr int kLossCount = 5;
    static constexpr int kTrivialLoss = 4;

    std::vector<double> levelWeight;
    std::vector<double> levelSigma;
    std::vector<double> monoThreshold;
    std::vector<double> stereoThreshold;
    std::array<std::unique_ptr<ceres::LossFunction>, kLossCount> losses;

    void rebuild(const SparseConfig& config);
};

// The geometry of one camera image of the frame whose visual factors are being built.
struct SmallWindowCamera {
    bool rectifiedPair = false;
    Se3Pose<double> stereoPose = Se3Pose<double>::identity(); // second camera from the first
    bool hasExtrinsics = false;
    Se3Pose<double> extrinsicPose = Se3Pose<double>::identity(); // camera from the frame's body
};

// Costs of the visual (kinds 0 to 2) and inertial (kind 3) factors of a step, in all and per
// frame (by the factor's frameId).
struct FactorCostSums {
    int32_t inertialCount = 0;
    int32_t visualCount = 0;
    double inertialCost = 0.0;
    double visualCost = 0.0;
};

struct FactorCostTally : FactorCostSums {
    std::unordered_map<FrameId, FactorCostSums, FrameIdHash> perFrame;
};

// The step's factor graph as DOT text: node and edge statements in the order they were formed.
class SmallWindowGraph
{
public:
    explicit SmallWindowGraph(std::string name) : m_name(std::move(name)) {}

    void addNode(const std::string& node, const std::string& attributes);
    void addEdge(const std::string& from, const std::string& to, const std::string& attributes);
    // "digraph <name> {", the statements, "}".
    std::string dot() const;

private:
    std::string m_name;
    std::vector<std::string> m_statements;
};

struct SmallWindowState {
    bool estimateGravity = true;
    std::deque<std::shared_ptr<FrameOptimizationData>> window; // oldest first
    InertialJointCovariance windowCovariance;     // from the restart keyframe's block covariances
    InertialJointCovariance firstFrameCovariance; // the restart keyframe's local-BA covariance
    Eigen::MatrixXd marginalSqrtInformation;    // 18 x 18 once marginalised
    Eigen::MatrixXd marginalResidual;           // 18 x 1 once marginalised
    bool firstFrameFromLocalBa = false;
    ObservationNoiseTables noiseTables;
    std::vector<SmallWindowCamera> cameras;
    std::shared_ptr<ceres::Manifold> poseParameterization;
    bool accelNormNodeShown = false;
    bool gravityNormNodeShown = false;
    std::unique_ptr<SmallWindowGraph> graph;
    bool active = false;
    bool restartPending = false;

    // The diagnostics' last texts: the state check that failed, the graph of the last step that
    // described one, the cost report.
    std::string lastStateCheck;
    std::string lastGraph;
    std::string lastCostReport;

    SmallWindowState();
    // The manifold of a frame's pose block: its override, else the shared one.
    ceres::Manifold* poseManifoldOf(const FrameOptimizationData& frame) const;
};

class SmallWindowRefiner
{
public:
    SmallWindowRefiner();
    ~SmallWindowRefiner();
    SmallWindowRefiner(const SmallWindowRefiner&) = delete;
    SmallWindowRefiner& operator=(const SmallWindowRefiner&) = delete;

    // One step for the World's live frame: true when a solve ran and did not fail.
    bool refine(const SparseConfig& config, World& world);
    // A restart from the reference keyframe is due (after every local-BA write-back).
    void requestRestart();
    bool isActive() const;

    SmallWindowState& state() { return *m_state; }
    const SmallWindowState& state() const { return *m_state; }

private:
    std::unique_ptr<SmallWindowState> m_state;
};

// The World's refiner in its windowOptimizer handle: made on first use, or null when there is
// none yet.
SmallWindowRefiner& smallWindowRefinerOf(World& world);
SmallWindowRefiner* existingSmallWindowRefiner(World& world);

// --- Steps of the refiner, on its state (also used by the tests) ---

// A window record of the frame: inverse pose, IMU velocity through the World's extrinsic, the
// frame's nine inertial values; a map keyframe when record is empty.
std::shared_ptr<FrameOptimizationData> makeFrameOptimizationData(
    const std::shared_ptr<LiveFrameSlot>& record, const std::shared_ptr<Frame>& frame,
    const World& world);
// Restarts the window from a keyframe when one is due; false when no restart happened.
bool restartFromKeyframe(SmallWindowState& state, const SparseConfig& config, World& world);
// Writes the window's states back into the frames (live appended first), stores the newest
// frame's information and marginalises the oldest frame when the window outgrows its size.
void writeBackWindow(SmallWindowState& state, const SparseConfig& config, World& world,
                     ProblemOptimizationData& data,
                     const std::shared_ptr<FrameOptimizationData>& live);

// The factors; each is appended to data.factors and added to the problem when built.
void addVisualFactors(SmallWindowState& state, const SparseConfig& config, World& world,
                      ProblemOptimizationData& data, ceres::Problem& problem, bool robust);
void addInertialFactors(SmallWindowState& state, const SparseConfig& config, World& world,
                        ProblemOptimizationData& data, ceres::Problem& problem);
void addFirstFramePrior(SmallWindowState& state, ProblemOptimizationData& data,
                        ceres::Problem& problem);

// S and T of a symmetric A: S = V diag(√(λ + ε)) Vᵀ and T = S⁻¹ with ε = 1e-8 λmax, eigenvalues
// below 0 taken as 0, so SᵀS = A + εI and SᵀT = I.
struct SquareRootInformation {
    SmallWindowMatrix S;
    SmallWindowMatrix T;
};
SquareRootInformation squareRootInformation(const SmallWindowMatrix& a);
// The newest frame's information: the window's factors collapsed onto its 18 dimensions, stored
// in its frame. Nothing is stored when the evaluation fails or gives no finite result.
bool computeNewestFrameInformation(SmallWindowState& state, const SparseConfig& config,
                                   const ProblemOptimizationData& data);
// The oldest frame's factors collapsed onto the next frame: the marginalisation prior of the
// next steps. Nothing is stored when the evaluation fails or gives no finite result.
bool marginalizeOldestFrame(SmallWindowState& state, const ProblemOptimizationData& data);

// Diagnostics.
void stateCheck(SmallWindowState& state, const SparseConfig& config, const char* label);
FactorCostTally tallyFactorCosts(const ProblemOptimizationData& data, ceres::Problem& problem);
std::string composeCostReport(const FactorCostTally& before, const FactorCostTally& after,
                              const std::vector<FrameOptimizationData>& snapshots,
                              const FrameDataList& frames);
// The node name of a frame in the graph.
std::string graphNodeName(const FrameId& id);

} // namespace slam
} // namespace bv
