#pragma once

#include <cstdint>

namespace bv {
namespace slam {

// One result of a matcher: the query (or candidate) index, the matched keypoint or segment index
// and the cost (a Hamming distance or an integer line cost). A single-landmark search reports
// query 0.
struct KeypointPairMatch {
    static constexpr uint64_t kNone = ~uint64_t(0);

    uint64_t query = kNone;
    uint64_t index = kNone;
    uint64_t cost = kNone;
};

} // namespace slam
} // namespace bv
