/*
 * Limits the caller's lane count to what build and processor support.
 */
#include "lane_width.h"

namespace marv {

bool processorHasAvx2()
{
#if defined(__x86_64__)
    static const bool avx2 = __builtin_cpu_supports("avx2");
    return avx2;
#else
    return false;
#endif
}

int laneWidth(int allowed)
{
    // Without AVX2, an allowed 8 falls through to the narrower choices.
    if (allowed >= 8 && processorHasAvx2())
        return 8;
#if defined(__SSE2__)
    if (allowed >= 4)
        return 4;
#endif
    return 1;
}

} // namespace marv
