// The pose component's write-back: solved poses into the World's frames, and the newest node's
// correction carried to the frames that were not in the problem.

#include "slam/window/LocalBaPoseComponent.h"

#include "slam/geometry/PoseConversions.h"
#include "slam/geometry/PoseDistance.h"
#include "slam/geometry/Sim3.h"
#include "slam/records/Frame.h"
#include "slam/records/SparseConfig.h"
#include "slam/world/World.h"

#include <cmath>
#include <limits>

namespace bv {
namespace slam {

namespace {

// No code here tests for this value: any mode other than the two below gets the newest node's
// correction.
constexpr int32_t kCorrectionNewestNode = 0;
constexpr int32_t kCorrectionNearestFrame = 1;
constexpr int32_t kCorrectionNone = 2;
// Weight of the axis angle (degrees) against the distance (metres) when looking for the nearest
// frame.
constexpr double kNearestAngleWeight = 0.05;

// Indexes slotIds and reached in applyToWorld, whose initialiser follows this order.
enum SlotMark { kLiveSlot = 0, kReferenceSlot = 1, kPendingSlot = 2, kSlotCount = 3 };

bool hasNaN(const Vector3& v)
{
    return std::isnan(v[0]) || std::isnan(v[1]) || std::isnan(v[2]);
}

// x · R · v, R the rotation of pose.
Vector3 rotateScaled(const Pose3d& pose, double x, const Vector3& v)
{
    // Translation plays no part, as a velocity is a direction with a length. A quarter turn about
    // z with x = 2 takes (1, 0, 0) to (0, 2, 0).
    Vector3 out;
    for (int row = 0; row < 3; ++row)
        out[row] = x * (pose.r(row, 0) * v[0] + pose.r(row, 1) * v[1] + pose.r(row, 2) * v[2]);
    return out;
}

// A slot in use: no part of its handle is all ones.
bool isUsedSlot(const FeatureRef& ref)
{
    return ref.frame.isValid() && ref.camera != -1 && ref.detection != -1 && ref.slot != -1;
}

void scaleVector(Vector3& v, double k)
{
    for (double& value : v)
        value *= k;
}

// The frame's own points (position and distance range) and line end points, times k.
void scaleFrameFeatures(Frame& frame, double k)
{
    for (PointFeature& point : frame.pointFeatures) {
        if (!isUsedSlot(point.ref))
            continue;
        Vector3 position = point.position();
        scaleVector(position, k);
        point.assignPosition(position);
        point.valueA *= k;
        point.valueB *= k;
    }
    for (LineFeature& line : frame.lineFeatures) {
        if (!isUsedSlot(line.ref))
            continue;
        scaleVector(line.start(), k);
        scaleVector(line.end(), k);
    }
}

// An empty slot gives the default id, which the valid check in correctSlot later rejects.
FrameId slotFrameId(const std::shared_ptr<LiveFrameSlot>& slot)
{
    return slot && slot->frame ? slot->frame->id : FrameId();
}

std::shared_ptr<Frame> slotFrame(const std::shared_ptr<LiveFrameSlot>& slot)
{
    return slot ? slot->frame : nullptr;
}

} // namespace

void LocalBaPoseComponent::correctFrame(Frame& frame, const Pose3d& correction, double scale,
                                        World& world) const
{
    const Pose3d& sensor = world.inertialState.imuFromColor;
    // Without a pose there is no distance to measure, so the nearest-frame mode also uses the
    // passed correction here, and only on a velocity that is set.
    if (frame.pose.hasNaN()) {
        if (!hasNaN(frame.linearVelocity) && m_correctionMode != kCorrectionNone)
            frame.setLinearVelocity(rotateScaled(correction, scale, frame.linearVelocity), sensor);
        return;
    }
    if (m_correctionMode == kCorrectionNone)
        return;
    Pose3d c = correction;
    double x = scale;
    if (m_correctionMode == kCorrectionNearestFrame) {
        double best = std::numeric_limits<double>::max();
        std::shared_ptr<Frame> nearest;
        for (const auto& entry : world.map.frames()) {
            const std::shared_ptr<Frame>& candidate = entry.second;
            // Frames newer than the newest node are no candidates, since no corrected node lies
            // beyond it.
            if (!candidate || m_newest < candidate->id)
                continue;
            double angle = 0.0;
            double distance = 0.0;
            angleAndDistanceTo(candidate->pose, frame.pose, angle, distance);
            // 10 degrees and 0.3 m score 0.05 * 10 + 0.3 = 0.8 and so beat 0 degrees and 1 m. A
            // NaN score never passes the comparison.
            const double score = kNearestAngleWeight * angle + distance;
            if (score < best) {
                best = score;
                nearest = candidate;
            }
        }
        if (nearest) {
            const auto found = m_nodes.find(nearest->id);
            // A nearest frame without a usable correction leaves this frame as it is. The newest
            // node's correction is the fallback only when no candidate was found at all.
            if (found == m_nodes.end() || found->second.correction.hasNaN() ||
                std::isnan(found->second.correctionScale))
                return;
            c = found->second.correction;
            x = found->second.correctionScale;
        }
    }
    // Scaling the translation first and multiplying by c afterwards applies the whole similarity.
    // With x = 2 a position (1, 0, 0) becomes (2, 0, 0) before c turns and shifts it.
    Pose3d scaled = frame.pose;
    if (m_poseKind != kLocalBaRigidPoses)
        for (int i = 9; i < 12; ++i)
            scaled.m[i] *= x;
    frame.setPose(c * scaled);
    frame.setLinearVelocity(rotateScaled(c, x, frame.linearVelocity), sensor);
}

// Works outwards from the solved nodes: first the nodes, then the chain frames after the newest
// node, then the window slots, then the three named slots. The reached flags keep a named slot
// from being corrected again when an earlier stage handled its frame.
void LocalBaPoseComponent::applyToWorld(const LocalBaComponentList&, LocalBaRoundStats&,
                                        const SparseConfig& config, World& world)
{
    const FrameId slotIds[kSlotCount] = {slotFrameId(world.liveFrameSlot),
                                         slotFrameId(world.previousFrameSlot),
                                         slotFrameId(world.pendingFeatureSlot)};
    bool reached[kSlotCount] = {false, false, false};
    const auto markReached = [&](const FrameId& id) {
        for (int s = 0; s < kSlotCount; ++s)
            if (slotIds[s] == id)
                reached[s] = true;
    };

    FrameId newest;
    Pose3d newestCorrection;
    double newestScale = 1.0;
    for (auto& entry : m_nodes) {
        LocalBaPoseNode& node = entry.second;
        if (node.free == 1 && isLocalBaPinningRun(config, m_requestMode)) {
            if (config.localBaPinning == kLocalBaPinAnchorOnly && node.frameId == m_anchor)
                world.localBa.unpinFrame(node.frameId);
            else if (config.localBaPinning == kLocalBaPinEveryFreeFrame)
                world.localBa.unpinFrame(node.frameId);
        }
        const std::shared_ptr<Frame> frame = node.fromFrameTable
                                                 ? world.map.findFrameShared(node.frameId)
                                                 : findFrameAnywhere(world, node.frameId);
        // A frame that went away since set-up leaves NaN, which correctFrame tests for before it
        // uses a node's correction. Such a node cannot become the newest either.
        if (!frame) {
            node.correction.setNaN();
            node.correctionScale = std::numeric_limits<double>::quiet_NaN();
            continue;
        }
        Pose3d newPose;
        double inverseScale = 1.0;
        if (m_poseKind == kLocalBaRigidPoses) {
            newPose = poseFromRotation(Se3Pose<double>::fromValues(node.se3).inverse());
            // Must be formed before setPose below, while the frame still holds its old pose.
            // Without rotation, an old x of 2 and a new x of 2.5 give a correction of 0.5.
            node.correction = newPose * frame->inversePose;
            node.correctionScale = 1.0;
        } else {
            const Sim3<double> solvedInverse = Sim3<double>::fromValuesOf(node.sim3).inverse();
            newPose = solvedInverse.toPose3d();
            const Sim3<double> correction =
                solvedInverse * Sim3<double>::fromPose3d(frame->inversePose);
            node.correction = correction.toPose3d();
            node.correctionScale = correction.scale();
            // A block scale of 0.5 gives 2 here, the factor that the frame's own points and lines
            // are multiplied by below.
            inverseScale = solvedInverse.scale();
        }
        // Fixed nodes are not written, but they still get a correction, count as reached and can
        // be the newest.
        if (node.free == 1) {
            frame->setPose(newPose);
            if (m_requestMode == kLocalBaPoseGraph) {
                const Pose3d& sensor = world.inertialState.imuFromColor;
                const Vector3 velocity = frame->sensorVelocityInWorld(sensor);
                frame->setLinearVelocity(
                    rotateScaled(node.correction, node.correctionScale, velocity), sensor);
            }
            if (m_poseKind != kLocalBaRigidPoses)
                scaleFrameFeatures(*frame, inverseScale);
            if (m_requestMode == kLocalBaLocalWindow)
                ++frame->localBaCount;
        }
        markReached(node.frameId);
        // The hash map has no order to rely on, so the newest id is tracked during the loop.
        if (!newest.isValid() || newest < node.frameId) {
            newest = node.frameId;
            newestCorrection = node.correction;
            newestScale = node.correctionScale;
        }
    }
    m_newest = newest;

    if (!m_newest.isValid())
        return;
    const auto chainEntry = world.imuChains.find(m_newest.w0);
    if (chainEntry == world.imuChains.end() || !chainEntry->second)
        return;
    const ImuIntervalChain& chain = *chainEntry->second;
    // Starts at the newest node, which the first loop has handled, and corrects the end of each
    // interval from there: with B newest in A to B to C to D, C and D are corrected.
    FrameId current = m_newest;
    // A chain visits each frame once; the bound only guards against a damaged index.
    for (size_t step = 0; step <= chain.intervals().size(); ++step) {
        const auto interval = chain.find(current);
        if (!interval)
            break;
        current = interval->endFrameId();
        // Only a corrected frame counts as reached: the live frame is usually on the chain but
        // not in the frame table, and its slot must still take the correction below.
        if (const std::shared_ptr<Frame> frame = world.map.findFrameShared(current)) {
            correctFrame(*frame, newestCorrection, newestScale, world);
            markReached(current);
        }
    }
    for (const auto& slot : world.windowSlots) {
        if (!slot || !slot->frame || m_nodes.count(slot->frame->id))
            continue;
        correctFrame(*slot->frame, newestCorrection, newestScale, world);
        markReached(slot->frame->id);
    }
    const auto correctSlot = [&](int s, const std::shared_ptr<LiveFrameSlot>& slot) {
        if (slotIds[s].isValid() && !reached[s])
            if (const std::shared_ptr<Frame> frame = slotFrame(slot))
                correctFrame(*frame, newestCorrection, newestScale, world);
    };
    correctSlot(kReferenceSlot, world.previousFrameSlot);
    correctSlot(kLiveSlot, world.liveFrameSlot);
    // correctSlot does not set reached, so these comparisons stop a frame that the pending slot
    // shares with another from taking the correction twice.
    if (slotIds[kPendingSlot] != slotIds[kReferenceSlot] &&
        slotIds[kPendingSlot] != slotIds[kLiveSlot])
        correctSlot(kPendingSlot, world.pendingFeatureSlot);
}

} // namespace slam
} // namespace bv
