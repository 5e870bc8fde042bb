#pragma once

// Names of the sparse SLAM's run metrics. Each metric has a number in the library's text table;
// its name in a metrics registry, and in the configuration's enabled-flag list that switches it
// on, is "sparseMetric" followed by that number. One name serves both, so a stage records under
// the name the export and the flag test look for.

#include <string>

namespace bv {
namespace slam {

inline std::string sparseMetricName(int text) { return "sparseMetric" + std::to_string(text); }

// The per-level series: the metric's name followed by the pyramid level in decimal.
inline std::string sparseLevelMetricName(int text, int level)
{
    return sparseMetricName(text) + std::to_string(level);
}

// The three gravity components of the live frame, exported when gravity is known.
inline constexpr const char* kGravityInWorldMetric = "sparseGravityInWorld";

} // namespace slam
} // namespace bv
