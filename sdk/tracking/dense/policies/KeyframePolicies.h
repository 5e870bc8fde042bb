#pragma once

// The keyframe-selection policies of the sparse SLAM world: which frame becomes the next keyframe.
// Each answers the frame's handle, or an empty handle for none, and answers none while the World's
// keyframing is off.

#include "tracking/dense/policies/SparsePolicyContext.h"

namespace bv {

// Always none.
PolicyFrameHandle neverKeyframe(const SparsePolicyContext& context);
// The live frame when the reference keyframe left the map, or when both the share and the number
// of its tracked (not rejected) point matches fall below their limits.
PolicyFrameHandle ratioKeyframePolicy(const SparsePolicyContext& context);
// The live frame when the keyframe criterion holds for one of its cameras (in order, skipped
// cameras left out), or for the frame as a whole when it has no camera records.
PolicyFrameHandle criteriaKeyframePolicy(const SparsePolicyContext& context);
// The live frame when the map is empty or the configured number of frames has passed since the
// latest keyframe.
PolicyFrameHandle intervalKeyframePolicy(const SparsePolicyContext& context);
// Picks from the World's recent frames: the first while the map is empty, else the last once
// enough frames passed and the matches fell off (never with fewer than 15 matches).
PolicyFrameHandle windowKeyframePolicy(const SparsePolicyContext& context);
// The live frame when the map is empty or one of the forced keyframe timestamps lies within
// 0.01 s of the live timestamp.
PolicyFrameHandle timestampKeyframePolicy(const SparsePolicyContext& context);
// The first non-empty answer of the configured member policies.
PolicyFrameHandle firstMatchKeyframePolicy(const SparsePolicyContext& context);

} // namespace bv
