// The inertial window component: construction, reset, gathering from the World and the problem
// insertion (the factors: LocalBaInertialFactors.cpp; the write-back:
// LocalBaInertialWriteBack.cpp).

#include "slam/window/LocalBaInertialComponent.h"

#include "slam/window/LocalBaPoseComponent.h"
#include "slam/window/WindowStartEstimates.h"

#include "slam/records/Frame.h"
#include "slam/records/ImuChainMotion.h"
#include "slam/records/SparseConfig.h"
#include "slam/world/World.h"

#include <ceres/problem.h>

#include <cmath>
#include <stdexcept>

namespace bv {
namespace slam {

namespace {

// Samples before the chain's first frame that the frame sequence integrates from, seconds.
constexpr double kInertialSequenceSampleLead = 0.1;

// Used by group() and status(): a key without an entry ends in this exception, whereas operator[]
// would quietly insert a default entry.
[[noreturn]] void throwMissingKey() { throw std::out_of_range("invalid unordered_map<K, T> key"); }

// The World's pending IMU samples, which the chains hand out after their own.
IMUData pendingImuSamples(const World& world)
{
    IMUData extra;
    extra.gyroscope = world.imuSamples;
    extra.accelerometer = world.imuSamplesAux;
    return extra;
}

// Null stands for two cases alike, no entry for the session and an entry that holds a null chain,
// so callers need to test just the pointer.
std::shared_ptr<ImuIntervalChain> chainOfSession(const World& world, InertialGroupKey key)
{
    const auto found = world.imuChains.find(key);
    return found == world.imuChains.end() ? nullptr : found->second;
}

// The gravity of another session's newest keyframe, else the World's own guesses.
Vector3 gravityGuess(const World& world, InertialGroupKey liveKey, bool& fromOther)
{
    std::vector<FrameId> others;
    for (const auto& entry : world.imuChains)
        if (entry.first != liveKey && entry.second &&
            world.map.findFrameShared(entry.second->newestFrameId()))
            others.push_back(entry.second->newestFrameId());
    // Sorted by id, so the candidates reach estimateInitialGravity in an order that does not
    // depend on how the chain table is iterated.
    std::sort(others.begin(), others.end());
    return estimateInitialGravity(others, world, fromOther);
}

// The biases a frame's intervals are integrated with (World::imuBiasesOf), unset where the World
// has none: no entry for the session, or a per-frame session whose frame left the map.
ImuBiases biasesForIntegration(World& world, const FrameId& id)
{
    // Both guards come before the call to imuBiasesOf, so it is asked only about a session that
    // has an entry and, with per-frame biases, about a frame still in the map.
    const auto session = world.sessionStateTable().find(id.w0);
    if (session == world.sessionStateTable().end())
        return ImuBiases();
    if (session->second.biasesPerFrame && !world.map.findFrameShared(id))
        return ImuBiases();
    return world.imuBiasesOf(id);
}

} // namespace

LocalBaInertialComponent::LocalBaInertialComponent()
{
    frames.max_load_factor(1.0f);
    intervals.max_load_factor(1.0f);
}

LocalBaInertialComponent::~LocalBaInertialComponent() = default;

void LocalBaInertialComponent::reset()
{
    // The bias, gravity and velocity arrays inside frames and groups serve as solver parameter
    // blocks, and heldConstant keeps raw pointers to blocks. They are emptied together so that no
    // pointer outlives its array. inertialState, requestMode and liveEstimate are left as they are
    // here; gatherFromWorld assigns them.
    frames.clear();
    intervals.clear();
    endpoints.clear();
    inertialFactors.clear();
    perFrameFactors.clear();
    globalFactors.clear();
    groupPriorFactors.clear();
    statuses.clear();
    groups.clear();
    heldConstant.clear();
    liveGroupKey = kNoGroup;
    covarianceWanted = false;
    storedPriors = false;
    selectedFrame = FrameId();
    factorOption = kDefaultFactorOption;
}

// An unknown id gives null here, unlike group() and status(), which throw; the caller has to test
// the result.
InertialFrameState* LocalBaInertialComponent::frameState(const FrameId& id)
{
    const auto found = frames.find(id);
    return found == frames.end() ? nullptr : &found->second;
}

// Throws on a missing key rather than inserting one, because a freshly constructed group holds NaN
// biases and gravity and would feed them to the caller as an estimate.
InertialGroupState& LocalBaInertialComponent::group(InertialGroupKey key)
{
    const auto found = groups.find(key);
    if (found == groups.end())
        throwMissingKey();
    return found->second;
}

// Follows the same contract as group(): the key must already be present.
InertialGroupStatus& LocalBaInertialComponent::status(InertialGroupKey key)
{
    const auto found = statuses.find(key);
    if (found == statuses.end())
        throwMissingKey();
    return found->second;
}

// Intervals are keyed by their start frame in both directions, so the interval between two
// neighbours is stored once, whichever of them is visited first. In a chain A, B, C, visiting B
// adds key B (ending at C) and, with withPrevious, key A (ending at B); visiting A afterwards
// finds its key taken and adds nothing. The result is the number of entries added, 0 when the
// session has no chain.
int32_t preintegrateAroundFrame(World& world, const FrameId& id, InertialIntervalTable& table,
                                std::vector<FrameId>& endpoints, bool useCached,
                                bool withPrevious)
{
    const std::shared_ptr<ImuIntervalChain> chain = chainOfSession(world, id.w0);
    if (!chain)
        return 0;
    const IMUData extra = pendingImuSamples(world);
    int32_t added = 0;
    if (const auto forward = chain->find(id)) {
        // Tested before integrating, so an interval already in the table costs no second
        // integration and its far frame is not appended to endpoints again.
        if (table.count(id) == 0) {
            ImuPreintegration record;
            const ImuBiases biases = biasesForIntegration(world, id);
            if (chain->preintegrateStartingAt(id, world.inertialState, biases, useCached, true,
                                              true, &extra, record)) {
                table.emplace(id, InertialIntervalEntry{
                                      std::make_shared<ImuPreintegration>(std::move(record)),
                                      forward->endFrameId(), false});
                // The far frame may lie outside the window; gatherFromWorld uses this list to load
                // such frames, since a factor over the interval needs the states at both ends.
                endpoints.push_back(forward->endFrameId());
                ++added;
            }
        }
    }
    if (!withPrevious)
        return added;
    if (const auto backward = chain->findEndingAt(id)) {
        const FrameId start = backward->startFrameId();
        if (table.count(start) == 0) {
            ImuPreintegration record;
            // The biases are those of the interval's start frame, not of id. This matches the
            // forward case, where id is itself the start.
            const ImuBiases biases = biasesForIntegration(world, start);
            if (chain->preintegrateEndingAt(id, world.inertialState, biases, useCached, true, true,
                                            &extra, record)) {
                table.emplace(start, InertialIntervalEntry{
                                         std::make_shared<ImuPreintegration>(std::move(record)),
                                         id, false});
                endpoints.push_back(start);
                ++added;
            }
        }
    }
    return added;
}

// Builds consecutive intervals from the chain's first frame through the given frames, each stored
// under its start. With a chain starting at frame 10 and frames 12 and 15, the intervals are 10 to
// 12 and 12 to 15. The map iterates in id order, which is taken as time order. The session of the
// lowest id decides the chain, the samples and the biases for the whole sequence.
int32_t preintegrateFrameSequence(World& world,
                                  const std::map<FrameId, std::shared_ptr<Frame>>& frames,
                                  InertialIntervalTable& table)
{
    if (frames.empty())
        return 0;
    const std::shared_ptr<ImuIntervalChain> chain = chainOfSession(world, frames.begin()->first.w0);
    if (!chain)
        return 0;
    const FrameId first = chain->firstFrameId();
    const std::shared_ptr<Frame> firstFrame = world.map.findFrameShared(first);
    if (!firstFrame)
        return 0;
    const double t0 = frameTimestamp(*firstFrame);
    const IMUData extra = pendingImuSamples(world);
    IMUData samples;
    // Collecting from before the first frame lets the list hold samples that precede the first
    // interval's start: a first frame at 20.0 s collects from 19.9 s.
    chain->collectSamplesAfter(t0 - kInertialSequenceSampleLead, &extra, samples);
    const ImuBiases biases = biasesForIntegration(world, first);
    FrameId previous = first;
    double previousTime = t0;
    int32_t count = 0;
    for (const auto& entry : frames) {
        const double t = frameTimestamp(*entry.second);
        // Allocated anew in each pass, because the table keeps the shared pointer; one reused
        // record would make all entries show the last integration.
        auto record = std::make_shared<ImuPreintegration>();
        if (preintegrateImu(previousTime, t, samples, world.inertialState, biases, true,
                            *record) == kPreintegrationSuccess) {
            table.emplace(previous, InertialIntervalEntry{record, entry.first, false});
            ++count;
        }
        // Advances after a failed integration too, so the next interval starts at this frame and
        // the failed stretch stays a gap instead of being merged into its successor.
        previous = entry.first;
        previousTime = t;
    }
    return count;
}

// The order of the steps matters. Window frames are read and their intervals integrated first,
// then the frames at the far ends of those intervals are loaded, and last a group state is made
// for the sessions that gained an interval. A disabled window or a missing pose component is not a
// failure: every path returns true, the early ones with nothing gathered.
bool LocalBaInertialComponent::gatherFromWorld(const LocalBaComponentList& previous,
                                               LocalBaRequest& request,
                                               const SparseConfig& config, World& world)
{
    if (config.inertialWindow == 0)
        return true;
    covarianceWanted = config.inertialWindowCovariance;
    storedPriors = config.inertialStoredPriors;
    requestMode = request.requestMode;
    // The pose component has to come earlier in the component list, because its nodes decide which
    // frames take part.
    const std::shared_ptr<LocalBaPoseComponent> pose = findPoseComponent(previous);
    if (!pose)
        return true;
    // The World's inertial state first: the velocity convention reads its extrinsic.
    inertialState = world.inertialState;

    struct Newest {
        // NaN compares false with everything, so the time alone would never admit a first frame;
        // the id validity test in the loop does that.
        double time = std::nan("");
        FrameId id;
    };
    std::unordered_map<InertialGroupKey, int32_t> intervalCounts;
    std::unordered_map<InertialGroupKey, Newest> newest;
    // An ordered map, since preintegrateFrameSequence links neighbours in iteration order.
    std::map<FrameId, std::shared_ptr<Frame>> otherFrames;

    for (auto& entry : pose->nodes()) {
        const LocalBaPoseNode& node = entry.second;
        const std::shared_ptr<Frame> frame = node.fromFrameTable
                                                 ? world.map.findFrameShared(node.frameId)
                                                 : findFrameAnywhere(world, node.frameId);
        if (!frame)
            continue;
        // Created after the null check, so a node whose frame cannot be found leaves no empty
        // record behind.
        InertialFrameState& record = frames[node.frameId];
        record.fillFromFrame(*frame, inertialState, storedPriors);
        const InertialGroupKey key = node.frameId.w0;
        Newest& n = newest[key];
        // The comparison is strict: of two frames with equal timestamps, the one visited first
        // stays the newest.
        if (!n.id.isValid() || record.timestamp > n.time)
            n = Newest{record.timestamp, node.frameId};
        const auto session = world.sessionStateTable().find(key);
        const bool perFrame =
            session != world.sessionStateTable().end() && session->second.biasesPerFrame;
        // Comes after the newest-frame update on purpose of order: a held frame of a per-frame
        // session still has a state and can be the newest of its group, but it starts no
        // integration itself. A free neighbour can still add the interval between them.
        if (perFrame && !node.free)
            continue;
        if (node.fromFrameTable) {
            // In a follow-up request a held node integrates just the interval that starts at it.
            // Free nodes, and all nodes in the other request modes, also take the interval that
            // ends at them.
            const int32_t added = preintegrateAroundFrame(
                world, node.frameId, intervals, endpoints, true,
                requestMode != kLocalBaFollowUp || node.free);
            // A zero must not reach operator[], which would insert the key: the presence of a key
            // in intervalCounts decides below which sessions get a group state.
            if (added != 0)
                intervalCounts[key] += added;
        } else {
            // Set aside until the loop is over, because the sequence can be linked only once all
            // of its frames are known.
            otherFrames[node.frameId] = frame;
        }
    }
    if (!otherFrames.empty()) {
        const int32_t n = preintegrateFrameSequence(world, otherFrames, intervals);
        if (n > 0)
            intervalCounts[otherFrames.begin()->first.w0] += n;
    }
    // Marked before the endpoint frames are loaded, so a neighbour pulled in from outside the
    // window cannot become the newest of its group. The flag later selects the frames whose
    // marginal covariances are requested and read.
    for (const auto& entry : newest)
        if (entry.second.id.isValid())
            if (InertialFrameState* record = frameState(entry.second.id))
                record->newestOfGroup = 1;

    for (const FrameId& id : endpoints) {
        // An id may already be a window node, and it may be listed twice, as when B is reached
        // forward from A and backward from C. The test skips both kinds, the second once the first
        // pass has added the node.
        if (pose->nodes().count(id))
            continue;
        pose->addNode(id, false, config, world, false);
        const std::shared_ptr<Frame> frame = world.map.findFrameShared(id);
        if (!frame)
            continue;
        frames[id].fillFromFrame(*frame, inertialState, storedPriors);
    }

    const std::shared_ptr<Frame> liveFrame =
        world.liveFrameSlot ? world.liveFrameSlot->frame : nullptr;
    for (const auto& entry : intervalCounts) {
        const InertialGroupKey key = entry.first;
        // A session without an entry has no estimate to start from: it takes no part.
        const auto found = world.sessionStateTable().find(key);
        if (found == world.sessionStateTable().end())
            continue;
        const SessionState& session = found->second;
        // Inserted after the session check, so a session without an entry gets no group, and
        // group() throws if asked for it.
        InertialGroupState& g = groups[key];
        ImuBiases estimate = session.biases;
        // The live frame replaces just the starting values; the stored covariance below still
        // comes from the session.
        if (config.inertialSeedFromLiveFrame && liveFrame)
            estimate = liveFrame->imuBiases;
        for (int k = 0; k < 9; ++k)
            g.storedCovariance.gyro.data()[k] = session.uncertainty.values[size_t(k)];
        // The session keeps its 6 x 6 block row-major; it is symmetric.
        for (int k = 0; k < 36; ++k)
            g.storedCovariance.accelGravity(k / 6, k % 6) = session.uncertainty.block[size_t(k)];
        g.perFrame = session.biasesPerFrame;
        g.entryFlag = false; // the session entry carries no second flag yet
        g.gravityFromOtherGroup = false;
        g.intervalCount = entry.second;
        // Missing values are filled in for the live session alone, and not when biases are kept
        // per frame. Other groups keep whatever the estimate holds, NaN included.
        if (key == world.sessionId && !session.biasesPerFrame &&
            config.inertialBootstrapLiveGroup()) {
            Vector3 guess = kNaNVector3;
            bool fromOther = false;
            // A guess is sought when the session has no gravity, marked by NaN in its first
            // component, and the window is at level 2 or above. That is also the level from which
            // applyToWorld writes gravity back. Otherwise the guess stays NaN.
            if (std::isnan(session.biases.gravity[0]) && config.inertialWindow >= 2)
                guess = gravityGuess(world, key, fromOther);
            // The order is fixed by the reads after the call: first is the gyroscope bias, second
            // the accelerometer bias, third gravity.
            ImuEstimateVectors vectors{estimate.gyroBias, estimate.accelBias, estimate.gravity};
            const Vector3 gyroPrior{world.inertialState.gyroBiasPrior[0],
                                    world.inertialState.gyroBiasPrior[1],
                                    world.inertialState.gyroBiasPrior[2]};
            const Vector3 accelPrior{world.inertialState.accelBiasPrior[0],
                                     world.inertialState.accelBiasPrior[1],
                                     world.inertialState.accelBiasPrior[2]};
            bool borrowed = false;
            fillMissingImuEstimate(guess, fromOther, gyroPrior, accelPrior, vectors, borrowed);
            g.gravityFromOtherGroup = borrowed;
            estimate.gyroBias = vectors.first;
            estimate.accelBias = vectors.second;
            estimate.gravity = vectors.third;
        }
        // Copied into plain arrays inside the group, since the solver works on raw double pointers
        // and changes these values in place.
        for (int k = 0; k < 3; ++k) {
            g.gyroBias[k] = estimate.gyroBias[size_t(k)];
            g.accelBias[k] = estimate.accelBias[size_t(k)];
            g.gravity[k] = estimate.gravity[size_t(k)];
        }
    }

    // A World without an entry for its live session has no live estimate.
    liveEstimate = world.sessionStateTable().count(world.sessionId) ? world.liveImuBiases()
                                                                    : ImuBiases();
    liveGroupKey = world.sessionId;
    // Counts all the intervals in the table, including those of sessions that were passed over
    // above for lack of an entry.
    request.intervalCount = int32_t(intervals.size());
    return true;
}

void LocalBaInertialComponent::addToProblem(int32_t, const LocalBaComponentList&,
                                            ceres::Problem& problem)
{
    for (InertialFactorRecord& record : inertialFactors)
        record.factor.addToProblem(problem);
    for (WindowFactor& factor : perFrameFactors)
        factor.addToProblem(problem);
    for (WindowFactor& factor : globalFactors)
        factor.addToProblem(problem);
    // Without stored priors, neither the group priors nor the factors held by the frames
    // themselves enter the problem.
    if (storedPriors) {
        for (WindowFactor& factor : groupPriorFactors)
            factor.addToProblem(problem);
        for (auto& entry : frames)
            for (WindowFactor& factor : entry.second.factors)
                factor.addToProblem(problem);
    }
    // Has to follow the factors, because they are what brings parameter blocks into the problem.
    // Ceres aborts when asked to hold a block it does not know, so a listed block that no factor
    // uses is passed over.
    for (double* block : heldConstant)
        if (problem.HasParameterBlock(block))
            problem.SetParameterBlockConstant(block);
}

} // namespace slam
} // namespace bv
