// The inertial window component after the solve: the blocks whose marginal covariance is wanted,
// reading those covariances, and writing velocities, biases, gravity and covariances back to the
// frames and the session entries.

#include "slam/window/LocalBaInertialComponent.h"

#include "slam/window/LocalBaPoseComponent.h"

#include "slam/inertial/InertialStateBlocks.h"
#include "slam/inertial/MarginalCovarianceAssembly.h"
#include "slam/records/Frame.h"
#include "slam/records/SparseConfig.h"
#include "slam/world/World.h"

#include <Eigen/Core>

namespace bv {
namespace slam {

namespace {

using RowMajor3x3 = Eigen::Matrix<double, 3, 3, Eigen::RowMajor>;
using RowMajor6x6 = Eigen::Matrix<double, 6, 6, Eigen::RowMajor>;

// The covariance of blocks a and b (3-vectors) from the window's covariance.
Eigen::Matrix3d covBlock3(const WindowCovariance& covariance, const double* a, const double* b)
{
    // The buffer is row-major, the layout in which Ceres hands out covariance blocks; the return
    // converts it to Eigen's default column-major order. Entries that block() does not write stay
    // NaN instead of being uninitialised memory.
    RowMajor3x3 out;
    out.setConstant(std::numeric_limits<double>::quiet_NaN());
    covariance.block(a, b, out.data());
    return out;
}

// [[A, C], [Cᵀ, G]] of an accelerometer-bias block and a gravity block.
Eigen::Matrix<double, 6, 6> accelGravityOf(const WindowCovariance& covariance,
                                                   const double* accel, const double* gravity)
{
    const Eigen::Matrix3d a = covBlock3(covariance, accel, accel);
    const Eigen::Matrix3d g = covBlock3(covariance, gravity, gravity);
    // Just the accelerometer-gravity order is read, matching the pair listed in
    // listCovarianceBlocks; the lower left block is its transpose.
    const Eigen::Matrix3d c = covBlock3(covariance, accel, gravity);
    Eigen::Matrix<double, 6, 6> out;
    out << a, c, c.transpose(), g;
    return out;
}

// The joint set of one frame: its pose when variable, its velocity and the bias and gravity
// blocks given.
struct InertialJointBlockSet {
    InertialBlockSelection selection;
    std::vector<InertialStateBlocks> states;
};

// A pose that is not variable is left out twice, by the selection flag and by a null pointer, so
// the two always agree. Gravity is always part of the set.
InertialJointBlockSet jointBlocksOf(double* pose, bool withPose, double* velocity, double* gyro,
                                    double* accel,
                  double* gravity)
{
    InertialJointBlockSet set;
    set.selection.includePose = withPose;
    set.selection.includeGravity = true;
    set.states.push_back(InertialStateBlocks{withPose ? pose : nullptr, velocity, gyro, accel,
                                             gravity});
    return set;
}

void appendJointBlocks(const InertialJointBlockSet& set, bool shared, bool queried,
                       CovariancePairList& pairs,
                 std::vector<CovarianceBlockEntry>& entries)
{
    // A frame that is not queried still lists its blocks, with flag 0, but adds no pairs, so no
    // covariance is computed for it.
    if (queried)
        collectCovarianceBlockPairs(set.selection, set.states, pairs, shared);
    appendInertialStateBlocks(set.selection, set.states, entries, false, queried ? 1 : 0);
}

} // namespace

// Each frame takes one of three routes: a joint set with its own biases, a joint set with the
// group's biases, or its blocks one by one when a part is missing. The pairs collected here must
// cover what afterRound reads, because Ceres returns only covariance blocks it was asked to
// compute.
void LocalBaInertialComponent::listCovarianceBlocks(const LocalBaComponentList& previous,
                                                    ceres::Problem&, CovariancePairList& pairs,
                                                    std::vector<CovarianceBlockEntry>& entries)
{
    if (!covarianceWanted)
        return;
    const std::shared_ptr<LocalBaPoseComponent> pose = findPoseComponent(previous);
    if (!pose)
        return;
    for (auto& entry : frames) {
        InertialFrameState& r = entry.second;
        const auto found = groups.find(entry.first.w0);
        // A session without a group is allowed; the frame can then still use its own blocks.
        InertialGroupState* g = found == groups.end() ? nullptr : &found->second;
        LocalBaPoseNode& node = pose->node(entry.first);
        double* poseBlock = pose->poseBlock(node);
        const bool variable = node.variableInProblem != 0;
        const bool queried = r.newestOfGroup != 0;
        const uint8_t q = queried ? 1 : 0;
        // The joint set already covers velocity, biases, gravity and a variable pose, so the frame
        // is finished here. Going on would list the same blocks a second time.
        if (r.velocityInUse && r.gyroInUse && r.accelInUse && r.gravityInUse) {
            appendJointBlocks(jointBlocksOf(poseBlock, variable, r.velocity, r.gyroBias,
                                            r.accelBias,
                                 r.gravity),
                        false, queried, pairs, entries);
            continue;
        }
        // The biases and gravity belong to the group, and several frames may name the same blocks;
        // the shared argument passes this on to the pair collection.
        if (g && r.velocityInUse && g->gyroInUse && g->accelInUse && g->gravityInUse) {
            appendJointBlocks(jointBlocksOf(poseBlock, variable, r.velocity, g->gyroBias,
                                            g->accelBias,
                                 g->gravity),
                        true, queried, pairs, entries);
            continue;
        }
        if (r.velocityInUse) {
            if (queried)
                pairs.emplace_back(r.velocity, r.velocity);
            entries.push_back({r.velocity, q, kInertialVelocityBlock});
        }
        if (r.gyroInUse) {
            if (queried)
                pairs.emplace_back(r.gyroBias, r.gyroBias);
            entries.push_back({r.gyroBias, q, kInertialGyroBiasBlock});
        }
        // Gravity follows the accelerometer bias here without a test of its own, since the two
        // form one 6 x 6 covariance. The cross pair is needed for its off-diagonal part.
        if (r.accelInUse) {
            if (queried) {
                pairs.emplace_back(r.accelBias, r.accelBias);
                pairs.emplace_back(r.gravity, r.gravity);
                pairs.emplace_back(r.accelBias, r.gravity);
            }
            entries.push_back({r.accelBias, q, kInertialAccelBiasBlock});
            entries.push_back({r.gravity, q, kInertialGravityBlock});
        }
        if (variable) {
            if (queried)
                pairs.emplace_back(poseBlock, poseBlock);
            entries.push_back({poseBlock, q, kInertialPoseBlock});
        }
    }
    // Group blocks are always queried, hence the fixed 1, but only for groups whose status says
    // they were used. A used status without a group makes group() throw.
    for (const auto& entry : statuses) {
        if (!entry.second.used)
            continue;
        InertialGroupState& g = group(entry.first);
        if (g.gyroInUse) {
            pairs.emplace_back(g.gyroBias, g.gyroBias);
            entries.push_back({g.gyroBias, 1, kInertialGyroBiasBlock});
        }
        if (g.accelInUse) {
            pairs.emplace_back(g.accelBias, g.accelBias);
            pairs.emplace_back(g.gravity, g.gravity);
            pairs.emplace_back(g.accelBias, g.gravity);
            pairs.emplace_back(g.gyroBias, g.accelBias);
            pairs.emplace_back(g.gyroBias, g.gravity);
            entries.push_back({g.accelBias, 1, kInertialAccelBiasBlock});
            entries.push_back({g.gravity, 1, kInertialGravityBlock});
        }
    }
}

// Reads by the same flags, in the same order of cases, as listCovarianceBlocks used to ask for the
// blocks. The two have to change together, or a block would be read that was never computed.
void LocalBaInertialComponent::readFrameCovariances(InertialGroupState* g, InertialFrameState& r,
                                                    LocalBaPoseNode& node, double* poseBlock,
                                                    const WindowCovariance& covariance)
{
    const bool variable = node.variableInProblem != 0;
    auto readJoint = [&](double* gyro, double* accel, double* gravity) {
        // Built by the same helper as when the pairs were listed, so the blocks and their order in
        // the joint matrix agree with the request.
        const InertialJointBlockSet set =
            jointBlocksOf(poseBlock, variable, r.velocity, gyro, accel, gravity);
        assembleMarginalCovariance(set.selection, set.states, covariance,
                                   r.newJointPrior.covariance.matrix);
        r.newJointPrior.covariance.includePose = variable;
        r.newJointPrior.covariance.includeGravity = true;
        // Marked 0 once the matrix has been assembled; a frame without a complete joint set never
        // gets here and keeps its earlier marker.
        r.newJointPrior.marker = 0;
    };
    if (r.velocityInUse && r.gyroInUse && r.accelInUse && r.gravityInUse)
        readJoint(r.gyroBias, r.accelBias, r.gravity);
    else if (g && r.velocityInUse && g->gyroInUse && g->accelInUse && g->gravityInUse)
        readJoint(g->gyroBias, g->accelBias, g->gravity);
    // The single blocks are read in addition to the joint matrix, because the frame stores both
    // forms. With group biases the frame's own flags are off for a shared block, and its bias
    // covariance is left alone.
    if (r.velocityInUse) {
        r.newCovariances.velocity = covBlock3(covariance, r.velocity, r.velocity);
        r.newCovariances.velocityMarker = 0;
    }
    if (r.gyroInUse) {
        r.newCovariances.gyro = covBlock3(covariance, r.gyroBias, r.gyroBias);
        r.newCovariances.biasMarker = 0;
    }
    if (r.accelInUse) {
        r.newCovariances.accelGravity = accelGravityOf(covariance, r.accelBias, r.gravity);
        r.newCovariances.biasMarker = 0;
    }
    if (variable) {
        // Same scheme as covBlock3 for the six pose parameters: a NaN-filled row-major buffer,
        // converted on assignment.
        RowMajor6x6 p;
        p.setConstant(std::numeric_limits<double>::quiet_NaN());
        covariance.block(poseBlock, poseBlock, p.data());
        r.newCovariances.pose = p;
        r.newCovariances.poseMarker = 0;
    }
}

void LocalBaInertialComponent::afterRound(const LocalBaComponentList& previous, ceres::Problem&,
                                          LocalBaRoundStats&, const WindowCovariance* covariance)
{
    // A round that brings no covariance leaves the values of an earlier round in place.
    if (!covarianceWanted || !covariance)
        return;
    const std::shared_ptr<LocalBaPoseComponent> pose = findPoseComponent(previous);
    if (!pose)
        return;
    for (auto& entry : frames) {
        InertialFrameState& r = entry.second;
        // Pairs were listed just for the newest frame of each group, so the other frames have
        // nothing to read.
        if (!r.newestOfGroup)
            continue;
        const auto found = groups.find(entry.first.w0);
        LocalBaPoseNode& node = pose->node(entry.first);
        readFrameCovariances(found == groups.end() ? nullptr : &found->second, r, node,
                             pose->poseBlock(node), *covariance);
    }
    for (const auto& entry : statuses) {
        if (!entry.second.used)
            continue;
        InertialGroupState& g = group(entry.first);
        // Keeps the group's marginals in newCovariance, apart from storedCovariance, which still
        // holds what was gathered; applyToWorld hands the new ones to the session.
        if (g.gyroInUse)
            g.newCovariance.gyro = covBlock3(*covariance, g.gyroBias, g.gyroBias);
        if (g.accelInUse)
            g.newCovariance.accelGravity =
                accelGravityOf(*covariance, g.accelBias, g.gravity);
    }
}

namespace {

ImuBiases biasesFromBlocks(const double* gyro, const double* accel, const double* gravity)
{
    ImuBiases out;
    for (size_t k = 0; k < 3; ++k) {
        out.gyroBias[k] = gyro[k];
        out.accelBias[k] = accel[k];
        out.gravity[k] = gravity[k];
    }
    return out;
}

// Either the slot or the frame in it may be missing; both cases leave everything unchanged.
void setSlotBiases(const std::shared_ptr<LiveFrameSlot>& slot, const ImuBiases& biases)
{
    if (slot && slot->frame)
        slot->frame->imuBiases = biases;
}

} // namespace

// Writes in stages: velocities, covariances and per-frame biases to the frames, the newest live
// biases on to later frames, reintegrated records to the chains, and last the shared estimates to
// the sessions. Without the pose component nothing is written, as it tells where each frame is
// found.
void LocalBaInertialComponent::applyToWorld(const LocalBaComponentList& previous,
                                            LocalBaRoundStats&, const SparseConfig& config,
                                            World& world)
{
    const std::shared_ptr<LocalBaPoseComponent> pose = findPoseComponent(previous);
    if (!pose)
        return;
    FrameId candidate;
    ImuBiases candidateValues;
    for (auto& entry : frames) {
        InertialFrameState& r = entry.second;
        const LocalBaPoseNode& node = pose->node(entry.first);
        const std::shared_ptr<Frame> frame = node.fromFrameTable
                                                 ? world.map.findFrameShared(entry.first)
                                                 : findFrameAnywhere(world, entry.first);
        if (!frame)
            continue;
        // Undoes the conversion made in fillFromFrame. This covers all gathered frames, including
        // those loaded just as the far end of an interval.
        frame->setLinearVelocityFromCamera({r.velocity[0], r.velocity[1], r.velocity[2]},
                                           world.inertialState.imuFromColor);
        // Frames that were not the newest carry the NaN blocks they were constructed with, and
        // these replace what the frame held, so an old covariance is not kept beside a new
        // velocity.
        if (covarianceWanted) {
            writeStoredCovariances(r.newCovariances, *frame);
            writeStoredJointCovariance(r.newJointPrior, *frame);
        }
        const auto g = groups.find(entry.first.w0);
        // Groups that share one set of biases go through the session entry at the end; here just
        // the per-frame sessions are written.
        if (g == groups.end() || !g->second.perFrame)
            continue;
        frame->imuBiases = biasesFromBlocks(r.gyroBias, r.accelBias, r.gravity);
        // Seeks the highest id of the live session. The frames table is unordered, so each entry
        // is compared instead of taking the last.
        if (entry.first.w0 == liveGroupKey && (!candidate.isValid() || candidate < entry.first)) {
            candidate = entry.first;
            candidateValues = frame->imuBiases;
        }
    }

    // Hands the newest solved biases on to the frames that followed it. With candidate 20 and a
    // chain 20 to 21 to 22, frames 21 and 22 get them as well. This is left out when the window is
    // seeded from the live frame.
    if (candidate.isValid() && !config.inertialSeedFromLiveFrame) {
        const auto chain = world.imuChains.find(liveGroupKey);
        if (chain != world.imuChains.end() && chain->second) {
            FrameId current = candidate;
            // One step per interval at most, so a damaged chain with a loop ends.
            for (size_t steps = 0; steps < chain->second->intervals().size(); ++steps) {
                const auto interval = chain->second->find(current);
                if (!interval)
                    break;
                current = interval->endFrameId();
                // A frame that has left the map is passed over, but the walk goes on from its id,
                // so later frames are still reached.
                if (const auto frame = world.map.findFrameShared(current))
                    frame->imuBiases = candidateValues;
            }
        }
        // The two slots are set directly, because their frames need not be on the chain yet.
        setSlotBiases(world.previousFrameSlot, candidateValues);
        setSlotBiases(world.liveFrameSlot, candidateValues);
    }

    for (const auto& entry : intervals) {
        // An interval that was merely gathered starts with this flag false, so its cached record
        // is left alone.
        if (!entry.second.reintegrated)
            continue;
        const FrameId& end = entry.second.endFrame;
        const auto chain = world.imuChains.find(end.w0);
        if (chain == world.imuChains.end() || !chain->second)
            continue;
        const auto interval = chain->second->findEndingAt(end);
        const ImuPreintegration& record = *entry.second.record;
        // The times are compared exactly: the record describes the motion between precisely these
        // two instants, so it must not be cached on an interval that now spans others.
        if (interval && interval->startTime() == record.startTime &&
            interval->endTime() == record.endTime)
            interval->setCachedPreintegration(record);
    }

    for (const auto& entry : statuses) {
        InertialGroupState& g = group(entry.first);
        // Sessions with per-frame biases were served through their frames above, and an unused
        // group has no solved values to store.
        if (config.inertialWindow < 1 || g.perFrame || !entry.second.used)
            continue;
        const auto session = world.sessionStateTable().find(entry.first);
        if (session == world.sessionStateTable().end())
            continue;
        // Starts from the stored biases, so parts that were not solved keep their values.
        ImuBiases estimate = session->second.biases;
        for (size_t k = 0; k < 3; ++k)
            estimate.gyroBias[k] = g.gyroBias[k];
        // At window level 1, or when the status says gyroscope only, just the gyroscope bias is
        // replaced; accelerometer bias and gravity are written from level 2 on.
        if (config.inertialWindow > 1 && !entry.second.gyroOnly)
            for (size_t k = 0; k < 3; ++k) {
                estimate.accelBias[k] = g.accelBias[k];
                estimate.gravity[k] = g.gravity[k];
            }
        ImuUncertainty uncertainty;
        for (int k = 0; k < 9; ++k)
            uncertainty.values[size_t(k)] = g.newCovariance.gyro.data()[k];
        // Written row by row, the inverse of the read in gatherFromWorld: k = 8 is row 1, column
        // 2. Where no covariance was read this round, the group's initial NaN values are what gets
        // stored.
        for (int k = 0; k < 36; ++k)
            uncertainty.block[size_t(k)] = g.newCovariance.accelGravity(k / 6, k % 6);
        world.storeSessionImuState(entry.first, estimate, uncertainty);
    }
}

} // namespace slam
} // namespace bv
