// The tracker wrapper's orientation hold: while the inner tracker is weak the wrapper keeps the
// position of the last good frame (the anchor) and turns its orientation by the rotation the IMU
// measured since then, taken from a second pose history fed with every IMU event.

#include "tracking/composite/TrackerWrapper.h"

#include "base/geometry/QuaternionMath3d.h"
#include "tracking/composite/TrackerWrapperMath.h"
#include "tracking/history/PoseHistory.h"

#include <algorithm>
#include <cmath>

namespace bv {

namespace {

// Rotation mode of the orientation history's lookups: turn on at the newest rate past the data.
constexpr int32_t kHoldRotationMode = 2;
// Translation mode of the hold's lookups: hold the newest position.
constexpr int32_t kHoldTranslationMode = 1;
// Shared by holdStep and holdQuery, so that a held frame and a later query read the orientation
// history in the same way.
constexpr int32_t kHoldLookbackPoses = 3;
// Sample kind of the held samples: orientation only.
constexpr int32_t kHeldSampleKind = 1;

// NaN in all four components marks an orientation as unknown. holdStep tests only component 3 of
// the anchor's orientation, so the four must be set together.
void setNaN4(float q[4]) { q[0] = q[1] = q[2] = q[3] = NAN; }

// Detects a sample without a position: m[9] to m[11] are the translation, which holdStep stores as
// NaN in its history samples.
bool translationHasNaN(const Pose3f& pose)
{
    return std::isnan(pose.m[9]) || std::isnan(pose.m[10]) || std::isnan(pose.m[11]);
}

} // namespace

// The NaN time is what holdDecision tests before it starts a hold, so after a reset no hold begins
// until a frame has been accepted into the orientation history again.
void TrackerWrapper::resetHoldAnchor()
{
    m_anchorTime = NAN;
    m_anchorPose = Pose3f();
    setNaN4(m_anchorOrientation);
}

// Takes the IMU's orientation from the history's gravity lookup and multiplies it on the right by
// the inverse IMU-from-camera rotation. On failure q stays NaN, which matters because two of the
// callers store it as the anchor's orientation without looking at the return value.
bool TrackerWrapper::cameraOrientationAt(double t, float q[4])
{
    setNaN4(q);
    if (!m_orientationHistory)
        return false;
    float gravity[3];
    double imu[4];
    PoseQueryStatus status;
    m_orientationHistory->gravityAt(t, kSmoothedOrientations, kHoldRotationMode, gravity, imu,
                                    &status);
    if (status.gravityQuality == 0)
        return false;
    double inverse[4];
    {
        // The lock covers just the copy of the published extrinsic; the product below works on the
        // local one.
        std::lock_guard<std::mutex> lock(m_publishedMutex);
        std::copy(m_published.imuFromCameraInverse, m_published.imuFromCameraInverse + 4, inverse);
    }
    double camera[4];
    quaternionProduct3d(imu, inverse, camera);
    for (int i = 0; i < 4; ++i)
        q[i] = static_cast<float>(camera[i]);
    return true;
}

// Chooses between holding and passing the inner result through, with hysteresis. A hold starts at
// status 1 or lower but continues at status 2 while flag0 or flag1 is set: status 2 with flag1
// keeps a held wrapper held and leaves a tracking one tracking. A frame that is not held renews or
// drops the anchor.
bool TrackerWrapper::holdDecision(bool result, double t, bool previousHeld, Pose3f& pose)
{
    const bool mayHold = m_options.useOrientationHold && result && !std::isnan(m_anchorTime);
    const TrackerStatusDetails& details = m_lastStatusDetails;
    bool hold;
    if (m_forceOrientationHold && mayHold) {
        hold = true;
    } else if (previousHeld) {
        hold = mayHold && m_lastStatusCode <= 2 && (details.flag0 || details.flag1);
        // Once holding, the wrapper stays there until the post-tracking filter has its warm-up
        // measurements, even if tracking has recovered. With 10 required and 4 taken, a status of
        // 3 is still held. This path does not need mayHold.
        const bool warmingUp = m_options.usePostTrackingFilter && m_filterFeedingEnabled &&
                               m_filterMeasurements < m_options.warmUpMeasurements &&
                               !m_options.answerDuringWarmUp;
        hold = hold || warmingUp;
    } else {
        hold = mayHold && m_lastStatusCode <= 1;
    }
    // holdStep uses the history without checking it, so a missing one overrides every reason to
    // hold, the warm-up included.
    if (!m_orientationHistory)
        hold = false;
    if (hold) {
        result = holdStep(t, pose);
        // Done on the frame that starts a hold, not on later ones, and after holdStep, which still
        // reads the inner status.
        if (!previousHeld && kMinStatusForAnchor > 0)
            m_inner->clearStatus();
        return result;
    }
    if (!m_options.useOrientationHold || !m_orientationHistory)
        return result;
    // A pose the history accepts becomes the new anchor, and one it refuses removes the old anchor
    // too. If the IMU orientation is unknown at t, the anchor keeps NaN there and holdStep falls
    // back to the history's rotation.
    if (addPoseToHistory(*m_orientationHistory, m_inner->lastStatus(), t, pose)) {
        m_anchorPose = pose;
        m_anchorTime = t;
        cameraOrientationAt(t, m_anchorOrientation);
    } else {
        resetHoldAnchor();
    }
    return result;
}

// On entry pose is the inner tracker's result, on success it is the held pose. The rotation comes
// from the orientation history or the anchor, the position from the anchor or, with a good enough
// inner status, from the incoming pose.
bool TrackerWrapper::holdStep(double t, Pose3f& pose)
{
    PoseQueryStatus status;
    const Pose3f lookup = m_orientationHistory->sampleAt(t, kHoldRotationMode, kHoldTranslationMode,
                                                         kHoldLookbackPoses, &status);
    // Leaves before the anchor or the last status is touched, so a failed lookup changes nothing
    // but pose.
    if (status.translationQuality == 0 || status.rotationQuality == 0) {
        pose = Pose3f();
        return false;
    }
    float rotation[9];
    std::copy(lookup.m, lookup.m + 9, rotation);
    float now[4];
    // The looked-up rotation stands unless both IMU orientations are known. The change is
    // inverse(anchor) · now, a turn in the camera's own axes, hence it multiplies the anchor's
    // rotation on the right.
    if (!m_options.holdUsesHistoryRotation && cameraOrientationAt(t, now) &&
        !std::isnan(m_anchorOrientation[3])) {
        // The anchor's orientation turned by the IMU rotation since the anchor.
        float anchor[4], anchorInverse[4], change[4], turned[4];
        wrappermath::quaternionOfPose(m_anchorPose, anchor);
        quaternionInverse3f(m_anchorOrientation, anchorInverse);
        wrappermath::multiplyQuaternions(anchorInverse, now, change);
        wrappermath::multiplyQuaternions(anchor, change, turned);
        wrappermath::rotationOfQuaternion(turned, rotation);
    }
    const Pose3f incoming = pose;
    Pose3f out = Pose3f::identity();
    std::copy(rotation, rotation + 9, out.m);
    out.orthonormalize();
    // The anchor is renewed after the rotation above was computed from the old one, so this frame
    // still gives the held rotation, with the incoming position. m_anchorValid also lets holdQuery
    // take positions from the filter.
    if (m_inner->lastStatus() >= kMinStatusForAnchor) {
        m_anchorPose = incoming;
        m_anchorValid = true;
        m_anchorTime = t;
        cameraOrientationAt(t, m_anchorOrientation);
        std::copy(incoming.m + 9, incoming.m + 12, out.m + 9);
    } else {
        m_anchorValid = false;
        std::copy(m_anchorPose.m + 9, m_anchorPose.m + 12, out.m + 9);
    }
    ReferencedPose held;
    held.pose = out;
    // The history gets the rotation without a position, so that a held position does not pass for
    // a measured one; out keeps its translation for the caller.
    held.pose.m[9] = held.pose.m[10] = held.pose.m[11] = NAN;
    held.frameId = poseFrameId();
    extrinsicInverses(held.frameTransform1, held.frameTransform2);
    m_orientationHistory->addSampleF(held, t, kHeldSampleKind);

    m_lastStatusCode = std::max(m_inner->lastStatus(), 0);
    TrackerStatusDetails details = m_inner->lastStatusDetails();
    // flag0 is folded into flag1 before it is cleared; the other order would lose it.
    details.flag1 = details.flag1 || details.flag0;
    details.flag0 = false;
    details.flag3 = false;
    details.flag5 = true;
    m_lastStatusDetails = details;
    pose = out;
    return true;
}

// Needs an orientation history, which it does not check. Rotation, frame id and extrinsics come
// from the sample.
bool TrackerWrapper::holdQuery(const StateQuery& query, const TrackerStatusDetails& details,
                               StateQueryAnswer& answer)
{
    PoseQueryStatus status;
    const PoseSample sample = m_orientationHistory->fullSampleAt(
        query.time, kHoldRotationMode, kHoldTranslationMode, kHoldLookbackPoses, &status);
    answer.state.pose = sample.pose.toFloat();
    answer.state.frameId = sample.frameId;
    answer.state.frameTransform1 = sample.frameTransform1.toFloat();
    answer.state.frameTransform2 = sample.frameTransform2.toFloat();
    // The filter supplies the translation alone. If it cannot answer, the sample's own translation
    // remains and, when NaN, fails the test below.
    if (m_anchorValid) {
        StateQuery filterAt;
        filterAt.time = query.time;
        filterAt.option = query.option;
        StateQueryAnswer filtered;
        if (filterQuery(filterAt, details, filtered))
            std::copy(filtered.state.pose.m + 9, filtered.state.pose.m + 12,
                      answer.state.pose.m + 9);
    }
    answer.status = status;
    // Held samples carry no translation: without one from the filter there is no position to
    // answer with.
    if (status.translationQuality != 0 && status.rotationQuality != 0 &&
        !translationHasNaN(answer.state.pose))
        return true;
    answer.state = ReferencedPose();
    return false;
}

} // namespace bv
