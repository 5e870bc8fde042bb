// The loop closer's scene: renderers and GL contexts, global model, pose graph and
// place-recognition index, set up by the back end and rebuilt by a second set-up; the keyframe
// renderer lent to the keyframes; keyframe-relative pose records.
#include "reloc/loop_closure/LoopCloser.h"

#include "base/Log.h"
#include "mapping/VolumetricMapper.h"
#include "reloc/keyframes/KeyframeIndex.h"
#include "reloc/loop_closure/LoopClosureKeyframe.h"
#include "reloc/loop_closure/LoopDetector.h"
#include "reloc/loop_closure/PoseGraph.h"
#include "render/gl/GLContext.h"
#include "render/mesh/GLMeshBuffers.h"
#include "render/renderer/MeshRendererVboGLES2.h"
#include "render/scene/SharedMapMesh.h"

#include <utility>

namespace {

constexpr const char* kSceneLogTag = "LoopCloser";

} // namespace

// Replaces the whole scene. The old one is torn down before the arguments are checked, so a failed
// call does not bring it back. The rest follows the dependencies: model renderer, a detector
// context sharing its objects, then the global mesh and the volume built on them.
bool LoopCloser::setUp(MapperFactory factory, bv::MeshRendererVboGLES2* engineRenderer)
{
    // The old scene's GL objects are current on the queues' threads: they go there.
    if (m_modelRenderer || m_detectorContext || m_globalModel || m_poseGraph) {
        waitForTasks(2);
        cxx_dispatch_sync(m_workQueue, kDispatchPriorityOrdinary, [this] { tearDownWorkScene(); });
        cxx_dispatch_sync(m_detectionQueue, kDispatchPriorityOrdinary, [this] { tearDownDetectionScene(); });
        m_keyframeIndex.reset();
    }
    if (!engineRenderer || !factory) {
        bv::logMessage("ERROR", kSceneLogTag, "the loop closer's scene needs the engine's renderer and a mapper factory");
        return false;
    }
    m_modelRenderer = engineRenderer->createSharing();
    if (!m_modelRenderer) {
        bv::logMessage("ERROR", kSceneLogTag, "no GL context sharing the engine renderer's objects could be made");
        return false;
    }
    m_modelContext = m_modelRenderer->context();
    m_detectorContext = bv::createSharedGLContext(m_modelContext);
    if (!m_detectorContext) {
        bv::logMessage("ERROR", kSceneLogTag, "no GL context for the loop detector could be made");
        // The model renderer already exists at this point, so the work scene is torn down again
        // before giving up.
        tearDownWorkScene();
        return false;
    }
    {
        bv::ScopedGLContext previous;
        // The detector's renderer draws the detector's mesh (keyframe views being registered).
        m_detectorMesh = std::make_shared<bv::DoubleBufferedGLMesh>();
        m_detectorRenderer = std::make_unique<bv::MeshRendererVboGLES2>();
        m_detectorRenderer->initialize(m_detectorContext, m_detectorMesh);
    }
    m_mapperFactory = std::move(factory);
    // This pointer leads into the pose graph, so it is cleared before the graph is replaced.
    m_currentKeyframe = nullptr;
    m_globalModel = std::make_unique<GlobalModel>();
    m_poseGraph = std::make_unique<PoseGraph>();
    // The factory is handed raw pointers to the mesh and the renderer, so both must exist before
    // the volume is made.
    m_globalModel->mesh = std::make_unique<SharedMapMesh>();
    m_globalModel->volume = m_mapperFactory(m_globalModel->mesh.get(), m_modelRenderer.get());
    if (m_globalModel->volume)
        m_globalModel->volume->mapId = kGlobalMapId;
    const LoopCloserOptions& o = options();
    m_keyframeIndex = std::make_unique<bv::KeyframeIndex>(o.keyframeIndexSettings, o.keyframeRelocalizationSettings);
    m_detector->openRegistrationLog();
    return true;
}

// Creates the renderer when it is first needed. The member is set after initialisation has
// succeeded, so a failure leaves it null and the next call tries again.
void LoopCloser::ensureKeyframeRenderer()
{
    if (m_keyframeRenderer || !m_modelContext)
        return;
    auto renderer = std::make_shared<bv::MeshRendererVboGLES2>();
    if (!renderer->initialize(m_modelContext))
        return;
    renderer->renderTarget().create(kKeyframeTargetWidth, kKeyframeTargetHeight);
    m_keyframeRenderer = std::move(renderer);
}

void LoopCloser::shareRendererWithKeyframes()
{
    ensureKeyframeRenderer();
    if (!m_poseGraph)
        return;
    // Keyframes that already hold a renderer keep it; the others share ownership of this one, or
    // stay without if it could not be made.
    for (const auto& keyframe : m_poseGraph->keyframes())
        if (!keyframe->renderer)
            keyframe->renderer = m_keyframeRenderer;
}

void LoopCloser::rebuildKeyframePools()
{
    for (const LoopCloserHost::KeyframePoolSlot slot :
         {LoopCloserHost::KeyframePoolSlot::Keyframes, LoopCloserHost::KeyframePoolSlot::Reprocessing}) {
        rebuildKeyframePool(slot);
        m_host.rebuildKeyframePool(slot);
    }
}

// The world pose is recovered as the reference keyframe's pose times the recorded one, so records
// can follow later corrections. Before the first keyframe the host's anchor is the reference: made
// from a first sample at x = 1, it gives that sample the identity, and a next one at x = 1.5 is
// recorded as 0.5.
void LoopCloser::recordKeyframeRelativePose(const ReprocessedPose& sample, std::vector<ReprocessedPose>& out)
{
    const Pose3f samplePose = sample.pose.resolved();
    const LoopClosureKeyframe* reference = m_currentKeyframe;
    if (!reference) {
        std::unique_ptr<LoopClosureKeyframe>& anchor = m_host.anchorKeyframe();
        if (!anchor) {
            anchor = std::make_unique<LoopClosureKeyframe>();
            anchor->index = -1;
            anchor->pose = samplePose;
            anchor->timestamp = sample.time;
        }
        reference = anchor.get();
    }
    ReprocessedPose record = sample;
    record.pose.pose = reference->pose.inversed() * samplePose;
    // resolved() has already turned the pose into the depth camera's, so the record must say kind
    // 0 whatever kind the sample had.
    record.pose.frameId = 0;
    record.keyframeIndex = reference->index;
    out.push_back(record);
}
