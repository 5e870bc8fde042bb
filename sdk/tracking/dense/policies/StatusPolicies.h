#pragma once

// The status policies of the sparse SLAM world: the status code the World moves to (1 or 3, whose
// meaning is the World's; in 3 it runs from a recovery reference). Each answers the current
// status while the World's status policy is inactive, and 1 when a release rule holds
// (keyframe-based release of a non-keyframe with the release flag set; an external component
// that is checked, present and not ready).

#include "tracking/dense/policies/SparsePolicyContext.h"

#include <cstdint>

namespace bv {

// 3 while tracking or within the frame window after the last good frame; else 1.
int32_t windowStatusPolicy(const SparsePolicyContext& context);
// Keeps the status while there is no last good time; 3 while tracking or past the time limit;
// keeps it while holding; 1 once the hold time passed since the last good time; else 3.
int32_t timeStatusPolicy(const SparsePolicyContext& context);
// By the number of point matches and their share of all matches.
int32_t matchStatusPolicy(const SparsePolicyContext& context);
// By the share of a 5-column grid over the last active camera that holds point matches.
int32_t coverageStatusPolicy(const SparsePolicyContext& context);
// The first member answer that differs from the current status; else the current status.
int32_t firstChangeStatusPolicy(const SparsePolicyContext& context);

} // namespace bv
