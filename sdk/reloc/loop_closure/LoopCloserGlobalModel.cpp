// The loop closer's global model: the volumes of the keyframes around the current one merged
// into one global volume, corrected submaps moved before they are merged, the global mesh
// following the camera to the GPU and into the host's published mesh, and the loop-candidate
// lists.
#include "reloc/loop_closure/LoopCloser.h"

#include "frames/geometry/PoseGeometry.h"
#include "frames/mesh/BigMesh.h"
#include "mapping/VolumetricMapper.h"
#include "reloc/loop_closure/LoopClosureKeyframe.h"
#include "reloc/loop_closure/PoseGraph.h"
#include "render/gl/GLContext.h"
#include "render/renderer/MeshRendererVboGLES2.h"
#include "render/scene/SharedMapMesh.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

// Loop candidates lie within this distance (metres) and angle (degrees) of the current keyframe.
constexpr float kCandidateDistance = 2.0f;
constexpr float kCandidateAngleDegrees = 60.0f;
// Near candidates lie 2 to 4 graph hops away.
constexpr int32_t kNearCandidateMinHops = 1;
constexpr int32_t kNearCandidateMaxHops = 4;
constexpr float kRadiansPerDegree = 0.017453292519943295f;

// Compares pointers, so two keyframes match only if they are the same object.
bool contains(const std::vector<LoopClosureKeyframe*>& list, const LoopClosureKeyframe* keyframe)
{
    return std::find(list.begin(), list.end(), keyframe) != list.end();
}

} // namespace

// A null pose leads to a full rebuild of the global volume; with a pose, only the differences from
// the last merge are applied.
void LoopCloser::updateActiveSet(const Pose3f* pose)
{
    if (!m_globalModel || !m_poseGraph || !m_currentKeyframe)
        return;
    m_globalModel->activeKeyframes = m_poseGraph->keyframesWithinHops(*m_currentKeyframe, options().neighbourhoodHops);
    // Cleared on the whole graph first, so keyframes that dropped out of the neighbourhood lose
    // the flag.
    for (const auto& keyframe : m_poseGraph->keyframes())
        keyframe->inNeighbourhood = false;
    for (LoopClosureKeyframe* keyframe : m_globalModel->activeKeyframes)
        keyframe->inNeighbourhood = true;
    mergeActiveKeyframes(pose);
}

// Both callers hold keyframe.lock, which this relies on. Mode 1 moves the volume already fused,
// while other modes fuse it again at the new pose. The submap must not be part of the global
// volume during the move, since subtracting it afterwards would take it away from the wrong place.
void LoopCloser::moveSubmap(LoopClosureKeyframe& keyframe)
{
    const LoopCloserOptions& o = options();
    if (o.submapCorrectionMode == 1)
        keyframe.transformVolume(keyframe.pose, o.volumeTransformOption);
    else
        keyframe.refuseAtPose(keyframe.pose);
    if (keyframe.mesh)
        uploadMesh(*keyframe.mesh, nullptr, nullptr);
    // Freezing comes after the move, and the current keyframe is left out of it.
    if (!keyframe.current)
        keyframe.freeze(o.freezeFinishedKeyframes);
}

// Brings the global volume from the merged set to the active one by differences. With A and B
// merged, B and C active and B corrected: B is subtracted, moved and added again, C is added, A is
// subtracted, and the merged list becomes B and C.
void LoopCloser::mergeActiveKeyframes(const Pose3f* pose)
{
    if (!pose) {
        rebuildGlobalVolume(nullptr);
        return;
    }
    // m_globalModel is used unchecked here because updateActiveSet has already tested it.
    bv::VolumetricMapper* global = m_globalModel->volume.get();
    if (!global)
        return;
    std::vector<LoopClosureKeyframe*>& merged = m_globalModel->mergedKeyframes;
    for (LoopClosureKeyframe* keyframe : m_globalModel->activeKeyframes) {
        std::lock_guard<std::mutex> lock(keyframe->lock);
        bool isMerged = contains(merged, keyframe);
        if (keyframe->poseUpdated) {
            // The global volume holds the submap where it was: it leaves before it moves and
            // comes back at its corrected place.
            if (isMerged && keyframe->mapper)
                global->subtractVolume(*keyframe->mapper);
            // Lets the add below run for a submap that was just taken out.
            isMerged = false;
            moveSubmap(*keyframe);
        }
        if (!isMerged && keyframe->mapper)
            global->addVolume(*keyframe->mapper);
    }
    for (LoopClosureKeyframe* keyframe : merged) {
        if (contains(m_globalModel->activeKeyframes, keyframe))
            continue;
        // A keyframe leaving the set is subtracted exactly as its volume stands, even if its pose
        // has been updated, because that is the place where it was added.
        std::lock_guard<std::mutex> lock(keyframe->lock);
        if (keyframe->mapper)
            global->subtractVolume(*keyframe->mapper);
    }
    // Replaced only now, as both loops compare against the previous list.
    merged = m_globalModel->activeKeyframes;
    reextractGlobalMesh(pose);
}

void LoopCloser::rebuildGlobalVolume(const Pose3f* pose)
{
    bv::VolumetricMapper* global = m_globalModel ? m_globalModel->volume.get() : nullptr;
    if (!global)
        return;
    // Starting from an empty volume, nothing has to be subtracted, so corrected submaps can simply
    // be moved and then added.
    global->reset();
    for (LoopClosureKeyframe* keyframe : m_globalModel->activeKeyframes) {
        std::lock_guard<std::mutex> lock(keyframe->lock);
        if (keyframe->poseUpdated)
            moveSubmap(*keyframe);
        if (keyframe->mapper)
            global->addVolume(*keyframe->mapper);
    }
    m_globalModel->mergedKeyframes = m_globalModel->activeKeyframes;
    reextractGlobalMesh(pose);
}

void LoopCloser::reextractGlobalMesh(const Pose3f* pose)
{
    bv::VolumetricMapper* global = m_globalModel ? m_globalModel->volume.get() : nullptr;
    if (!global)
        return;
    global->remeshBlocks(false);
    bv::BigMesh mesh;
    if (pose) {
        // The inverse turns the camera's pose into a world-to-camera transform for the
        // view-dependent build.
        const Pose3f view = pose->inversed();
        global->buildMesh(mesh, &view);
        // Remembers the view this mesh was built for; updateView measures the camera's movement
        // from here.
        m_lastViewPose = *pose;
        m_lastViewPoseInvalid = false;
    } else {
        global->buildMesh(mesh, nullptr);
        m_lastViewPose = Pose3f();
        // Marks the mesh as built without a view, which stops updateView from rebuilding it on
        // every call while tracking is lost.
        m_lastViewPoseInvalid = true;
    }
    global->publishMesh(mesh, true);
}

void LoopCloser::updateCandidateLists()
{
    if (!m_globalModel || !m_poseGraph || !m_currentKeyframe)
        return;
    // Far candidates have no upper hop limit and take their lower one from the options; the near
    // list uses the same distance and angle but a bounded hop range.
    m_globalModel->farCandidates =
        m_poseGraph->loopClosureCandidates(*m_currentKeyframe, kCandidateDistance, kCandidateAngleDegrees,
                                           options().minLoopKeyframes, std::numeric_limits<int32_t>::max());
    m_globalModel->nearCandidates = m_poseGraph->loopClosureCandidates(
        *m_currentKeyframe, kCandidateDistance, kCandidateAngleDegrees, kNearCandidateMinHops, kNearCandidateMaxHops);
}

// Rebuilds the global mesh only when the tracked camera has moved or turned enough, or once when
// tracking stops. forceUpload sends the existing mesh again if neither happened.
void LoopCloser::updateView(const TrackedFrameResult& result, bool forceUpload)
{
    if (!m_globalModel || !m_globalModel->mesh)
        return;
    if (m_modelContext)
        bv::makeGLContextCurrent(m_modelContext);
    const LoopCloserOptions& o = options();
    SharedMapMesh& globalMesh = *m_globalModel->mesh;
    const bool tracking = !m_host.paused() && result.status > 2;
    bool uploaded = false;
    if (tracking) {
        const Pose3f pose = result.depthPose();
        const PoseDifference difference = poseDifference(pose, m_lastViewPose);
        // Squared to match squaredDistance, so a limit of 0.5 is compared as 0.25. The angle is
        // compared by cosine, which falls as the angle grows: with a 20 degree limit (0.940), a 25
        // degree turn (0.906) counts as moved.
        const float squaredLimit = o.viewUpdateDistance * o.viewUpdateDistance;
        // A NaN last view (none yet) counts as far away.
        const bool moved = !(difference.cosAngle >= std::cos(o.viewUpdateAngleDegrees * kRadiansPerDegree)) ||
                           !(difference.squaredDistance <= squaredLimit);
        // The negated comparisons also count a NaN current pose as moved, so it is ruled out here
        // before it can become the last view.
        if (moved && !pose.hasNaN()) {
            reextractGlobalMesh(&pose);
            uploadMesh(globalMesh, m_modelRenderer.get(), m_modelContext);
            uploaded = true;
        }
    } else if (!m_lastViewPoseInvalid && !m_lastViewPose.hasNaN()) {
        // Runs once per loss of tracking: the rebuild without a pose sets m_lastViewPoseInvalid,
        // which closes this branch until a tracked view is stored again.
        reextractGlobalMesh(nullptr);
        uploadMesh(globalMesh, m_modelRenderer.get(), m_modelContext);
        uploaded = true;
    }
    if (!uploaded && forceUpload)
        uploadMesh(globalMesh, m_modelRenderer.get(), m_modelContext);
    publishMeshStatus();
    if (m_currentKeyframe && m_currentKeyframe->mesh)
        uploadMesh(*m_currentKeyframe->mesh, nullptr, nullptr);
}

// Passes on the flags and the update count alone, not the geometry, so the locks are held briefly.
// The global mesh is locked before the status mesh, as in runFinalPass, and the order must stay
// the same in both.
void LoopCloser::publishMeshStatus()
{
    SharedMapMesh* status = m_host.meshStatus();
    if (!m_globalModel || !m_globalModel->mesh || !status)
        return;
    SharedMapMesh& globalMesh = *m_globalModel->mesh;
    std::lock_guard<std::recursive_mutex> first(globalMesh.lock);
    std::lock_guard<std::recursive_mutex> second(status->lock);
    status->changed = globalMesh.changed;
    status->hasLines = globalMesh.hasLines;
    status->updateCount = globalMesh.updateCount;
}

