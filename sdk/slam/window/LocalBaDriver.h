#pragma once

// The local bundle adjustment driver: one run composes its components (LocalBaComponent.h), lets
// each gather its part of the window from the World, solves two rounds with Ceres (the second
// starting from the first's solution; the components may drop round 0's outliers), optionally
// computes window covariances, and lets each component write back, in list order.
//
// Set-up and write-back run on the World's thread. The solve runs in the caller, or, when
// SparseConfig::localBaSynchronous is off, as a job of the World's optimisation task slot
// (taskSlot3) whose completion the World applies once the live frame reaches the run's deadline
// (and, with the window optimisation in the background, once the solve has ended: the frame step
// never waits for it).
// A follow-up run (request mode 5) always runs in the caller.

#include "slam/window/LocalBaComponent.h"

#include "slam/records/SparseConfig.h"

#include <ceres/solver.h>

#include <cstdint>
#include <limits>
#include <memory>

namespace bv {
namespace slam {

// The record of one run, shared by the driver, the background job and the write-back. Releasing
// the last reference returns the components to their pools.
struct LocalBaState {
    LocalBaComponentList components;
    double setUpSeconds = std::numeric_limits<double>::quiet_NaN(); // NaN until a set-up succeeds
    double solveSeconds = std::numeric_limits<double>::quiet_NaN(); // NaN until the solve ends
    int32_t requestMode = 0;
    SparseConfig config; // the solve reads only this copy
};

// Names of the run's metrics: an enabled flag of the same text turns a series on.
extern const char* const kLocalBaSetUpTimeFlag;      // set-up, milliseconds
extern const char* const kLocalBaWriteBackTimeFlag;  // write-back, milliseconds
extern const char* const kLocalBaFrameTimeFlag;      // live frame times of local-window runs
extern const char* const kLocalBaPrunedFrameCounter; // frames of dropped covisibility groups
// Iterations of a round without a per-round setting, and of a long solve.
constexpr int32_t kLocalBaRoundZeroIterations = 5;
constexpr int32_t kLocalBaRoundOneIterations = 10;
constexpr int32_t kLocalBaLongSolveIterations = 200;
// How far (degrees) the World's gravity estimate may lie from +y before a write-back with
// gravityRealign turns the World onto it.
constexpr double kGravityRealignDegrees = 1.0;

// The solver options of round 0 or 1: sparse Schur on Eigen's sparse algebra with a Jacobi
// preconditioner, one thread, dogleg or Levenberg-Marquardt, the round's iteration limit and the
// configured function tolerance.
ceres::Solver::Options localBaSolverOptions(const SparseConfig& config, int32_t round);

// The deadline of a background run: the live frame's mid-exposure time plus timeBudget seconds
// (config.localBaTimeBudget when NaN); NaN without a live frame.
double localBaDeadline(const SparseConfig& config, const World& world, double timeBudget);

// The World's entry after keyframe work, for global runs and for the pose graph: the run below
// when SparseConfig::localBaEnabled is set, else nothing (false).
bool marginalizeFrameIfEnabled(const SparseConfig& config, World& world, int32_t requestMode,
                               const FrameId& reference, double timeBudget);

// A whole run with the components of the configuration from the World's pools. True when the
// set-up succeeded (the solve and write-back have then run, or been handed to the task slot).
// An unknown sensor mode throws std::out_of_range before any component is taken.
bool runLocalBundleAdjustment(const SparseConfig& config, World& world, int32_t requestMode,
                              const FrameId& reference, double timeBudget);
// The same run over the given components (the list order is the calling order).
bool runLocalBundleAdjustmentWith(LocalBaComponentList components, const SparseConfig& config,
                                  World& world, int32_t requestMode, const FrameId& reference,
                                  double timeBudget);

// Composes the components into the state (unless it holds some already), then lets each gather;
// the first that declines ends the set-up with false and no later one is asked.
bool setUpLocalBa(const SparseConfig& config, World& world, int32_t requestMode,
                  const FrameId& reference, LocalBaState& state);
// Prepares every component, then runs the two rounds (only round 0 when its solve fails).
std::shared_ptr<LocalBaState> solveLocalBa(std::shared_ptr<LocalBaState> state);
// Lets every component write back, then the World-side steps: with both gravityRealign switches
// the turn of the World onto its gravity estimate (alignWorldToGravity, recorded with the live
// frame's time and the gravity in World::localBa.gravityAlignment under latestPoseMutex); the
// global adjustment's state, metrics and the write-back time, the follow-up run after a background run (with the small-window
// refinement on), and, with pruneDisconnectedGroups, dropping the frames of covisibility groups
// smaller than the largest.
void applyLocalBaResult(const SparseConfig& config, World& world, LocalBaState& state);

} // namespace slam
} // namespace bv
