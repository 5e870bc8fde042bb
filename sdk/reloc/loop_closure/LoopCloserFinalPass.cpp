// The loop closer's final pass, run once when mapping stops: the current keyframe is finished,
// the best refined trajectory corrects keyframes and frames, pending loops are closed, floor-seeing
// keyframes are tied to the ground, the global volume is fused again from the corrected map, the
// keyframe pools are rebuilt at the corrected poses and the final mesh is published.
#include "reloc/loop_closure/LoopCloser.h"

#include "base/dispatch/DispatchTime.h"
#include "frames/depth/DepthFrameData.h"
#include "frames/mesh/BigMesh.h"
#include "mapping/VolumetricMapper.h"
#include "recording/KeyframeRecording.h"
#include "reloc/loop_closure/LoopClosureKeyframe.h"
#include "reloc/loop_closure/LoopDetector.h"
#include "reloc/loop_closure/PoseGraph.h"
#include "reloc/loop_closure/RefinedTrajectory.h"
#include "render/gl/GLContext.h"
#include "render/mesh/GLMeshBuffers.h"
#include "render/renderer/MeshRendererVboGLES2.h"
#include "render/scene/SharedMapMesh.h"
#include "tracking/tracker/Tracker.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace {

// A detected plane is floor when its world normal lies within 5 degrees of up and its distance
// from the keyframe's camera within 5 cm of the ground height.
const double kGroundCosine = std::cos(0.08726646259971647);
// The bounds are compared with <=: for a ground height of 1.40, a floor 1.43 from the camera
// passes and one at 1.46 does not.
constexpr double kGroundHeightTolerance = 0.05; // metres
// The "Ground" plane of the pose graph, and the weight class of its observations.
constexpr int32_t kGroundPlane = 0;
constexpr int32_t kGroundWeightClass = 0;
// Up when no tracker says where gravity points: the world's y axis points down.
constexpr float kDefaultGravity[3] = {0.0f, 1.0f, 0.0f};

// Faces, normals and colours of an uploaded mesh; lines alone.
constexpr uint32_t kFaceUploadMask =
    bv::GLMeshBuffers::kPositions | bv::GLMeshBuffers::kTriangles | bv::GLMeshBuffers::kNormals;
constexpr uint32_t kLineUploadMask = bv::GLMeshBuffers::kPositions | bv::GLMeshBuffers::kLines;

// A frame without depth data gives NaN instead of being skipped, so the list of times built from
// posed frames keeps one entry per frame.
double depthTime(const PosedDepthFrame& frame)
{
    return frame.depthFrame ? frame.depthFrame->metadata.computeExposureTiming().midExposure : NAN;
}

// Record times compare as whole milliseconds in 64 bits: epoch times overflow 32.
bool recordMilliseconds(double seconds, int64_t& out)
{
    // Converting NaN or infinity to an integer is undefined, so such times are refused here and
    // out keeps its old value.
    if (!std::isfinite(seconds))
        return false;
    // The cast drops the fraction: 12.3459 s becomes 12345.
    out = int64_t(seconds * 1000.0);
    return true;
}

// Publishes mesh through its meshing steps: pending frames done, changed blocks meshed.
void remesh(bv::VolumetricMapper& mapper)
{
    mapper.waitForQueue();
    mapper.remeshBlocks(false);
    bv::BigMesh mesh;
    mapper.buildMesh(mesh, nullptr);
    mapper.publishMesh(mesh, false);
}

// Uploads mesh (faces with normals, and its lines) into gpuMesh on context.
void uploadInto(SharedMapMesh& mesh, bv::DoubleBufferedGLMesh& gpuMesh, bv::OpenGLContextWrapper* context)
{
    // Held until the function ends, because the uploads read the mesh's vectors directly.
    std::lock_guard<std::recursive_mutex> lock(mesh.lock);
    // The face upload includes normals, which must pair one to one with the vertices. Returning
    // here, before lockBack, leaves the GPU mesh that is already shown in place.
    if (mesh.faces.empty() || mesh.normals.size() != mesh.vertices.size())
        return;
    bv::ScopedGLContext bound(context);
    if (!bound.bound())
        return;
    bv::GLMeshBuffers& buffers = gpuMesh.lockBack();
    // Faces start the back buffer over and the lines are then written on top of that, so the two
    // uploads cannot change places.
    buffers.upload(mesh, kFaceUploadMask, bv::GLMeshBuffers::kStartOver);
    if (!mesh.lines.empty()) {
        mesh.hasLines = true;
        buffers.upload(mesh, kLineUploadMask, bv::GLMeshBuffers::kRewrite);
    }
    // Pairs with lockBack; there must be no return between the two, or the back buffer stays
    // locked.
    gpuMesh.swapAndUnlock();
}

} // namespace

// Blocks the caller until the final pass is done. It must not run inside a block of m_workGroup:
// the wait would then include that very block and never end.
void LoopCloser::finish(bool releaseKeyframeVolumes)
{
    cxx_dispatch_group_wait(m_workGroup, kDispatchTimeForever);
    drainDetectionQueue();
    cxx_dispatch_group_async(m_workGroup, m_workQueue, [this, releaseKeyframeVolumes] {
        runFinalPass(releaseKeyframeVolumes);
        // A GL context can be current on one thread at a time, so the worker lets go of it here
        // and another thread can bind it afterwards.
        bv::makeGLContextCurrent(nullptr);
    });
    // The queued block captures this, so the wait also keeps the object alive while the pass runs
    // and has the results in place on return.
    cxx_dispatch_group_wait(m_workGroup, kDispatchTimeForever);
}

// The order of steps matters: everything that can change keyframe poses (refined trajectory,
// pending loops, ground planes) comes before the fusion and the pool rebuild, which both read
// keyframe->pose. Without a current keyframe or a pose graph it returns early and leaves the
// global volume, the pools and the final mesh as they were.
void LoopCloser::runFinalPass(bool releaseKeyframeVolumes)
{
    drainDetectionQueue();
    shareRendererWithKeyframes();
    LoopClosureKeyframe* current = m_currentKeyframe;
    if (!current || !m_poseGraph)
        return;
    const LoopCloserOptions& o = options();

    {
        // The lock ends with this small block, so it is not held while this thread waits for the
        // detection job below.
        std::lock_guard<std::mutex> lock(current->lock);
        if (current->mapper)
            remesh(*current->mapper);
    }
    if (current->mesh)
        uploadMesh(*current->mesh, current->renderer.get(), nullptr);
    if (o.detectKeyframePlanes && !o.keyframePerResult && current->renderer) {
        // The keyframe renderer's context goes to the detection queue's thread for the render.
        bv::makeGLContextCurrent(nullptr);
        postDetectionJob([this, current] { extractKeyframePlanes(*current, *current->renderer); });
        // The job uses the keyframe through a raw pointer and renders with its GPU mesh, so it has
        // to end before the poses are corrected and releaseGpuMesh is called.
        cxx_dispatch_group_wait(m_detectionGroup, kDispatchTimeForever);
    }

    const bool refined = applyRefinedTrajectory();
    if (current->renderer)
        current->renderer->releaseGpuMesh();
    if (m_detector)
        m_detector->closePendingLoops();
    // A NaN ground height means none is configured and turns this step off.
    if (!std::isnan(o.groundHeight) && !m_poseGraph->keyframes().empty())
        addGroundConstraints();

    // The global volume again, from the corrected keyframes.
    bv::VolumetricMapper* global = m_globalModel ? m_globalModel->volume.get() : nullptr;
    if (global) {
        // Volume and mesh are emptied together so that no surface from the uncorrected poses
        // survives; the mesh has its own lock because others can read it meanwhile.
        global->reset();
        if (m_globalModel->mesh) {
            std::lock_guard<std::recursive_mutex> lock(m_globalModel->mesh->lock);
            m_globalModel->mesh->clear();
        }
        // A refined trajectory gives each frame its own new relative pose, which a rigid move of
        // an already fused submap cannot express, so the frames are integrated one by one.
        // Otherwise the finished keyframe volumes are merged whole.
        const bool perFrame =
            (o.submapCorrectionMode == 0 && refined) || (m_host.trackerSetFirstFlag() && o.addToLoopCloserFlag);
        std::vector<LoopClosureKeyframe*> merged;
        for (const auto& keyframe : m_poseGraph->keyframes()) {
            // Keyframes not in use add nothing to the global volume, and their own volumes are not
            // released here either.
            if (!keyframe->inUse)
                continue;
            std::lock_guard<std::mutex> lock(keyframe->lock);
            if (perFrame) {
                // A frame's world pose is the keyframe pose times its relative pose: without
                // rotation, a keyframe at x = 2 and a frame at 0.5 integrate at x = 2.5. Frames
                // with no depth pixels or a NaN pose are left out.
                for (PosedDepthFrame& frame : keyframe->posedFrames)
                    if (frame.ensureDepthPixels() && !frame.relativePose.hasNaN())
                        global->integrateDepthFrame(*frame.depthFrame, keyframe->pose * frame.relativePose, false);
            } else {
                // The submap moves before addVolume below; merged first, it would enter the global
                // volume at its old place.
                if (keyframe->poseUpdated && keyframe->mapper)
                    keyframe->transformVolume(keyframe->pose, o.volumeTransformOption);
                if (!keyframe->current)
                    keyframe->freeze(o.freezeFinishedKeyframes);
                if (keyframe->mapper) {
                    global->addVolume(*keyframe->mapper);
                    merged.push_back(keyframe.get());
                }
            }
            // Releasing inside the loop, after the keyframe has been fused, avoids holding all the
            // submaps until the end.
            if (releaseKeyframeVolumes)
                keyframe->releaseVolume();
        }
        // This list says which submaps can later be subtracted from the global volume. It is empty
        // when the keyframe volumes are released, and also after per-frame fusion, which pushes
        // nothing to merged.
        m_globalModel->mergedKeyframes = releaseKeyframeVolumes ? std::vector<LoopClosureKeyframe*>() : merged;
    }

    // Comes before the check for a global model, so the pools follow the corrected poses even when
    // there is no global volume.
    rebuildKeyframePools();

    if (!global || !m_globalModel->mesh)
        return;
    remesh(*global);
    // The mesh was just built without a view, so updateView has no view-dependent mesh to replace
    // while tracking is lost.
    m_lastViewPoseInvalid = true;
    SharedMapMesh& globalMesh = *m_globalModel->mesh;
    const LoopCloserEngineContext* engine = m_host.engineContext();
    if (engine && engine->finalMesh)
        uploadInto(globalMesh, *engine->finalMesh, m_modelContext);
    uploadMesh(globalMesh, nullptr, nullptr);

    // The global mesh is locked before the status mesh, the same order as in publishMeshStatus;
    // reversing it in one place could deadlock the two. This lock also covers the copy into
    // finalMesh.
    std::lock_guard<std::recursive_mutex> first(globalMesh.lock);
    if (SharedMapMesh* status = m_host.meshStatus()) {
        std::lock_guard<std::recursive_mutex> second(status->lock);
        status->changed = globalMesh.changed;
        status->hasLines = globalMesh.hasLines;
        status->updateCount = globalMesh.updateCount;
        // Only the BigMesh part can be assigned as a whole, since a mutex is not copyable; that is
        // why the remaining fields are copied one by one above.
        static_cast<bv::BigMesh&>(*status) = globalMesh;
    }
    bv::BigMesh& finalMesh = m_host.finalMesh();
    finalMesh.clear();
    finalMesh = globalMesh;
    // Clean-up touches the host's copy alone; the global and status meshes keep their geometry as
    // built.
    finalMesh.cleanUp();
}

// Returns true only when some tracker supplied refined poses and they were applied; runFinalPass
// uses the answer to choose between per-frame and whole-volume fusion.
bool LoopCloser::applyRefinedTrajectory()
{
    std::vector<LoopCloserTrackerEntry> candidates;
    for (const LoopCloserTrackerEntry& entry : m_host.trackerEntries())
        if (entry.tracker && entry.tracker->supportsTrajectoryRefinement())
            candidates.push_back(entry);
    if (candidates.empty() || !m_poseGraph)
        return false;
    // Highest priority first, with ties in the host's order: priorities 1, 3, 3 are tried as first
    // 3, second 3, then 1.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const LoopCloserTrackerEntry& a, const LoopCloserTrackerEntry& b) {
                         return a.priority > b.priority;
                     });

    const bool reprocessed = options().integrateResults;
    std::vector<double> times;
    // When results are reprocessed, the poses are asked for at the host's reprocessed times
    // instead of those of the keyframes' frames.
    if (reprocessed) {
        for (const ReprocessedPose& p : m_host.reprocessedPoses())
            times.push_back(p.time);
    } else {
        for (const auto& keyframe : m_poseGraph->keyframes()) {
            std::lock_guard<std::mutex> lock(keyframe->lock);
            for (const PosedDepthFrame& frame : keyframe->posedFrames)
                times.push_back(depthTime(frame));
        }
    }
    std::vector<RefinedPose> records;
    bool found = false;
    // A trajectory that answers none of the times corrects nothing: the next candidate is asked.
    for (const LoopCloserTrackerEntry& entry : candidates)
        if (entry.tracker->refineTrajectory() && entry.tracker->refinedPosesAt(times, false, records) &&
            !records.empty()) {
            // Stopping here also spares the remaining trackers their refinement, which runs only
            // when a candidate is reached.
            found = true;
            break;
        }
    if (!found)
        return false;
    applyRefinedPoses(records);
    // Must follow applyRefinedPoses, because the reprocessed poses are expressed relative to the
    // keyframe poses it has just corrected.
    if (reprocessed)
        applyRefinedReprocessedPoses(records);
    return true;
}

void LoopCloser::applyRefinedPoses(const std::vector<RefinedPose>& records)
{
    if (!m_poseGraph)
        return;
    // The cursor is shared by all keyframes and frames: each search starts from the last record
    // found instead of from the beginning.
    size_t w = 0;
    for (const auto& keyframe : m_poseGraph->keyframes()) {
        w = nearestRefinedPose(records, w, keyframe->timestamp);
        // With no record for this keyframe, it and the keyframes after it keep their old poses,
        // while those already corrected stay corrected.
        if (w >= records.size())
            return;
        std::lock_guard<std::mutex> lock(keyframe->lock);
        keyframe->pose = records[w].pose;
        keyframe->poseUpdated = true;
        // Taken from the new pose, so that pose * relativePose gives the refined world pose again:
        // keyframe at x = 2, record at x = 2.5, relative 0.5.
        const Pose3f toKeyframe = keyframe->pose.inversed();
        for (PosedDepthFrame& frame : keyframe->posedFrames) {
            const size_t nearest = nearestRefinedPose(records, w, depthTime(frame));
            // The result is tested before it replaces w, so a failed search does not push the
            // cursor past the end for the next keyframe. The frames left over keep their old
            // relative pose.
            if (nearest >= records.size())
                break;
            w = nearest;
            frame.relativePose = toKeyframe * records[w].pose;
        }
    }
}

void LoopCloser::applyRefinedReprocessedPoses(const std::vector<RefinedPose>& records)
{
    if (!m_poseGraph)
        return;
    const auto& keyframes = m_poseGraph->keyframes();
    size_t w = 0;
    for (ReprocessedPose& p : m_host.reprocessedPoses()) {
        // Times must match exactly, and the cursor only moves forward, so both lists have to run
        // in the same order. With records at 1.0, 1.1 and 1.2 and poses at 1.0 and 1.2, w goes
        // from 0 to 2. It stays on a match, so two poses with equal times share one record.
        while (w < records.size() && !(records[w].time == p.time || records[w].time == p.colorTime))
            ++w;
        if (w >= records.size())
            return;
        const LoopClosureKeyframe* reference = nullptr;
        // Index -1 stands for the host's anchor keyframe. Any other index outside the graph finds
        // no reference, and that pose stays unchanged.
        if (p.keyframeIndex == -1)
            reference = m_host.anchorKeyframe().get();
        else if (p.keyframeIndex >= 0 && size_t(p.keyframeIndex) < keyframes.size())
            reference = keyframes[size_t(p.keyframeIndex)].get();
        if (!reference)
            continue;
        // The copy keeps the other fields of p.pose while taking the refined pose under frameId 0;
        // poseForSensor then gives the pose for p's own frameId, and the inverse makes it relative
        // to the reference keyframe.
        TrackedPose depthPose = p.pose;
        depthPose.pose = records[w].pose;
        depthPose.frameId = 0;
        p.pose.pose = reference->pose.inversed() * depthPose.poseForSensor(p.pose.frameId);
    }
}

// Returns the number of plane observations added to the graph. With none, the poses are not solved
// again and the tracker is not told of any correction.
int32_t LoopCloser::addGroundConstraints()
{
    if (!m_poseGraph || m_poseGraph->keyframes().empty())
        return 0;
    const auto& keyframes = m_poseGraph->keyframes();
    // A copy, not a reference: the correction at the end needs this pose as it was before the
    // solve.
    const Pose3f firstPose = keyframes.front()->pose;
    const double groundHeight = double(options().groundHeight);

    bv::Tracker* active = m_host.activeTracker();
    float gravity[3] = {kDefaultGravity[0], kDefaultGravity[1], kDefaultGravity[2]};
    float estimated[3] = {NAN, NAN, NAN};
    if (active && active->estimatedGravity(estimated)) {
        const float length =
            std::sqrt(estimated[0] * estimated[0] + estimated[1] * estimated[1] + estimated[2] * estimated[2]);
        // A zero, NaN or infinite estimate keeps the default direction. A usable one is scaled to
        // unit length, so (0, 9.8, 0) becomes (0, 1, 0) and up becomes (0, -1, 0).
        if (std::isfinite(length) && length > 0)
            for (int k = 0; k < 3; ++k)
                gravity[k] = estimated[k] / length;
    }
    const double up[3] = {-gravity[0], -gravity[1], -gravity[2]};

    int32_t count = 0;
    for (const auto& keyframe : keyframes) {
        if (!keyframe->inUse || keyframe->pose.hasNaN())
            continue;
        // Orthonormalized on a copy, so drift in the matrix cannot scale the cosine below and the
        // keyframe's own pose is untouched.
        Pose3f rotation = keyframe->pose;
        rotation.orthonormalize();
        for (size_t j = 0; j < keyframe->detectedPlanes.size(); ++j) {
            const std::array<double, 4>& plane = keyframe->detectedPlanes[j].plane;
            const double length = std::sqrt(plane[0] * plane[0] + plane[1] * plane[1] + plane[2] * plane[2]);
            // Written as a negated comparison so that a NaN length is rejected together with zero.
            if (!(length > 0))
                continue;
            // Sums up to the cosine between the plane's world normal and up. A 3 degree tilt gives
            // 0.9986 and passes the limit of about 0.9962; 6 degrees gives 0.9945 and fails. The
            // sign counts, so a normal pointing down, near -1, is no floor.
            double along = 0;
            for (int r = 0; r < 3; ++r) {
                double v = 0;
                for (int c = 0; c < 3; ++c)
                    v += double(rotation.r(r, c)) * plane[size_t(c)] / length;
                along += v * up[r];
            }
            // The plane need not be normalized: (0, -2, 0, 2.8) has length 2 and lies 1.4 from the
            // camera. The absolute value makes the sign of the offset irrelevant.
            if (along > kGroundCosine && std::fabs(std::fabs(plane[3]) / length - groundHeight) <= kGroundHeightTolerance) {
                m_poseGraph->addPlaneObservation(keyframe->index, int32_t(j), kGroundPlane, kGroundWeightClass);
                ++count;
            }
        }
    }
    if (count == 0)
        return 0;
    if (m_detector)
        m_detector->finishLoopClosure();
    if (active && active->providesWorldTransform()) {
        // New pose times inverse old pose maps the old world onto the solved one: a first keyframe
        // moved from x = 0 to x = 0.1 gives a shift of 0.1.
        Pose3f correction = keyframes.front()->pose * firstPose.inversed();
        active->worldTransform(correction);
    }
    return count;
}

// The new pool is filled completely before it replaces the old one, which is still needed for
// lookups; if none can be created, the old pool stays in use.
void LoopCloser::rebuildKeyframePool(LoopCloserHost::KeyframePoolSlot slot)
{
    LoopCloserKeyframePool* old = m_host.keyframePool(slot);
    if (!old || !m_poseGraph)
        return;
    std::unique_ptr<LoopCloserKeyframePool> pool = m_host.createKeyframePool();
    if (!pool)
        return;
    const LoopCloserPoolSettings settings = m_host.keyframePoolSettings(slot);
    pool->setCellSizes(settings.translationCell, settings.rotationCellDegrees);
    pool->setLimits(settings.capacity);
    for (const auto& keyframe : m_poseGraph->keyframes()) {
        std::lock_guard<std::mutex> lock(keyframe->lock);
        for (const RecordedKeyframe& record : keyframe->records) {
            int64_t milliseconds = 0;
            // Only records the old pool still holds are carried over, so those it does not hold
            // are not brought back by the rebuild.
            if (!recordMilliseconds(record.timestamp, milliseconds) || !old->holdsRecordAt(milliseconds))
                continue;
            // Posed on a copy: the keyframe's own record stays relative to the keyframe and can be
            // posed again after a later correction.
            RecordedKeyframe posed = record;
            posed.cameraPose = keyframe->pose * record.cameraPose;
            posed.colorPose = keyframe->pose * record.colorPose;
            pool->add(posed);
        }
    }
    m_host.replaceKeyframePool(slot, std::move(pool));
}
