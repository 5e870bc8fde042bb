#include "tracking/records/PoseByTime.h"

#include <cmath>

namespace bv {

namespace {

constexpr double kMillisecondsPerSecond = 1000.0;
// Magnitude below which a millisecond value converts to int64 without overflow (the range ends
// near 9.22e18).
constexpr double kKeyRange = 9.0e18;

} // namespace

int64_t poseTimeKey(double seconds)
{
    const double ms = seconds * kMillisecondsPerSecond;
    if (!(std::fabs(ms) < kKeyRange))
        return kNoPoseTimeKey;
    return static_cast<int64_t>(ms);
}

} // namespace bv
