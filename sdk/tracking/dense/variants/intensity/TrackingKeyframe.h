#pragma once

// The record of the live intensity tracker's references and frames: a photometric keyframe with
// the dense tracking frame of its depth (the dense depth tracker's record) and, for a model view,
// the match cost of the stored keyframe that textured it.

#include "tracking/dense/depthtracker/DepthReferenceBuilder.h"

#include <cmath>

namespace bv {

struct TrackingKeyframe : public DepthKeyframe {
    float matchCost = NAN; // 10 α² + d² of the texturing keyframe (radians, metres)
};

} // namespace bv
