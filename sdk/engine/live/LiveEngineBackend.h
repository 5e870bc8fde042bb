#pragma once

// The engine back end that maps while it tracks: a set of trackers runs on every frame, the
// loop closer (owned by the back end's state) builds and corrects the map, keyframe pools keep
// what the scene export writes, and a learned-depth source may add depth computed from colour.
// LiveBackendFactory::createFromOptions builds it from the engine's JSON options and sets it up;
// the engine core owns it from then on.
//
// Threads: set-up runs before any frame or IMU sample. IMU handlers come from the capture
// delivery thread under the core's serialisation; the loop closer works on its own queues and
// reaches the state through LoopCloserHost.

#include "engine/backend/EngineBackend.h"
#include "engine/live/AccelerometerGravity.h"
#include "engine/live/LiveBackendOptions.h"
#include "engine/pools/KeyframePool.h"
#include "engine/trackers/TrackerSet.h"

#include "frames/mesh/BigMesh.h"
#include "render/scene/SharedMapMesh.h"
#include "reloc/loop_closure/LoopCloser.h"
#include "reloc/loop_closure/LoopCloserHost.h"
#include "reloc/loop_closure/LoopClosureKeyframe.h"

#include <json/Json.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// The back end's tracker set as the loop closer sees it.
class BackendTrackerSet
{
public:
    explicit BackendTrackerSet(std::unique_ptr<bv::TrackerSet> trackers) : set(std::move(trackers)) {}
    std::unique_ptr<bv::TrackerSet> set;
};

namespace bv {

class LiveEngineBackend;
class SceneMeshRenderer;
// The scene export's.
struct OccupancyGridData;
class PlaceRecognizer;
namespace inference {
class LearnedDepthSource;
}

// A keyframe pool behind the loop closer's pool interface.
class LiveKeyframePool : public LoopCloserKeyframePool
{
public:
    void setCellSizes(float translationCell, float rotationCellDegrees) override;
    void setLimits(int32_t count) override;
    bool holdsRecordAt(int64_t milliseconds) const override;
    void add(const RecordedKeyframe& record) override;
    KeyframePool pool;
    // The settings last given (the loop closer asks for them again).
    LoopCloserPoolSettings settings;
};

// Colour-frame poses that decide which colour frames enter the colour pool.
struct ColorPoseSample {
    double timestamp = NAN; // seconds
    Pose3f worldFromColor;
    int32_t decision = -1; // negative: by rotation, 0 never, positive always
};

// Everything the back end keeps, owned by it; the loop closer reaches it as its host.
class LiveBackendState : public LoopCloserHost
{
public:
    explicit LiveBackendState(LiveEngineBackend& owner);
    ~LiveBackendState() override;

    // LoopCloserHost.
    const LoopCloserOptions& loopCloserOptions() const override { return options.loopCloser; }
    SharedMapMesh* meshStatus() override { return publishedMesh; }
    std::unique_ptr<LoopClosureKeyframe>& anchorKeyframe() override { return anchor; }
    const LoopCloserEngineContext* engineContext() const override { return &context; }
    int32_t frameCount() const override { return frames; }
    void setFirstKeyframePose(const Pose3f& pose) override;
    void setResultCount(int32_t count) override { resultCount = count; }
    bool paused() const override { return false; }
    std::vector<ReprocessedPose>& reprocessedPoses() override { return poses; }
    BigMesh& finalMesh() override { return finalModel; }
    // The pose kind the active tracker reports its poses in (0 without one).
    int32_t trackerPoseFrameKind() const override;
    // Every tracker of the set, in set order, takes the loop (Tracker::applyLoopClosure); the
    // trackers that keep a map of their own correct it, the others ignore it.
    void addLoopConstraint(double firstTime, double secondTime, const TrackedPose& relativePose) override;
    std::vector<LoopCloserTrackerEntry> trackerEntries() override;
    Tracker* activeTracker() override;
    LoopCloserKeyframePool* keyframePool(KeyframePoolSlot slot) override;
    LoopCloserPoolSettings keyframePoolSettings(KeyframePoolSlot slot) const override;
    std::unique_ptr<LoopCloserKeyframePool> createKeyframePool() override;
    void replaceKeyframePool(KeyframePoolSlot slot, std::unique_ptr<LoopCloserKeyframePool> pool) override;
    void rebuildKeyframePool(KeyframePoolSlot) override {}
    void onLoopCloserRecord(LoopClosureKeyframe& keyframe) override;
    void onLoopCloserStatus(int32_t status) override;
    void onPoseGraphUpdated(const PoseGraph& graph) override;

    LiveEngineBackend& owner;
    LiveBackendOptions options;
    std::unique_ptr<LoopCloser> loopCloser;
    std::unique_ptr<BackendTrackerSet> trackers;
    RecordedKeyframe lastKeyframe;
    std::unique_ptr<LiveKeyframePool> reprocessingPool, mainKeyframePool, extraPool, colorPool, forcedPool;
    std::unique_ptr<inference::LearnedDepthSource> learnedDepthSource;
    LoopCloserEngineContext context;
    uint64_t engineValue = 0;
    std::vector<ReprocessedPose> poses;
    double lastDepthTime = NAN;
    int32_t frames = 0;
    int32_t resultCount = 0;
    int32_t badFrameCount = 0;
    BigMesh finalModel;
    double lastFrameTime = NAN;
    bool skipGravityAlignment = false;
    bool extrinsicsValid = false;
    Pose3f storedDepthFromColor, storedDepthFromDevice;
    Pose3f firstKeyframePose;
    std::unique_ptr<LoopClosureKeyframe> anchor;
    // The engine's published map mesh; the state's own until the core gives its own.
    SharedMapMesh ownMesh;
    SharedMapMesh* publishedMesh = &ownMesh;
    // Gravity from the accelerometer readings, for frames no tracker gives gravity for.
    AccelerometerGravity accelerometerGravity;
    std::atomic<int64_t> gyroscopeEvents{0};
    // Frame sets the engine asked to track while the tracker was not ready.
    int64_t setsRefusedNotReady = 0;
    // Whether the back end said that frames without gravity make no keyframes, and that its
    // tracker waits for inertial input that does not come.
    bool noGravityReported = false;
    bool inertialWaitReported = false;
};

class LiveEngineBackend : public EngineBackend
{
public:
    using TrackerSetFactory = std::function<std::unique_ptr<TrackerSet>(
        SharedMapMesh* mesh, MeshRendererVboGLES2* renderer, SceneMeshRenderer* trackerContext)>;
    using MapperFactory = LoopCloser::MapperFactory;

    LiveEngineBackend();
    // Waits for the loop closer's work and detection queues, then frees the colour-pose track,
    // the forced times and the state (loop closer, pools, learned depth, trackers).
    ~LiveEngineBackend() override;

    // Copies the options; the loop closer's scene is built with the mapper factory (its global
    // volume comes first), then the tracker set over the loop closer's map mesh; every tracker is
    // reset with its own mapping off; the pools and, when enabled, the learned-depth source are
    // made. Both factories are destroyed before it returns. Object creation failures propagate.
    void setUp(const LiveBackendOptions& options, uint64_t engineValue, MeshRendererVboGLES2* renderer,
               SceneMeshRenderer* trackerContext, TrackerSetFactory trackerSetFactory, MapperFactory mapperFactory);
    // The engine's published map mesh (not owned); before set-up.
    void setPublishedMesh(SharedMapMesh* mesh);

    void handleGyroscopeEvent(const KV::GyroscopeEvent& event) override;
    void handleAccelerometerEvent(const KV::AccelerometerEvent& event) override;
    void handleDeviceMotionEvent(const DeviceMotionEvent& event) override;
    Tracker* activeTracker() const override;
    // Asks for wide images downscaled to 640 pixels, then lets every tracker amend the record.
    void configurePreprocessorPipeline(PreprocessorConfig& config) override;
    // Whether the active tracker exists and is ready; the engine asks before each frame set. A
    // tracker with inertial input is ready once gyroscope and accelerometer samples came: given
    // one sensor alone (200 samples of it) or none (30 frame sets), it says once, as an error,
    // what it waits for.
    bool isReadyToTrack() const;
    // The mesh of the loop closer's global model (null without a scene; the caller takes its
    // lock), and the final mesh the loop closer's final pass publishes.
    SharedMapMesh* globalMesh() const;
    BigMesh& finalMesh() { return state->finalModel; }

    // Whether the loop closer's scene was built (false without a GL context).
    bool hasScene() const { return m_sceneReady; }

    // ---- stop and scene export (LiveSceneExport.cpp) ------------------------------------------

    // Ends mapping: the active tracker finishes its own mapping, then the loop closer's final
    // pass runs and publishes the final mesh; returns once it is over. The three values are the
    // engine core's (zeros) and are not read.
    void stopMapping(int32_t first = 0, int32_t second = 0, int32_t third = 0);
    // Writes the scene into directory (which must exist) after stopMapping: the two reprocessed
    // trajectory files, "/mesh.ply" and the given colorised and coarse meshes, "/result.json" in
    // export mode, the keyframe file of keyframes, the relocaliser's training keyframes (rendered
    // depth from the final mesh, added to relocalizer) with "/relocalizer.dat", the tracker state
    // "/tracker.dat" and, when a grid is given, the occupancy grid, all in the export frame.
    // Nothing is written without a keyframe in the pose graph unless exportMode is set. The
    // first failure that matters throws bv::exception with the path in its text (logged first);
    // files written before it stay. Given a relocaliser but no training keyframe (a map whose
    // frames had no gravity), everything else is written and then the export throws, naming the
    // two relocaliser files a later engine needs. engineValue is not read. keepImages keeps the
    // training keyframes' colour pixels.
    void exportScene(const std::string& directory, const BigMesh& colorizedMesh, const BigMesh& coarseMesh,
                     uint64_t engineValue, OccupancyGridData* occupancyGrid,
                     const std::vector<KeyframeRecord>& keyframes, const std::vector<KeyframeRecord>& trainingKeyframes,
                     PlaceRecognizer* relocalizer, bool keepImages, const Pose3f& additionalTransform);

    // ---- per-frame path, keyframe selection and tracker results --------------------------
    //
    // All on the engine's frame thread, under the core's frame lock.

    // Tracks one RGB-D frame (either may be null) with the tracker set and hands the outcome on:
    // tracker results and learned depth to the loop closer, keyframes to the pools, frames far
    // from the last fed one to relocaliser training. pose is reset, then receives the tracked
    // pose. Returns the tracker set's result; a lost tracker returns at once.
    bool processRgbdFrame(const std::shared_ptr<DepthFrameData>& depth, const std::shared_ptr<ColorFrameData>& colour,
                          TrackedPose& pose);
    // Every tracker of the set starts from pose (camera to world).
    void setInitialPose(const Pose3f& pose);
    // After more than ten frames, with the relocaliser ready and the tracker not lost, a frame
    // more than 0.5 s after the last depth frame clears the tracker's last status and starts the
    // lost state, in which the tracker may take the camera up again itself (see enterLostState);
    // it says so once in the log.
    void handleTimestampJump(double time);
    // Applies a pending relocalisation newer than the last tracked frame to every tracker, then
    // asks the loop closer to relocalise this frame. True when a relocalised pose reached the
    // trackers.
    bool applyLoopCloserPose(const std::shared_ptr<DepthFrameData>& depth, const std::shared_ptr<ColorFrameData>& colour);
    // The lost state: every tracker of the set is told it is lost, and no frame's pose is
    // reported (processRgbdFrame answers false with an unset pose; the frame is neither handed to
    // the loop closer nor made a keyframe) until the loop closer's relocaliser has placed the
    // trackers again and the tracker holds the frame it placed them for (trackerHoldsFrame);
    // every frame goes to the relocalisation as a lost tracker's meanwhile. A relocalised pose
    // that reaches the trackers outside the lost state (a tracker that lost the camera itself)
    // is held to the same: its frame is reported only when the tracker holds it. Before the
    // relocaliser has learnt a place there is nothing to wait for: the trackers, told they are
    // lost, go on from their last pose. A jump in time that clears the tracker's status
    // (handleTimestampJump) enters the lost state too, since the camera has moved unseen, but
    // the tracker has not been told it is lost and goes on from its last pose: a frame it holds
    // ends the state as a relocalised one would.
    void enterLostState();
    bool isLost() const { return m_lost; }
    // Whether the tracker failed its last frame, or is not tracking with status 0 or 1.
    static bool trackerLost(Tracker& tracker);
    // Whether the tracker's last frame has the support a frame is rated good on (its status 4
    // or above: for the sparse tracker its high level, at least its high count of point inliers,
    // on a solve that held a frame no motion prior predicted).
    static bool trackerHoldsFrame(Tracker& tracker);
    // The gravity direction (camera axes) at time: the tracker's when it has one, else the one
    // the accelerometer readings give; NaN and false without either.
    bool gravityAtTime(Tracker* tracker, double time, float gravity[3]) const;

    // Sorts the frame into the pools (rotation since the previous frame in degrees; NaN when
    // unknown); frames entering the keyframe or reprocessing pool go to the loop closer too.
    void selectKeyframes(const TrackedFrameResult& result, const std::shared_ptr<ColorFrameData>& colour,
                         float rotationDegrees);
    // Takes the colour frame into the colour pool when colorPoseTrack says so.
    void offerColorFrame(const std::shared_ptr<ColorFrameData>& colour);
    // A deep copy of the depth frame as a keyframe record keeps it.
    static std::shared_ptr<DepthFrameData> makeFrameDepthImage(const DepthFrameData& depth);

    // A batch of the tracker set: every result, counted and bad frames logged, to the loop
    // closer; or, with a posed keyframe, that keyframe with its matching result.
    void processResultList(TrackerResultSet& batch);
    void processSparseKeyframe(TrackerResultSet& batch, std::shared_ptr<void> keyframeAttachment);
    // Posts relocaliser training of the frame when it is far enough from the last fed one.
    void feedLoopCloser(const TrackedFrameResult& result);
    void runLearnedDepth(const std::shared_ptr<ColorFrameData>& colour, const TrackedPose& pose);
    // With useCalibrationExtrinsics, every result's extrinsics become the stored calibration's.
    void overrideResultExtrinsics(TrackerResultSet& batch) const;
    // Whether the depth frame has a size: its images', else its intrinsics'.
    static bool hasDepthPixels(const DepthFrameData* depth);

    // Shown with the keys of the "LSS" window from verbosity 2.
    static constexpr const char* kStatusWindow = "LSS";
    static constexpr const char* kBadFramesKey = "#BadFrames";
    static constexpr int kBadFramesVerbosity = 2;

    std::function<void(LoopClosureKeyframe&)> onLoopCloserRecord;
    std::function<void(int32_t)> onLoopCloserStatus;
    std::function<void(const PoseGraph&)> onPoseGraphUpdated;
    std::unique_ptr<LiveBackendState> state;
    std::vector<double> forcedKeyframeTimes;
    std::vector<ColorPoseSample> colorPoseTrack;

private:
    // Counts a frame set refused while the tracker is not ready, and says once what inertial
    // input an inertial tracker waits for when that is plain.
    void reportInertialWait(Tracker& tracker) const;
    // The relocaliser-keyframe task, on the loop closer's detection queue.
    void addRelocalizerKeyframe(const TrackedFrameResult& result);
    // Fills forcedKeyframeTimes from the forced keyframe file; false when it yields none. A file
    // that cannot be read is reported once, though it is tried again on every frame.
    bool readForcedKeyframeTimes();
    bool m_forcedFileFailureReported = false;
    // Every tracker of the set marked lost.
    void markTrackersLost();
    bool m_lost = false;
    // In the lost state: whether a frame the tracker holds ends it (after a jump in time, or
    // once a relocalised pose reached the trackers).
    bool m_trackerMayResume = false;

    bool m_sceneReady = false;
};

} // namespace bv
