// Keyframe submaps: creating a keyframe and joining it to the graph, fusing frames into the
// current keyframe and the global volume at once, storing them at their keyframe-relative poses,
// handing finished keyframes to loop detection, and keyframe records.
#include "reloc/loop_closure/LoopCloser.h"

#include "frames/camera/CameraModel.h"
#include "frames/color/ColorFrameData.h"
#include "frames/depth/DepthFrameData.h"
#include "frames/mesh/BigMesh.h"
#include "mapping/VolumetricMapper.h"
#include "recording/KeyframeRecording.h"
#include "reloc/loop_closure/LoopClosureKeyframe.h"
#include "reloc/loop_closure/LoopDetector.h"
#include "reloc/loop_closure/PoseGraph.h"
#include "render/gl/GLContext.h"
#include "render/mesh/GLMeshBuffers.h"
#include "render/renderer/MeshRendererVboGLES2.h"
#include "render/scene/SharedMapMesh.h"

#include <cmath>
#include <utility>

namespace {

// Faces, normals and colours of an uploaded mesh; lines alone.
constexpr uint32_t kFaceUploadMask =
    bv::GLMeshBuffers::kPositions | bv::GLMeshBuffers::kTriangles | bv::GLMeshBuffers::kNormals;
constexpr uint32_t kLineUploadMask = bv::GLMeshBuffers::kPositions | bv::GLMeshBuffers::kLines;

double midExposureTime(const std::shared_ptr<DepthFrameData>& depth)
{
    return depth ? depth->metadata.computeExposureTiming().midExposure : NAN;
}

// The frame identifier of a time: milliseconds, truncated to 32 bits.
int32_t frameIdentifier(double seconds)
{
    // 12.3456 s gives 12345; times that are not finite share the identifier -1.
    return std::isfinite(seconds) ? int32_t(int64_t(seconds * 1000.0)) : -1;
}

int32_t colorCameraKind(const std::shared_ptr<ColorFrameData>& colour)
{
    return colour ? int32_t(colour->metadata.cameraKind) : -1;
}

} // namespace

// Adds the keyframe to the graph, links it to its predecessor and makes it current before building
// its mapper and mesh. Returns null without a pose graph. Without a mapper factory the keyframe
// has no mapper, which integrateFrame and completeFinishedKeyframe allow for.
LoopClosureKeyframe* LoopCloser::createKeyframe(const TrackedFrameResult& result, int32_t referenceIndex)
{
    if (!m_poseGraph)
        return nullptr;
    // Must be read before addKeyframe, after which the list is no longer empty.
    const bool firstKeyframe = m_poseGraph->keyframes().empty();
    LoopClosureKeyframe* keyframe = m_poseGraph->addKeyframe();
    const Pose3f pose = result.depthPose();
    keyframe->pose = pose;
    keyframe->integratedPose = pose;
    for (int i = 0; i < 3; ++i)
        keyframe->gravity[i] = result.gravity[i];
    keyframe->creationFrame = m_host.frameCount() - 1;
    keyframe->current = true;
    const std::shared_ptr<DepthFrameData>& depth = result.fusedDepth();
    keyframe->timestamp = midExposureTime(depth);
    m_poseGraph->addNode(keyframe->index);
    if (firstKeyframe) {
        m_host.setFirstKeyframePose(pose);
    } else if (referenceIndex >= 0 && size_t(referenceIndex) < m_poseGraph->keyframes().size() - 1) {
        // The bound above leaves out the keyframe just added, so it cannot refer to itself: with
        // three in the list, 0 and 1 are valid references. An index of -1 gives no edge.
        const LoopClosureKeyframe& reference = *m_poseGraph->keyframes()[size_t(referenceIndex)];
        m_poseGraph->addEdge(PoseGraph::kConsecutiveEdge, reference, *keyframe, reference.pose.inversed() * pose, 0);
    }
    m_currentKeyframe = keyframe;

    auto mesh = std::make_unique<SharedMapMesh>();
    ensureKeyframeRenderer();
    std::unique_ptr<bv::VolumetricMapper> mapper = m_mapperFactory ? m_mapperFactory(mesh.get(), m_keyframeRenderer.get())
                                                                    : nullptr;
    if (mapper) {
        mapper->mapId = keyframe->index;
        if (depth && depth->metadata.intrinsics.fx > 0) {
            // This is the full image width over the focal length, not the half width: 640 / 500
            // gives 1.28.
            const float tangent = float(depth->metadata.intrinsics.width) / depth->metadata.intrinsics.fx;
            mapper->setFieldOfViewTangent(tangent);
            if (m_globalModel && m_globalModel->volume)
                m_globalModel->volume->setFieldOfViewTangent(tangent);
        }
    }
    std::lock_guard<std::mutex> lock(keyframe->lock);
    keyframe->attach(std::move(mapper), std::move(mesh), m_keyframeRenderer);
    return keyframe;
}

// Hands the keyframe to the detection queue with a snapshot of the candidate lists and the global
// mesh, so that later fusing does not alter what the job sees. A keyframe that is already
// finalised just has its record reported.
void LoopCloser::finishKeyframe(LoopClosureKeyframe& keyframe)
{
    std::unique_lock<std::mutex> lock(keyframe.lock);
    if (keyframe.finalised) {
        lock.unlock();
        m_host.onLoopCloserRecord(keyframe);
        return;
    }
    auto finished = std::make_shared<FinishedKeyframe>();
    if (m_globalModel) {
        finished->nearCandidates = m_globalModel->nearCandidates;
        finished->farCandidates = m_globalModel->farCandidates;
        finished->globalMesh = std::make_unique<bv::BigMesh>();
        if (m_globalModel->mesh) {
            std::lock_guard<std::recursive_mutex> meshLock(m_globalModel->mesh->lock);
            *finished->globalMesh = *m_globalModel->mesh;
        }
    }
    if (!keyframe.posedFrames.empty())
        finished->firstFrame = keyframe.posedFrames.front();
    // completeFinishedKeyframe takes this same non-recursive lock, and in modes 0 to 2 the queue
    // is drained below, so still holding it there would deadlock.
    lock.unlock();
    LoopClosureKeyframe* target = &keyframe;
    postDetectionJob([this, target, finished] { completeFinishedKeyframe(*target, finished); });
    if (mode() <= 2)
        drainDetectionQueue();
}

// Holds keyframe.lock from start to end. The mesh is published before it is uploaded, and freezing
// comes last, after the steps that still work on the mapper and the frames.
void LoopCloser::completeFinishedKeyframe(LoopClosureKeyframe& keyframe, std::shared_ptr<FinishedKeyframe> finished)
{
    const LoopCloserOptions& o = options();
    std::lock_guard<std::mutex> lock(keyframe.lock);
    if (keyframe.mapper) {
        keyframe.mapper->remeshBlocks(false);
        bv::BigMesh mesh;
        keyframe.mapper->buildMesh(mesh, nullptr);
        keyframe.mapper->publishMesh(mesh, false);
    }
    if (keyframe.mesh)
        uploadMesh(*keyframe.mesh, nullptr, nullptr);
    if (o.detectKeyframePlanes)
        extractFinishedKeyframePlanes(keyframe);
    if (!o.loopClosureDisabled && m_detector) {
        LoopClosureKeyframe* target = &keyframe;
        // Queued as a job of its own, since keyframe.lock is held here; the shared pointer keeps
        // the snapshot alive until it runs.
        postDetectionJob([this, target, finished] { m_detector->registerKeyframe(*target, finished); });
    }
    keyframe.compactPosedFrames(o.submapCorrectionMode == 0 || o.forceFinishKeyframes);
    keyframe.releaseColorFrames();
    // This callback runs under keyframe.lock, so the host must not take that lock in it.
    m_host.onLoopCloserRecord(keyframe);
    keyframe.freeze(o.freezeFinishedKeyframes);
}

// A mesh without faces is left as it is, neither ready nor changed. With a null renderer, normals
// that do not match the vertices, or a context that cannot be bound, the GPU copy is skipped but
// the mesh is still marked ready.
void LoopCloser::uploadMesh(SharedMapMesh& mesh, bv::MeshRendererVboGLES2* renderer, bv::OpenGLContextWrapper* context)
{
    std::lock_guard<std::recursive_mutex> lock(mesh.lock);
    if (mesh.faces.empty())
        return;
    if (renderer && renderer->gpuMesh() && mesh.normals.size() == mesh.vertices.size()) {
        bv::ScopedGLContext bound(context ? context : renderer->context());
        if (bound.bound()) {
            bv::GLMeshBuffers& buffers = renderer->gpuMesh()->lockBack();
            buffers.upload(mesh, kFaceUploadMask, bv::GLMeshBuffers::kStartOver);
            if (!mesh.lines.empty()) {
                mesh.hasLines = true;
                // Lines go second, because the face upload starts the buffers over.
                buffers.upload(mesh, kLineUploadMask, bv::GLMeshBuffers::kRewrite);
            }
            renderer->gpuMesh()->swapAndUnlock();
        }
    }
    // Stored for its renderers (the GPU copy may follow when it is next drawn): the trackers may
    // render it from now on.
    mesh.setReady(true);
    // processResult requires this flag on the global mesh before it replaces a keyframe.
    mesh.changed = true;
    ++mesh.updateCount;
}

// Fuses one frame into the keyframe's volume and the global volume in a single call, then stores
// it relative to the keyframe, so that a corrected keyframe pose carries its frames along.
void LoopCloser::integrateFrame(const TrackedFrameResult& result)
{
    LoopClosureKeyframe* keyframe = m_currentKeyframe;
    const std::shared_ptr<DepthFrameData>& depth = result.fusedDepth();
    const Pose3f pose = result.depthPose();
    // A frame without depth or without a pose would only spoil the volumes.
    if (!keyframe || !depth || pose.hasNaN())
        return;
    const LoopCloserOptions& o = options();
    bv::VolumetricMapper* global = m_globalModel ? m_globalModel->volume.get() : nullptr;
    std::lock_guard<std::mutex> lock(keyframe->lock);
    if (keyframe->mapper) {
        // A finished keyframe made current again takes frames again.
        keyframe->mapper->setFrozen(false);
        keyframe->mapper->integrateDepthFrameDual(*depth, pose, false, global, true, false);
    }
    m_lastViewPose = pose;
    m_lastViewPoseInvalid = false;

    PosedDepthFrame stored;
    // A copy of its own is needed: depth pixels of stored frames are released below, which must
    // not touch the frame shared with the result.
    stored.depthFrame = std::make_shared<DepthFrameData>();
    stored.depthFrame->copyFrom(*depth);
    stored.relativePose = keyframe->pose.inversed() * pose;
    stored.colorFrame = result.colorFrame;
    stored.poseKind = keyframeStatusForColorKind(colorCameraKind(result.colorFrame));
    for (int i = 0; i < 3; ++i)
        stored.gravity[i] = result.gravity[i];

    std::vector<PosedDepthFrame>& frames = keyframe->posedFrames;
    const bool moveVolumes = o.submapCorrectionMode == 1;
    // Here every frame stays in the list, but just the first and the newest keep their depth
    // pixels: after A, B, C and D, frames B and C have released theirs. The size test protects A.
    if (!moveVolumes || o.forceFinishKeyframes) {
        if (frames.size() > 1) {
            frames.back().releaseDepthPixels();
            if (moveVolumes)
                frames.back().colorFrame.reset();
        }
        frames.push_back(std::move(stored));
    } else if (frames.size() > 1) {
        // When volumes are moved, two frames are enough, the first and the newest: after A, B and
        // C the list holds A and C.
        frames.back() = std::move(stored);
    } else {
        frames.push_back(std::move(stored));
    }
    ++keyframe->integratedFrames;
    if (!keyframe->depthCamera && frames.front().ensureDepthPixels())
        keyframe->depthCamera =
            std::make_unique<CameraModel>(CameraModel::fromIntrinsics(frames.front().depthFrame->metadata.intrinsics));
    // Frames whose times fall into the same millisecond share an entry, and the later one wins.
    m_frameKeyframes[frameIdentifier(midExposureTime(depth))] = keyframe->index;
}

// Copies the record at once and converts it on the work queue, relative to the keyframe current
// when the task runs; without a keyframe the record is dropped.
void LoopCloser::addKeyframeRecord(const RecordedKeyframe& record)
{
    auto copy = std::make_shared<RecordedKeyframe>(record);
    cxx_dispatch_group_async(m_workGroup, m_workQueue, [this, copy] {
        LoopClosureKeyframe* keyframe = m_currentKeyframe;
        if (!keyframe)
            return;
        const Pose3f toKeyframe = keyframe->pose.inversed();
        if (copy->depthFrame) {
            const int32_t kind = copy->colorFrame ? int32_t(copy->colorFrame->metadata.cameraKind) : 0;
            // The colour camera in the depth camera's frame.
            const Pose3f depthFromColor = copy->depthFrame->metadata.referencePose(kind);
            // The camera pose is made relative first, because the colour pose is derived from it.
            copy->cameraPose = toKeyframe * copy->cameraPose;
            copy->colorPose = copy->cameraPose * depthFromColor;
        } else {
            // Without depth the colour pose is the one source, and both poses take its
            // keyframe-relative value.
            copy->cameraPose = toKeyframe * copy->colorPose;
            copy->colorPose = copy->cameraPose;
        }
        std::lock_guard<std::mutex> lock(keyframe->lock);
        keyframe->records.push_back(*copy);
    });
    waitAfterPosting();
}
