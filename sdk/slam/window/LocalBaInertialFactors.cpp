// The inertial window component's factors: which groups take part, the inertial factor of every
// consecutive pair chosen by its time span, the change factors and norm priors of the biases and
// gravity, the priors from stored covariances and the blocks held constant.

#include "slam/window/LocalBaInertialComponent.h"

#include "slam/window/LocalBaPoseComponent.h"

#include "slam/inertial/DenseStatePriors.h"
#include "slam/inertial/ImuPreintegrator.h"
#include "slam/inertial/InertialStateBlocks.h"
#include "slam/records/SparseConfig.h"
#include "slam/window/WindowStartEstimates.h"

#include <algorithm>
#include <cmath>

namespace bv {
namespace slam {

namespace {

// Target length of the bias norm priors. The gravity norm priors use kStandardGravity in its
// place.
constexpr double kInertialZeroMean = 0.0;

Eigen::Vector3d vec3Of(const double* v) { return Eigen::Vector3d(v[0], v[1], v[2]); }

// One sigma for all three axes, so a prior built from it has no preferred direction.
Eigen::Vector3d equalSigmas(double sigma) { return Eigen::Vector3d::Constant(sigma); }

// Infinities are rejected as well as NaN, and one bad component is enough to make the whole vector
// count as not given.
bool isFinite3(const std::array<double, 3>& v)
{
    return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]);
}

void copyVec3(const double* from, double* to)
{
    std::copy(from, from + 3, to);
}

// The linearisation point of a frame's state: its pose block, velocity, own biases and gravity.
MarginalStateMean stateMeanOf(const double* poseBlock, const InertialFrameState& r)
{
    MarginalStateMean mean;
    std::copy(poseBlock, poseBlock + LocalBaPoseNode::kBlockSize, mean.pose);
    copyVec3(r.velocity, mean.velocity);
    copyVec3(r.gyroBias, mean.gyroBias);
    copyVec3(r.accelBias, mean.accelBias);
    copyVec3(r.gravity, mean.gravity);
    mean.frame = r.id;
    return mean;
}

} // namespace

// The order of the steps matters. Group statuses decide which pairs get factors, building the
// pairs sets the used and hasInertialFactor flags that the priors read, and the priors set the
// added flags that holdBlocksConstant reads last. The held blocks are raw addresses inside the
// frame and group tables, so entries must not be erased or replaced while these are in use; a
// rehash leaves them where they are.
void LocalBaInertialComponent::prepareProblemData(const SparseConfig& config,
                                                  const LocalBaComponentList& previous)
{
    if (config.inertialWindow == 0)
        return;
    // Runs before the pose lookup, so the statuses are up to date even when there is no pose
    // component and no factor is built.
    updateGroupStatus(config);
    const std::shared_ptr<LocalBaPoseComponent> pose = findPoseComponent(previous);
    if (!pose)
        return;
    buildPairFactors(config, *pose);
    // Only sessions with shared blocks get these, once per session. Per-frame sessions receive
    // their norm priors pair by pair in addChangeFactors.
    for (auto& entry : groups) {
        const auto found = statuses.find(entry.first);
        if (found != statuses.end() && found->second.used && !entry.second.perFrame)
            addGlobalNormPriors(config, entry.second, found->second);
    }
    if (storedPriors) {
        // Cleared first, so that a choice left from an earlier preparation cannot steer the priors
        // or the holds below.
        selectedFrame = FrameId();
        FrameId modeFiveFrame;
        if (requestMode == kLocalBaLocalWindow) {
            for (const auto& entry : frames) {
                const InertialFrameState& r = entry.second;
                const auto node = pose->nodes().find(entry.first);
                // The stored newest-frame information is usable only on a free pose that took part
                // in an inertial factor of this run. Any other frame is passed over, and with no
                // match selectedFrame stays at its default.
                if (r.hasInertialFactor && r.newestOfGroup && r.newestInformationValid == 1 &&
                    node != pose->nodes().end() && node->second.free == 1) {
                    selectedFrame = entry.first;
                    break;
                }
            }
        } else if (requestMode == kLocalBaFollowUp) {
            // Finds the largest id among the fixed nodes that came from the frame table. The
            // validity test lets the first candidate in, since there is nothing to compare it with
            // yet.
            for (const auto& entry : pose->nodes())
                if (entry.second.fromFrameTable && !entry.second.free &&
                    (!modeFiveFrame.isValid() || modeFiveFrame < entry.first))
                    modeFiveFrame = entry.first;
        }
        // Every frame is offered, and addSelectedFramePriors turns away all but the chosen ones. A
        // null group makes it work on the frame's own blocks.
        for (auto& entry : frames) {
            const auto g = groups.find(entry.first.w0);
            addSelectedFramePriors(*pose, entry.first, entry.second, modeFiveFrame,
                                   g == groups.end() ? nullptr : &g->second);
        }
        addGroupPriors();
    }
    holdBlocksConstant(*pose);
    // The lookup is made for its exception: a status without a matching group record ends the
    // preparation with std::out_of_range.
    for (const auto& entry : statuses)
        group(entry.first);
}

// Sorts each session into inactive, gyroscope only or full. NaN in the first component marks a
// bias or gravity as not yet estimated. Level 1 makes every session gyroscope only; higher levels
// do so only where the accelerometer bias or gravity is lacking. The used flag is left alone here,
// because buildPairFactors sets it once a session really has an interval.
void LocalBaInertialComponent::updateGroupStatus(const SparseConfig& config)
{
    const int32_t level = config.inertialWindow;
    for (auto& entry : groups) {
        const InertialGroupKey key = entry.first;
        const InertialGroupState& g = entry.second;
        InertialGroupStatus& s = statuses[key];
        s.active = true;
        s.gyroOnly = level == 1;
        if (key == liveGroupKey) {
            // The live session can be ruled out by configuration alone, before its estimates are
            // looked at.
            if ((config.inertialRequireEntryFlag && !g.entryFlag) || config.inertialLiveGroupOff) {
                s.active = false;
                continue;
            }
            const bool gyroLacking = level >= 1 && std::isnan(liveEstimate.gyroBias[0]);
            const bool accelLacking = level >= 2 && std::isnan(liveEstimate.accelBias[0]);
            if (gyroLacking || accelLacking) {
                // An unestimated live session may still take part if bootstrapping is on and it
                // has enough intervals. Suppose the gyroscope minimum were 5 and the full minimum
                // 10: with both biases lacking, 4 intervals leave it inactive, 6 make it gyroscope
                // only and 10 give it full factors.
                const bool bootstrap = config.inertialBootstrapLiveGroup();
                const bool enoughForGyro =
                    g.intervalCount >= config.inertialMinIntervalsGyro() && bootstrap;
                if (gyroLacking && !enoughForGyro)
                    s.active = false;
                // Gravity borrowed from another session leaves less to find, so the lower
                // gyroscope count is then enough for full factors.
                const int32_t fullCount = g.gravityFromOtherGroup
                                              ? config.inertialMinIntervalsGyro()
                                              : config.inertialMinIntervalsFull();
                const bool enoughForFull = g.intervalCount >= fullCount && bootstrap;
                if (accelLacking && !enoughForFull)
                    s.gyroOnly = true;
            }
        } else if (!g.perFrame) {
            // Another session with shared blocks gets no bootstrap: without a gyroscope bias it is
            // left out, and without an accelerometer bias or gravity it contributes rotation only.
            // Per-frame sessions other than the live one are not checked here.
            if (std::isnan(g.gyroBias[0]))
                s.active = false;
            else if (std::isnan(g.accelBias[0]) || std::isnan(g.gravity[0]))
                s.gyroOnly = true;
        }
    }
}

// Walks the interval table, integrates what is still pending and adds the factors of each pair.
// The run flags set at the top must come first, since holdBlocksConstant reads them afterwards.
void LocalBaInertialComponent::buildPairFactors(const SparseConfig& config,
                                                LocalBaPoseComponent& pose)
{
    gyroPriorGiven = isFinite3(inertialState.gyroBiasPrior);
    priorMode = inertialState.biasPriorMode != 0;
    seedFromLive = config.inertialSeedFromLiveFrame;
    // Blocks of fixed frames are normally frozen with the pose. Only a global run with the
    // matching option set leaves them free.
    fixFrozenBiases = !(config.mode3FreeFixedBiases && requestMode == kLocalBaGlobal);
    fixFrozenGravity = !(config.mode3FreeFixedGravity && requestMode == kLocalBaGlobal);

    for (auto& entry : intervals) {
        const FrameId& i = entry.first;
        const FrameId& j = entry.second.endFrame;
        const auto found = statuses.find(i.w0);
        if (found == statuses.end() || !found->second.active)
            continue;
        InertialGroupStatus& s = found->second;
        InertialGroupState& g = group(i.w0);
        // Set before the integration and the node checks, so a session whose intervals all drop
        // out still counts as used and gets its session-wide priors.
        s.used = true;
        ImuPreintegration& record = *entry.second.record;
        // A record that is already valid is used as it is and marked as not integrated here, so
        // the flag tells apart the intervals computed in this run.
        if (!record.valid)
            entry.second.reintegrated = integratePendingPreintegration(record, inertialState);
        else
            entry.second.reintegrated = false;
        // A far end that left the map since the chain was made has no node: the pair is left
        // out rather than failing the whole run.
        InertialFrameState* fi = frameState(i);
        InertialFrameState* fj = frameState(j);
        if (!fi || !fj || !pose.nodes().count(i) || !pose.nodes().count(j))
            continue;
        // Validity is read again after the integration attempt. An interval that is still invalid
        // gives no inertial factor, but in a per-frame session the change factors below still tie
        // its two frames together, so the chain of biases is not cut.
        if (record.valid)
            addInertialFactor(config, pose, g, s, *fi, *fj, entry.second.record);
        if (g.perFrame)
            addChangeFactors(config, s, *fi, *fj, record);
    }
}

// Decides whether a frame's velocity is needed by a following pair. An interval of 9.9 s after the
// frame gives true; one of exactly 10 s, or none at all, gives false.
bool LocalBaInertialComponent::continuesShortly(const FrameId& id) const
{
    const auto next = intervals.find(id);
    if (next == intervals.end())
        return false;
    const ImuPreintegration& r = *next->second.record;
    return r.endTime - r.startTime < kInertialLongSpan;
}

// Picks one of four factors for the pair and marks the blocks it uses. Without a prior on the end
// frame, 12 s gives rotation only. A span of 2 s gives the factor without end velocity if nothing
// short follows, and the full one if a 0.5 s interval does. A span of 0.5 s is always full unless
// the session is gyroscope only. A known scale turns the medium and full cases into the scaled
// factor.
void LocalBaInertialComponent::addInertialFactor(const SparseConfig& config,
                                                 LocalBaPoseComponent& pose,
                                                 InertialGroupState& g, InertialGroupStatus& s,
                                                 InertialFrameState& i, InertialFrameState& j,
                                                 const std::shared_ptr<ImuPreintegration>& record)
{
    const double weight = inertialState.noise1IntervalConstant ? config.inertialFactorScaleOn()
                                                               : config.inertialFactorScaleOff();
    const double dt = record->endTime - record->startTime;
    i.hasInertialFactor = j.hasInertialFactor = 1;
    double* gyro = g.gyroBias;
    double* accel = g.accelBias;
    double* gravity = g.gravity;
    // The factor must point at the blocks that are really estimated: those of the start frame in a
    // per-frame session, otherwise the session's. The in-use flags move to the same side, so the
    // two sets are not both reported as used by this pair.
    if (g.perFrame) {
        i.gravityInUse = i.gyroInUse = i.accelInUse = 1;
        g.gravityInUse = g.gyroInUse = g.accelInUse = false;
        gyro = i.gyroBias;
        accel = i.accelBias;
        gravity = i.gravity;
    } else {
        // The session's accelerometer bias and gravity count as in use once any factor of the
        // run uses them (below); a later rotation-only pair does not take that back, so the
        // result does not hang on the order of the pairs.
        i.gravityInUse = i.gyroInUse = i.accelInUse = 0;
        g.gyroInUse = true;
    }
    // True when the end frame is the newest of its session and has stored information that will
    // weigh its state: the joint covariance in a follow-up run, the square-root information in a
    // local window. Such a frame can carry a full factor across a span that would otherwise be too
    // long.
    bool priorAnchored = false;
    if (storedPriors && j.newestOfGroup) {
        if (requestMode == kLocalBaFollowUp)
            priorAnchored = !j.storedJointPrior.empty();
        else if (requestMode == kLocalBaLocalWindow)
            priorAnchored = j.newestSqrtInformation.size() != 0;
    }
    const bool weighted = factorOption != 0;
    double* poseI = pose.poseBlock(pose.node(i.id));
    double* poseJ = pose.poseBlock(pose.node(j.id));
    InertialFactorRecord out;
    out.timeSpan = dt;
    // A gyroscope-only session takes this path at any span, and a prior does not lift that.
    out.longGap = s.gyroOnly || (dt >= kInertialLongSpan && !priorAnchored);
    if (out.longGap) {
        // Rotation alone says nothing about accelerometer bias or gravity. In a per-frame session
        // addChangeFactors may mark them as used again afterwards.
        i.gravityInUse = i.accelInUse = 0;
        out.factor = WindowFactor::imuRotation(record, inertialState.imuFromColor, weight, i.id,
                                               j.id, poseI, poseJ, gyro, weighted);
    } else {
        const bool gapAhead = !continuesShortly(j.id);
        bool medium = dt >= kInertialLongSpan || (dt >= kInertialMediumSpan && gapAhead);
        // With a 12 s span and a prior on the end frame, medium is true at first; it is turned off
        // here, so the full factor with the end velocity is built and the frame is marked.
        if (medium && priorAnchored) {
            j.longSpanAfterPrior = 1;
            medium = false;
        }
        // The scaled factor takes both velocities, so the medium form is ruled out while a scale
        // is held. The factor receives the address of scaleEstimate, which ties it to this
        // component object.
        const bool scaled = !std::isnan(scaleEstimate);
        if (scaled)
            medium = false;
        out.mediumGap = medium;
        i.velocityInUse = j.velocityInUse = 1;
        if (!g.perFrame)
            g.accelInUse = g.gravityInUse = true;
        if (scaled) {
            out.factor = WindowFactor::imuPreintegrationScaled(
                record, inertialState.imuFromColor, weight, i.id, j.id, poseI, i.velocity, poseJ,
                j.velocity, &scaleEstimate, gyro, accel, gravity);
        } else if (medium) {
            out.factor = WindowFactor::imuPose(record, inertialState.imuFromColor, weight, i.id,
                                               j.id, poseI, i.velocity, poseJ, gyro, accel,
                                               gravity, weighted);
            // This factor leaves out the end velocity, so the flag set for both frames above is
            // taken back for the end frame.
            j.velocityInUse = 0;
        } else {
            out.factor = WindowFactor::imuPreintegration(
                record, inertialState.imuFromColor, weight, i.id, j.id, poseI, i.velocity, poseJ,
                j.velocity, gyro, accel, gravity, weighted);
        }
    }
    inertialFactors.push_back(std::move(out));
}

// Ties the blocks of two consecutive frames with zero-mean change priors whose sigma grows
// linearly with the span, so a longer gap allows more drift. The added in-use marks cover both
// frames, since each change factor has a block on either side.
void LocalBaInertialComponent::addChangeFactors(const SparseConfig& config,
                                                InertialGroupStatus& s, InertialFrameState& i,
                                                InertialFrameState& j,
                                                const ImuPreintegration& record)
{
    const double dt = record.endTime - record.startTime;
    const Eigen::Vector3d zero = Eigen::Vector3d::Zero();
    perFrameFactors.push_back(WindowFactor::deltaPrior(
        zero, equalSigmas(dt * config.gyroBiasDriftPerMinute() / kSecondsPerMinute), i.id, j.id,
        i.gyroBias, j.gyroBias));
    i.gyroInUse = j.gyroInUse = 1;
    // Gravity and accelerometer bias do not enter a rotation-only session, so no factor may pull
    // on them.
    if (s.gyroOnly)
        return;
    i.gravityInUse = j.gravityInUse = 1;
    // The cap stops gravity from loosening without limit: 30 s gives 30 * 0.1 / 60 = 0.05 m/s²,
    // and a gap of 300 s gives the same.
    const double gravitySpan = std::min(dt, kGravityDriftSpanCap);
    perFrameFactors.push_back(WindowFactor::deltaPrior(
        zero, equalSigmas(gravitySpan * kGravityDriftPerMinute / kSecondsPerMinute), i.id, j.id,
        i.gravity, j.gravity));
    // The norm priors go on the start frame only. The last frame of a chain starts no interval, so
    // its gravity and accelerometer bias are bound through the change factors instead.
    perFrameFactors.push_back(
        WindowFactor::normPrior(kStandardGravity, kGravityMagnitudeSigma, i.id, i.gravity));
    i.accelInUse = j.accelInUse = 1;
    perFrameFactors.push_back(WindowFactor::deltaPrior(
        zero, equalSigmas(dt * config.accelBiasDriftPerMinute() / kSecondsPerMinute), i.id, j.id,
        i.accelBias, j.accelBias));
    perFrameFactors.push_back(
        WindowFactor::normPrior(kInertialZeroMean, config.accelBiasNormSigma(), i.id, i.accelBias));
}

// These factors carry an invalid frame id because their blocks belong to the session and not to a
// frame.
void LocalBaInertialComponent::addGlobalNormPriors(const SparseConfig& config,
                                                   InertialGroupState& g,
                                                   const InertialGroupStatus& s)
{
    const FrameId none;
    globalFactors.push_back(
        WindowFactor::normPrior(kInertialZeroMean, config.gyroBiasNormSigma(), none, g.gyroBias));
    if (s.gyroOnly)
        return;
    globalFactors.push_back(
        WindowFactor::normPrior(kStandardGravity, kGravityMagnitudeSigma, none, g.gravity));
    // The norm prior limits only the length of gravity. A borrowed vector is also held near its
    // present value on each axis, which keeps its direction.
    if (g.gravityFromOtherGroup)
        globalFactors.push_back(WindowFactor::diagonalPrior(
            vec3Of(g.gravity), equalSigmas(kBorrowedGravitySigma), none, g.gravity));
    globalFactors.push_back(
        WindowFactor::normPrior(kInertialZeroMean, config.accelBiasNormSigma(), none, g.accelBias));
}

// Adds the stored knowledge of earlier windows to the chosen frame: the selected frame in a local
// window, the frame found among the fixed nodes in a follow-up run. The added flags matter beyond
// this method, because holdBlocksConstant leaves some blocks of a fixed frame free when a prior
// already weighs them.
void LocalBaInertialComponent::addSelectedFramePriors(LocalBaPoseComponent& pose,
                                                      const FrameId& id, InertialFrameState& r,
                                                      const FrameId& modeFiveFrame,
                                                      InertialGroupState* g)
{
    if (id.w0 == selectedFrame.w0) {
        if (id.w1 != selectedFrame.w1)
            return;
    } else if (!(requestMode == kLocalBaFollowUp && id == modeFiveFrame)) {
        return;
    }
    LocalBaPoseNode& node = pose.node(id);
    double* poseBlock = pose.poseBlock(node);
    if (requestMode == kLocalBaLocalWindow) {
        r.jointPriorAdded = r.gyroPriorAdded = r.accelPriorAdded = 1;
        r.gravityPriorAdded = r.velocityPriorAdded = r.posePriorAdded = 1;
        const InertialStateBlocks blocks{poseBlock, r.velocity, r.gyroBias, r.accelBias,
                                         r.gravity};
        r.factors.push_back(WindowFactor::dynamicPriorB({stateMeanOf(poseBlock, r)},
                                                        r.newestSqrtInformation, r.newestResidual,
                                                        {blocks}));
        return;
    }
    if (requestMode != kLocalBaFollowUp)
        return;
    // Without a joint covariance the parts are weighed one by one, and correlations between them,
    // apart from accelerometer bias with gravity, are not represented. Each part is checked
    // separately, so a frame with only a velocity covariance gets just that prior.
    if (r.storedJointPrior.empty()) {
        const InertialCovariances& c = r.storedCovariances;
        if (!std::isnan(c.gyro(0, 0))) {
            r.gyroPriorAdded = 1;
            r.factors.push_back(
                WindowFactor::vector3CovariancePrior(vec3Of(r.gyroBias), c.gyro, id, r.gyroBias));
        }
        if (!std::isnan(c.accelGravity(0, 0))) {
            r.accelPriorAdded = r.gravityPriorAdded = 1;
            r.factors.push_back(WindowFactor::pairCovariancePrior(
                vec3Of(r.accelBias), vec3Of(r.gravity), c.accelGravity, id, r.accelBias,
                r.gravity));
        }
        if (!std::isnan(c.velocity(0, 0))) {
            r.velocityPriorAdded = 1;
            r.factors.push_back(
                WindowFactor::vector3CovariancePrior(vec3Of(r.velocity), c.velocity, id,
                                                     r.velocity));
        }
        if (!std::isnan(c.pose(0, 0))) {
            r.posePriorAdded = 1;
            r.factors.push_back(WindowFactor::posePrior(id, Se3Pose<double>::fromValues(poseBlock),
                                                        c.pose, poseBlock));
        }
        return;
    }
    // A stored matrix of another size than its flags say cannot weigh these blocks.
    const MarginalCovariance& stored = r.storedJointPrior.covariance;
    // Pose has 6 rows and velocity, each bias and gravity have 3, so a state with everything
    // included needs 18 x 18. A mismatch returns before the flags are set, and the frame is then
    // treated as having no prior.
    const int rows = denseStateRows(stored.includePose, stored.includeGravity);
    if (stored.matrix.rows() != rows || stored.matrix.cols() != rows)
        return;
    r.jointPriorAdded = r.gyroPriorAdded = r.accelPriorAdded = 1;
    r.gravityPriorAdded = r.velocityPriorAdded = r.posePriorAdded = 1;
    const bool global = g && !g->perFrame;
    InertialStateBlocks blocks{poseBlock, r.velocity, r.gyroBias, r.accelBias, r.gravity};
    MarginalStateMean mean = stateMeanOf(poseBlock, r);
    // In a session with shared blocks the solver moves the session's values. Blocks and mean have
    // to switch together: a mean taken from the frame's copies would give the prior a false offset
    // from the start.
    if (global) {
        blocks.gyroBias = g->gyroBias;
        blocks.accelBias = g->accelBias;
        blocks.gravity = g->gravity;
        copyVec3(g->gyroBias, mean.gyroBias);
        copyVec3(g->accelBias, mean.accelBias);
        copyVec3(g->gravity, mean.gravity);
    }
    r.factors.push_back(
        WindowFactor::dynamicPriorA({mean}, r.storedJointPrior.covariance, {blocks}));
}

// In a follow-up run, carries the stored session covariances over as priors around the present
// values. With no inertial factor built there is nothing for them to steady, so they are left out.
// Per-frame sessions are skipped because their blocks live in the frames.
void LocalBaInertialComponent::addGroupPriors()
{
    if (requestMode != kLocalBaFollowUp || inertialFactors.empty())
        return;
    const FrameId none;
    for (const auto& entry : statuses) {
        if (!entry.second.used)
            continue;
        InertialGroupState& g = group(entry.first);
        if (g.perFrame)
            continue;
        if (!std::isnan(g.storedCovariance.gyro(0, 0)))
            groupPriorFactors.push_back(WindowFactor::vector3CovariancePrior(
                vec3Of(g.gyroBias), g.storedCovariance.gyro, none, g.gyroBias));
        if (!std::isnan(g.storedCovariance.accelGravity(0, 0)))
            groupPriorFactors.push_back(WindowFactor::pairCovariancePrior(
                vec3Of(g.accelBias), vec3Of(g.gravity), g.storedCovariance.accelGravity, none,
                g.accelBias, g.gravity));
    }
}

// Chooses the blocks the solver must not move. Holding usually goes with clearing the block's
// in-use flag. heldConstant is a set, so several pairs may name the same block without harm.
void LocalBaInertialComponent::holdBlocksConstant(LocalBaPoseComponent& pose)
{
    // A finite gyroscope prior holds both biases of the sessions with shared blocks, but only
    // those that a factor of this run uses. Gravity stays free.
    if (gyroPriorGiven)
        for (auto& entry : groups) {
            InertialGroupState& g = entry.second;
            if (g.perFrame)
                continue;
            if (g.gyroInUse)
                heldConstant.insert(g.gyroBias);
            if (g.accelInUse)
                heldConstant.insert(g.accelBias);
        }

    InertialGroupKey bestKey = kNoGroup;
    double bestTime = -1.0;
    InertialFrameState* bestRecord = nullptr;
    double* bestGyro = nullptr;
    double* bestAccel = nullptr;
    for (const InertialFactorRecord& f : inertialFactors) {
        const LocalBaPoseNode& nodeI = pose.node(f.factor.frameId);
        InertialFrameState* i = frameState(f.factor.frameId);
        InertialFrameState* j = frameState(f.factor.otherFrameId);
        if (!i || !j)
            continue;
        const InertialGroupKey key = f.factor.frameId.w0;
        InertialGroupState& g = group(key);
        status(key);
        const bool fixedI = nodeI.free == 0;
        // A frame in the selected frame's session is spared from the holds for fixed poses, since
        // that session is already bound by the selected frame's prior.
        const bool otherGroup = selectedFrame.w0 != key;
        if (!f.longGap && !g.perFrame) {
            if (priorMode) {
                g.gyroInUse = g.accelInUse = false;
                heldConstant.insert(g.gyroBias);
                heldConstant.insert(g.accelBias);
            }
        } else if (!f.longGap) {
            // A fixed pose normally fixes its gravity too, unless a prior was added to weigh it,
            // which would have no effect on a constant block.
            if (fixedI && fixFrozenGravity && !i->gravityPriorAdded && otherGroup) {
                i->gravityInUse = 0;
                heldConstant.insert(i->gravity);
            }
            // Both bias priors must be present to keep the pair of biases free; with just one of
            // them, both blocks are frozen.
            const bool frozen = fixedI && fixFrozenBiases &&
                                !(i->gyroPriorAdded && i->accelPriorAdded) && otherGroup;
            // When seeding from the live frame, this step holds no biases; the single start frame
            // chosen by the loop is held after it.
            if (!seedFromLive && (frozen || priorMode)) {
                i->gyroInUse = i->accelInUse = 0;
                heldConstant.insert(i->accelBias);
                heldConstant.insert(i->gyroBias);
            }
        } else if (!g.perFrame) {
            if (priorMode) {
                g.gyroInUse = false;
                heldConstant.insert(g.gyroBias);
            }
        } else if (fixedI && !i->gyroPriorAdded && otherGroup) {
            i->gyroInUse = 0;
            heldConstant.insert(i->gyroBias);
        }
        // Looks for the pair with the largest session key and, within it, the latest end time. A
        // pair of session 7 ending at 10.5 s beats one of session 7 ending at 10.0 s and one of
        // session 5 ending at 12 s. kNoGroup is the largest possible key, so the first candidate
        // needs its own test.
        if (g.perFrame && (bestKey == kNoGroup || bestKey < key ||
                           (bestKey == key && bestTime < j->timestamp))) {
            bestKey = key;
            bestTime = j->timestamp;
            bestRecord = i;
            bestGyro = i->gyroBias;
            // A rotation-only pair does not use the accelerometer bias, so there is none to hold.
            bestAccel = f.longGap ? nullptr : i->accelBias;
        }
    }
    // Holding the biases of the newest pair's start frame gives the chain of change factors a
    // fixed end, from which the other frames' biases are drawn.
    if (seedFromLive && bestRecord) {
        if (bestGyro) {
            bestRecord->gyroInUse = 0;
            heldConstant.insert(bestGyro);
        }
        if (bestAccel) {
            bestRecord->accelInUse = 0;
            heldConstant.insert(bestAccel);
        }
    }
}

} // namespace slam
} // namespace bv
