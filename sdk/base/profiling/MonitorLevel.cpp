#include "base/profiling/MonitorLevel.h"

#include <atomic>

namespace bv {

namespace {

std::atomic<int8_t>& levelWord()
{
    static std::atomic<int8_t> level{1};
    return level;
}

} // namespace

int8_t performanceMonitorLevel() { return levelWord().load(); }

void setPerformanceMonitorLevel(int8_t level) { levelWord().store(level); }

} // namespace bv
