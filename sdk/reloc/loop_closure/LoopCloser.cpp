// The loop closer's object: construction, the two queues with their threading modes and task
// admission, teardown and the small helpers.
#include "reloc/loop_closure/LoopCloser.h"

#include "base/dispatch/DispatchTime.h"
#include "frames/camera/CameraModel.h"
#include "frames/mesh/BigMesh.h"
#include "mapping/VolumetricMapper.h"
#include "reloc/keyframes/KeyframeIndex.h"
#include "reloc/loop_closure/LoopClosureKeyframe.h"
#include "reloc/loop_closure/LoopDetector.h"
#include "reloc/loop_closure/PoseGraph.h"
#include "render/gl/GLContext.h"
#include "render/mesh/GLMeshBuffers.h"
#include "render/renderer/MeshRendererVboGLES2.h"
#include "render/scene/SharedMapMesh.h"

#include <stdexcept>
#include <utility>

LoopCloser::GlobalModel::GlobalModel() = default;

// The volume publishes into the mesh: it goes first.
LoopCloser::GlobalModel::~GlobalModel()
{
    volume.reset();
    mesh.reset();
}

LoopCloser::LoopCloser(LoopCloserHost& host) : m_host(host)
{
    m_workGroup = cxx_dispatch_group_create();
    m_workQueue = cxx_dispatch_queue_create(kWorkQueueLabel, cxx_dispatch_queue_attr_serial(), nullptr);
    m_matchingGroup = cxx_dispatch_group_create();
    m_detectionGroup = cxx_dispatch_group_create();
    m_detectionQueue = cxx_dispatch_queue_create(kDetectionQueueLabel, cxx_dispatch_queue_attr_serial(), nullptr);
    if (!m_workQueue || !m_detectionQueue)
        throw std::runtime_error("the loop closer's queues could not be created");
    m_detector = std::make_unique<LoopDetector>(*this);
}

LoopCloser::~LoopCloser()
{
    cxx_dispatch_group_wait(m_workGroup, kDispatchTimeForever);
    drainDetectionQueue();
    cxx_dispatch_sync(m_workQueue, kDispatchPriorityOrdinary, [this] { tearDownWorkScene(); });
    cxx_dispatch_sync(m_detectionQueue, kDispatchPriorityOrdinary, [this] { tearDownDetectionScene(); });
    m_keyframeIndex.reset();
    m_detector.reset();
    // The queues run what is left, then stop, when their handles go (the work queue first: its
    // tasks may still post onto the detection queue, never the other way round).
    m_workQueue.reset();
    m_detectionQueue.reset();
}

// Keyframes first (their mappers render through the keyframe renderer), then the global model
// (its volume renders through the model renderer), then the renderers and their context.
void LoopCloser::tearDownWorkScene()
{
    m_currentKeyframe = nullptr;
    m_poseGraph.reset();
    m_globalModel.reset();
    m_modelRenderer.reset();
    m_keyframeRenderer.reset();
    bv::destroyGLContext(m_modelContext);
}

void LoopCloser::tearDownDetectionScene()
{
    if (!m_detectorContext) {
        if (m_detector)
            m_detector->releaseRenderers();
        m_detectorRenderer.reset();
        m_detectorMesh.reset();
        return;
    }
    {
        bv::ScopedGLContext bound(m_detectorContext);
        if (m_detector)
            m_detector->releaseRenderers();
        m_detectorRenderer.reset();
        m_detectorMesh.reset();
    }
    bv::destroyGLContext(m_detectorContext);
}

void LoopCloser::drainDetectionQueue()
{
    cxx_dispatch_sync(m_detectionQueue, kDispatchPriorityOrdinary, [] {});
}

void LoopCloser::waitForTasks(int32_t kind)
{
    if (kind == 0 || kind == 2)
        cxx_dispatch_group_wait(m_workGroup, kDispatchTimeForever);
    if (kind == 1 || kind == 2) {
        // A job posted by a detection job lands behind the drain's empty task: the group counts it.
        cxx_dispatch_group_wait(m_detectionGroup, kDispatchTimeForever);
        drainDetectionQueue();
    }
}

void LoopCloser::waitAfterPosting()
{
    if (mode() == 0)
        waitForTasks(2);
}

void LoopCloser::postDetectionJob(Task job)
{
    cxx_dispatch_group_async(m_detectionGroup, m_detectionQueue, std::move(job));
}

bool LoopCloser::canAcceptTask()
{
    if (mode() == 0) {
        cxx_dispatch_group_wait(m_workGroup, kDispatchTimeForever);
        return true;
    }
    const LoopCloserOptions& o = options();
    for (;;) {
        if ((m_closing.load() || m_liveTaskPending.load()) && o.refuseWhenBusy)
            return false;
        if (m_taskQueued.load() && o.refuseWhenQueued)
            return false;
        if (cxx_dispatch_group_wait(m_workGroup, kAdmissionPollNanoseconds) == 0)
            return true;
    }
}

bool LoopCloser::enqueueFrameTask(Task task)
{
    if (!task)
        throw std::invalid_argument("an empty frame task was offered to the loop closer");
    if (mode() == 1) {
        waitForTasks(2);
    } else if (!canAcceptTask()) {
        return false; // the task goes with its last handle, unrun
    }
    m_taskQueued.store(true);
    cxx_dispatch_group_async(m_workGroup, m_workQueue, [this, task = std::move(task)]() mutable {
        task();
        task = nullptr; // what it holds goes before the flag says the queue is free
        m_taskQueued.store(false);
    });
    waitAfterPosting();
    return true;
}

Relocalization LoopCloser::relocalization() const
{
    std::lock_guard<std::mutex> lock(m_relocalizationMutex);
    return m_relocalization;
}

void LoopCloser::setRelocalization(const Relocalization& value)
{
    std::lock_guard<std::mutex> lock(m_relocalizationMutex);
    m_relocalization = value;
}

Relocalization LoopCloser::takeRelocalization()
{
    std::lock_guard<std::mutex> lock(m_relocalizationMutex);
    Relocalization taken = m_relocalization;
    m_relocalization = Relocalization::empty();
    return taken;
}

KV::Intrinsics LoopCloser::wideModelIntrinsics(const KV::Intrinsics& intrinsics)
{
    KV::Intrinsics wide = intrinsics;
    Intrinsics::setHorizontalFieldOfView(wide, kWideModelFieldOfViewDegrees);
    return wide;
}
