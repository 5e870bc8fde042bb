#pragma once

// The model keyframe tracker: follows the camera of an RGB-D stream while the scene model is
// being built. Every frame is aligned (ModelRefinement) against two references at once: the frame
// reference (a recent frame or a stored model keyframe; photometric term) and the model frame (the
// model mesh rendered at a recent pose; point-to-plane ICP on the live depth, and while the model
// is re-acquired a photometric term on the model textured from a stored keyframe). The references
// are kept current by ModelReferenceBuilder on the "backgroundTrack" queue when the asynchronous
// flag is set, inline otherwise; per-frame records come from a pool of three.
//
// The base's option slots hold this tracker's switches: mode A the quality mode, mode B the
// tracking mode (0 frame to frame, 1 model keyframes and model rendering), flag A
// model-depth-only (the frame reference keeps only the model's depth), flag D the asynchronous
// reference update, flag E resume-after-loss, the synchronous intake flag the
// wait-for-reference flag.
//
// Status codes (DepthTrackingStatus.h): -1 lost, 0 a rotation jump, 1 model lost or too close,
// 2 anchoring, 3 not converged, 4 tracked. The track step returns false only for a frame without
// depth or intensity.
//
// Threads: every operation runs on the caller's tracking thread; the builder's jobs may run on
// the queue meanwhile. The front references are locked for a whole refinement; operations that
// replace them or change what the jobs read first wait until the queue is idle. The renderer must
// be usable on the tracking thread and outlive the tracker.

#include "base/pools/ObjectPool.h"
#include "tracking/dense/depthtracker/DepthTrackingStatus.h"
#include "tracking/dense/variants/modelkeyframe/ModelKeyframeTrackerConfig.h"
#include "tracking/dense/variants/modelkeyframe/ModelReferenceBuilder.h"
#include "tracking/dense/variants/modelkeyframe/ModelRefinement.h"
#include "tracking/tracker/Tracker.h"

#include <memory>

namespace bv {

class ModelKeyframeTracker : public Tracker
{
public:
    // Per-frame records made up front; the pool does not grow beyond them.
    static constexpr int32_t kPooledFrames = 3;

    // sceneMesh: the model (rendered only once it is ready, uploaded); renderer: its renderer (may be
    // null: no model frames).
    ModelKeyframeTracker(const BigMesh* sceneMesh, MeshRendererVboGLES2* renderer,
                         const ModelKeyframeTrackerConfig& config);
    // Waits for the reference queue and releases the builder, then the pool.
    ~ModelKeyframeTracker() override;

    void reset() override;
    bool trackDepthFrame(DepthFrameData& depth, std::shared_ptr<CameraImage> intensity,
                         Pose3f& pose) override;
    // Quality mode and its preset for the current tracking mode.
    void setOptionModeA(int32_t qualityMode) override;
    // Tracking mode: the front's model frame is dropped and the quality preset re-applied.
    void setOptionModeB(int32_t trackingMode) override;
    void setOptionFlagD(bool asynchronous) override;
    // An external pose to start the next frame from (kind 0, 1 or 2); a sample of another kind,
    // or whose pose holds a NaN, leaves the tracker as it was.
    void applyPoseSample(const ReferencedPose& sample, double time) override;
    // Re-anchors the front reference by the correction between pose and the tracked pose at time.
    void setPoseAtTime(const Pose3f& pose, double time) override;

    const ModelKeyframeTrackerConfig& config() const { return m_config; }
    int32_t qualityMode() const { return m_optionModeA; }
    int32_t trackingMode() const { return m_optionModeB; }
    ModelReferenceBuilder& referenceBuilder() { return *m_state->builder; }
    const ModelRefinementState& refinementState() const { return m_state->refinement; }
    ObjectPool<ModelTrackingFrame>& framePool() { return m_state->pool; }
    // Flags of the last track step.
    bool lastTracked() const { return m_state->lastTracked; }
    bool lastConverged() const { return m_state->lastConverged; }

private:
    struct State {
        explicit State(ModelKeyframeTracker& tracker);
        ObjectPool<ModelTrackingFrame> pool{false};
        ModelRefinementState refinement;
        std::unique_ptr<ModelReferenceBuilder> builder;
        TrackingStatusEvaluator evaluator{keyframeTrackerStatusRules()};
        bool externalPosePending = false;
        Pose3f externalPose;
        double externalPoseTime = NAN;
        bool lastTracked = false;
        bool lastConverged = false;
        bool largeRotation = false;
        int32_t nonConvergedRun = 0;
    };
    struct FrameInput;

    void resetState();
    bool trackLocked(FrameInput& frame, ModelReferenceSlot& front, Pose3f& pose);
    void takeExternalPose(FrameInput& frame, const std::shared_ptr<ModelTrackingFrame>& live,
                          bool motionReady, Pose3f& pose);
    Pose3f priorPose(const ModelReferenceSlot& front, double time);
    void evaluateStatus();
    void feedObservation(const Pose3f& pose, double time, const DepthImageMetadata& metadata,
                         int32_t historyKind);
    void postTrackedFrame(const std::shared_ptr<ModelTrackingFrame>& live, const Pose3f& pose);
    void setStatus(int32_t code, const TrackerStatusDetails& record);
    void setLastPose(const Pose3f& pose);

    ModelKeyframeTrackerConfig m_config;
    std::unique_ptr<State> m_state;
};

} // namespace bv
