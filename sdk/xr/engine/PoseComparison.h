#pragma once

// Comparison of tracked poses with given ones while the engine runs with a known pose per frame,
// and the frame-kind table that expresses a tracker pose in another camera's frame.
//
// The comparison keeps a short window of samples (given and tracked pose per frame). For a frame
// at time x whose tracker state carries the time value h, it looks for the sample taken at
// x − h (within 1 ms) and compares, per axis, how far the tracker moved from that sample's given
// pose against how far the given pose moved: error = |(tracked − reference − moved) / moved|.
// Axes that moved slower than 0.05 m/s (translation) or 5 degrees per second (rotation, each
// rotation-vector component) give NaN.

#include "base/geometry/Pose3.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <deque>
#include <limits>

namespace PE {

// P (a pose of frame kind `stateKind`) expressed in frame kind `requestedKind`, with E1 and E2
// the extrinsic transforms relating kinds 1 and 2 (and 4) to kind 0:
//   requested 0:      P, P·E1⁻¹, P·E2⁻¹ from states 0, 1, 2;
//   requested 1:      P·E1, P, P·E2⁻¹·E1, P from states 0, 1, 2, 4;
//   requested 2 or 4: P·E2, P·E1⁻¹·E2, P, P from states 0, 1, 2, 4;
//   requested 3:      P from state 3;
// the unset pose (all NaN) for every other pair.
Pose3f poseInFrameKind(const Pose3f& pose, int32_t stateKind, int32_t requestedKind,
                       const Pose3f& e1, const Pose3f& e2);

struct PoseComparisonResult {
    double frameTime = std::numeric_limits<double>::quiet_NaN();
    double stateTime = std::numeric_limits<double>::quiet_NaN(); // h of the comparison
    std::array<float, 3> translationErrors{{NAN, NAN, NAN}};
    std::array<float, 3> rotationErrors{{NAN, NAN, NAN}};
};

class PoseComparison
{
public:
    // Samples of the window may be this far (seconds) from the reference time.
    static constexpr double kTimeTolerance = 0.001;
    static constexpr float kMinTranslationRate = 0.05f;                  // m/s
    static constexpr float kMinRotationRate = 0.08726646259971647f;      // rad/s (5 degrees/s)

    // One frame: the given pose G and the tracker's pose K (already in G's frame kind; unset
    // when the tracker's state cannot be expressed there), the frame time x and the state's
    // time value h (seconds). Drops the samples older than x − h − 0.001, appends this one and
    // sets the result (NaN when no sample lies within 1 ms of x − h).
    void addFrame(const Pose3f& given, const Pose3f& tracked, double frameTime, double stateTime);

    const PoseComparisonResult& result() const { return m_result; }
    size_t windowSize() const { return m_window.size(); }

private:
    struct Sample {
        double time;
        double referenceTime;
        std::array<float, 3> givenTranslation;
        std::array<float, 3> givenRotation;   // rotation vector, radians
        std::array<float, 3> trackedTranslation;
        std::array<float, 3> trackedRotation;
    };

    std::deque<Sample> m_window;
    PoseComparisonResult m_result;
};

} // namespace PE
