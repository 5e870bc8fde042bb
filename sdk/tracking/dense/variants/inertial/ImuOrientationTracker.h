#pragma once

// A tracker that tracks orientation only, from the inertial pose history of its base: at each
// colour frame it reads the history's orientation at the frame's mid-exposure time, turns it into
// the tracker's camera convention and reports it with zero translation. It aligns no images and
// reads no depth. The engine builds it, without options, when orientation-only tracking is asked
// for.
//
// Threads: inertial events and frames may arrive on different threads; the pose history and the
// motion model lock themselves, and this class adds no lock.

#include "tracking/tracker/Tracker.h"

#include <cstdint>
#include <memory>

namespace bv {

class ImuOrientationTracker : public Tracker
{
public:
    // The camera convention: the history's orientation q is reported as the rotation of q* ⊗ Q,
    // with Q the turn of −90 degrees about Y (x, y, z, w).
    static const float kCameraTurn[4];
    // The frame id of this tracker's states and pose samples.
    static constexpr int32_t kObservationSourceId = 1;
    // Which orientation history it reads (the smoothed one) and how it extrapolates past the
    // newest gyroscope sample (at the newest rate minus the bias).
    static constexpr int32_t kHistoryTrack = kSmoothedOrientations;
    static constexpr int32_t kExtrapolationSetting = 2;

    // Starts from the identity pose, with the inertial pose history and motion prediction on;
    // ready once the history holds more than five gyroscope and five accelerometer samples.
    ImuOrientationTracker();
    ~ImuOrientationTracker() override;

    void reset() override;
    // The frame's pose at its colour frame's mid-exposure time: true with status 4 when the
    // history has an orientation there; otherwise an all-NaN pose, status −1 and false.
    bool trackFrames(const DepthFrameData* depthPayload,
                     const std::shared_ptr<ColorFrameData>& colourFrame, Pose3f& pose) override;
    // Tracks the frame's selected camera; throws std::out_of_range when it names none.
    bool trackMultiCamera(const MultiCameraColorFrame& frames, Pose3f& pose) override;
    void handleGyroscopeEvent(const KV::GyroscopeEvent& event) override;
    void handleAccelerometerEvent(const KV::AccelerometerEvent& event) override;
    // Device-motion events are not used.
    void handleDeviceMotionEvent(const DeviceMotionEvent& event) override;
    // Always true. The status's rotation quality is 0 when the history has no orientation at time
    // (the identity then stands in), 1 when it was extrapolated, 2 when interpolated.
    bool stateAtTime(ReferencedPose& state, double time, bool option,
                     PoseQueryStatus* extra) override;
    int32_t poseFrameId() override;

private:
    int32_t m_historyTrack = kHistoryTrack;
    int32_t m_extrapolationSetting = kExtrapolationSetting;
};

} // namespace bv
