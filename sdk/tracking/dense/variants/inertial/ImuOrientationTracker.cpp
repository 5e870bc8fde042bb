/*
 * Gives the camera an orientation-only pose, read from the pose history instead of from image
 * content. stateAtTime looks up the attitude at a time, inverts it, combines it with a fixed
 * camera turn and sets the translation to zero. trackFrames asks it for the middle of the colour
 * exposure, then either reports a loss or passes the state on to the motion model and the history.
 * Gyroscope and accelerometer events go straight to the base class.
 */
#include "tracking/dense/variants/inertial/ImuOrientationTracker.h"

#include "base/geometry/QuaternionMath3d.h"
#include "base/geometry/Rotations.h"
#include "frames/color/ColorFrameData.h"
#include "frames/color/ColorFrameTiming.h"
#include "frames/color/MultiCameraColorFrame.h"
#include "tracking/history/PoseHistory.h"

#include <cmath>

namespace bv {

namespace {

// Status codes of the base.
constexpr int32_t kStatusTracked = 4;
constexpr int32_t kStatusLost = -1;
// Rotation qualities of a history lookup (see PoseQueryStatus).
constexpr int32_t kNoRotation = 0;
constexpr int32_t kExtrapolatedRotation = 1;
constexpr int32_t kInterpolatedRotation = 2;

} // namespace

// (0, sin(−45°), 0, cos(−45°)).
const float ImuOrientationTracker::kCameraTurn[4] = {0.0f, -0.70710678118654752f, 0.0f,
                                                     0.70710678118654752f};

ImuOrientationTracker::ImuOrientationTracker()
    : Tracker()
{
    setInitialCameraPose(Pose3f::identity(), 0);
    configure(true, false, 1, false, true);
    // Both settings are passed along with every history lookup in stateAtTime.
    m_historyTrack = kHistoryTrack;
    m_extrapolationSetting = kExtrapolationSetting;
}

ImuOrientationTracker::~ImuOrientationTracker() = default;

void ImuOrientationTracker::reset() { Tracker::reset(); }

void ImuOrientationTracker::handleGyroscopeEvent(const KV::GyroscopeEvent& event)
{
    Tracker::handleGyroscopeEvent(event);
}

void ImuOrientationTracker::handleAccelerometerEvent(const KV::AccelerometerEvent& event)
{
    Tracker::handleAccelerometerEvent(event);
}

// Device motion events are dropped; they have no influence on the pose.
void ImuOrientationTracker::handleDeviceMotionEvent(const DeviceMotionEvent&) {}

int32_t ImuOrientationTracker::poseFrameId() { return kObservationSourceId; }

// Returns true even when no rotation was found, in which case the state holds the camera turn
// alone. A caller that must tell the difference has to pass extra and check rotationQuality.
bool ImuOrientationTracker::stateAtTime(ReferencedPose& state, double time, bool,
                                        PoseQueryStatus* extra)
{
    double q[4] = {0.0, 0.0, 0.0, 1.0};
    int32_t quality = kNoRotation;
    if (m_poseHistory) {
        const int code = m_poseHistory->orientationAt(time, m_historyTrack, m_extrapolationSetting, q);
        // A code of 0 means interpolated, a positive one extrapolated and a negative one no
        // rotation.
        quality = code == 0 ? kInterpolatedRotation : code > 0 ? kExtrapolatedRotation : kNoRotation;
    }
    // Restores identity so that the result does not depend on what a failed lookup left in q.
    if (quality == kNoRotation) {
        q[0] = q[1] = q[2] = 0.0;
        q[3] = 1.0;
    }
    if (extra) {
        *extra = PoseQueryStatus();
        extra->time = time;
        extra->rotationQuality = quality;
    }

    // For a unit quaternion (x, y, z, w) the conjugate is the inverse rotation. With an identity
    // attitude the product is kCameraTurn itself, a turn of −90° about y, twice the half angle
    // stored in it.
    const float conjugate[4] = {-static_cast<float>(q[0]), -static_cast<float>(q[1]),
                                -static_cast<float>(q[2]), static_cast<float>(q[3])};
    float camera[4];
    quaternionProduct3f(conjugate, kCameraTurn, camera);
    const BVMatrix3<float> r =
        rotationMatrixFromQuaternion3f(BVVector4<float>{camera[0], camera[1], camera[2], camera[3]});
    state = ReferencedPose();
    // The pose stores its rotation column by column, so r(0, 2) goes to m[6]; the translation
    // follows in m[9] to m[11].
    for (int c = 0; c < 3; ++c)
        for (int row = 0; row < 3; ++row)
            state.pose.m[c * 3 + row] = r(row, c);
    state.pose.m[9] = state.pose.m[10] = state.pose.m[11] = 0.0f;
    state.frameId = poseFrameId();
    return true;
}

bool ImuOrientationTracker::trackFrames(const DepthFrameData*,
                                        const std::shared_ptr<ColorFrameData>& colourFrame,
                                        Pose3f& pose)
{
    takeFrameAttitude();
    // The depth frame is not used. Without a colour frame the time is NaN, and the lookup is still
    // made with it.
    const double time =
        colourFrame ? computeColorFrameTiming(colourFrame->metadata).midExposure : NAN;
    ReferencedPose state;
    PoseQueryStatus status;
    stateAtTime(state, time, false, &status);
    // The quality is tested because the return value of stateAtTime says nothing about success. An
    // extrapolated rotation counts as tracked. On a loss the motion model and the history are left
    // without a new sample.
    if (status.rotationQuality == kNoRotation) {
        pose = Pose3f();
        m_lastStatusCode = kStatusLost;
        // lost and weak set; too close, anchored and converged cleared.
        m_lastStatusDetails.flag0 = true;
        m_lastStatusDetails.flag1 = true;
        m_lastStatusDetails.flag2 = false;
        m_lastStatusDetails.flag3 = false;
        m_lastStatusDetails.flag6 = false;
        return false;
    }
    pose = state.pose;
    // Reached only with a usable rotation, so a placeholder attitude never enters the motion model
    // or the history.
    m_motionModel.updateWithTrackedState(state, time);
    if (m_poseHistory)
        m_poseHistory->addSampleF(state, time, 2);
    m_lastStatusCode = kStatusTracked;
    // lost, weak, too close and anchored cleared; converged set.
    m_lastStatusDetails.flag0 = false;
    m_lastStatusDetails.flag1 = false;
    m_lastStatusDetails.flag2 = false;
    m_lastStatusDetails.flag3 = false;
    m_lastStatusDetails.flag6 = true;
    return true;
}

bool ImuOrientationTracker::trackMultiCamera(const MultiCameraColorFrame& frames, Pose3f& pose)
{
    // Only the current camera's image is passed on, and of that only its metadata matters, for the
    // exposure time.
    const MultiCameraColorFrame::Camera& camera = frames.currentCameraImage();
    return trackFrames(nullptr, camera, pose);
}

} // namespace bv
