#pragma once

// The process-wide level of the library's timing monitors: a monitor records a sample only while
// the level is at least the monitor's own level. 1 at start; the engine sets it from its start-up
// arguments.

#include <cstdint>

namespace bv {

int8_t performanceMonitorLevel();
void setPerformanceMonitorLevel(int8_t level);

} // namespace bv
