#pragma once

// The recovery-reference policies of the sparse SLAM world: while the World recovers (status 3),
// which frame serves as the recovery reference. Each answers the frame's handle or an empty one,
// and none while recovery is off. The interval, match, coverage, motion and brightness policies
// answer the live frame when there is no recovery reference yet or the World tracks (status 1).

#include "tracking/dense/policies/SparsePolicyContext.h"

namespace bv {

// The live frame once the configured number of frames passed since the reference.
PolicyFrameHandle intervalReferencePolicy(const SparsePolicyContext& context);
// In status 3 only: the live frame when its point matches are too few, or too small a share of
// all its matches.
PolicyFrameHandle matchReferencePolicy(const SparsePolicyContext& context);
// Never replaces an existing reference while recovering.
PolicyFrameHandle coverageReferencePolicy(const SparsePolicyContext& context);
// The live frame when its pose is set and it moved too far from the reference (exceedsMotion).
PolicyFrameHandle motionReferencePolicy(const SparsePolicyContext& context);
// The live frame when its mean image intensity differs too much from the reference camera's.
PolicyFrameHandle brightnessReferencePolicy(const SparsePolicyContext& context);
// The live frame when there is no reference, or when a forced reference timestamp lies within
// 0.01 s of the live timestamp.
PolicyFrameHandle timestampReferencePolicy(const SparsePolicyContext& context);
// The first non-empty answer of the configured member policies.
PolicyFrameHandle firstMatchReferencePolicy(const SparsePolicyContext& context);

// The motion check between the live frame and the recovery reference: true when the relative
// rotation exceeds the angle limit, the relative translation the distance limit, or (with the
// overlap test) the live camera keeps less than 0.75 of its view under the relative rotation.
// False without a live frame or a recovery reference.
bool exceedsMotion(const SparsePolicyContext& context);

} // namespace bv
