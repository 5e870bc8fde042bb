#pragma once

// Names of the sparse SLAM's run metrics. Each metric is an entry of the library's text table; its
// name in a metrics registry, and in the configuration's enabled-flag list that switches it on, is
// that entry ("sparseMetric" followed by the entry's number). One name serves both, so a stage
// records under the name the export and the flag test look for.

#include "base/options/TextTable.h"

#include <string>

namespace bv {
namespace slam {

// The metric of text `text` (342 to 361, 1010 to 1022, 1131, 1132, 1169 to 1178, 1183 to 1189).
inline std::string sparseMetricName(int text) { return textTableEntry(text); }

// The per-level series: the metric's name followed by the pyramid level in decimal.
inline std::string sparseLevelMetricName(int text, int level)
{
    return sparseMetricName(text) + std::to_string(level);
}

// The three gravity components of the live frame, exported when gravity is known.
inline constexpr const char* kGravityInWorldMetric = "sparseGravityInWorld";

} // namespace slam
} // namespace bv
