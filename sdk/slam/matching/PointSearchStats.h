#pragma once

#include <cstdint>

namespace bv {
namespace slam {

// Optional counters of a local-map point search.
struct ProjectionSearchStats {
    int32_t candidates = 0; // candidates searched
    int32_t visible = 0;    // candidates whose visible counter grew
    int32_t matches = 0;    // size of the output list after appending
};

} // namespace slam
} // namespace bv
