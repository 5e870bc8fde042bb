#pragma once

// A frame's time (seconds) as the sensors' messages give it: with six decimals for any time a
// clock gives (below 10^12 seconds), else in exponent form, so that no time (1e300, say) makes a
// message hundreds of characters long.

#include <cmath>
#include <cstdio>
#include <string>

namespace ntk {

inline std::string frameTimeText(double seconds)
{
    char text[32];
    std::snprintf(text, sizeof(text), std::isfinite(seconds) && std::fabs(seconds) < 1e12 ? "%.6f" : "%.6g", seconds);
    return text;
}

} // namespace ntk
