#pragma once

// A tracker that owns an RgbdDenseTracker and corrects every pose it returns: it turns the world
// so that its y axis follows the gravity direction of the inner tracker's device rotation (the
// whole tilt on the first frame after a reset, 1 % of what is left on every later frame), pulls
// the camera height towards the height implied by a detected floor (the world's y = 0 on the
// floor), and keeps the height within [−3, 0.2] m. Each correction is written back into the inner
// tracker (setPoseAtTime), which continues in the corrected world.
//
// Threads: as the inner tracker; IMU events may arrive on the sensor thread.

#include "base/geometry/FloorHeightEstimator.h"
#include "frames/camera/UndistortionMapCache.h"
#include "tracking/dense/variants/rgbd/RgbdDenseTracker.h"

#include <memory>

namespace bv {

struct UprightConstants {
    static constexpr float kFirstFloorMargin = 2.0f;  // metres, until a floor was compared
    static constexpr float kFloorMargin = 0.3f;
    static constexpr float kFloorPull = 0.1f;          // share of the floor height taken per frame
    static constexpr float kMinHeight = -3.0f;
    static constexpr float kMaxHeight = 0.2f;
    static constexpr float kGravityShare = 0.01f;      // of the remaining tilt after the first frame
    static constexpr float kMinGravityAxis = 0.00001f;
    static constexpr float kDeviceToCameraTurn = -1.5707964f; // about x
    static constexpr int32_t kTrustedStatus = 4;
    static constexpr int32_t kRecoveredStatus = 1;
    static constexpr int kRawViewVerbosity = 3;
};

class UprightRgbdTracker : public Tracker
{
public:
    // The inner tracker with the default configuration, motion prediction on, pose-history mode
    // 0 and the inertial unit available.
    UprightRgbdTracker();
    ~UprightRgbdTracker() override;

    void setClampHeight(bool value) { m_clampHeight = value; }
    void setAlignGravity(bool value) { m_alignGravity = value; }
    void setAnchorFloor(bool value) { m_anchorFloor = value; }
    bool clampHeight() const { return m_clampHeight; }
    bool alignGravity() const { return m_alignGravity; }
    bool anchorFloor() const { return m_anchorFloor; }

    void reset() override;
    void requestReset() override;
    bool trackDepthFrame(DepthFrameData& depth, std::shared_ptr<CameraImage> colourImage,
                         Pose3f& pose) override;
    void handleGyroscopeEvent(const KV::GyroscopeEvent& event) override;
    void handleAccelerometerEvent(const KV::AccelerometerEvent& event) override;
    void handleDeviceMotionEvent(const DeviceMotionEvent& event) override;
    void setOptionModeA(int32_t mode) override;
    void setOptionFlagD(bool value) override;
    void setSynchronousImuIntake(bool synchronous) override;
    void configure(bool motionPrediction, bool velocityPrediction, int32_t imuMode, bool imuDisabled,
                   bool imuAvailable) override;
    void setInitialCameraPose(const Pose3f& pose, int32_t frameId) override;
    ReferencedPose initialCameraPose() override;
    void setPoseAtTime(const Pose3f& pose, double time) override;
    bool isReadyToTrack() override;
    void lastFrameState(ReferencedPose& state, double* timestamp) override;
    bool predictedOrientationAt(float quaternion[4], double time) override;

    RgbdDenseTracker& inner() { return *m_inner; }
    float floorHeight() const { return m_floorHeight; }
    float lastHeight() const { return m_lastHeight; }

private:
    void resetOwnState();
    // Step 4: turns P's rotation towards the device's vertical.
    void alignToGravity(Pose3f& P, double t);
    // Step 5: the floor pull (runs the estimator every second call at most).
    void pullTowardsFloor(Pose3f& P, const DepthFrameData& depth, double t);

    std::unique_ptr<RgbdDenseTracker> m_inner;
    PointImage m_points;
    bool m_clampHeight = false;
    bool m_alignGravity = true;
    bool m_anchorFloor = true;
    FloorHeightEstimator m_floorEstimator;
    int32_t m_frameCounter = 0;
    float m_floorMargin = UprightConstants::kFirstFloorMargin;
    float m_floorHeight = NAN;
    float m_lastHeight = NAN;
    bool m_firstGravityStep = true;
};

} // namespace bv
