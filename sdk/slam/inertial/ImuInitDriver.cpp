// The visual-inertial initialisation's attempt, its acceptance and its progress figure.

#include "slam/inertial/ImuInitDriver.h"

#include "slam/inertial/ImuInitIntervals.h"
#include "slam/inertial/ImuInitSolvers.h"
#include "slam/inertial/WorldScaleGravity.h"
#include "slam/records/Frame.h"
#include "slam/records/ImuChainMotion.h"
#include "slam/records/SparseConfig.h"
#include "slam/world/World.h"

#include "base/profiling/SteadyClock.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace bv {
namespace slam {

namespace {

// Only the progress figure uses this level: initializeImu runs at every level except 0, while
// imuInitProgressPercent reports 0 at a level other than this one unless it has already returned
// 100.
constexpr int32_t kFullEstimationLevel = 2;
constexpr int32_t kProgressInputMode = 1;
constexpr int32_t kFirstProgressVariant = 3;
constexpr int32_t kLastProgressVariant = 7;
constexpr double kPercent = 100.0;
// The progress figure's phases: the time span fills the first quarter, the statistics the rest.
constexpr double kSpanShare = 0.25;
// The two shares must add up to 1, so that statistics that meet their limits give exactly 100
// percent.
constexpr double kStatisticsShare = 0.75;
// The statistics at which the progress of the statistics phase starts.
constexpr double kProgressStartConditionNumber = 350.0;
constexpr double kProgressStartAccelHalfWidth = 0.5;
constexpr double kProgressStartScalePercent = 50.0;
// Floor for the divisors of the statistics phase: it keeps them positive when a configured limit
// reaches or exceeds the value at which progress starts.
constexpr double kMinProgressRange = 0.0001;

// A null pointer or a NaN in one of the three components means there is no prior, so a partly
// filled prior is ignored as a whole.
bool complete(const double* values)
{
    return values && !std::isnan(values[0]) && !std::isnan(values[1]) && !std::isnan(values[2]);
}

// The largest of the three half-widths; NaN when any comparison meets a NaN the way the
// acceptance reads them.
double largestHalfWidth(const std::array<double, 3>& h)
{
    const double a = h[1] < h[2] ? h[2] : h[1];
    return a > h[0] ? a : h[0];
}

// Measured on the live frame's time, not on the wall clock. A NaN deadline means none is set, and
// a NaN frame time fails the comparison, so neither forces acceptance.
bool deadlineReached(const SparseConfig& config, const World& world)
{
    return config.imuInitDeadlineEnabled && !std::isnan(world.imuInitDeadline) &&
           liveFrameTime(world) >= world.imuInitDeadline;
}

// The state of one attempt: the World, the live session's previous state and what to put back.
class Attempt
{
public:
    // Must be constructed before the attempt stores its working biases, because the state copied
    // here is the one that finish puts back.
    Attempt(World& world, bool persistState)
        : m_world(world), m_previous(world.sessionStateById(world.sessionId)),
          m_persist(persistState)
    {
    }
    // Puts the previous state back unless the attempt persists its state; returns outcome.
    ImuInitOutcome finish(ImuInitOutcome outcome) const
    {
        // Only the session's biases go back, with a default uncertainty. The initResult block
        // keeps the attempt's figures, which imuInitProgressPercent reads later.
        if (!m_persist)
            m_world.storeSessionImuState(m_world.sessionId, m_previous, ImuUncertainty());
        return outcome;
    }

private:
    World& m_world;
    const ImuBiases m_previous;
    const bool m_persist;
};

// Replaces the contents of intervals, so it can be called again after a bias change. Callers
// ignore the returned value: a spacing that buildImuInitIntervals refuses shows as an empty list.
// The table is always passed but is used only when store is set.
bool buildIntervals(const SparseConfig& config, World& world, const ImuIntervalChain& chain,
                    double spacing, const ImuBiases& biases, const IMUData& samples, bool store,
                    std::vector<ImuInitInterval>& intervals)
{
    // The interval walk reads this list from its back as oldest first, so retainedFrames has to be
    // ordered newest first.
    const RecentFrames recent(world.retainedFrames.begin(), world.retainedFrames.end());
    intervals.clear();
    return buildImuInitIntervals(world.map, recent, world.inertialState, chain.intervals(), spacing,
                                 biases, samples, store, config.imuInitFromKeyframes,
                                 &world.inertialState.initResult.preintegrations, intervals);
}

bool acceptedByStatistics(const SparseConfig& config, const InertialInitResult& r)
{
    if (!config.imuInitUseConfidenceTest)
        return config.imuInitMaxConditionNumber >= r.conditionNumber;
    const double m = largestHalfWidth(r.accelBiasHalfWidth);
    // Both comparisons have the form limit >= figure, so a NaN figure is refused. The scale
    // half-width is judged relative to the scale: 0.1 at a scale of 2.0 is 5 percent.
    return config.imuInitMaxAccelBiasHalfWidth >= m &&
           config.imuInitMaxScaleHalfWidthPercent >= r.scaleHalfWidth / r.scale * kPercent;
}

} // namespace

const char* imuInitOutcomeName(int32_t code)
{
    // The enum has a fixed underlying type, so casting an unknown code is well defined; it matches
    // no case and falls through to "Invalid".
    switch (static_cast<ImuInitOutcome>(code)) {
    case ImuInitOutcome::NotRelevant:
        return "NotRelevant";
    case ImuInitOutcome::NotEnoughData:
        return "NotEnoughData";
    case ImuInitOutcome::ScaleAndGravityFailed:
        return "ScaleAndGravityFailed";
    case ImuInitOutcome::ConditionsNotMet:
        return "ConditionsNotMet";
    case ImuInitOutcome::Success:
        return "Success";
    }
    return "Invalid";
}

// Works in stages that share world.inertialState.initResult: gyroscope bias, intervals, gravity
// and scale, refinement, acceptance, commit. Once the working biases are stored in the session, an
// exit must go through attempt.finish, unless persistState is known to be true at that point.
ImuInitOutcome initializeImu(const SparseConfig& config, World& world,
                             std::shared_ptr<Frame> frame, bool estimateScale,
                             bool estimateAccelBias, bool persistState,
                             const double* accelBiasPrior, const double* gyroBiasPrior,
                             double spacing, bool storePreintegrations, bool deferCommit,
                             bool commitResult, const GyroBiasEstimator& gyroEstimator)
{
    if (config.imuEstimationLevel() == 0)
        return ImuInitOutcome::NotRelevant;
    const Attempt attempt(world, persistState);
    InertialInitResult& result = world.inertialState.initResult;

    const double t = frame ? frameTimestamp(*frame) : kNaN;
    frame.reset();
    // An unknown time on either side makes the attempt due. With a last attempt at 10.0 s and a
    // spacing of 0.5 s, a frame at 10.5 s is due and one at 10.4 s is not.
    const bool due = std::isnan(t) || std::isnan(result.lastAttemptTime) ||
                     t >= result.lastAttemptTime + spacing || config.imuInitFromKeyframes;
    // Returns before the reset below, so the last attempt's statistics stay available to the
    // progress figure.
    if (!due)
        return ImuInitOutcome::NotEnoughData;

    // A fresh block, the confidence half-widths included: the acceptance must never read the
    // figures of an earlier attempt.
    result.resetForAttempt(t);
    result.accelBiasHalfWidth.fill(kNaN);
    result.scaleHalfWidth = kNaN;
    const double startTime = nowInSeconds();

    // chainPtr and chain refer into world.imuChains without sharing ownership, so the entry must
    // stay in place until the attempt ends, also while gyroEstimator runs with the mutable World.
    const std::shared_ptr<ImuIntervalChain>& chainPtr = world.imuChains.at(world.sessionId);
    if (!chainPtr)
        throw std::out_of_range("initializeImu: the live session has no IMU chain");
    const ImuIntervalChain& chain = *chainPtr;
    IMUData pending;
    pending.gyroscope = world.imuSamples;
    pending.accelerometer = world.imuSamplesAux;
    IMUData samples;

    // A complete prior skips the measurement and sample minimums as well as the estimator, and
    // leaves samples empty for now.
    if (complete(gyroBiasPrior)) {
        result.gyroBias = {gyroBiasPrior[0], gyroBiasPrior[1], gyroBiasPrior[2]};
    } else {
        // Exactly the minimum is still too few here: with a minimum of 10, 10 nodes are refused
        // and 11 go on. The pair count below does pass at 10.
        if (chain.countTimelineNodes() <= config.imuInitMinMeasurements)
            return ImuInitOutcome::NotEnoughData;
        chain.collectSamples(&pending, samples);
        if (samples.gyroscope.size() < kImuInitMinGyroSamples)
            return ImuInitOutcome::NotEnoughData;
        GyroBiasEstimate estimate;
        // The emptiness test must come first, since calling an empty std::function throws.
        if (!gyroEstimator || !gyroEstimator(world, samples, estimate) ||
            estimate.minCount < config.imuInitMinMeasurements)
            return ImuInitOutcome::NotEnoughData;
        result.gyroBias = estimate.gyroBias;
    }

    ImuBiases working;
    working.gyroBias = result.gyroBias;
    const bool gyroStored = world.storeSessionImuState(world.sessionId, working, ImuUncertainty());
    if (!estimateScale && !estimateAccelBias) {
        // A gyroscope bias the limits refused is no initialisation.
        return attempt.finish(gyroStored ? ImuInitOutcome::Success
                                         : ImuInitOutcome::ConditionsNotMet);
    }

    // Still empty only when a gyroscope prior skipped the gathering above; the intervals need the
    // samples in either case.
    if (samples.empty())
        chain.collectSamples(&pending, samples);
    working.accelBias = {0.0, 0.0, 0.0};
    // A complete accelerometer prior is used as a fixed value: the intervals are integrated with
    // it and the refinement is told not to estimate the bias.
    bool estimateBias = estimateAccelBias;
    if (estimateAccelBias && complete(accelBiasPrior)) {
        working.accelBias = {accelBiasPrior[0], accelBiasPrior[1], accelBiasPrior[2]};
        estimateBias = false;
    }

    std::vector<ImuInitInterval> intervals;
    buildIntervals(config, world, chain, spacing, working, samples, storePreintegrations,
                   intervals);
    if (intervals.empty())
        return attempt.finish(ImuInitOutcome::NotEnoughData);
    // Runs from the first start to the last end, gaps included: intervals 0.0–0.5 and 2.0–2.5 span
    // 2.5 s. It is stored before the test, so that progress can show a span that is still too
    // short.
    result.timeSpan = intervals.back().endTime - intervals.front().startTime;
    if (!(result.timeSpan >= config.imuInitMinTimeSpan) ||
        intervals.size() < kImuInitMinIntervals)
        return attempt.finish(ImuInitOutcome::NotEnoughData);

    if (!solveGravityAndScale(estimateScale, intervals, world.inertialState))
        return attempt.finish(ImuInitOutcome::ScaleAndGravityFailed);

    // Seeds the refinement with the gravity of the first solve, the bias used for the integration
    // and a unit scale.
    result.gravity = result.gravityInitial;
    result.accelBias = working.accelBias;
    result.scale = 1.0;
    bool refinementFailed = false;
    const int rounds = config.imuInitJointSolve ? 1 : kImuInitRefinementRounds;
    for (int round = 0; round < rounds; ++round) {
        // Both solvers receive world.inertialState, which contains result, so the bias they write
        // is what the comparison below reads.
        const bool solved =
            config.imuInitJointSolve
                ? solveJointInertialAlignment(intervals, world.inertialState)
                : refineGravityAndAccelBias(estimateScale, true, estimateBias, intervals,
                                            world.inertialState);
        if (!solved) {
            refinementFailed = true;
            break;
        }
        const bool last = round + 1 == rounds;
        // New intervals are pointless without a bias estimate or after the last round, where no
        // solve would use them; with stored preintegrations the first set is kept throughout.
        if (!estimateBias || last || storePreintegrations)
            continue;
        const Eigen::Vector3d change(result.accelBias[0] - working.accelBias[0],
                                     result.accelBias[1] - working.accelBias[1],
                                     result.accelBias[2] - working.accelBias[2]);
        // The change is measured from the bias used for the last integration, not from the
        // previous round, so small steps add up: two steps of 0.06 in the same direction give 0.12
        // and trigger a rebuild.
        if (change.norm() >= kImuInitRebuildBiasChange) {
            working.accelBias = result.accelBias;
            // Storing is off, so the pairs are integrated with the new bias instead of being
            // copied from the table.
            buildIntervals(config, world, chain, spacing, working, samples, false, intervals);
        }
    }
    result.solveSeconds = nowInSeconds() - startTime;

    bool accepted = acceptedByStatistics(config, result);
    bool forced = false;
    // The deadline overrides the statistics and marks the World as forced even if they would have
    // been accepted anyway.
    if (deadlineReached(config, world)) {
        world.imuInitForced = true;
        accepted = true;
        forced = true;
    }

    if (refinementFailed) {
        // Only the deadline accepts a failed refinement, and then nothing is committed.
        return attempt.finish(forced ? ImuInitOutcome::Success : ImuInitOutcome::ConditionsNotMet);
    }
    // Without persistState an accepted attempt still reports Success, but the previous state is
    // put back and nothing is committed.
    if (!persistState || !accepted)
        return attempt.finish(accepted ? ImuInitOutcome::Success
                                       : ImuInitOutcome::ConditionsNotMet);
    if (commitResult && !deferCommit) {
        ImuBiases state;
        // Taken from the session rather than from result, because the store above may have refused
        // the estimate.
        state.gyroBias = world.sessionStateById(world.sessionId).gyroBias;
        state.accelBias = result.accelBias;
        state.gravity = result.gravity;
        // Checked before applyImuInitResult, so a state outside the limits never reaches the World
        // through the commit.
        if (!World::isImuStateWithinLimits(state))
            return ImuInitOutcome::ConditionsNotMet;
        applyImuInitResult(config, world, estimateScale);
    }
    return ImuInitOutcome::Success;
}

double imuInitProgressPercent(const SparseConfig& config, const World& world)
{
    // Tested before the estimation level, so a passed deadline gives 100 even where the level
    // alone would give 0.
    if (config.inputMode != kProgressInputMode || config.inputVariant < kFirstProgressVariant ||
        config.inputVariant > kLastProgressVariant || deadlineReached(config, world))
        return kPercent;
    if (config.imuEstimationLevel() != kFullEstimationLevel)
        return 0.0;
    const InertialInitResult& r = world.inertialState.initResult;
    double p = kNaN;
    if (config.imuInitProgressByIntervals) {
        const auto chain = world.imuChains.find(world.sessionId);
        // A missing or null chain counts as no intervals. With 12 intervals wanted, 3 give 25
        // percent.
        const size_t count =
            chain != world.imuChains.end() && chain->second ? chain->second->intervals().size() : 0;
        p = static_cast<double>(count) / config.imuInitProgressIntervals;
    } else if (std::isnan(r.conditionNumber)) {
        // Without a condition number only the time span counts, even when the confidence test is
        // selected: 4 s of a required 10 s give 0.25 × 0.4, or 10 percent.
        p = std::min(kSpanShare, kSpanShare * r.timeSpan / config.imuInitMinTimeSpan);
    } else if (config.imuInitUseConfidenceTest) {
        // A NaN statistic reads as the start of the range.
        const double largest = largestHalfWidth(r.accelBiasHalfWidth);
        const double ratio = r.scaleHalfWidth / r.scale * kPercent;
        // Held between the limit and the start value, so a figure better than its limit earns no
        // extra progress.
        const double m = std::max(config.imuInitMaxAccelBiasHalfWidth,
                                  largest < kProgressStartAccelHalfWidth
                                      ? largest
                                      : kProgressStartAccelHalfWidth);
        const double s = std::max(config.imuInitMaxScaleHalfWidthPercent,
                                  ratio < kProgressStartScalePercent ? ratio
                                                                     : kProgressStartScalePercent);
        const double biasRange = std::max(
            kProgressStartAccelHalfWidth - config.imuInitMaxAccelBiasHalfWidth, kMinProgressRange);
        const double scaleRange = std::max(
            kProgressStartScalePercent - config.imuInitMaxScaleHalfWidthPercent, kMinProgressRange);
        // Each statistic fills half of the phase. With limits 0.1 and 10 percent, figures of 0.3
        // and 30 percent are each halfway, giving 0.25 + 0.375 × (0.5 + 0.5) = 0.625.
        p = kSpanShare + kStatisticsShare * 0.5 *
                             ((kProgressStartAccelHalfWidth - m) / biasRange +
                              (kProgressStartScalePercent - s) / scaleRange);
    } else {
        // Limited in the same way: with a limit of 50, a condition number of 200 gives 0.25 + 0.75
        // × 150 / 300 = 0.625.
        const double c = std::max(config.imuInitMaxConditionNumber,
                                  std::min(r.conditionNumber, kProgressStartConditionNumber));
        p = kSpanShare + kStatisticsShare * (kProgressStartConditionNumber - c) /
                             std::max(kProgressStartConditionNumber -
                                          config.imuInitMaxConditionNumber,
                                      kMinProgressRange);
    }
    // Must come before the clamp, which would pass a NaN through. For example, 0 intervals out of
    // 0 wanted gives NaN and reads as finished.
    if (std::isnan(p))
        return kPercent;
    return kPercent * std::clamp(p, 0.0, 1.0);
}

} // namespace slam
} // namespace bv
