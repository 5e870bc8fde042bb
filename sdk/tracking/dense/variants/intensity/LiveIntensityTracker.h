#pragma once

// The live intensity tracker: follows the camera with the luma image of each frame alone. Every
// frame is aligned photometrically against two references built from the scanned model's mesh
// (ReferenceBuilder.h): the previous tracked image with depth rendered from the mesh, and a
// rendering of the mesh textured by stored keyframe images, balanced by an anchoring window
// (IntensityRefinement.h). The depth measured with a frame is never used: the tracker blanks its
// private copy of it before anything reads it.
//
// Right after construction or a reset the references carry no depth, so frames are lost until
// a frame counts as tracked: the one after applyPoseSample always does. Frames are tracked only
// in tracking mode 1 with a mesh; tracking mode 0 reports every frame lost with the prediction.
//
// The base's option slots: mode A the quality mode (0 normal, 1 fast, 2 accurate), mode B the
// tracking mode, flag D the asynchronous reference update, flag E resume after loss, the
// synchronous intake flag the wait-for-reference flag.
//
// Threads: every operation runs on the caller's tracking thread; the reference builder's jobs
// run on its "backgroundTrack" queue. The tracker's renderer must outlive it.

#include "tracking/dense/depthtracker/DepthTrackingStatus.h"
#include "tracking/dense/variants/intensity/IntensityRefinement.h"
#include "tracking/dense/variants/intensity/LiveIntensityTrackerConfig.h"
#include "tracking/dense/variants/intensity/ReferenceBuilder.h"
#include "tracking/tracker/Tracker.h"

#include "base/pools/ObjectPool.h"

#include <memory>

namespace bv {

class LiveIntensityTracker : public Tracker
{
public:
    // Keyframes made up front; the pool does not grow beyond them.
    static constexpr int32_t kPooledKeyframes = 3;
    // The kind stored with every pose sample of this tracker.
    static constexpr int32_t kObservationSourceId = 1;

    // sceneMesh: the model (views only once it is ready, uploaded); renderer: its renderer (may be null:
    // no model views, so nothing is tracked).
    LiveIntensityTracker(const BigMesh* sceneMesh, MeshRendererVboGLES2* renderer,
                         const LiveIntensityTrackerConfig& config);
    // Waits for the reference queue, then releases the builder and the pool.
    ~LiveIntensityTracker() override;

    void reset() override;
    // The track step. The depth frame's measured depth is ignored (only its size, time and
    // camera records are read); false, changing nothing, without an intensity image. Otherwise
    // true; pose is written unless the frame is skipped after a loss.
    bool trackDepthFrame(DepthFrameData& depth, std::shared_ptr<CameraImage> intensity, Pose3f& pose) override;
    // The engine hands this tracker its recorded relocaliser keyframes as texture keyframes.
    bool wantsRelocalizationKeyframes() override { return true; }
    void setRelocalizationKeyframes(const std::shared_ptr<RelocalizationKeyframeSet>& keyframes) override;
    void setOptionModeA(int32_t qualityMode) override;
    // Drops the front's model view, stores the mode and re-applies the quality preset.
    void setOptionModeB(int32_t trackingMode) override;
    void setOptionFlagD(bool asynchronous) override;
    // A pose to start the next frame from: kind 0 pose · transform1, kind 1 or 4 pose, kind 2
    // pose · transform2⁻¹ · transform1, any other kind the identity. A resulting pose that holds a
    // NaN is ignored.
    void applyPoseSample(const ReferencedPose& sample, double time) override;
    // Moves the front reference by the correction between pose and the tracked pose at time.
    void setPoseAtTime(const Pose3f& pose, double time) override;
    // Every pose this tracker hands out is of its observation kind, also on the base-class paths
    // (trackAndResolvePose, the state queries).
    int32_t poseFrameId() override { return kObservationSourceId; }

    const LiveIntensityTrackerConfig& config() const { return m_config; }
    ReferenceBuilder& referenceBuilder() { return *m_state->builder; }
    const IntensityRefinementState& refinementState() const { return m_state->refinement; }
    bool lastTracked() const { return m_state->lastTracked; }
    bool externalPosePending() const { return m_state->externalPosePending; }

private:
    struct State {
        explicit State(LiveIntensityTracker& tracker);
        ObjectPool<TrackingKeyframe> pool{false};
        IntensityRefinementState refinement;
        std::unique_ptr<ReferenceBuilder> builder;
        TrackingStatusEvaluator evaluator{keyframeTrackerStatusRules()};
        bool externalPosePending = false;
        Pose3f externalPose;
        double externalPoseTime = NAN;
        bool lastTracked = false;
        bool lastConverged = false;
        bool largeRotation = false;
    };
    struct Frame;

    void resetState();
    void startFrom(Frame& frame, Pose3f& pose);
    void takeExternalPose(Frame& frame, const std::shared_ptr<TrackingKeyframe>& live, bool motionReady,
                          Pose3f& pose);
    void trackAgainst(Frame& frame, ReferenceSlot& front, const std::shared_ptr<TrackingKeyframe>& live,
                      Pose3f& pose);
    Pose3f predictedPose(const ReferenceSlot& front, double time);
    void feedObservation(const Pose3f& pose, double time, const DepthImageMetadata& metadata,
                         int32_t historyKind);
    void post(const std::shared_ptr<TrackingKeyframe>& live, const Pose3f& pose);
    void evaluateStatus();
    void setStatus(int32_t code, const TrackerStatusDetails& record);
    void setLastPose(const Pose3f& pose);

    LiveIntensityTrackerConfig m_config;
    std::unique_ptr<State> m_state;
};

} // namespace bv
