/*
 * Re-expresses a tracker pose in another camera's frame and measures, per axis, how far tracked
 * motion strays from known motion. Each addFrame call drops stale samples, takes the front of the
 * window as its reference, appends its own sample and rebuilds the result from blank. Frames
 * should arrive in rising time order, because only the front is examined. poseInFrameKind keeps no
 * state and does not touch the window.
 */
#include "xr/engine/PoseComparison.h"

#include "base/geometry/Rotations.h"

#include <cmath>

namespace PE {

namespace {

constexpr float kPi = 3.14159265358979323846f;

std::array<float, 3> translationOf(const Pose3f& pose)
{
    return {{pose.m[9], pose.m[10], pose.m[11]}};
}

// Axis times angle (radians) of the nearest rotation.
std::array<float, 3> rotationVectorOf(const Pose3f& pose)
{
    // Works on a copy, so the caller's pose keeps its small rotation drift while the quaternion
    // conversion gets a proper rotation.
    Pose3f rotation = pose;
    rotation.orthonormalize();
    const BVVector3<float> v =
        rotationVectorFromQuaternion3f(quaternionFromRotationMatrix3f(rotation.rotation()));
    return {{v.x, v.y, v.z}};
}

float wrapAngle(float angle)
{
    // One turn is enough for the difference of two components that each lie within ±π. For
    // example, 3.5 becomes about -2.78.
    if (angle < -kPi)
        return angle + 2.0f * kPi;
    if (angle > kPi)
        return angle - 2.0f * kPi;
    return angle;
}

} // namespace

Pose3f poseInFrameKind(const Pose3f& p, int32_t stateKind, int32_t requestedKind, const Pose3f& e1,
                       const Pose3f& e2)
{
    switch (requestedKind) {
    case 0:
        switch (stateKind) {
        case 0: return p;
        case 1: return p * e1.inversed();
        case 2: return p * e2.inversed();
        default: return Pose3f();
        }
    case 1:
        switch (stateKind) {
        case 0: return p * e1;
        case 1:
        case 4: return p;
        // Goes through kind 0: E2⁻¹ leads from kind 2 to kind 0, then E1 leads on to kind 1.
        case 2: return p * e2.inversed() * e1;
        default: return Pose3f();
        }
    case 2:
    case 4:
        switch (stateKind) {
        case 0: return p * e2;
        case 1: return p * e1.inversed() * e2;
        case 2:
        case 4: return p;
        default: return Pose3f();
        }
    case 3:
        return stateKind == 3 ? p : Pose3f();
    default:
        return Pose3f();
    }
}

void PoseComparison::addFrame(const Pose3f& given, const Pose3f& tracked, double frameTime,
                              double stateTime)
{
    const double referenceTime = frameTime - stateTime;
    while (!m_window.empty() && m_window.front().time < referenceTime - kTimeTolerance)
        m_window.pop_front();
    // The reference is taken before the new sample is appended; otherwise, with an empty window
    // and a state time of 0, the frame would be compared with itself.
    const bool haveOldest = !m_window.empty();
    const Sample oldest = haveOldest ? m_window.front() : Sample{};
    const Sample sample{frameTime,           referenceTime,          translationOf(given),
                        rotationVectorOf(given), translationOf(tracked), rotationVectorOf(tracked)};
    m_window.push_back(sample);
    m_result = PoseComparisonResult();
    // The negated test also returns on a NaN time, leaving the result all NaN.
    if (!haveOldest || !(std::fabs(oldest.time - referenceTime) <= kTimeTolerance))
        return;

    m_result.frameTime = frameTime;
    m_result.stateTime = stateTime;
    const float dt = float(sample.time - oldest.time);
    for (int i = 0; i < 3; ++i) {
        const float moved = sample.givenTranslation[i] - oldest.givenTranslation[i];
        // Example: given motion 0.02 m in 0.1 s is 0.2 m/s, above the limit; tracked motion of
        // 0.025 m then gives |0.005 / 0.02| = 0.25.
        if (std::fabs(moved / dt) > kMinTranslationRate)
            m_result.translationErrors[i] =
                std::fabs(((sample.trackedTranslation[i] - oldest.givenTranslation[i]) - moved) / moved);
        const float turned = wrapAngle(sample.givenRotation[i] - oldest.givenRotation[i]);
        const float trackedTurn = wrapAngle(sample.trackedRotation[i] - oldest.givenRotation[i]);
        if (std::fabs(turned / dt) > kMinRotationRate)
            m_result.rotationErrors[i] = std::fabs((trackedTurn - turned) / turned);
    }
}

} // namespace PE
