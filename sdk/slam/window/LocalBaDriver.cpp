/*
 * Runs a window optimisation in three stages that share one LocalBaState: setUpLocalBa fills the
 * components from the World, solveLocalBa optimises them, and applyLocalBaResult writes them back.
 * Only the first and last stages receive the World; the solve works from the state alone, which
 * lets it run as a background job. runLocalBundleAdjustmentWith ties the stages together and
 * chooses between solving in the caller and handing the work to taskSlot3. In each stage the
 * components are called in list order and see only those before them, so a component must follow
 * the ones it depends on. The write-back of a background run may start one further, synchronous
 * run.
 */
#include "slam/window/SmallWindowRefiner.h"
#include "slam/window/LocalBaDriver.h"

#include "slam/window/LocalBaComponentKinds.h"
#include "slam/window/LocalBaPoseComponent.h"
#include "slam/window/WindowSolverOptions.h"

#include "slam/inertial/WorldGravityAlignment.h"

#include "slam/records/Frame.h"
#include "slam/world/BackgroundTaskSlot.h"
#include "slam/world/World.h"

#include "base/profiling/SteadyClock.h"

#include <ceres/problem.h>

#include <cmath>
#include <memory>
#include <utility>

namespace bv {
namespace slam {

const char* const kLocalBaSetUpTimeFlag = "localBaSetUpMs";
const char* const kLocalBaWriteBackTimeFlag = "localBaWriteBackMs";
const char* const kLocalBaFrameTimeFlag = "localBaFrameTimes";
const char* const kLocalBaPrunedFrameCounter = "localBaPrunedFrames";

namespace {

constexpr int32_t kDoglegTrustRegion = 1;
constexpr int32_t kLocalBaJobPriority = 2;
constexpr double kSecondsToMilliseconds = 1000.0;

// The long solve overrides everything, then comes the configured list, then the built-in limit. A
// list holding only {8} gives 8 iterations in round 0 and, having no second entry, the default 10
// in round 1.
int32_t roundIterations(const SparseConfig& config, int32_t round)
{
    if (config.localBaLongSolve)
        return kLocalBaLongSolveIterations;
    const auto& perRound = config.localBaIterationsPerRound;
    if (round >= 0 && static_cast<size_t>(round) < perRound.size())
        return perRound[static_cast<size_t>(round)];
    return round == 0 ? kLocalBaRoundZeroIterations : kLocalBaRoundOneIterations;
}

// The components before index i, as the slots receive them.
LocalBaComponentList earlier(const LocalBaComponentList& components, size_t i)
{
    // Index i itself is excluded: component 0 receives an empty list, component 2 receives
    // components 0 and 1.
    return LocalBaComponentList(components.begin(), components.begin() + static_cast<long>(i));
}

// The World's pool registry, made when the World has none.
PoolRegistry& poolsOf(World& world)
{
    if (!world.scratchPools)
        world.scratchPools = std::make_unique<PoolRegistry>();
    return *world.scratchPools;
}

} // namespace

ceres::Solver::Options localBaSolverOptions(const SparseConfig& config, int32_t round)
{
    ceres::Solver::Options options;
    // Called first so that the explicit settings below have the last word. For a pose graph,
    // solveLocalBa replaces the linear solver type afterwards.
    useSparseSchur(options);
    options.sparse_linear_algebra_library_type = ceres::EIGEN_SPARSE;
    options.dense_linear_algebra_library_type = ceres::EIGEN;
    options.preconditioner_type = ceres::JACOBI;
    options.num_threads = 1;
    options.minimizer_type = ceres::TRUST_REGION;
    options.trust_region_strategy_type = config.localBaTrustRegion == kDoglegTrustRegion
                                             ? ceres::DOGLEG
                                             : ceres::LEVENBERG_MARQUARDT;
    options.max_num_iterations = roundIterations(config, round);
    options.function_tolerance = config.localBaFunctionTolerance;
    options.minimizer_progress_to_stdout = false;
    options.check_gradients = false;
    return options;
}

double localBaDeadline(const SparseConfig& config, const World& world, double timeBudget)
{
    // Only NaN selects the configured budget; an explicit 0 is a real budget that puts the
    // deadline at the live frame. With a live frame at 12.0 s, a NaN argument and a configured 0.5
    // s, the deadline is 12.5 s.
    const double budget = std::isnan(timeBudget) ? config.localBaTimeBudget : timeBudget;
    return liveFrameTime(world) + budget;
}

bool setUpLocalBa(const SparseConfig& config, World& world, int32_t requestMode,
                  const FrameId& reference, LocalBaState& state)
{
    const double t0 = nowInSeconds();
    if (state.components.empty())
        state.components = createLocalBaComponents(config, requestMode, poolsOf(world));

    LocalBaRequest request;
    request.reference = reference;
    request.requestMode = requestMode;
    request.allFixed = config.localBaFixAllPoses;
    // Both conditions are needed for similarity poses; a pose graph in another sensor mode still
    // gets rigid ones.
    request.poseKind = requestMode == kLocalBaPoseGraph && config.sensorMode == 1
                           ? kLocalBaSimilarityPoses
                           : kLocalBaRigidPoses;
    request.correctionMode = config.localBaCorrectionMode;
    // The same request object goes down the list by non-const reference, so a change made by one
    // component is visible to those after it.
    for (size_t i = 0; i < state.components.size(); ++i)
        if (!state.components[i]->gatherFromWorld(earlier(state.components, i), request, config,
                                                   world))
            return false;
    // Reached only when every component accepted. After a refusal the state keeps its NaN time and
    // default mode and configuration, so it must not be solved.
    state.setUpSeconds = nowInSeconds() - t0;
    state.requestMode = requestMode;
    // A background solve can outlast the caller's configuration object, so the state carries its
    // own copy.
    state.config = config;
    return true;
}

std::shared_ptr<LocalBaState> solveLocalBa(std::shared_ptr<LocalBaState> state)
{
    const double t0 = nowInSeconds();
    const SparseConfig& config = state->config;
    LocalBaComponentList& components = state->components;
    for (size_t i = 0; i < components.size(); ++i) {
        // The option has to be changed before this component's prepareProblemData call in the same
        // pass, so that the preparation already sees it.
        if (state->requestMode == kLocalBaGlobal && config.globalBaInertialOptionOff &&
            components[i]->kind() == kLocalBaInertialKind)
            if (auto* inertial = dynamic_cast<LocalBaInertialComponent*>(components[i].get()))
                inertial->factorOption = 0;
        components[i]->prepareProblemData(config, earlier(components, i));
    }
    const bool covarianceWanted = config.windowCovariance || config.inertialWindowCovariance;
    // A pose graph has no points to eliminate and the same blocks in both rounds: it is solved
    // by sparse Cholesky on one problem, which the second round continues from the first's
    // estimates as a new problem would.
    const bool poseGraph = state->requestMode == kLocalBaPoseGraph;
    std::unique_ptr<ceres::Problem> roundProblem;
    for (int32_t round = 0; round < 2; ++round) {
        ceres::Solver::Options options = localBaSolverOptions(config, round);
        if (poseGraph)
            options.linear_solver_type = ceres::SPARSE_NORMAL_CHOLESKY;
        // Other runs build a new problem each round, because afterRound may have switched
        // residuals off and only a fresh addToProblem leaves them out.
        if (!poseGraph || !roundProblem) {
            ceres::Problem::Options problemOptions;
            // The components hold the costs, losses and manifolds and may offer them again in the
            // second round. If the problem owned them, destroying the first problem would delete
            // objects still in use.
            problemOptions.cost_function_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
            problemOptions.loss_function_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
            problemOptions.manifold_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
            problemOptions.enable_fast_removal = false;
            roundProblem = std::make_unique<ceres::Problem>(problemOptions);
            for (size_t i = 0; i < components.size(); ++i)
                components[i]->addToProblem(round, earlier(components, i), *roundProblem);
        }
        ceres::Problem& problem = *roundProblem;
        ceres::Solver::Summary summary;
        ceres::Solve(options, &problem, &summary);

        std::unique_ptr<WindowCovariance> covariance;
        // Covariances are computed only from the final estimates. In round 0, or when no component
        // lists a pair, afterRound receives a null covariance and has to cope with it.
        if (covarianceWanted && round == 1) {
            CovariancePairList pairs;
            std::vector<CovarianceBlockEntry> blocks;
            for (size_t i = 0; i < components.size(); ++i)
                components[i]->listCovarianceBlocks(earlier(components, i), problem, pairs,
                                                    blocks);
            if (!pairs.empty())
                covariance =
                    makeWindowCovariance(problem, pairs, blocks, config.covarianceFromSolver);
        }
        // One statistics object per round passes through all components, so a later one adds to or
        // corrects what earlier ones counted.
        LocalBaRoundStats stats;
        for (size_t i = 0; i < components.size(); ++i)
            components[i]->afterRound(earlier(components, i), problem, stats, covariance.get());
        // Tested after afterRound, so the components finish their bookkeeping even for a failed
        // solve. Merely reaching the iteration limit is reported as NO_CONVERGENCE, not FAILURE,
        // and the next round still runs.
        if (summary.termination_type == ceres::FAILURE)
            break;
    }
    state->solveSeconds = nowInSeconds() - t0;
    return state;
}

void applyLocalBaResult(const SparseConfig& config, World& world, LocalBaState& state)
{
    if (state.requestMode == kLocalBaGlobal) {
        // The loop closure that launched the global adjustment is over; the heading sweep
        // follows the camera no more.
        LoopClosureState& loop = world.loopClosureState;
        loop.endSweepLoop();
        // Only the running state goes back to idle; if the loop closure has meanwhile moved to
        // another state, that state is kept.
        if (loop.state == LoopClosureState::kGlobalAdjustmentRunning)
            loop.state = LoopClosureState::kIdle;
        loop.sweepArmedOnce = true;
    }
    // Taken in milliseconds, unlike the set-up and solve clocks, so the difference is recorded
    // below without scaling. The measured span ends before the follow-up run and the pruning.
    const double t0 = nowInMilliseconds();
    for (size_t i = 0; i < state.components.size(); ++i) {
        // Each component gets fresh statistics here, whereas in the solve all components of a
        // round share one object.
        LocalBaRoundStats stats;
        state.components[i]->applyToWorld(earlier(state.components, i), stats, config, world);
    }

    const double frameTime = liveFrameTime(world);
    // With both switches on, the written-back World turns onto its gravity estimate once that is
    // more than kGravityRealignDegrees off +y, and the turn is kept with the frame's time.
    if (config.gravityRealign[0] && config.gravityRealign[1]) {
        Pose3d turn;
        if (alignWorldToGravity(config, world, kGravityRealignDegrees, turn)) {
            // Read after the turn and before locking, so the mutex covers just the three writes
            // that readers must see as one consistent record.
            const Vector3 gravity = world.liveImuBiases().gravity;
            std::lock_guard<std::mutex> lock(world.latestPoseMutex);
            world.localBa.gravityAlignment.time = frameTime;
            world.localBa.gravityAlignment.alignment = turn;
            world.localBa.gravityAlignment.gravity = {gravity[0], gravity[1], gravity[2]};
        }
    }
    if (state.requestMode == kLocalBaLocalWindow &&
        (config.hasFlag(kLocalBaFrameTimeFlag) || config.localBaFrameTimeMetric))
        world.metrics.doubleSeries(kLocalBaFrameTimeFlag).push_back(frameTime);
    world.localBa.lastWriteBackTime = frameTime;
    // The small window restarts from the keyframe that now carries this run's estimate.
    if (config.smallWindowRefinement)
        if (SmallWindowRefiner* refiner = existingSmallWindowRefiner(world))
            refiner->requestRestart();
    if (config.hasFlag(kLocalBaWriteBackTimeFlag))
        world.metrics.doubleSeries(kLocalBaWriteBackTimeFlag).push_back(nowInMilliseconds() - t0);

    // While a background solve ran, the live frame may have moved past the newest keyframe of the
    // window. The follow-up then runs from that keyframe; if the newest node is still the live
    // frame, none is started.
    if (config.smallWindowRefinement && !config.localBaSynchronous) {
        const std::shared_ptr<LocalBaPoseComponent> pose = findPoseComponent(state.components);
        const FrameId newest = pose ? pose->newestNodeId() : FrameId();
        const std::shared_ptr<Frame> live =
            world.liveFrameSlot ? world.liveFrameSlot->frame : nullptr;
        if (newest.isValid() && live && newest < live->id) {
            SparseConfig followUp = config;
            followUp.localBaFixLandmarks = true;
            // This also ends the recursion: the follow-up reaches this function with the
            // synchronous switch on, fails the test above and starts no further run. The NaN
            // budget passed below is never read, since a follow-up returns before any deadline is
            // computed.
            followUp.localBaSynchronous = true;
            runLocalBundleAdjustment(followUp, world, kLocalBaFollowUp, newest,
                                     std::numeric_limits<double>::quiet_NaN());
        }
    }

    if (config.pruneDisconnectedGroups) {
        // The groups are computed after the follow-up, so they reflect its write-back as well.
        std::vector<std::vector<FrameId>> groups;
        world.observationIndex.connectedComponents(0, world, groups);
        dropSmallerCovisibilityGroups(groups, world, kLocalBaPrunedFrameCounter);
    }
}

bool marginalizeFrameIfEnabled(const SparseConfig& config, World& world, int32_t requestMode,
                               const FrameId& reference, double timeBudget)
{
    // False can mean that the adjustment is disabled or that a component declined the set-up; the
    // caller cannot tell which.
    if (!config.localBaEnabled())
        return false;
    return runLocalBundleAdjustment(config, world, requestMode, reference, timeBudget);
}

bool runLocalBundleAdjustment(const SparseConfig& config, World& world, int32_t requestMode,
                              const FrameId& reference, double timeBudget)
{
    return runLocalBundleAdjustmentWith(
        createLocalBaComponents(config, requestMode, poolsOf(world)), config, world,
        requestMode, reference, timeBudget);
}

bool runLocalBundleAdjustmentWith(LocalBaComponentList components, const SparseConfig& config,
                                  World& world, int32_t requestMode, const FrameId& reference,
                                  double timeBudget)
{
    auto state = std::make_shared<LocalBaState>();
    // A non-empty list is used as given. An empty one makes setUpLocalBa compose the configured
    // components itself.
    state->components = std::move(components);
    const bool setUp = setUpLocalBa(config, world, requestMode, reference, *state);
    // Recorded before the result is examined, so a declined set-up leaves a NaN entry in the
    // series.
    if (config.hasFlag(kLocalBaSetUpTimeFlag))
        world.metrics.doubleSeries(kLocalBaSetUpTimeFlag)
            .push_back(state->setUpSeconds * kSecondsToMilliseconds);
    if (!setUp)
        return false;

    // A follow-up is started from inside a write-back and finishes here, without going through the
    // task slot. The state is passed by copy, so this reference still holds the solved components
    // for the write-back.
    if (requestMode == kLocalBaFollowUp) {
        solveLocalBa(state);
        applyLocalBaResult(config, world, *state);
        return true;
    }
    // The work hands its reference on to the completion, so the run ends with the write-back on
    // the World's thread, not whenever the job's queue lets the finished job go.
    BackgroundTaskSlot::SlotWork work = [state]() mutable -> WorldTask {
        // Moving the capture out needs the mutable lambda and leaves it empty, so the work may be
        // called only once.
        std::shared_ptr<LocalBaState> solved = solveLocalBa(std::move(state));
        // The completion lets the run go once applied, so its components return to their pools
        // even while the completion itself stays parked in the slot.
        return [solved](const SparseConfig& completionConfig, World* target) mutable {
            // Without a target World the result is dropped. The write-back uses the configuration
            // handed to the completion, while the solve used the copy stored in the state.
            if (target && solved)
                applyLocalBaResult(completionConfig, *target, *solved);
            solved.reset();
        };
    };
    // From here on the work holds the only reference; keeping this one would delay the return of
    // the components to their pools. The state must not be used below.
    state.reset();
    const double deadline = localBaDeadline(config, world, timeBudget);
    if (!world.taskSlot3) {
        // A World without task slots solves in the caller.
        work()(config, &world);
        return true;
    }
    world.taskSlot3->launch(config, &world, deadline, std::move(work), !config.localBaSynchronous,
                            kLocalBaJobPriority);
    // For a background run, true means the work was handed over, not that its result has reached
    // the World.
    return true;
}

} // namespace slam
} // namespace bv
