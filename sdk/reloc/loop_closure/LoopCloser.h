#pragma once

// The live back end's loop closer: it maps the scene as a chain of keyframe submaps (each with
// its own volume and mesh) joined in a pose graph, merges the submaps around the current one into
// a global model, and keeps the place-recognition index that relocalises a lost camera.
//
// Threads: the back end's frame thread only posts tasks (and, by the threading mode, waits for
// them). Two serial queues of its own do the work: the work queue (submaps, global model,
// live-path tasks, final pass) and the detection queue (finishing keyframes, registration and
// loop-candidate matching). Tasks of one queue never overlap; tasks of the two queues do. GL work
// binds modelContext (work queue, and detection queue for the keyframe renderer) or
// detectorContext (detection queue) around each use and restores the previous context.
// Keyframe mutexes guard their volumes; the global mesh's lock guards it and is always taken
// before the host's published mesh. The flags shared between threads are atomic.

#include "base/dispatch/DispatchGroup.h"
#include "base/dispatch/DispatchQueue.h"
#include "base/geometry/Pose3.h"
#include "reloc/loop_closure/LoopCloserHost.h"
#include "reloc/loop_closure/LoopCloserRecords.h"
#include "reloc/loop_closure/PosedDepthFrame.h"

#include <KV/Intrinsics.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

class CameraImage;
class ColorFrameData;
struct KeyframePlaneDetection;
struct PlaneSegmentation;
struct PointImage;
class DepthFrameData;
class PoseGraph;
struct LoopClosureKeyframe;
struct RecordedKeyframe;
struct SharedMapMesh;
class LoopDetector;

namespace bv {
class BigMesh;
class DoubleBufferedGLMesh;
class KeyframeIndex;
class MeshRendererVboGLES2;
class OpenGLContextWrapper;
struct RefinedPose;
class VolumetricMapper;
} // namespace bv

using RefinedPose = bv::RefinedPose;

class LoopCloser
{
public:
    // Builds a mapper publishing into mesh, rendering its model depth through renderer.
    using MapperFactory =
        std::function<std::unique_ptr<bv::VolumetricMapper>(SharedMapMesh* mesh, bv::MeshRendererVboGLES2* renderer)>;
    using Task = std::function<void()>;

    // Map id of the global volume.
    static constexpr int32_t kGlobalMapId = std::numeric_limits<int32_t>::max();
    // Size of the keyframe renderer's target.
    static constexpr int32_t kKeyframeTargetWidth = 320;
    static constexpr int32_t kKeyframeTargetHeight = 240;
    // Horizontal field of view of the model renders that look wider than the camera.
    static constexpr float kWideModelFieldOfViewDegrees = 85.0f;
    // Poll interval of the admission test while the work queue is busy.
    static constexpr int64_t kAdmissionPollNanoseconds = 5000000;
    static constexpr const char* kWorkQueueLabel = "LcWork01";
    static constexpr const char* kDetectionQueueLabel = "LcDetc02";

    // The merged model: the volumes of the keyframes near the current one fused into one global
    // volume, its mesh, and the keyframe lists that follow the current keyframe.
    struct GlobalModel {
        GlobalModel();
        ~GlobalModel();
        std::vector<LoopClosureKeyframe*> farCandidates;
        std::vector<LoopClosureKeyframe*> nearCandidates;
        std::unique_ptr<SharedMapMesh> mesh;
        std::unique_ptr<bv::VolumetricMapper> volume;
        std::vector<LoopClosureKeyframe*> activeKeyframes;
        std::vector<LoopClosureKeyframe*> mergedKeyframes;
    };

    // What loop detection gets of a keyframe that stopped being current.
    struct FinishedKeyframe {
        std::vector<LoopClosureKeyframe*> nearCandidates;
        std::vector<LoopClosureKeyframe*> farCandidates;
        std::unique_ptr<bv::BigMesh> globalMesh;
        PosedDepthFrame firstFrame;
    };

    // Creates both queues and their groups; the scene comes with setUp.
    explicit LoopCloser(LoopCloserHost& host);
    // Waits for the work queue and the detection queue, then tears the scene down on the queues
    // that own its GL objects. Never throws.
    ~LoopCloser();
    LoopCloser(const LoopCloser&) = delete;
    LoopCloser& operator=(const LoopCloser&) = delete;

    // ---- threading --------------------------------------------------------------------------

    // Posts a per-frame task on the work queue through the admission of the threading mode: mode
    // 1 first waits for both queues and never refuses; the other modes ask canAcceptTask, and a
    // refused task is destroyed unrun; mode 0 then waits for the task and the detection work.
    // Returns whether the task was posted.
    bool enqueueFrameTask(Task task);
    // Mode 0: waits until the work queue is idle and accepts. Otherwise refuses while (closing or
    // a live task is pending) with refuseWhenBusy, or while a frame task is queued with
    // refuseWhenQueued; accepts once the work queue is idle (polled every 5 ms).
    bool canAcceptTask();
    // 0 waits for the work queue, 1 for the detection queue, 2 both in that order; other kinds
    // return at once. The wait for the detection queue covers the jobs its jobs post there (a
    // finished keyframe's registration), so the loops they find are there for the next frame.
    void waitForTasks(int32_t kind);
    // The mode's wait after a posting call: in mode 0, the work queue and then the detection
    // queue.
    void waitAfterPosting();
    // Posts a job on the detection queue, counted in its group.
    void postDetectionJob(Task job);

    // ---- scene ------------------------------------------------------------------------------

    // Builds the scene: the model renderer sharing the engine renderer's GL objects, the
    // detector's context and renderer, the global model with its volume (map id kGlobalMapId),
    // a new pose graph and place-recognition index. A second set-up first tears the old scene
    // down. False (the scene left empty) when no renderer or GL context can be made.
    bool setUp(MapperFactory factory, bv::MeshRendererVboGLES2* engineRenderer);
    // Makes the renderer lent to every keyframe (on modelContext, 320 × 240 target) when absent.
    void ensureKeyframeRenderer();
    // Lends the keyframe renderer to every keyframe of the graph that has none.
    void shareRendererWithKeyframes();
    // The final pass's rebuild of the back end's keyframe pool and reprocessing pool.
    void rebuildKeyframePools();
    // Appends sample, its pose made relative to the current keyframe (or to the anchor keyframe
    // before the first one, made on first use at the sample's pose and time), to out.
    void recordKeyframeRelativePose(const ReprocessedPose& sample, std::vector<ReprocessedPose>& out);

    // Intrinsics with a horizontal field of view of 85 degrees (fy keeps its ratio to fx, no
    // distortion).
    static KV::Intrinsics wideModelIntrinsics(const KV::Intrinsics& intrinsics);

    // ---- submaps (work queue) ---------------------------------------------------------------

    // Adds a keyframe at the result's depth pose, joined to keyframe referenceIndex by a
    // consecutive edge (the first keyframe has none and sets the host's first-keyframe pose),
    // with a new mapper and mesh, and makes it current. Null without a scene.
    LoopClosureKeyframe* createKeyframe(const TrackedFrameResult& result, int32_t referenceIndex);
    // Hands a keyframe that stopped being current to loop detection (or, when it is finalised
    // already, straight to the host's record callback).
    void finishKeyframe(LoopClosureKeyframe& keyframe);
    // Fuses the result's depth into the current keyframe and the global volume at once and
    // stores the frame with its pose relative to the keyframe.
    void integrateFrame(const TrackedFrameResult& result);
    // Posts the record, its poses made relative to the current keyframe, onto the current
    // keyframe's record list.
    void addKeyframeRecord(const RecordedKeyframe& record);
    // On the detection queue: meshes the finished keyframe, compacts and freezes it and reports
    // it to the host.
    void completeFinishedKeyframe(LoopClosureKeyframe& keyframe, std::shared_ptr<FinishedKeyframe> finished);
    // Marks mesh as updated (when it has faces), uploading it first into renderer's GPU mesh on
    // context when both are given and the mesh has a normal per vertex.
    static void uploadMesh(SharedMapMesh& mesh, bv::MeshRendererVboGLES2* renderer, bv::OpenGLContextWrapper* context);

    // Makes the keyframe at index current (when it is not already): the graph follows it, the
    // old one is finished and the view is uploaded.
    void switchToKeyframe(const TrackedFrameResult& result, int32_t index);

    // ---- global model (work queue) ----------------------------------------------------------

    // The keyframes within neighbourhoodHops of the current one become the active set, marked
    // inNeighbourhood, and are merged into the global volume (pose: the view to extract the mesh
    // for; null rebuilds the global volume and extracts without a view).
    void updateActiveSet(const Pose3f* pose);
    void mergeActiveKeyframes(const Pose3f* pose);
    void rebuildGlobalVolume(const Pose3f* pose);
    // Re-fuses (correction mode 0) or moves (mode 1) a keyframe whose pose was corrected, then
    // freezes it unless it is current. The keyframe's lock is held.
    void moveSubmap(LoopClosureKeyframe& keyframe);
    // The far and near loop-candidate lists of the current keyframe.
    void updateCandidateLists();
    // Follows the camera: re-extracts the global mesh for the result's view when it moved far
    // enough from the last one (or without a view while paused or lost), uploads it with the
    // model renderer and publishes its state into the host's mesh.
    void updateView(const TrackedFrameResult& result, bool forceUpload);
    void reextractGlobalMesh(const Pose3f* pose);
    // Copies the global mesh's updated flag, has-lines flag and version into the host's mesh,
    // taking the global mesh's lock first.
    void publishMeshStatus();

    // ---- live-path tasks --------------------------------------------------------------------

    // Frame thread: posts the result's processing through the admission (force: a new keyframe
    // even without a view change, when the mesh was updated). Returns whether it was posted.
    bool addResult(const TrackedFrameResult& result, bool force);
    // Frame thread: posts a relocalisation of a lost frame against the keyframe index (depth,
    // its registration to the colour camera or null, the colour frame, gravity in the camera).
    bool relocalize(const DepthFrameData& depth, const DepthFrameData* registeredDepth,
                    const std::shared_ptr<ColorFrameData>& colour, const float gravity[3]);
    // Frame thread: records the item's pose relative to the current keyframe into list on the
    // work queue (list lives as long as the loop closer's tasks).
    void feedResult(const TrackedFrameResult& item, std::vector<ReprocessedPose>& list);
    // Work queue bodies.
    void processResult(const TrackedFrameResult& result, bool force);
    void relocalizeAndSwitch(std::shared_ptr<CameraImage> image, BVVector3<float> gravity,
                             std::shared_ptr<DepthFrameData> depth);
    void updateKeyframeGraph(const TrackedFrameResult& result);
    // After a frame was fused: counts it, publishes the global mesh, marks the keyframe mesh,
    // starts a loop check when one is due and closes the verified loops.
    void afterIntegration(const TrackedFrameResult& result);
    // After a graph correction: every frame added to the keyframe index takes its keyframe's
    // corrected pose.
    void updateIndexedFramePoses();
    // The back end's relocaliser-keyframe task (any thread): the index entry `key` was added at
    // worldPose (camera to world). The entry is tied to the current keyframe with its pose
    // relative to that keyframe, so that a correction of the keyframe moves it as well, and the
    // relocaliser becomes ready. False, nothing recorded, without a current keyframe or when a
    // pose holds NaN.
    bool addRelocalizerTrainingImage(int64_t key, const Pose3f& worldPose);
    bool relocalizerReady() const { return m_relocalizerReady.load(); }
    // Stands in for a trained relocaliser where a test needs one without training it.
    void setRelocalizerReady(bool ready) { m_relocalizerReady.store(ready); }
    // The keyframe the index entry belongs to; -1 when unknown.
    int32_t keyframeOfRelocalizerKey(int64_t key) const;

    // ---- keyframe planes and final pass -----------------------------------------------------

    // Renders renderer's mesh from the keyframe's pose into its model depth, segments the view
    // into planes and keeps the large ones as its detected planes. A keyframe with detected planes
    // or a rendered model depth is left alone: each keyframe is looked at once. renderer's
    // context is current for the render only.
    void extractKeyframePlanes(LoopClosureKeyframe& keyframe, bv::MeshRendererVboGLES2& renderer);
    // Appends a detection for every label in use with more than 5000 pixels: its plane turned to
    // face the camera, its points in pixel order, their centroid projected onto the plane, and
    // whether the normal points against gravity (camera frame).
    static void collectPlaneDetections(const PointImage& points, const PlaneSegmentation& segmentation,
                                       const float gravity[3], std::vector<KeyframePlaneDetection>& out);
    // Detection queue, with the finished keyframe's lock held: its mesh uploaded into the
    // detector's renderer, which then gives the keyframe its planes (when the mesh has faces).
    void extractFinishedKeyframePlanes(LoopClosureKeyframe& keyframe);

    // The back end's thread, while no frames arrive: waits for both queues, runs the final pass
    // on the work queue and returns once it is over.
    void finish(bool releaseKeyframeVolumes);
    // Work queue: finishes the current keyframe, corrects the map with the best refined
    // trajectory, closes pending loops, ties floor-seeing keyframes to the ground, re-fuses the
    // global volume, rebuilds the keyframe pools and publishes the final mesh. Nothing happens
    // without a current keyframe.
    void runFinalPass(bool releaseKeyframeVolumes);
    // The refined trajectory of the best tracker that keeps one (by priority, highest first);
    // false when none gives one. With it the keyframes and their frames (and, with
    // integrateResults, the reprocessed poses) take the refined poses.
    bool applyRefinedTrajectory();
    // Keyframe world poses and frame poses from records (ordered by time), pairing each with the
    // nearest record at or after the previous pairing.
    void applyRefinedPoses(const std::vector<RefinedPose>& records);
    // The reprocessed poses whose depth or colour time a record carries exactly take its pose,
    // relative to their reference keyframe.
    void applyRefinedReprocessedPoses(const std::vector<RefinedPose>& records);
    // Observations of the "Ground" plane for the detected planes that face up within 5 degrees
    // and lie groundHeight (± 5 cm) below their keyframe, then a second optimisation; returns
    // how many were added.
    int32_t addGroundConstraints();
    // Rebuilds the pool of the slot from the graph's keyframe records that the old pool holds,
    // posed in the world.
    void rebuildKeyframePool(LoopCloserHost::KeyframePoolSlot slot);

    // ---- state ------------------------------------------------------------------------------

    LoopCloserHost& host() { return m_host; }
    const LoopCloserOptions& options() const { return m_host.loopCloserOptions(); }
    // The mode as the tables read it: unsigned, so -1 is the largest.
    uint32_t mode() const { return uint32_t(options().loopCloserMode); }
    PoseGraph* poseGraph() { return m_poseGraph.get(); }
    GlobalModel* globalModel() { return m_globalModel.get(); }
    LoopClosureKeyframe* currentKeyframe() { return m_currentKeyframe; }
    bv::MeshRendererVboGLES2* modelRenderer() { return m_modelRenderer.get(); }
    bv::OpenGLContextWrapper* modelContext() { return m_modelContext; }
    bv::OpenGLContextWrapper* detectorContext() { return m_detectorContext; }
    bv::MeshRendererVboGLES2* detectorRenderer() { return m_detectorRenderer.get(); }
    const std::shared_ptr<bv::DoubleBufferedGLMesh>& detectorMesh() const { return m_detectorMesh; }
    const std::shared_ptr<bv::MeshRendererVboGLES2>& keyframeRenderer() const { return m_keyframeRenderer; }
    bv::KeyframeIndex* keyframeIndex() { return m_keyframeIndex.get(); }
    const cxx_dispatch_queue_t& workQueue() const { return m_workQueue; }
    const cxx_dispatch_queue_t& detectionQueue() const { return m_detectionQueue; }
    const cxx_dispatch_group_t& workGroup() const { return m_workGroup; }

    LoopDetector* detector() { return m_detector.get(); }
    const cxx_dispatch_group_t& matchingGroup() const { return m_matchingGroup; }
    int32_t lastLoopCheckCount() const { return m_lastLoopCheckCount.load(); }

    bool closing() const { return m_closing.load(); }
    void setClosing(bool value) { m_closing.store(value); }
    bool liveTaskPending() const { return m_liveTaskPending.load(); }
    void setLiveTaskPending(bool value) { m_liveTaskPending.store(value); }
    bool taskQueued() const { return m_taskQueued.load(); }
    bool hasIntegrated() const { return m_hasIntegrated.load(); }
    int32_t integratedFrameCount() const { return m_integratedFrameCount.load(); }
    const Pose3f& lastViewPose() const { return m_lastViewPose; }
    bool lastViewPoseInvalid() const { return m_lastViewPoseInvalid; }
    // Frame identifier (its time in milliseconds) → the keyframe it was fused into.
    const std::unordered_map<int32_t, int32_t>& frameKeyframes() const { return m_frameKeyframes; }

    Relocalization relocalization() const;
    void setRelocalization(const Relocalization& value);
    // The last relocalisation, leaving the unset one in its place, in one step under its mutex.
    Relocalization takeRelocalization();
    // The pose of the last frame the back end's feed handed to relocaliser training (NaN before
    // the first); the back end's frame thread alone reads and writes it.
    const Pose3f& lastFedPose() const { return m_lastFedPose; }
    void setLastFedPose(const Pose3f& pose) { m_lastFedPose = pose; }

private:
    // The empty task that runs synchronously on the detection queue: every job queued before has
    // finished.
    void drainDetectionQueue();
    // The destructor's two teardown bodies: on the work queue and on the detection queue.
    void tearDownWorkScene();
    void tearDownDetectionScene();

    LoopCloserHost& m_host;
    std::unique_ptr<bv::MeshRendererVboGLES2> m_modelRenderer;
    LoopClosureKeyframe* m_currentKeyframe = nullptr;
    std::unique_ptr<GlobalModel> m_globalModel;
    std::unique_ptr<PoseGraph> m_poseGraph;
    MapperFactory m_mapperFactory;
    std::atomic<int32_t> m_integratedFrameCount{0};
    std::atomic<int32_t> m_lastLoopCheckCount{-1};
    std::atomic<bool> m_hasIntegrated{false};
    cxx_dispatch_group_t m_workGroup;
    cxx_dispatch_queue_t m_workQueue;
    cxx_dispatch_group_t m_matchingGroup;
    cxx_dispatch_group_t m_detectionGroup;
    cxx_dispatch_queue_t m_detectionQueue;
    std::atomic<bool> m_liveTaskPending{false};
    std::atomic<bool> m_taskQueued{false};
    bv::OpenGLContextWrapper* m_modelContext = nullptr;
    std::shared_ptr<bv::MeshRendererVboGLES2> m_keyframeRenderer;
    bv::OpenGLContextWrapper* m_detectorContext = nullptr;
    std::unique_ptr<bv::MeshRendererVboGLES2> m_detectorRenderer;
    std::shared_ptr<bv::DoubleBufferedGLMesh> m_detectorMesh;
    std::atomic<bool> m_closing{false};
    std::unique_ptr<bv::KeyframeIndex> m_keyframeIndex;
    std::unique_ptr<LoopDetector> m_detector;
    // Guards keyframeSlots and the training images, which the back end's relocaliser-keyframe
    // task writes while the work queue reads them.
    mutable std::mutex m_slotsMutex;
    std::unordered_map<int64_t, int32_t> m_keyframeSlots;
    // Training images of the back end's relocaliser-keyframe task by their index key: the
    // keyframe that was current and the image's pose relative to it (camera to keyframe).
    struct TrainingImage {
        int32_t keyframe = -1;
        Pose3f relativePose;
    };
    std::unordered_map<int64_t, TrainingImage> m_trainingImages;
    std::atomic<bool> m_relocalizerReady{false};
    Relocalization m_relocalization;
    mutable std::mutex m_relocalizationMutex;
    Pose3f m_lastFedPose;
    std::unordered_map<int32_t, int32_t> m_frameKeyframes;
    bool m_lastViewPoseInvalid = false;
    Pose3f m_lastViewPose;
};
