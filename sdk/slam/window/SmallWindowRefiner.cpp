// The small-window refiner's driver: the gate, the restart from a keyframe, the solve, the
// write-back and the step's timings.

#include "slam/window/SmallWindowRefiner.h"

#include "slam/window/LocalParameterisations.h"
#include "slam/window/WindowSolverOptions.h"

#include "slam/geometry/PoseConversions.h"
#include "slam/records/Frame.h"
#include "slam/records/ImuChainMotion.h"
#include "slam/records/SparseConfig.h"
#include "slam/world/World.h"

#include "base/Log.h"
#include "base/profiling/SteadyClock.h"
#include "base/visual/VisualLogger.h"

#include <ceres/solver.h>

#include <cmath>
#include <limits>

namespace bv {
namespace slam {

// Runs one refinement step per call for the live frame. After the gate it drops a window that
// cannot continue, restarts from a keyframe where needed, and solves a Ceres problem over the
// window's frames plus the live one. The solved values are then copied into the Frames, and a
// window that has grown too long loses its oldest frame to the prior. SmallWindowState carries the
// window and that prior from step to step, while the problem and its factors last for a single
// call. The window and the step's data share the same frame objects, so the solver works directly
// on the window's state.
const char* const kSmallWindowStepTimeFlag = "smallWindowStepTime";
const char* const kSmallWindowSolveTimeFlag = "smallWindowSolveTime";
const char* const kSmallWindowWriteBackTimeFlag = "smallWindowWriteBackTime";

namespace {

// Marks a value that has not been set; the checks for usable input look for NaN.
constexpr double kNaNValue = std::numeric_limits<double>::quiet_NaN();
constexpr int32_t kRestartKeyframeStatus = 3;
constexpr int32_t kSmallWindowInertialLevel = 2;
constexpr int kSmallWindowIterations = 10;
constexpr double kSmallWindowFunctionTolerance = 1e-6;
constexpr double kGradientCheckPrecision = 1e-4;
// First row of each block in the joint covariance: pose 0–5, velocity 6–8, gyroscope bias 9–11,
// accelerometer bias 12–14 and, when present, gravity 15–17.
constexpr int kCovariancePoseRow = 0;
constexpr int kCovarianceVelocityRow = 6;
constexpr int kCovarianceGyroRow = 9;
constexpr int kCovarianceAccelRow = 12;
constexpr int kCovarianceRowsWithoutGravity = 15;

void setNaN3(double* v)
{
    v[0] = v[1] = v[2] = kNaNValue;
}

void copy3(const Vector3& from, double* to)
{
    for (size_t k = 0; k < 3; ++k)
        to[k] = from[k];
}

Vector3 vector3Of(const double* v) { return {v[0], v[1], v[2]}; }

std::shared_ptr<Frame> frameOfSlot(const std::shared_ptr<LiveFrameSlot>& slot)
{
    return slot ? slot->frame : nullptr;
}

// The restart keyframe's block covariances as one matrix (pose, velocity, gyroscope bias,
// accelerometer bias and, when estimated, gravity); false when a block is not set.
bool assembleWindowCovariance(const Frame& frame, bool withGravity, InertialJointCovariance& out)
{
    const InertialCovariances blocks = readStoredCovariances(frame);
    // For the two 6 × 6 blocks the first element stands for the whole block. The checks come
    // before any write to out, so a failure leaves it as it was.
    if (std::isnan(blocks.pose(0, 0)) || std::isnan(blocks.accelGravity(0, 0)) ||
        blocks.velocity.hasNaN() || blocks.gyro.hasNaN())
        return false;
    // 15 rows without gravity, 18 with it.
    const int n = kCovarianceRowsWithoutGravity + (withGravity ? 3 : 0);
    // Starts from zeros because only the diagonal blocks are known: velocity, for instance, is
    // taken as uncorrelated with pose.
    Eigen::MatrixXd m = Eigen::MatrixXd::Zero(n, n);
    m.block<6, 6>(kCovariancePoseRow, kCovariancePoseRow) = blocks.pose;
    m.block<3, 3>(kCovarianceVelocityRow, kCovarianceVelocityRow) = blocks.velocity;
    m.block<3, 3>(kCovarianceGyroRow, kCovarianceGyroRow) = blocks.gyro;
    // Without gravity only the accelerometer bias's part of the joint block fits.
    if (withGravity)
        m.block<6, 6>(kCovarianceAccelRow, kCovarianceAccelRow) = blocks.accelGravity;
    else
        m.block<3, 3>(kCovarianceAccelRow, kCovarianceAccelRow) =
            blocks.accelGravity.topLeftCorner<3, 3>();
    out.covariance.matrix = std::move(m);
    out.covariance.includePose = true;
    out.covariance.includeGravity = withGravity;
    out.marker = 0;
    return true;
}

ceres::Solver::Options smallWindowSolverOptions(const SparseConfig& config)
{
    ceres::Solver::Options options;
    useSparseSchur(options);
    // Set after useSparseSchur so that this type holds whatever the helper has chosen.
    options.linear_solver_type = ceres::SPARSE_SCHUR;
    // Follows the local bundle adjustment's setting: 1 selects dogleg, any other value
    // Levenberg-Marquardt.
    options.trust_region_strategy_type =
        config.localBaTrustRegion == 1 ? ceres::DOGLEG : ceres::LEVENBERG_MARQUARDT;
    options.max_num_iterations = kSmallWindowIterations;
    options.function_tolerance = kSmallWindowFunctionTolerance;
    options.logging_type = ceres::SILENT;
    options.minimizer_progress_to_stdout = false;
    options.check_gradients = false;
    options.gradient_check_relative_precision = kGradientCheckPrecision;
    return options;
}

// The window's frames and the live frame as graph nodes.
void describeFrames(SmallWindowState& state, const FrameDataList& frames)
{
    if (!state.graph)
        return;
    for (size_t i = 0; i < frames.size(); ++i) {
        const FrameOptimizationData& f = *frames[i];
        // The live frame is the last in the list, as refine() appends it after the window's
        // frames.
        const bool live = i + 1 == frames.size();
        std::string label = graphNodeName(f.frameId);
        if (f.isMapKeyframe)
            label += " [KF]";
        state.graph->addNode(graphNodeName(f.frameId),
                             "label=\"" + label + "\", " +
                                 (live ? "style=filled, fillcolor=green"
                                       : "style=filled, fillcolor=gray"));
    }
}

// The graph's image in the visual logger; without a renderer of DOT text a blank image stands
// for it.
void showGraphImage(SmallWindowState& state)
{
    if (!state.graph || VisualLogger::instance().verbosity() < 2)
        return;
    // Made once and shared. The image holds a bare pixel pointer, and its owner field keeps the
    // four bytes alive for as long as the image is in use.
    static const std::shared_ptr<const std::array<uint8_t, 4>> blank =
        std::make_shared<const std::array<uint8_t, 4>>(std::array<uint8_t, 4>{0, 0, 0, 0});
    VisualImage image;
    image.pixels = blank->data();
    image.width = 1;
    image.height = 1;
    image.stride = 4;
    image.owner = blank;
    VisualLogger::instance().showRgbaImage(image, "Small Window Graph");
}

} // namespace

// The NaNs let an object made without a Frame be told from one that has been filled in.
FrameOptimizationData::FrameOptimizationData() : timestamp(kNaNValue)
{
    setNaN3(velocity);
    setNaN3(gyroBias);
    setNaN3(accelBias);
    setNaN3(gravity);
}

// Hands out pointers into this object, not copies. The object has to stay at its address while a
// problem uses them, which is why frames are held by shared pointer.
InertialStateBlocks FrameOptimizationData::blocks()
{
    return InertialStateBlocks{pose, velocity, gyroBias, accelBias, gravity};
}

// A copy by value, so a prior built from it keeps its mean while the solver changes the blocks.
MarginalStateMean FrameOptimizationData::snapshot() const
{
    MarginalStateMean mean;
    std::copy(pose, pose + 7, mean.pose);
    std::copy(velocity, velocity + 3, mean.velocity);
    std::copy(gyroBias, gyroBias + 3, mean.gyroBias);
    std::copy(accelBias, accelBias + 3, mean.accelBias);
    std::copy(gravity, gravity + 3, mean.gravity);
    mean.frame = frameId;
    return mean;
}

// One manifold serves the poses of all frames that bring no override of their own.
SmallWindowState::SmallWindowState()
    : poseParameterization(std::make_shared<LocalParamSe3Analytic>())
{
}

// The manifold stays owned by the frame or by this state, so a problem that receives it must not
// take ownership and must not be solved after they are gone.
ceres::Manifold* SmallWindowState::poseManifoldOf(const FrameOptimizationData& frame) const
{
    return frame.poseParameterizationOverride ? frame.poseParameterizationOverride.get()
                                              : poseParameterization.get();
}

// A null record marks a map keyframe, and that flag decides where pointObservationsOf looks for
// matches. With a null frame the result keeps its NaN timestamp and state.
std::shared_ptr<FrameOptimizationData> makeFrameOptimizationData(
    const std::shared_ptr<LiveFrameSlot>& record, const std::shared_ptr<Frame>& frame,
    const World& world)
{
    auto out = std::make_shared<FrameOptimizationData>();
    out->frameRecord = record;
    out->frame = frame;
    out->isMapKeyframe = !record;
    if (!frame)
        return out;
    out->frameId = frame->id;
    out->timestamp = frameTimestamp(*frame);
    // The pose block holds the inverse of the frame's pose; writeBackWindow inverts it again
    // before setPose, and the two must change together.
    const Se3Pose<double> pose = toQuaternionTranslation(frame->inversePose);
    std::copy(pose.values, pose.values + 7, out->pose);
    // Read through imuFromColor, and written back through the same transform in writeBackWindow.
    copy3(frame->sensorVelocityInWorld(world.inertialState.imuFromColor), out->velocity);
    copy3(frame->imuBiases.gyroBias, out->gyroBias);
    copy3(frame->imuBiases.accelBias, out->accelBias);
    copy3(frame->imuBiases.gravity, out->gravity);
    return out;
}

// Replaces the window with a single keyframe. A false result can mean that no restart was due or
// that the source was unusable; refine() therefore looks at the window, not at this result.
bool restartFromKeyframe(SmallWindowState& state, const SparseConfig& config, World& world)
{
    FrameId source;
    // In synchronous mode a restart is tried at each step, pending or not, so the window is
    // rebuilt from the front of recentKeyframes every time it succeeds.
    if (config.localBaSynchronous) {
        // Without a keyframe yet the reference record below stands in.
        if (!world.recentKeyframes.empty())
            source = world.recentKeyframes.front();
    } else if (state.restartPending) {
        const std::shared_ptr<Frame> reference = frameOfSlot(world.previousFrameSlot);
        if (!reference)
            return false;
        source = reference->id;
    } else {
        return false;
    }

    // Remains null when the map has the frame, which makes it a map keyframe. The previous frame's
    // slot is used otherwise, and its record then supplies the point matches.
    std::shared_ptr<LiveFrameSlot> record;
    std::shared_ptr<Frame> frame = world.map.findFrameShared(source);
    if (!frame) {
        frame = frameOfSlot(world.previousFrameSlot);
        if (!frame || frame->pose.hasNaN())
            return false;
        record = world.previousFrameSlot;
    }

    std::shared_ptr<FrameOptimizationData> keyframe =
        makeFrameOptimizationData(record, frame, world);
    state.estimateGravity = config.smallWindowGravity;
    // Cleared before the covariances are checked. If they turn out unusable the window stays
    // empty, the step ends, and a pending restart remains pending for the next call.
    state.window.clear();
    const InertialJointCovariance joint = readStoredJointCovariance(*frame);
    if (!joint.empty()) {
        state.firstFrameCovariance = joint;
    } else {
        // Another keyframe's covariance must not become this one's prior; the keyframe's own
        // block covariances stand in for it (addFirstFramePrior).
        state.firstFrameCovariance = InertialJointCovariance();
        if (!assembleWindowCovariance(*frame, state.estimateGravity, state.windowCovariance))
            return false;
    }
    state.window.push_back(std::move(keyframe));
    // Makes addFirstFramePrior use the covariance and addVisualFactors skip this frame's points,
    // until marginalizeOldestFrame clears it.
    state.firstFrameFromLocalBa = true;
    state.restartPending = false;
    stateCheck(state, config, "State after keyframe addition");
    return true;
}

// Expects a usable solve. Appending the live frame makes the window match data.frames in order and
// objects, which the marginalisation below relies on.
void writeBackWindow(SmallWindowState& state, const SparseConfig& config, World& world,
                     ProblemOptimizationData& data,
                     const std::shared_ptr<FrameOptimizationData>& live)
{
    state.window.push_back(live);
    for (size_t i = 0; i < state.window.size(); ++i) {
        FrameOptimizationData& f = *state.window[i];
        if (!f.frame)
            continue;
        // Undoes the inversion made in makeFrameOptimizationData.
        f.frame->setPose(poseFromRotation(Se3Pose<double>::fromValues(f.pose).inverse()));
        f.frame->setLinearVelocityFromCamera(vector3Of(f.velocity),
                                             world.inertialState.imuFromColor);
        f.frame->imuBiases.gyroBias = vector3Of(f.gyroBias);
        f.frame->imuBiases.accelBias = vector3Of(f.accelBias);
        f.frame->imuBiases.gravity = vector3Of(f.gravity);
        // Has to happen before the marginalisation, which clears firstFrameFromLocalBa; the newest
        // frame's information still depends on that flag when there are two frames.
        if (i + 1 == state.window.size())
            computeNewestFrameInformation(state, config, data);
    }
    // With a size of 3, three kept frames plus the live one make 4, so one is marginalised and 3
    // remain. A size of 0 or less counts as 1, which keeps the newest frame.
    if (state.window.size() > size_t(std::max(config.smallWindowSize, 1))) {
        marginalizeOldestFrame(state, data);
        // Popped even when the marginalisation fails; it has then emptied the stored prior, so the
        // next first frame does not inherit one that belongs to this frame.
        state.window.pop_front();
    }
}

SmallWindowRefiner::SmallWindowRefiner() : m_state(std::make_unique<SmallWindowState>()) {}

SmallWindowRefiner::~SmallWindowRefiner() = default;

// Only sets the flag; the restart itself is made by the next refine() that passes the gate.
void SmallWindowRefiner::requestRestart() { m_state->restartPending = true; }

bool SmallWindowRefiner::isActive() const { return m_state->active; }

// Returns true only after a usable solve has been written back. The early returns come before
// writeBackWindow, so they leave the Frames' poses, velocities and biases as they were.
bool SmallWindowRefiner::refine(const SparseConfig& config, World& world)
{
    SmallWindowState& state = *m_state;
    const double tStart = nowInMilliseconds();
    double solve0 = 0.0, solve1 = 0.0, write0 = 0.0, write1 = 0.0;
    const std::shared_ptr<Frame> liveFrame = frameOfSlot(world.liveFrameSlot);
    // Records the timings in its destructor, so each return path is covered. It refers to the
    // variables instead of copying them, to see their values at exit: a step stopped at the gate
    // reports 0 for solve and write-back. It must be declared after them.
    struct TimingRecorder {
        const SparseConfig& config;
        World& world;
        const std::shared_ptr<Frame>& live;
        double start;
        const double& solve0;
        const double& solve1;
        const double& write0;
        const double& write1;
        ~TimingRecorder()
        {
            const double stamp = live ? frameTimestamp(*live) : kNaNValue;
            const std::pair<const char*, double> series[] = {
                {kSmallWindowStepTimeFlag, nowInMilliseconds() - start},
                {kSmallWindowSolveTimeFlag, solve1 - solve0},
                {kSmallWindowWriteBackTimeFlag, write1 - write0}};
            for (const auto& s : series)
                if (config.hasFlag(s.first))
                    world.metrics.pairSeries(s.first).emplace_back(stamp, s.second);
        }
    } timings{config, world, liveFrame, tStart, solve0, solve1, write0, write1};

    // Set ahead of the gate, so the request survives a step that the gate turns away.
    if (liveFrame && liveFrame->keyframeStatus == kRestartKeyframeStatus)
        state.restartPending = true;

    const std::shared_ptr<Frame> reference = frameOfSlot(world.previousFrameSlot);
    // The live session's entry carries the live estimate; a World without one has nothing to
    // refine from. The window refines every frame's own biases and gravity, so it runs only
    // once the session keeps them per frame: before that one estimate serves the whole
    // session, and per-frame values written here would not be read.
    if (!reference || !liveFrame || config.inertialWindow != kSmallWindowInertialLevel ||
        world.sessionStateTable().count(world.sessionId) == 0 || !world.liveBiasesPerFrame() ||
        world.liveImuBiasUnset(config) || liveFrame->pose.hasNaN() || reference->pose.hasNaN())
        return false;

    // A window left from another session, or whose newest frame is not older than the live one
    // (the World was reset or replayed), cannot continue: it waits for a restart.
    if (!state.window.empty() && (state.window.back()->frameId.w0 != liveFrame->id.w0 ||
                                  !(state.window.back()->timestamp < frameTimestamp(*liveFrame))))
        state.window.clear();

    const ceres::Solver::Options options = smallWindowSolverOptions(config);
    ceres::Problem problem(unownedWindowProblemOptions());
    auto data = std::make_shared<ProblemOptimizationData>();
    const std::shared_ptr<FrameOptimizationData> live =
        makeFrameOptimizationData(world.liveFrameSlot, liveFrame, world);
    stateCheck(state, config, "State Before");
    // The result is ignored on purpose: without a restart an existing window simply continues, and
    // only an empty one ends the step.
    restartFromKeyframe(state, config, world);
    if (state.window.empty())
        return false;

    state.active = true;
    // Copies the pointers, not the frames. This list also keeps the oldest frame alive after
    // writeBackWindow has popped it, for the cost tally that follows.
    data->frames.assign(state.window.begin(), state.window.end());
    data->frames.push_back(live);
    if (config.smallWindowGraph) {
        state.graph = std::make_unique<SmallWindowGraph>("SmallWindow");
        state.accelNormNodeShown = state.gravityNormNodeShown = false;
        describeFrames(state, data->frames);
    }
    // Added before the factors so that each pose already has its manifold when a residual first
    // refers to it: 7 stored values, 6 degrees of freedom.
    for (const auto& f : data->frames)
        problem.AddParameterBlock(f->pose, Se3Pose<double>::kSize, state.poseManifoldOf(*f));

    // Passing false selects the trivial loss, so points enter as plain weighted least squares with
    // the weight of their pyramid level.
    addVisualFactors(state, config, world, *data, problem, false);
    addInertialFactors(state, config, world, *data, problem);
    addFirstFramePrior(state, *data, problem);
    showGraphImage(state);

    // The costs and state copies have to be taken before the solve, which overwrites the blocks
    // they come from.
    FactorCostTally before;
    std::vector<FrameOptimizationData> snapshots;
    if (config.smallWindowCostReport) {
        before = tallyFactorCosts(*data, problem);
        for (const auto& f : data->frames)
            snapshots.push_back(*f);
    }

    ceres::Solver::Summary summary;
    solve0 = nowInMilliseconds();
    ceres::Solve(options, &problem, &summary);
    solve1 = nowInMilliseconds();
    // Stopping at the iteration limit is not a failure in Ceres, so the values reached after 10
    // iterations are still written back.
    if (summary.termination_type == ceres::FAILURE)
        return false;

    write0 = nowInMilliseconds();
    writeBackWindow(state, config, world, *data, live);
    write1 = nowInMilliseconds();
    stateCheck(state, config, "State after");
    if (config.smallWindowCostReport) {
        const FactorCostTally after = tallyFactorCosts(*data, problem);
        state.lastCostReport = composeCostReport(before, after, snapshots, data->frames);
        BV_LOG_INFO("%s", state.lastCostReport.c_str());
    }
    // Only the DOT text outlives the step; the graph itself is dropped, and with it the null
    // checks switch off drawing until a new one is made.
    if (state.graph) {
        state.lastGraph = state.graph->dot();
        state.graph.reset();
    }
    return true;
}

// Null when the World has no optimizer yet. The cast is unchecked, so whatever is put into
// windowOptimizer must be a SmallWindowRefiner.
SmallWindowRefiner* existingSmallWindowRefiner(World& world)
{
    return static_cast<SmallWindowRefiner*>(world.windowOptimizer.get());
}

// Creates the refiner on first use. The World holds it, so the window and its prior last from one
// step to the next.
SmallWindowRefiner& smallWindowRefinerOf(World& world)
{
    if (!world.windowOptimizer)
        world.windowOptimizer = std::make_shared<SmallWindowRefiner>();
    return *existingSmallWindowRefiner(world);
}

} // namespace slam
} // namespace bv
