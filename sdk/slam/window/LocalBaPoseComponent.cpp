/*
 * Chooses the frames of a bundle adjustment run, copies their poses into nodes and hands the
 * nodes' blocks to Ceres. gatherFromWorld picks a window builder by request mode, turns its free
 * and fixed id lists into nodes and stores the mode, pose kind and anchor. addToProblem and
 * visitParameterBlocks get no request, so they rely on that stored state and must follow a
 * successful gather. The solver works on the copies in the nodes, which leaves the Frames
 * untouched until the write-back.
 */
#include "slam/window/LocalBaPoseComponent.h"

#include "slam/window/PoseGraphManifold.h"
#include "slam/window/WindowFrameSelection.h"

#include "slam/geometry/PoseConversions.h"
#include "slam/geometry/Sim3.h"
#include "slam/records/Frame.h"
#include "slam/records/SparseConfig.h"
#include "slam/world/World.h"

#include <ceres/problem.h>

#include <algorithm>
#include <stdexcept>

namespace bv {
namespace slam {

const char* const kDisconnectedWindowCounter = "localBaDisconnectedWindows";
const char* const kDroppedPoseGraphFrameCounter = "localBaPoseGraphDroppedFrames";

namespace {

constexpr size_t kRecentWindowReserve = 5;
constexpr int32_t kKeyframeStatus = 2;

// Chains are keyed by the w0 part of the id, so ids that share w0 share a chain. Null stands for
// no entry as well as for an entry without a chain.
std::shared_ptr<ImuIntervalChain> chainOf(const World& world, const FrameId& id)
{
    const auto found = world.imuChains.find(id.w0);
    return found == world.imuChains.end() ? nullptr : found->second;
}

// A frame that lies inside its IMU chain: an interval ends at it and another starts at it.
bool isInsideChain(const World& world, const FrameId& id)
{
    const std::shared_ptr<ImuIntervalChain> chain = chainOf(world, id);
    // In a chain A to B to C only B passes: no interval ends at A and none starts at C.
    return chain && chain->findEndingAt(id) && chain->find(id);
}

// Splits the map's keyframes into covisibility groups of table kind.
std::vector<std::vector<FrameId>> covisibilityGroups(const World& world, int32_t kind)
{
    std::vector<std::vector<FrameId>> groups;
    world.observationIndex.connectedComponents(kind, world, groups);
    return groups;
}

bool isEligibleRecentFrame(const std::shared_ptr<LiveFrameSlot>& slot, const FrameId& first)
{
    if (!slot || !slot->frame)
        return false;
    const Frame& frame = *slot->frame;
    return first < frame.id && frame.keyframeStatus == kKeyframeStatus && !frame.pose.hasNaN();
}

} // namespace

bool isLocalBaPinningRun(const SparseConfig& config, int32_t requestMode)
{
    return requestMode == kLocalBaLocalWindow &&
           (config.localBaPinning == kLocalBaPinEveryFreeFrame ||
            config.localBaPinning == kLocalBaPinAnchorOnly || config.localBaPinAnchor);
}

std::shared_ptr<LiveFrameSlot> findFrameSlotAnywhere(const World& world, const FrameId& id)
{
    // Pointers to the slots keep the braced list from copying the shared pointers. The live slot
    // is tried first, so it wins when two slots hold the same id.
    for (const auto* slot : {&world.liveFrameSlot, &world.previousFrameSlot})
        if (*slot && (*slot)->frame && (*slot)->frame->id == id)
            return *slot;
    for (const auto& slot : world.windowSlots)
        if (slot && slot->frame && slot->frame->id == id)
            return slot;
    return nullptr;
}

std::shared_ptr<Frame> findFrameAnywhere(const World& world, const FrameId& id)
{
    const std::shared_ptr<LiveFrameSlot> slot = findFrameSlotAnywhere(world, id);
    return slot ? slot->frame : nullptr;
}

void unregisterFrameObservations(World& world, const FrameId& id)
{
    for (ObservationGraph* graph :
         {world.observationIndex.pointGraph.get(), world.observationIndex.lineGraph.get()}) {
        // The observations are gathered first because removeObservation changes the graph they
        // come from.
        std::vector<Observation> observations;
        graph->observationsOfFrame(id, observations);
        for (const Observation& observation : observations)
            graph->removeObservation(observation.feature, id);
    }
}

void dropSmallerCovisibilityGroups(const std::vector<std::vector<FrameId>>& groups, World& world,
                                   const char* counter)
{
    if (groups.size() < 2)
        return;
    size_t largest = 0;
    for (const auto& group : groups)
        largest = std::max(largest, group.size());
    for (const auto& group : groups) {
        // Ties for the largest all stay: sizes 5, 5 and 3 lose frames of the last group only, and
        // the window is still split.
        if (group.empty() || group.size() == largest)
            continue;
        for (const FrameId& id : group) {
            // Counts each frame of a smaller group, including one whose observations stay.
            ++world.metrics.integerValue(counter);
            const std::shared_ptr<Frame> frame = world.map.findFrameShared(id);
            if (frame && !frame->keepObservations && isInsideChain(world, id))
                unregisterFrameObservations(world, id);
        }
    }
}

bool buildAllChainsWindow(const SparseConfig& config, World& world, std::vector<FrameId>& free,
                          std::vector<FrameId>& fixed, FrameId& anchor)
{
    free.clear();
    fixed.clear();
    anchor = minImuChainLastFrameId(world);
    fixed.push_back(anchor);
    // A chain's first frame ends no interval, so A to B to C yields B and C but not A.
    for (const auto& entry : world.imuChains)
        if (entry.second)
            for (const auto& interval : entry.second->intervals())
                free.push_back(interval->endFrameId());
    if (free.empty())
        return false;
    // The groups are computed only when a split matters. Two or more of them refuse the window and
    // count once, however many there are.
    if (!config.allowDisconnectedWindow && covisibilityGroups(world, 0).size() > 1) {
        ++world.metrics.integerValue(kDisconnectedWindowCounter);
        return false;
    }
    return true;
}

bool buildPoseGraphWindow(const SparseConfig& config, World& world, std::vector<FrameId>& free,
                          std::vector<FrameId>& fixed, FrameId& anchor)
{
    const std::vector<std::vector<FrameId>> groups = covisibilityGroups(world, 0);
    // Changes the observation index for good: the removals remain even if the window is refused
    // below. The frames themselves stay in the map, so the loop can still list them.
    dropSmallerCovisibilityGroups(groups, world, kDroppedPoseGraphFrameCounter);
    free.clear();
    fixed.clear();
    anchor = minImuChainLastFrameId(world);
    fixed.push_back(anchor);
    for (const auto& entry : world.imuChains) {
        if (!entry.second)
            continue;
        for (const auto& interval : entry.second->intervals()) {
            const std::shared_ptr<Frame> frame = world.map.findFrameShared(interval->endFrameId());
            if (!frame)
                continue;
            (frame->poseGraphFixed ? fixed : free).push_back(interval->endFrameId());
        }
    }
    const int32_t table = windowCovisibilityTable(config.cameraSetup());
    // One group in table 0 dropped nothing: the table still holds that one group.
    if (table == 0 && groups.size() < 2)
        return true;
    // Counted afresh because the drop may have altered the table. Groups tied for largest, or
    // frames that kept their observations, can still leave two groups and refuse the window; an
    // empty table passes.
    return covisibilityGroups(world, table).size() <= 1;
}

void buildRecentChainWindow(const World& world, const FrameId& reference,
                            std::vector<FrameId>& free)
{
    free.reserve(free.size() + kRecentWindowReserve);
    const std::shared_ptr<ImuIntervalChain> chain = chainOf(world, reference);
    if (!chain)
        return;
    const auto& intervals = chain->intervals();
    // Goes from the newest interval backwards and stops at the first end that is not after
    // reference, which relies on the chain being in id order. With ends 3, 5, 8, 9 and reference 5
    // it takes 9 and 8. An invalid end is skipped without stopping the walk.
    for (auto it = intervals.rbegin(); it != intervals.rend(); ++it) {
        const FrameId& second = (*it)->endFrameId();
        if (!second.isValid())
            continue;
        if (!(reference < second))
            break;
        free.push_back(second);
    }
    const FrameId first = chain->firstFrameId();
    if (isEligibleRecentFrame(world.liveFrameSlot, first))
        free.push_back(world.liveFrameSlot->frame->id);
    else if (isEligibleRecentFrame(world.previousFrameSlot, first))
        free.push_back(world.previousFrameSlot->frame->id);
}

LocalBaPoseComponent::LocalBaPoseComponent()
    : m_rigidManifold(std::make_unique<LocalParamSe3Analytic>())
{
}

LocalBaPoseComponent::~LocalBaPoseComponent() = default;

void LocalBaPoseComponent::reset()
{
    // gatherFromWorld does not empty the map, and addNode keeps a node it finds there, so skipping
    // the reset would carry old pose values into the next run.
    m_nodes.emptyForReuse();
    m_anchor = FrameId();
    m_newest = FrameId();
}

LocalBaPoseNode& LocalBaPoseComponent::node(const FrameId& id)
{
    const auto found = m_nodes.find(id);
    if (found == m_nodes.end())
        throw std::out_of_range("invalid unordered_map<K, T> key");
    return found->second;
}

double* LocalBaPoseComponent::poseBlock(LocalBaPoseNode& node)
{
    return m_poseKind == kLocalBaRigidPoses ? node.se3 : node.sim3;
}

bool LocalBaPoseComponent::addNode(const FrameId& id, bool free, const SparseConfig&,
                                   World& world, bool fallbackAllowed)
{
    std::shared_ptr<Frame> frame = world.map.findFrameShared(id);
    const bool fromFrameTable = frame != nullptr;
    if (!frame && fallbackAllowed)
        frame = findFrameAnywhere(world, id);
    if (!frame)
        return false;
    if (m_nodes.count(id))
        return true;
    LocalBaPoseNode node;
    node.frameId = id;
    // The block starts from the frame's inverse pose, so the write-back has to invert the solved
    // values to get a pose again.
    const Se3Pose<double> block = toQuaternionTranslation(frame->inversePose);
    Sim3<double> similarity = Sim3<double>::fromValuesOf(block.values);
    // The norm carries the scale, so a quaternion slightly off unit length would start the run at
    // a scale other than 1.
    similarity.normalizeQuaternion();
    for (int i = 0; i < LocalBaPoseNode::kBlockSize; ++i) {
        node.se3[i] = block.values[i];
        node.sim3[i] = similarity.values[i];
    }
    node.free = free ? 1 : 0;
    node.fromFrameTable = fromFrameTable ? 1 : 0;
    m_nodes.emplace(id, node);
    return true;
}

bool LocalBaPoseComponent::gatherFromWorld(const LocalBaComponentList&, LocalBaRequest& request,
                                           const SparseConfig& config, World& world)
{
    std::vector<FrameId> free;
    std::vector<FrameId> fixed;
    FrameId anchor;
    bool built = false;
    switch (request.requestMode) {
    case kLocalBaGlobal:
        built = buildAllChainsWindow(config, world, free, fixed, anchor);
        break;
    case kLocalBaPoseGraph:
        built = buildPoseGraphWindow(config, world, free, fixed, anchor);
        break;
    case kLocalBaFollowUp:
        buildRecentChainWindow(world, request.reference, free);
        built = true;
        break;
    default: {
        WindowSelectionSettings settings;
        settings.windowSize = config.localBaWindowSize;
        settings.selectionKind = config.localBaWindowKind;
        settings.minimumCovisibility = config.localBaMinCovisibility;
        settings.fixLandmarkSharingFrames = config.localBaFixLandmarkSharingFrames;
        settings.smallestChainEndLeaves = !config.localBaNewestKeyframeFree;
        built = selectLocalBaWindow(config, settings, world, request.reference, free, fixed,
                                    anchor);
        break;
    }
    }
    if (!built)
        return false;
    const bool followUp = request.requestMode == kLocalBaFollowUp;
    if (followUp) {
        if (free.empty())
            return false;
        // The chain walk stops before the reference, so it is added here as the fixed pose the
        // free ones are held against.
        fixed.push_back(request.reference);
    }
    if (request.allFixed == 1) {
        fixed.insert(fixed.end(), free.begin(), free.end());
        free.clear();
    }
    // Only free frames of a follow-up run may come from a World slot; fixed ones must be in the
    // map.
    for (const FrameId& id : free)
        addNode(id, true, config, world, followUp);
    for (const FrameId& id : fixed)
        addNode(id, false, config, world, false);
    request.fixedCount = static_cast<int32_t>(fixed.size());
    request.freeCount = static_cast<int32_t>(free.size());

    m_requestMode = request.requestMode;
    m_allFixed = request.allFixed;
    m_poseKind = request.poseKind;
    m_anchor = anchor;
    m_correctionMode = request.correctionMode;
    m_newest = FrameId();

    if (isLocalBaPinningRun(config, m_requestMode)) {
        world.localBa.pinFrame(m_anchor);
        if (config.localBaPinning == kLocalBaPinEveryFreeFrame)
            for (const FrameId& id : free)
                if (id != m_anchor)
                    world.localBa.pinFrame(id);
    }
    return true;
}

void LocalBaPoseComponent::visitParameterBlocks(const LocalBaComponentList&,
                                                const LocalBaBlockVisitor& visitor)
{
    if (m_allFixed == 1 || !visitor.visit)
        return;
    for (auto& entry : m_nodes)
        if (entry.second.free == 1)
            visitor.visit(entry.second.se3);
}

void LocalBaPoseComponent::addToProblem(int32_t, const LocalBaComponentList&,
                                        ceres::Problem& problem)
{
    // Neither manifold belongs to the problem: one is held by this component, the other comes back
    // as a reference. The problem must be created without manifold ownership, or Ceres would
    // delete them on destruction.
    ceres::Manifold* rigid = m_requestMode == kLocalBaPoseGraph
                                 ? static_cast<ceres::Manifold*>(&poseGraphSe3Manifold())
                                 : m_rigidManifold.get();
    for (auto& entry : m_nodes) {
        LocalBaPoseNode& node = entry.second;
        // Fixed nodes are added too, because residuals may attach to them. The similarity block
        // gets no manifold: its quaternion norm has to be free to change, as it holds the scale.
        if (m_poseKind == kLocalBaRigidPoses)
            problem.AddParameterBlock(node.se3, LocalBaPoseNode::kBlockSize, rigid);
        else
            problem.AddParameterBlock(node.sim3, LocalBaPoseNode::kBlockSize);
        node.variableInProblem = 1;
        // Ceres accepts this only for a block already in the problem, so it follows the add.
        if (node.free == 0 || m_allFixed == 1) {
            node.variableInProblem = 0;
            problem.SetParameterBlockConstant(poseBlock(node));
        }
    }
}


} // namespace slam
} // namespace bv
