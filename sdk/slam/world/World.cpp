#include "slam/world/World.h"

#include "slam/frontend/LiveFrameCreation.h"
#include "slam/records/SparseConfig.h"

#include "frames/mesh/BigMesh.h"
#include "tracking/history/PoseHistory.h"

#include <string>

namespace bv {
namespace slam {

namespace {


cxx_dispatch_queue_attr_t prioritizedAttributes(int32_t priority)
{
    return cxx_dispatch_queue_attr_make_with_priority(cxx_dispatch_queue_attr_prioritized(), priority);
}

cxx_dispatch_queue_t makeQueue(const char* label, int32_t priority)
{
    cxx_dispatch_queue_t queue = cxx_dispatch_queue_create(label, prioritizedAttributes(priority),
                                                           nullptr);
    if (!queue)
        throw std::runtime_error(std::string("World: cannot create the queue ") + label);
    return queue;
}

// Runs an empty block on the queue and returns once everything queued before it has run.
void syncEmpty(const cxx_dispatch_queue_t& queue)
{
    if (queue)
        cxx_dispatch_sync(queue, kDispatchPriorityOrdinary, [] {});
}

void waitForSlot(const std::unique_ptr<BackgroundTaskSlot>& slot)
{
    if (slot)
        slot->waitForJobs();
}

} // namespace

World::World(const SparseConfig& config)
    : poseHistory(std::make_shared<PoseHistory>()), frameCallback(createLiveFrame),
      debugViews(config.multiCameraIndex()), scratchPools(std::make_unique<PoolRegistry>()),
      mapMaintenanceStatus(nullptr)
{
    latestVelocity.fill(kNaN);
    prepareWorldTable(imuChains);
    prepareWorldTable(perCameraMatchSets);
    prepareWorldTable(frameReferenceCounts);
    prepareWorldTable(sessionStates);
    controlTimes.fill(kNaN);
    createTaskSlots(true);
    mapMaintenanceStatus = std::make_unique<MapMaintenanceStatus>();
}

World::~World()
{
    drainQueues();
    // The pools stop their workers before any other member goes.
    frontEndPool.reset();
    workerPool.reset();
}

void World::createTaskSlots(bool withWorkerPool)
{
    struct SlotSpec {
        std::unique_ptr<BackgroundTaskSlot> World::*slot;
        const char* label;
        int32_t priority;
    };
    static const SlotSpec kSlots[] = {
        {&World::taskSlot0, "kv.slam.world.slot0", kForegroundSlotPriority},
        {&World::taskSlot1, "kv.slam.world.slot1", kForegroundSlotPriority},
        {&World::taskSlot2, "kv.slam.world.slot2", kForegroundSlotPriority},
        // The window solve holds up the frame it is due at when it has not ended by then: it
        // runs at the frames' own level, so that a busy machine does not starve it behind them.
        {&World::taskSlot3, "kv.slam.world.slot3", kForegroundSlotPriority},
        {&World::taskSlot4, "kv.slam.world.slot4", kBackgroundSlotPriority},
        {&World::taskSlot5, "kv.slam.world.slot5", kBackgroundSlotPriority},
        {&World::taskSlot6, "kv.slam.world.slot6", kBackgroundSlotPriority},
    };
    for (const SlotSpec& spec : kSlots) {
        // The new slot is in place before the old one goes.
        std::unique_ptr<BackgroundTaskSlot> old = std::move(this->*spec.slot);
        this->*spec.slot = std::make_unique<BackgroundTaskSlot>(spec.label, spec.priority);
        old.reset();
    }
    worldQueue = makeQueue("kv.slam.world", kWorldQueuePriority);
    secondaryQueue = makeQueue("kv.slam.world.secondary", kSecondaryQueuePriority);
    taskGroup = cxx_dispatch_group_create();
    releaseQueue = makeQueue("kv.slam.world.release", kReleaseQueuePriority);
    if (withWorkerPool) {
        workerPool.reset(); // the old pool stops first
        workerPool = ThreadPool::create("kv.slam.world.worker", kWorkerCount);
    }
}

void World::drainQueues()
{
    waitForSlot(taskSlot0);
    waitForSlot(taskSlot1);
    waitForSlot(taskSlot3);
    waitForSlot(taskSlot4);
    if (taskSlot5) {
        waitForSlot(taskSlot5);
        waitForSlot(taskSlot6);
    }
    waitForSlot(taskSlot2);
    syncEmpty(worldQueue);
    syncEmpty(secondaryQueue);
    syncEmpty(frontEndQueue);
    syncEmpty(releaseQueue);
}

const ImuIntervalChain& World::liveFrameRecord() const
{
    static const ImuIntervalChain kEmptyChain;
    if (!liveFrameSlot || !liveFrameSlot->frame)
        return kEmptyChain;
    const auto found = imuChains.find(liveFrameSlot->frame->id.w0);
    if (found == imuChains.end() || !found->second)
        return kEmptyChain;
    return *found->second;
}

std::array<BackgroundTaskSlot*, 7> World::taskSlots() const
{
    return {taskSlot0.get(), taskSlot1.get(), taskSlot2.get(), taskSlot3.get(),
            taskSlot4.get(), taskSlot5.get(), taskSlot6.get()};
}

} // namespace slam
} // namespace bv
