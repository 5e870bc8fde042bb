// The live path of the loop closer: the frame thread's entry points copy their input into tasks
// on the work queue; the bodies start keyframes, fuse frames, relocalise a lost camera against
// the keyframe index and switch to the keyframe it was found in, and record poses relative to
// keyframes.
#include "reloc/loop_closure/LoopCloser.h"

#include "base/visual/VisualLogger.h"
#include "frames/color/ColorFrameData.h"
#include "frames/color/ColorFrameTiming.h"
#include "frames/depth/DepthFrameData.h"
#include "frames/images/CameraImage.h"
#include "reloc/keyframes/KeyframeIndex.h"
#include "reloc/loop_closure/LoopClosureKeyframe.h"
#include "reloc/loop_closure/LoopDetector.h"
#include "reloc/loop_closure/PoseGraph.h"
#include "render/gl/GLContext.h"
#include "render/scene/SharedMapMesh.h"
#include "tracking/dense/accumulation/DepthFrameAccumulator.h"
#include "tracking/records/ReferencedPose.h"

#include <string>
#include <utility>

namespace {

// Verbosity from which the count of fused frames is shown.
constexpr int kIntegratedFramesVerbosity = 2;
// A loop check may start once this many more frames were fused since the last one.
constexpr int32_t kLoopCheckPeriod = 5;

// The result handed on when there is none: status -1, pose kind -1, NaN poses.
const TrackedFrameResult& unsetResult()
{
    // Built once, on the first call. Its pose kind of -1 makes depthPose() all NaN, so
    // updateKeyframeGraph treats it as a result without a pose.
    static const TrackedFrameResult unset;
    return unset;
}

} // namespace

// The lambda holds its own copy of the result, whose shared pointers keep the frames alive until
// processResult runs.
bool LoopCloser::addResult(const TrackedFrameResult& result, bool force)
{
    return enqueueFrameTask([this, result, force] { processResult(result, force); });
}

// Decides whether a new keyframe is due, then fuses the result. Normally the new keyframe is
// created first, so the frame that triggers the change lands in it. With keyframePerResult the
// frame goes into the current keyframe, which is finished before the next one is created.
void LoopCloser::processResult(const TrackedFrameResult& result, bool force)
{
    if (m_modelContext)
        bv::makeGLContextCurrent(m_modelContext);
    const LoopCloserOptions& o = options();
    bool newKeyframe = m_currentKeyframe == nullptr;
    if (m_currentKeyframe && !o.keyframeTestDisabled) {
        const LoopClosureKeyframe& current = *m_currentKeyframe;
        const bool changed =
            poseChangedBeyond(current.pose, result.depthPose(), o.keyframeAngleDegrees, o.keyframeHeadingOnly);
        bool meshUpdated = false;
        if (m_globalModel && m_globalModel->mesh) {
            std::lock_guard<std::recursive_mutex> lock(m_globalModel->mesh->lock);
            meshUpdated = m_globalModel->mesh->changed;
        }
        // A changed global mesh is required in every case; on top of that the camera must have
        // turned far enough, the keyframe must have lost its current mark, or force must be set.
        // With meshUpdated false and force true the answer is still false.
        newKeyframe = meshUpdated && ((current.current ? changed : true) || force);
    }

    if (o.keyframePerResult) {
        m_liveTaskPending.store(true);
        if (!m_currentKeyframe) {
            if (LoopClosureKeyframe* created = createKeyframe(result, -1))
                created->current = true;
        }
        integrateFrame(result);
        afterIntegration(result);
        LoopClosureKeyframe* finished = m_currentKeyframe;
        if (finished) {
            finished->current = false;
            finishKeyframe(*finished);
        }
        // The next keyframe starts at the pose of the frame just fused into the finished one: the
        // first result goes into keyframe 0 and creates keyframe 1, the second goes into 1 and
        // creates 2.
        createKeyframe(result, finished ? finished->index : -1);
        updateKeyframeGraph(result);
        m_liveTaskPending.store(false);
        return;
    }

    if (newKeyframe) {
        m_liveTaskPending.store(true);
        LoopClosureKeyframe* old = m_currentKeyframe;
        if (old)
            old->current = false;
        createKeyframe(result, old ? old->index : -1);
        updateKeyframeGraph(result);
        // finishKeyframe copies the global model's candidate lists and may wait for the detection
        // queue, so it runs once the successor is current and in the graph.
        if (old)
            finishKeyframe(*old);
        m_liveTaskPending.store(false);
    } else {
        m_host.setResultCount(0);
    }
    integrateFrame(result);
    afterIntegration(result);
}

void LoopCloser::updateKeyframeGraph(const TrackedFrameResult& result)
{
    if (!m_poseGraph || !m_currentKeyframe)
        return;
    const Pose3f pose = result.depthPose();
    // Status 3 (doubtful) still counts as posed; a lower status or a NaN pose passes null to
    // updateActiveSet.
    const bool posed = result.status >= 3 && !pose.hasNaN();
    updateActiveSet(posed ? &pose : nullptr);
    m_poseGraph->setFixedKeyframe(*m_currentKeyframe);
    if (!options().loopClosureDisabled)
        updateCandidateLists();
}

// Makes an existing keyframe current, in the same order as for a new one: flags, graph, then
// finishing the old keyframe. An index outside the graph, or the keyframe that is already current,
// changes nothing.
void LoopCloser::switchToKeyframe(const TrackedFrameResult& result, int32_t index)
{
    if (m_modelContext)
        bv::makeGLContextCurrent(m_modelContext);
    if (!m_poseGraph || index < 0 || size_t(index) >= m_poseGraph->keyframes().size())
        return;
    LoopClosureKeyframe* next = m_poseGraph->keyframes()[size_t(index)].get();
    if (next == m_currentKeyframe)
        return;
    LoopClosureKeyframe* old = m_currentKeyframe;
    if (old)
        old->current = false;
    m_currentKeyframe = next;
    next->current = true;
    updateKeyframeGraph(result);
    if (old)
        finishKeyframe(*old);
    updateView(result, true);
}

void LoopCloser::afterIntegration(const TrackedFrameResult& result)
{
    // A sparse keyframe advances the count by its attachment index, other results by 1. fetch_add
    // returns the old value, hence the second addition: a count of 10 and an index of 3 give 13.
    const int32_t added = result.keyframeDepth ? result.keyframeAttachmentIndex : 1;
    const int32_t count = m_integratedFrameCount.fetch_add(added) + added;
    bv::VisualLogger& logger = bv::VisualLogger::instance();
    if (logger.verbosity() >= kIntegratedFramesVerbosity)
        logger.logValue("#IntegratedFrame: " + std::to_string(count), "#IntegratedFrames", "LSS");
    m_hasIntegrated.store(true);
    if (m_globalModel && m_globalModel->mesh)
        uploadMesh(*m_globalModel->mesh, m_modelRenderer.get(), m_modelContext);
    publishMeshStatus();
    if (m_currentKeyframe && m_currentKeyframe->mesh)
        uploadMesh(*m_currentKeyframe->mesh, nullptr, nullptr);

    const LoopCloserOptions& o = options();
    const bool allowed = m_poseGraph && !o.loopClosureDisabled &&
                         int64_t(m_poseGraph->keyframes().size()) > int64_t(o.minLoopKeyframes);
    // The comparison is strict: after a check at count 10 the next one is due at 16.
    const bool due =
        o.autoLoopDetection && m_integratedFrameCount.load() > m_lastLoopCheckCount.load() + kLoopCheckPeriod;
    // The count is stored once matching has really started, so a refused attempt is repeated after
    // the next result.
    if (allowed && due && m_detector && m_detector->tryStartMatching())
        m_lastLoopCheckCount.store(m_integratedFrameCount.load());
    if (m_detector && m_detector->loopCandidateCount() > 0 && o.autoLoopClosing)
        m_detector->closePendingLoops();
}

// Carries corrections of the pose graph over to the relocaliser's images by rebuilding each world
// pose from its keyframe's present pose and the stored relative one. Leaving rotation aside, an
// image at x = 3 under a keyframe at x = 2 is stored as 1; when the keyframe moves to 2.5, the
// image is indexed at 3.5.
void LoopCloser::updateIndexedFramePoses()
{
    if (!m_poseGraph || !m_keyframeIndex)
        return;
    std::lock_guard<std::mutex> lock(m_slotsMutex);
    const auto& keyframes = m_poseGraph->keyframes();
    for (const auto& [key, image] : m_trainingImages) {
        if (image.keyframe < 0 || size_t(image.keyframe) >= keyframes.size())
            continue;
        const Pose3f corrected = keyframes[size_t(image.keyframe)]->pose * image.relativePose;
        if (!corrected.hasNaN())
            m_keyframeIndex->updateKeyframePose(key, corrected);
    }
}

// Copies colour and depth on the calling thread, so the queued task does not depend on the
// caller's frames. The return value reports what enqueueFrameTask answered, not whether the camera
// was found.
bool LoopCloser::relocalize(const DepthFrameData& depth, const DepthFrameData* registeredDepth,
                            const std::shared_ptr<ColorFrameData>& colour, const float gravity[3])
{
    if (!colour)
        return false;
    auto image = std::make_shared<CameraImage>();
    colour->copyPixelsTo(*image);
    auto frame = std::make_shared<DepthFrameData>();
    if (registeredDepth) {
        frame->copyFrom(*registeredDepth);
    } else {
        DepthFrameData source;
        source.copyFrom(depth);
        const int32_t cameraKind = image->metadata.cameraKind < 8 ? int32_t(image->metadata.cameraKind) : 0;
        source.registerDepthMetadata(*frame, source.metadata.intrinsics, cameraKind);
    }
    const BVVector3<float> down{gravity[0], gravity[1], gravity[2]};
    return enqueueFrameTask([this, image, down, frame] { relocalizeAndSwitch(image, down, frame); });
}

void LoopCloser::relocalizeAndSwitch(std::shared_ptr<CameraImage> image, BVVector3<float> gravity,
                                     std::shared_ptr<DepthFrameData> depth)
{
    drainDetectionQueue();
    if (!m_keyframeIndex || !m_poseGraph || !depth)
        return;
    if (depth->millimeterImage.width <= 0 && !depth->prepareMillimeters())
        return;
    const Relocalization found = m_keyframeIndex->relocalize(depth->millimeterImage, image, nullptr, gravity, nullptr);
    if (!found.isValid())
        return;
    // An identifier the table does not know, or a keyframe no longer in the graph, changes
    // nothing: the result cannot be tied to a keyframe of this map.
    const int32_t index = keyframeOfRelocalizerKey(found.key);
    if (index < 0 || size_t(index) >= m_poseGraph->keyframes().size())
        return;
    // Switching comes before storing the relocalisation, so whoever picks it up finds its keyframe
    // already current. The unset result carries no pose, so the active set is updated without one.
    switchToKeyframe(unsetResult(), index);
    setRelocalization(found);
}

void LoopCloser::feedResult(const TrackedFrameResult& item, std::vector<ReprocessedPose>& list)
{
    ReprocessedPose sample;
    sample.pose = item.pose;
    sample.keyframeIndex = -1;
    sample.time = item.depthFrame ? item.depthFrame->metadata.computeExposureTiming().midExposure : NAN;
    sample.colorTime = item.colorFrame ? computeColorFrameTiming(item.colorFrame->metadata).midExposure : NAN;
    if (item.colorFrame) {
        const int32_t sensor = bv::sensorCodeOfCameraKind(item.colorFrame->metadata.cameraKind);
        if (sensor == 2 || sensor == 4)
            sample.colorSensor = sensor;
    }
    // The task writes through this raw pointer later, so the list must outlive the queued work.
    // The reference keyframe is the one current when the task runs, not when it is posted.
    std::vector<ReprocessedPose>* out = &list;
    cxx_dispatch_group_async(m_workGroup, m_workQueue, [this, sample, out] { recordKeyframeRelativePose(sample, *out); });
    waitAfterPosting();
}

// Stores the image relative to the current keyframe, which lets updateIndexedFramePoses follow
// that keyframe's corrections. A key used before is overwritten in both tables, under one lock, so
// they stay in step.
bool LoopCloser::addRelocalizerTrainingImage(int64_t key, const Pose3f& worldPose)
{
    LoopClosureKeyframe* keyframe = m_currentKeyframe;
    if (!keyframe || worldPose.hasNaN())
        return false;
    std::lock_guard<std::mutex> lock(m_slotsMutex);
    const Pose3f relative = keyframe->pose.inversed() * worldPose;
    // Catches a keyframe whose own pose is NaN; worldPose was checked above.
    if (relative.hasNaN())
        return false;
    m_keyframeSlots[key] = keyframe->index;
    m_trainingImages[key] = TrainingImage{keyframe->index, relative};
    m_relocalizerReady.store(true);
    return true;
}

int32_t LoopCloser::keyframeOfRelocalizerKey(int64_t key) const
{
    std::lock_guard<std::mutex> lock(m_slotsMutex);
    const auto found = m_keyframeSlots.find(key);
    return found == m_keyframeSlots.end() ? -1 : found->second;
}
