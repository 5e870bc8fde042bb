#pragma once

// A tracker made of two or three complete trackers, the Reference, the Secondary and an optional
// Tertiary, that presents one of them, the active tracker, as itself. Every frame goes to the
// active tracker; afterwards the inactive trackers are handed the result (re-seeded with the
// output pose, or tracking on their own) and a selection callable given at construction names the
// tracker that is active from the next frame on.
//
// Threads: no thread and no lock of its own; the owned trackers guard their own state. Frames must
// not be tracked concurrently on one multi-tracker.

#include "tracking/tracker/Tracker.h"

#include <cstdint>
#include <functional>
#include <memory>

namespace bv {

class MultiTracker : public Tracker
{
public:
    struct State {
        uint64_t frameCount = 0; // frames since construction or reset, counted before tracking
        bool switchLocked = false; // set: no more switching or feeding (survives reset)
        double firstFrameTime = 0.0;
        double lastFrameTime = 0.0;
        Pose3f previousPose;
        Pose3f currentPose; // unset when the latest multi-camera frame failed
        Tracker* reference = nullptr;
        Tracker* secondary = nullptr;
        Tracker* tertiary = nullptr;
        Tracker* active = nullptr;
    };
    // Returns the tracker to be active from the next frame on; one of the state's trackers.
    using Selector = std::function<Tracker*(const State&)>;

    // Takes ownership of the trackers (tertiary may be null). switchOnce: the first switch locks
    // the choice. othersTrackIndependently: with a tracker other than the Reference active, the
    // inactive trackers track multi-camera frames themselves. alwaysReference: multi-camera frames
    // never consult the selector and re-seed every inactive tracker after a good frame.
    MultiTracker(std::unique_ptr<Tracker> reference, std::unique_ptr<Tracker> secondary,
                 Selector selectTracker, bool switchOnce, bool othersTrackIndependently,
                 bool alwaysReference, std::unique_ptr<Tracker> tertiary);
    ~MultiTracker() override;

    Tracker* referenceTracker() const { return m_reference.get(); }
    Tracker* secondaryTracker() const { return m_secondary.get(); }
    const State& state() const { return m_state; }

    // To the active tracker.
    bool trackImpl(DepthFrameData& depth, Pose3f& pose) override;
    int32_t lastStatus() override;
    TrackerStatusDetails lastStatusDetails() override;
    bool wantsRelocalizationKeyframes() override;
    void setRelocalizationKeyframes(
        const std::shared_ptr<RelocalizationKeyframeSet>& keyframes) override;
    void setOptionModeA(int32_t mode) override;
    void setOptionModeB(int32_t mode) override;
    int32_t optionModeB() override;
    void setOptionFlagD(bool value) override;
    void setOptionFlagE(bool value) override;
    void clearStatus() override;
    void setOptionFlagA(bool value) override;
    ReferencedPose initialCameraPose() override;
    bool isReadyToTrack() override;
    bool isImuFilterReady() override;
    bool imuStatistics(PoseHistoryStatistics& out) override;
    bool stateAtTime(ReferencedPose& state, double time, bool option,
                     PoseQueryStatus* extra) override;
    int32_t poseFrameId() override;
    bool gravityAt(float gravity[3], double time) override;
    bool deviceRotationAt(float rotation[9], double time) override;
    double lastDeviceMotionTime() override;
    void attitudeChange(Pose3f& change) override;
    bool predictedOrientationAt(float quaternion[4], double time) override;
    bool correctRollingShutter(DepthFrameData& depth, DepthFrameData& target,
                               float thresholdPixels) override;

    // To every tracker.
    void reset() override;
    void requestReset() override;
    void handleGyroscopeEvent(const KV::GyroscopeEvent& event) override;
    void handleAccelerometerEvent(const KV::AccelerometerEvent& event) override;
    void handleDeviceMotionEvent(const DeviceMotionEvent& event) override;
    void setSynchronousImuIntake(bool synchronous) override;
    void configure(bool motionPrediction, bool velocityPrediction, int32_t imuMode,
                   bool imuDisabled, bool imuAvailable) override;
    void setInitialState(const ReferencedPose& state) override;
    void setInitialCameraPose(const Pose3f& pose, int32_t frameId) override;
    void applyPoseSample(const ReferencedPose& sample, double time) override;
    void setPoseAtTime(const Pose3f& pose, double time) override;
    void setGroundTruthSource(std::shared_ptr<GroundTruthSource> source) override;
    // Each member tracker amends the record in turn.
    void describeCapabilities(PreprocessorConfig& out) override;

    // Its own.
    bool trackFrames(const DepthFrameData* depthPayload,
                     const std::shared_ptr<ColorFrameData>& colourFrame, Pose3f& pose) override;
    bool trackMultiCamera(const MultiCameraColorFrame& frames, Pose3f& pose) override;
    void lastFrameState(ReferencedPose& state, double* timestamp) override;
    void clearMetrics(MetricsRegistry* registry) override;
    // The base's single-instant-only answer would reach the active tracker; a multi-tracker
    // answers no query form of its own.
    bool stateForQuery(const StateQuery& query, StateQueryAnswer& answer) override;

private:
    template <typename Call>
    void forEachTracker(Call call);
    void resetState();
    void recordFrameTime(double time, bool storeLastOnFirst);
    void switchTo(Tracker* next);
    void logActiveTracker(const char* label);
    void feedInactiveTracker(const MultiCameraColorFrame& frames, const Pose3f& output, bool good,
                             Tracker* tracker);

    State m_state;
    Selector m_selectTracker;
    bool m_switchOnce;
    bool m_alwaysReference;
    bool m_othersTrackIndependently;
    std::unique_ptr<Tracker> m_reference;
    std::unique_ptr<Tracker> m_secondary;
    std::unique_ptr<Tracker> m_tertiary;
};

// The pose of a tracker's camera within a multi-camera rig: the extrinsic stored with that
// camera's image for a sparse tracker, the identity for any other tracker.
Pose3f trackerCameraExtrinsic(Tracker& tracker, const MultiCameraColorFrame& frames);

} // namespace bv
