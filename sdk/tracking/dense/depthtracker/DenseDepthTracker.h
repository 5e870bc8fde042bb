#pragma once

// The dense depth tracker: estimates the camera pose of every synchronised depth and intensity
// frame by aligning it against a reference pair that its reference builder keeps current: the
// last well-tracked frame (photometric term) and, in tracking mode 1, a depth rendering of the
// scene model at a recent pose (point-to-plane depth term). The alignment with its term weighting
// and inertial priors is DepthRefinement; the references are built after every frame on the
// "backgroundTrack" queue when the asynchronous flag is set, inline otherwise; per-frame records
// come from a pool of three. Outcomes go to the base's status code and record (DepthTracking-
// Status.h); the track step's result is false only when a frame cannot be used at all.
//
// The base's option slots hold this tracker's switches: mode A the quality mode, mode B the
// tracking mode (0 frame to frame, 1 against the model), flag A model-depth-only, flag D the
// asynchronous reference update, flag E resume-after-loss, the synchronous intake flag the
// wait-for-reference flag, the render option flag the scene renderer's part in model views.
//
// Threads: every operation runs on the caller's tracking thread; the builder's jobs may run on
// the queue meanwhile. The front references are locked for a whole refinement; operations that
// replace them or change what the jobs read first wait until the queue is idle. The scene
// renderer must be usable on the tracking thread (its context current-able there) and outlive
// the tracker.

#include "tracking/dense/depthtracker/DenseDepthTrackerConfig.h"
#include "tracking/dense/depthtracker/DenseDepthTrackerSnapshot.h"
#include "tracking/dense/depthtracker/DepthReferenceBuilder.h"
#include "tracking/dense/depthtracker/DepthTrackingStatus.h"
#include "tracking/tracker/Tracker.h"

#include "base/pools/ObjectPool.h"
#include "frames/depth/DepthImageMetadata.h"

#include <memory>
#include <vector>

class ImuSampleQueue;

namespace bv {

class SceneMeshRenderer;

class DenseDepthTracker : public Tracker
{
public:
    // Per-frame records made up front; the pool does not grow beyond them.
    static constexpr int32_t kPooledRecords = 3;

    // sceneMesh: the model (views are rendered only once it is ready (uploaded)); renderer: its renderer
    // (may be null: no model views); scene: an optional scene renderer whose depth model views
    // include when the render option flag is set.
    DenseDepthTracker(const BigMesh* sceneMesh, MeshRendererVboGLES2* renderer,
                      const DenseDepthTrackerConfig& config, SceneMeshRenderer* scene = nullptr);
    // Waits for the reference queue, then releases the builder and the pool.
    ~DenseDepthTracker() override;

    void reset() override;
    // The track step: the depth frame may carry no depth; the intensity image is required.
    bool trackDepthFrame(DepthFrameData& depth, std::shared_ptr<CameraImage> intensity,
                         Pose3f& pose) override;
    // A frame with a known pose (no NaN) becomes the reference and the motion model's state.
    void feedDepthFrameWithPose(const DepthFrameData* depth, std::shared_ptr<CameraImage> intensity,
                                const Pose3f& pose) override;
    std::unique_ptr<StateSnapshot> getState() override;
    bool supportsState() override { return true; }
    // Resets the tracker state, then restores a DenseDepthTrackerSnapshot (nothing else).
    void setState(const StateSnapshot& snapshot) override;
    // Quality mode and its preset for the current tracking mode (DenseDepthTrackerConfig.h).
    void setOptionModeA(int32_t qualityMode) override;
    // Tracking mode: the front's model view is dropped and the preset re-applied.
    void setOptionModeB(int32_t trackingMode) override;
    void setOptionFlagA(bool modelDepthOnly) override;
    void setOptionFlagD(bool asynchronous) override;
    void setRenderOptionFlag(bool withScene) override;
    // Poses from the pose history only; supported (returns true).
    bool enableOptionalFeature(bool historyOnly) override;
    // An external pose for the next frame with depth; a sample of an unknown kind, or one whose
    // pose holds a NaN, leaves the tracker as it was.
    void applyPoseSample(const ReferencedPose& sample, double time) override;
    // Re-anchors the front reference by the correction between pose and the tracked pose at time.
    void setPoseAtTime(const Pose3f& pose, double time) override;
    // This tracker takes frames with known poses from a multi-tracker.
    bool capabilityFlagC() override { return true; }

    // Brings the tracker up to date from another tracker's recorded frames and the IMU samples
    // logged meanwhile (DenseDepthTrackerSnapshot.h); snapshot may be null. False, changing
    // nothing, without a usable recorded frame.
    bool resynchronize(const std::vector<RecordedDepthFrame>& frames, const ImuSampleQueue& imuLog,
                       const StateSnapshot* snapshot);

    // Takes the pose of the last frame of another tracker's window that it tracked (status 0 or
    // more): that frame becomes the reference at that pose, as resynchronize does without a
    // snapshot. The inertial samples of the window reached this tracker as they came, so none is
    // replayed. False, changing nothing, when the window holds no such frame.
    bool adoptPoseFromResults(const TrackerResultSet& results, int32_t index,
                              TrackerDiagnostics* diagnostics) override;

    const DenseDepthTrackerConfig& config() const { return m_config; }
    int32_t qualityMode() const { return m_optionModeA; }
    int32_t trackingMode() const { return m_optionModeB; }
    DepthReferenceBuilder& referenceBuilder() { return *m_state->builder; }
    const DepthRefinementState& refinementState() const { return m_state->refinement; }
    ObjectPool<DepthKeyframe>& recordPool() { return m_state->pool; }
    float modelCoverage() const { return m_state->modelCoverage; }

private:
    struct State {
        explicit State(DenseDepthTracker& tracker);
        ObjectPool<DepthKeyframe> pool{false};
        DepthRefinementConfig refinementConfig;
        DepthRefinementState refinement;
        std::unique_ptr<DepthReferenceBuilder> builder;
        TrackingStatusEvaluator evaluator;
        DepthImageMetadata lastDepthMetadata;
        bool externalPosePending = false;
        Pose3f externalPose;
        double externalPoseTime = NAN;
        bool frameValid = false;
        bool frameConverged = false;
        bool rotationJump = false;
        int32_t notConvergedCount = 0;
        float modelCoverage = NAN;
    };

    // What one frame brings to the track step.
    struct FrameInput;

    void resetState();
    // The refinement state's fields back to their start, the aligner dropped.
    void resetRefinement();
    bool trackWithHistoryOnly(double time, Pose3f& pose);
    // Steps after the front is locked; the lock is released on every way out.
    bool trackLocked(FrameInput& frame, DepthReferenceSlotOf& front, Pose3f& pose);
    bool takeExternalPose(FrameInput& frame, const std::shared_ptr<DepthKeyframe>& live,
                          bool motionReady, Pose3f& pose);
    Pose3f priorPose(const DepthReferenceSlotOf& front, double time, bool motionReady);
    void evaluateStatus();
    void feedObservation(const Pose3f& pose, double time, const DepthImageMetadata& metadata,
                         int32_t historyMode);
    DepthReferenceSettings referenceSettings() const;
    DepthReferenceInput<DepthKeyframe> trackedFrameInput(const std::shared_ptr<DepthKeyframe>& live,
                                                         const Pose3f& pose, double time) const;
    void setStatus(int32_t code, const TrackerStatusDetails& record);
    void setLastPose(const Pose3f& pose);

    DenseDepthTrackerConfig m_config;
    SceneMeshRenderer* m_scene = nullptr;
    bool m_historyOnly = false;
    int32_t m_sampleMode = 0; // the pose history's lookup mode byte (0: mode 1 lookups)
    std::unique_ptr<State> m_state;
};

} // namespace bv
