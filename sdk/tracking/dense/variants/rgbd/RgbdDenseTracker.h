#pragma once

// A tracker that follows the camera through depth frames, each with a synchronised 8-bit
// intensity image, by aligning the live frame photometrically against a reference frame: a
// recent tracked frame (its depth holes filled from a carried point model for short focal
// lengths) that the reference worker prepares on its "Tracker Reference" thread or inline.
//
// Per frame: build the live RgbdTrackingFrame, predict the pose from the motion model (or the
// pose history), align the reference's points into the live image, accept the result unless it
// implies more than 2 m/s, feed the accepted (or predicted) pose to the motion model, hand the
// frame to the reference worker and report the status:
//   1 "not getting visual data, either too fast or too far"  no reference point projected
//   1 "too close, not in sensor range"                        reference points nearer than 0.6 m,
//                                                             or the too-close latch holds
//  -1 "Invalid"                                               no usable alignment
//   4 "OK"                                                    converged
//   3 "did not converge"
// The status record's quality is the share of the reference's points that the alignment saw in
// the live frame (NaN on a failed frame and without an alignment).
// An alignment that did not converge and left a large residual scale is a failure too. After a
// failed frame the tracker is lost: the last well-tracked reference is kept (the failed frame does
// not become the next reference at a predicted, stale pose), each following frame is aligned
// against it from its pose, and tracking resumes, in the same world, only with a well-fitting
// alignment that sees most of the reference. Until then every frame reports failure.
// A mean depth below 0.45 m latches "too close": no alignment runs until a reference deeper
// than 0.6 m with more than 70 % valid depth clears the latch.
//
// The base's option slots: mode A is the quality mode, mode B the tracking mode, flag D the
// asynchronous reference update and the synchronous intake flag the synchronous reference update.
// Poses returned and answered are the internal poses composed with a world offset that
// setPoseAtTime moves (the motion model is not touched by it).
//
// Threads: track, reset and the setters on the tracking thread; pose queries on any thread.

#include "base/pools/ObjectPool.h"
#include "tracking/dense/variants/rgbd/PhotometricAligner.h"
#include "tracking/dense/variants/rgbd/ReferenceWorker.h"
#include "tracking/dense/variants/rgbd/RgbdTrackerConfig.h"
#include "tracking/tracker/RgbdKeyframeTracking.h"
#include "tracking/tracker/Tracker.h"

#include <cmath>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

namespace bv {

struct RgbdTrackerConstants {
    static constexpr double kMaxSpeed = 2.0;            // m/s between prediction state and result
    // An alignment that did not converge with a robust residual scale above this (grey levels)
    // has settled on a wrong motion: on the TUM turns such frames are off by 2 to 35 degrees,
    // while well-aligned frames stay at 2 to 5 grey levels.
    static constexpr double kMaxUnconvergedSigma = 15.0;
    // While the tracker has lost its way, a frame is placed again on the kept reference only by
    // an alignment this close (grey levels) that sees most of the reference.
    static constexpr double kMaxReacquisitionSigma = 8.0;
    // Fractions of the projected points whose residual fits (PhotometricAligner's inliers): below
    // the first an alignment fails whatever its σ; the second is needed to be placed again.
    static constexpr double kMinInlierFraction = 0.5;
    static constexpr double kMinReacquisitionInlierFraction = 0.8;
    static constexpr double kTooCloseDepth = 0.45;      // metres: sets the latch
    static constexpr float kNearDepth = 0.6f;           // metres: "too close" without the latch
    static constexpr float kLatchClearDepth = 0.6f;     // reference mean depth that clears it
    static constexpr float kLatchClearValidFraction = 0.7f;
    static constexpr double kReferenceTimeMargin = 0.001; // seconds
    static constexpr int32_t kFramePoolSize = 3;
    // Frames held while lost, newest last, for a relocalised pose that comes some frames late.
    static constexpr int32_t kHeldFrames = 8;
    static constexpr double kHeldFrameTimeTolerance = 0.015; // seconds, under half a frame at 30 Hz
    static constexpr int32_t kPoseHistoryMinSamples = 5;
    static constexpr int32_t kHistorySampleStatus = 2;
    static constexpr int kStatusVerbosity = 2;
    static constexpr int kRawViewVerbosity = 3;
};

class RgbdDenseTracker : public Tracker, public RgbdKeyframeTracking
{
public:
    static constexpr const char* kStatusNoVisualData = "not getting visual data, either too fast or too far";
    static constexpr const char* kStatusTooClose = "too close, not in sensor range";
    static constexpr const char* kStatusInvalid = "Invalid";
    static constexpr const char* kStatusOk = "OK";
    static constexpr const char* kStatusNotConverged = "did not converge";

    explicit RgbdDenseTracker(const RgbdTrackerConfig& config = RgbdTrackerConfig(),
                              const BigMesh* sceneMesh = nullptr,
                              MeshRendererVboGLES2* meshRenderer = nullptr, void* auxRenderer = nullptr);
    ~RgbdDenseTracker() override;

    // Tracks one frame: pose (world), relative pose (reference-from-live; NaN when no alignment
    // ran) and the reference's time. False when the frame could not be tracked (the predicted
    // pose is reported) or holds no depth or intensity image.
    bool trackRgbd(DepthFrameData& depth, std::shared_ptr<CameraImage> intensity, Pose3f& pose,
                   Pose3f& relativePose, double& referenceTime);

    void reset() override;
    bool trackDepthFrame(DepthFrameData& depth, std::shared_ptr<CameraImage> colourImage,
                         Pose3f& pose) override;
    // Quality mode: stores it and applies its preset.
    void setOptionModeA(int32_t mode) override;
    // Tracking mode: stores it and re-applies the current quality mode's preset.
    void setOptionModeB(int32_t mode) override;
    // Asynchronous reference update: resets the reference worker, then stores the flag.
    void setOptionFlagD(bool value) override;
    // Synchronous reference update.
    void setSynchronousImuIntake(bool synchronous) override;
    // Moves the world offset so that the pose at time becomes `pose`. While lost on a kept
    // reference, the camera is placed there instead: the kept reference is dropped; the frame of
    // that time, when it is one of the last frames seen while lost, becomes the reference at
    // `pose` and the next frame is aligned against it (the frames seen after it stay held). For a
    // time after the newest frame seen the next frame becomes the reference at `pose`; for an
    // earlier time whose frame is not held nothing is placed and the tracker stays lost.
    void setPoseAtTime(const Pose3f& pose, double time) override;
    bool stateAtTime(ReferencedPose& state, double time, bool option, PoseQueryStatus* extra) override;
    void lastFrameState(ReferencedPose& state, double* timestamp) override;
    // The wrapper's keyframe tracking: trackRgbd on a copy of the depth frame.
    bool trackWithKeyframe(const DepthFrameData* depth, std::shared_ptr<CameraImage> colour,
                           Pose3f& pose, Pose3f& keyframeRelativePose, double& keyframeTime) override;

    ReferenceWorker& referenceWorker() { return *m_worker; }
    Pose3f worldOffset() const;
    bool tooCloseLatch() const { return m_aligner.tooCloseLatch; }
    // A failed frame left the tracker lost; it aligns against the kept reference until one fits.
    bool lostOnReference() const { return m_lost; }
    const char* lastStatusText() const { return m_statusText; }

private:
    // The predicted pose at t from the motion model or the pose history (step 9).
    Pose3f predictPose(double t, const Pose3f& P0, const ReferenceSlot& front);
    void addMotionSample(const Pose3f& pose, double t);
    void setStatus(bool previousNear);
    void placeAgain(const Pose3f& pose, double time);
    void resetState();

    RgbdTrackerConfig m_config;
    PhotometricAligner m_aligner;
    ObjectPool<RgbdTrackingFrame> m_framePool;
    // Outcome of the last frame.
    bool m_succeeded = false;
    bool m_converged = false;
    bool m_noVisualData = false;
    bool m_near = false;
    bool m_tooCloseStatus = false;
    int32_t m_nonConvergedRun = 0;
    // The share of the reference's points the last alignment saw in the live frame (NaN when no
    // alignment ran): the tracking quality of the status record.
    float m_coverage = NAN;
    // The frames seen since the tracker was lost (at most kHeldFrames).
    struct HeldFrame {
        double time = -1.0;
        std::shared_ptr<DepthFrameData> depth;
        std::shared_ptr<CameraImage> intensity;
    };
    std::deque<HeldFrame> m_heldFrames;
    // Lost: frames are aligned against the kept reference until one fits (see above).
    bool m_lost = false;
    bool m_waitForReference = false;
    double m_pendingReferenceTime = -1.0;
    const char* m_statusText = "";
    mutable std::mutex m_offsetMutex;
    Pose3f m_worldOffset = Pose3f::identity();
    std::unique_ptr<ReferenceWorker> m_worker; // last: stopped first
};

} // namespace bv
