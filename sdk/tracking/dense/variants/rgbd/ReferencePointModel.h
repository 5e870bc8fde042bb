#pragma once

// The point model of an RGB-D reference frame: the 3-D points of its own valid depth plus older
// points, carried over from earlier references, that its depth image does not observe. When a
// reference is rebuilt, the previous reference's model is transferred into the new frame, the
// carried points are rendered into a model depth buffer and the holes of the new depth are
// filled from it (those pixels are then always selected for alignment). For cameras with a short
// focal length the new depth is first re-rendered with a halved focal length (zoom-out), so that
// the reference covers a wider view than the live frame.

#include "tracking/dense/variants/rgbd/RgbdTrackingFrame.h"

#include <cstdint>

namespace bv {

struct PointModelConstants {
    // Own plus carried points stay within this; carried points go oldest first.
    static constexpr int32_t kMaxModelPoints = 230400;
    // Comparable points above which the disagreement test can cancel the hole filling.
    static constexpr int32_t kMinComparablePoints = 5000;
    static constexpr double kMaxInconsistentFraction = 0.3;
    // Depth agreement: |f − z| ≤ a·s² + b·s + c metres, s = max(kMinAgreementDepth, f).
    static constexpr float kAgreementA = 0.00125f;
    static constexpr float kAgreementB = 0.0125f;
    static constexpr float kAgreementC = 0.02f;
    static constexpr float kMinAgreementDepth = 0.5f;
    // Points nearer than this (metres; behind the camera, too) are dropped before projecting.
    static constexpr float kMinPointDepth = 0.01f;
    // The largest splat diameter in pixels.
    static constexpr float kMaxSplatPixels = 8.0f;
};

// Replaces level 0's depth by the same view rendered with the focal lengths × factor (principal
// point kept; nearest neighbour, NaN outside the old view) and clears levelsReady.
void zoomOut(RgbdTrackingFrame& frame, float factor);

// Transfers previous's point model into frame through T (previous camera to frame camera): points
// that land on a valid depth pixel of frame are dropped, others are splatted into frame's model
// depth (when inside the image) and kept one transfer older; frame's own valid pixels join as
// age 0. When more than kMinComparablePoints land on valid depth and more than 30 % of them
// disagree with it, nothing is carried and no hole is filled. Otherwise the oldest carried points
// are dropped to keep the model within kMaxModelPoints and the holes of frame's depth are filled
// (fillDepthFromModel). previous is not changed.
void mergeModel(RgbdTrackingFrame& frame, const RgbdTrackingFrame& previous, const Pose3f& T);

// Fills level 0's holes from the model depth and marks them in modelFilled.
void fillDepthFromModel(RgbdTrackingFrame& frame);

} // namespace bv
