#pragma once

// Small counts and tests the sparse frame decision policies share.

#include "tracking/dense/policies/SparsePolicyContext.h"

#include <cstdint>
#include <vector>

namespace bv {
namespace policy {

// A forced timestamp selects frames this close to it (seconds).
inline constexpr double kForcedTimestampTolerance = 0.01;

// Point matches of the live slot that are not rejected.
int32_t keptPointMatches(const SparsePolicyContext& context);
// Whether one of `timestamps` lies within the tolerance of `timestamp`.
bool nearForcedTimestamp(const std::vector<double>& timestamps, double timestamp);
// Index of the first camera of `frame` without the skip flag; -1 when none.
int32_t firstActiveCamera(const PolicyFrame& frame);
// Index of the last camera of `frame` without the skip flag; -1 when none.
int32_t lastActiveCamera(const PolicyFrame& frame);

} // namespace policy
} // namespace bv
