#pragma once

// What a new keyframe does for the visual-inertial initialisation while the IMU biases the
// configuration estimates are still unset: one attempt of the initialisation, an uncoupled retry
// when the coupled attempt's conditions were not met, a snapshot of the first successful retry's
// estimate that later attempts fall back to, a roll-back of an estimate below the configured
// acceptance value, and the copy of the biases into every keyframe. On the World's queue.

#include "slam/inertial/ImuInitDriver.h"

#include <functional>
#include <memory>

namespace bv {
struct SparseConfig;

namespace slam {
class Frame;
class World;

// One attempt of the initialisation, with the arguments of initializeImu after the World.
using ImuInitAttempt = std::function<ImuInitOutcome(
    const SparseConfig& config, World& world, std::shared_ptr<Frame> frame, bool estimateScale,
    bool estimateAccelBias, bool persistState, const double* accelBiasPrior,
    const double* gyroBiasPrior, double spacing, bool storePreintegrations, bool deferCommit,
    bool commitResult)>;

// The least time between attempts and the nominal interval length of an attempt (seconds).
constexpr double kImuInitAttemptSpacing = 0.4;

// Runs the attempt for the keyframe (see the header comment) and releases the keyframe. Returns
// the first attempt's outcome; NotRelevant without an attempt: pose coupling off (nothing in the
// World changes), the time offset still settling while it is estimated, or the attempt skipped
// (forced inertial refinement, or the map start waiting while the optimisation slot is busy).
// `attempt` replaces the initialisation (initializeImu when empty). The live session's state is
// read where a retry needs it: std::out_of_range when the session has no entry.
ImuInitOutcome tryInertialInitialisation(const SparseConfig& config, World& world,
                                    std::shared_ptr<Frame> keyframe, bool force,
                                    const ImuInitAttempt& attempt = {});

} // namespace slam
} // namespace bv
