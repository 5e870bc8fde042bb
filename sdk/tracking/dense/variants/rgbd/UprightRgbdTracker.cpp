/*
 * Runs an inner dense tracker on each depth frame and corrects the pose it returns before passing
 * it on. trackDepthFrame drives the work: it takes the inner pose, or the inner tracker's pose for
 * the frame's time when tracking failed, then applies the gravity turn, the floor pull and the
 * height clamp in that order, each working on the result of the one before. A changed pose goes
 * back through setPoseAtTime, so the inner tracker continues from it. The frame counter, floor
 * margin and last height carry over between frames until a reset.
 */
#include "tracking/dense/variants/rgbd/UprightRgbdTracker.h"

#include "base/geometry/PoseHelpers.h"
#include "base/geometry/Rotations.h"
#include "base/visual/VisualLogger.h"
#include "frames/depth/DepthFrameData.h"
#include "tracking/history/PoseHistory.h"

#include <algorithm>
#include <cmath>

namespace bv {

namespace {

using U = UprightConstants;

// The rotation (column-major) of angle about a unit axis.
void axisAngleRotation(const float axis[3], float angle, float r[9])
{
    const BVMatrix3<float> m =
        rotationMatrixFromQuaternion3f(quaternionFromAngleAxis(angle, BVVector3<float>{axis[0], axis[1], axis[2]}));
    std::copy(m.m, m.m + 9, r);
}

// c = a · b for column-major 3 × 3 matrices.
void multiply3(const float a[9], const float b[9], float c[9])
{
    for (int col = 0; col < 3; ++col)
        for (int row = 0; row < 3; ++row) {
            float s = 0;
            for (int k = 0; k < 3; ++k)
                s += a[row + 3 * k] * b[k + 3 * col];
            c[row + 3 * col] = s;
        }
}

// The world's y axis seen in the camera through a camera-to-world rotation: its second row.
void worldYInCamera(const float r[9], float out[3])
{
    out[0] = r[1];
    out[1] = r[4];
    out[2] = r[7];
}

void showRaw(const DepthImage& depth, const CameraImage* intensity)
{
    VisualLogger& logger = VisualLogger::instance();
    if (intensity && intensity->width > 0) {
        VisualImage grey;
        grey.pixels = intensity->pixels.data();
        grey.width = intensity->width;
        grey.height = intensity->height;
        grey.stride = intensity->stride;
        logger.showGrayImage(grey, "rawIntensity");
    }
    VisualImage view;
    view.pixels = depth.pixels.data();
    view.width = depth.width;
    view.height = depth.height;
    view.stride = depth.stride;
    logger.showDepthImage(view, "rawDepth", 0.001f);
}

} // namespace

UprightRgbdTracker::UprightRgbdTracker() : m_inner(std::make_unique<RgbdDenseTracker>())
{
    // Configures the inner tracker only; the base part of this object keeps its initial settings
    // until configure is called, which passes the same values to both.
    m_inner->configure(true, true, 0, false, true);
}

UprightRgbdTracker::~UprightRgbdTracker() = default;

// Shared by reset and requestReset, so in both cases this state is cleared within the call itself.
// The next gravity step then applies the whole tilt again, and the wide floor margin is back in
// force.
void UprightRgbdTracker::resetOwnState()
{
    if (m_imuMode.load() != 0 && m_poseHistory)
        m_poseHistory->clear();
    m_firstGravityStep = true;
    m_floorMargin = U::kFirstFloorMargin;
    m_frameCounter = 0;
    m_lastHeight = NAN;
}

void UprightRgbdTracker::reset()
{
    m_inner->reset();
    resetOwnState();
}

void UprightRgbdTracker::requestReset()
{
    m_inner->requestReset();
    resetOwnState();
}

void UprightRgbdTracker::handleGyroscopeEvent(const KV::GyroscopeEvent& event)
{
    Tracker::handleGyroscopeEvent(event);
    m_inner->handleGyroscopeEvent(event);
}

void UprightRgbdTracker::handleAccelerometerEvent(const KV::AccelerometerEvent& event)
{
    Tracker::handleAccelerometerEvent(event);
    m_inner->handleAccelerometerEvent(event);
}

void UprightRgbdTracker::handleDeviceMotionEvent(const DeviceMotionEvent& event)
{
    m_inner->handleDeviceMotionEvent(event);
    integrateDeviceMotion(event);
}

void UprightRgbdTracker::setOptionModeA(int32_t mode) { m_inner->setOptionModeA(mode); }
void UprightRgbdTracker::setOptionFlagD(bool value) { m_inner->setOptionFlagD(value); }

void UprightRgbdTracker::setSynchronousImuIntake(bool synchronous)
{
    Tracker::setSynchronousImuIntake(synchronous);
    m_inner->setSynchronousImuIntake(synchronous);
}

void UprightRgbdTracker::configure(bool motionPrediction, bool velocityPrediction, int32_t imuMode,
                                   bool imuDisabled, bool imuAvailable)
{
    Tracker::configure(motionPrediction, velocityPrediction, imuMode, imuDisabled, imuAvailable);
    m_inner->configure(motionPrediction, velocityPrediction, imuMode, imuDisabled, imuAvailable);
}

void UprightRgbdTracker::setInitialCameraPose(const Pose3f& pose, int32_t frameId)
{
    m_inner->setInitialCameraPose(pose, frameId);
}

ReferencedPose UprightRgbdTracker::initialCameraPose() { return m_inner->initialCameraPose(); }

void UprightRgbdTracker::setPoseAtTime(const Pose3f& pose, double time)
{
    m_inner->setPoseAtTime(pose, time);
}

bool UprightRgbdTracker::isReadyToTrack() { return m_inner->isReadyToTrack(); }

void UprightRgbdTracker::lastFrameState(ReferencedPose& state, double* timestamp)
{
    m_inner->lastFrameState(state, timestamp);
}

bool UprightRgbdTracker::predictedOrientationAt(float quaternion[4], double time)
{
    return m_inner->predictedOrientationAt(quaternion, time);
}

// Compares the world's vertical as the device rotation gives it (u) with the one the pose gives
// (v), both in camera coordinates, and turns the pose by all or part of the angle between them.
// Without a device rotation for t the pose stays as it is.
void UprightRgbdTracker::alignToGravity(Pose3f& P, double t)
{
    float device[9];
    if (!m_inner->deviceRotationAt(device, t))
        return;
    float turn[9], turned[9];
    const float xAxis[3] = {1.0f, 0.0f, 0.0f};
    axisAngleRotation(xAxis, U::kDeviceToCameraTurn, turn);
    // The quarter turn about x moves the device rotation's third row into the second, so u is in
    // effect the z row of the device rotation.
    multiply3(turn, device, turned);
    float u[3], v[3];
    worldYInCamera(turned, u);
    float R[9];
    std::copy(P.m, P.m + 9, R);
    orthonormalizeRotation3fInPlace(R);
    worldYInCamera(R, v);
    // v × u is the turning axis, and its length is the sine of the tilt. Near zero the axis has no
    // usable direction, so the step is skipped; the negated test also catches NaN. The first-step
    // flag is still set after such a return, so the full correction stays available.
    float axis[3] = {v[1] * u[2] - v[2] * u[1], v[2] * u[0] - v[0] * u[2], v[0] * u[1] - v[1] * u[0]};
    const float norm = std::sqrt(axis[0] * axis[0] + axis[1] * axis[1] + axis[2] * axis[2]);
    if (!(norm > U::kMinGravityAxis))
        return;
    for (float& a : axis)
        a /= norm;
    float angle = std::acos(v[0] * u[0] + v[1] * u[1] + v[2] * u[2]);
    // Rounding can push the dot product of two unit vectors just past 1, where acos gives NaN.
    if (std::isnan(angle))
        return;
    if (m_firstGravityStep)
        m_firstGravityStep = false;
    else
        angle *= U::kGravityShare;
    // R·C⁻¹ takes the pose's vertical v onto the device's u (C turns v onto u).
    float inverse[9], corrected[9];
    axisAngleRotation(axis, -angle, inverse);
    orthonormalizeRotation3fInPlace(inverse);
    multiply3(R, inverse, corrected);
    orthonormalizeRotation3fInPlace(corrected);
    // Only the nine rotation entries change, so the camera turns in place and keeps its position.
    std::copy(corrected, corrected + 9, P.m);
    m_inner->setPoseAtTime(P, t);
}

void UprightRgbdTracker::pullTowardsFloor(Pose3f& P, const DepthFrameData& depth, double t)
{
    const DepthImage& mm = depth.millimeterImage;
    m_points.resize(mm.width, mm.height);
    float estimate[4] = {NAN, NAN, NAN, NAN};
    // trackDepthFrame increments the counter on every call and it returns to zero here, so after a
    // reset the first frame has no estimate and the second is the earliest that can. Otherwise the
    // estimate stays NaN and the fallbacks below choose the target.
    if (m_frameCounter > 1) {
        unprojectDepthMillimetersToPoints(mm, depth.metadata.intrinsics, m_points, {});
        for (size_t i = 0; i + 2 < m_points.xyz.size(); i += 3)
            if (!(m_points.xyz[i + 2] > RgbdTrackingFrame::kValidDepth))
                m_points.xyz[i] = m_points.xyz[i + 1] = m_points.xyz[i + 2] = NAN;
        float R[9];
        std::copy(P.m, P.m + 9, R);
        orthonormalizeRotation3fInPlace(R);
        float up[3];
        worldYInCamera(R, up);
        int32_t count = 0;
        m_floorEstimator.estimate(estimate, count, m_points.xyz.data(), m_points.width, m_points.height, up);
        m_frameCounter = 0;
    }
    const float y = P.m[10];
    const float d = estimate[3];
    float a;
    // The limit is one-sided: with y = -1.0 and a margin of 0.3, d = -0.8 is accepted and d = -0.6
    // is not. Without an accepted floor the previous target moves along with the camera: last
    // height -1.00, target -1.20 and y = -0.95 give a = -1.15, and the pull below then yields
    // -0.97.
    if (!std::isnan(d) && d < y + m_floorMargin)
        a = d;
    else if (std::isnan(m_lastHeight) || std::isnan(m_floorHeight))
        a = y;
    else
        a = y - m_lastHeight + m_floorHeight;
    // Any numeric estimate narrows the margin, even one the test above turned down.
    if (!std::isnan(d))
        m_floorMargin = U::kFloorMargin;
    // Keeps the target rather than the pulled height, since the fallback above shifts it by the
    // camera's movement on a later call.
    m_floorHeight = a;
    P.m[10] = U::kFloorPull * a + (1.0f - U::kFloorPull) * y;
    m_inner->setPoseAtTime(P, t);
}

bool UprightRgbdTracker::trackDepthFrame(DepthFrameData& depth, std::shared_ptr<CameraImage> colourImage,
                                         Pose3f& pose)
{
    takeFrameAttitude();
    ++m_frameCounter;
    depth.prepareMillimeters();
    const double t = depth.metadata.computeExposureTiming().midExposure;
    if (VisualLogger::instance().verbosity() >= U::kRawViewVerbosity)
        showRaw(depth.millimeterImage, colourImage.get());
    Pose3f P;
    const bool ok = m_inner->trackDepthFrame(depth, colourImage, P);
    m_lastStatusCode = m_inner->lastStatus();
    m_lastStatusDetails = m_inner->lastStatusDetails();
    // Decided before a recovered pose overwrites the status, so a recovered frame still gets the
    // gravity turn and the clamp but never the floor pull.
    const bool trusted = ok && m_lastStatusCode >= U::kTrustedStatus;
    if (!ok) {
        Pose3f atTime;
        // With no usable pose for this time either, the frame fails, and the history is cleared if
        // it is in use.
        if (!m_inner->poseAtTime(atTime, t, nullptr) || atTime.hasNaN()) {
            if (m_imuMode.load() != 0 && m_poseHistory)
                m_poseHistory->clear();
            pose = Pose3f();
            return false;
        }
        P = atTime;
        m_inner->setPoseAtTime(P, t);
        m_lastStatusDetails.flag0 = false;
        m_lastStatusCode = U::kRecoveredStatus;
    }
    if (m_alignGravity)
        alignToGravity(P, t);
    if (m_anchorFloor && trusted)
        pullTowardsFloor(P, depth, t);
    // Comes last because the floor pull may move the height out of range; y = 0.35 becomes 0.2. A
    // height already in range causes no write-back.
    if (m_clampHeight) {
        const float y = P.m[10];
        if (y > U::kMaxHeight || y < U::kMinHeight) {
            P.m[10] = std::min(std::max(y, U::kMinHeight), U::kMaxHeight);
            m_inner->setPoseAtTime(P, t);
        }
    }
    // Taken after all corrections, so the next floor fallback measures movement from the height
    // actually returned.
    m_lastHeight = P.m[10];
    ReferencedPose state;
    state.pose = P;
    state.frameId = poseFrameId();
    // Exactly one of the two receives the corrected pose: the history when its mode is on and it
    // exists, otherwise the motion model.
    if (m_imuMode.load() != 0 && m_poseHistory)
        m_poseHistory->addSampleF(state, t, RgbdTrackerConstants::kHistorySampleStatus);
    else
        m_motionModel.updateWithTrackedState(state, t);
    pose = P;
    return true;
}

} // namespace bv
