#pragma once

// The library's monotonic clock. Every time stamp of the SDK (samples, periods, frame times)
// comes from it; it never jumps with the wall clock.

#include <atomic>
#include <cstdint>

namespace bv {

// Nanoseconds of the monotonic clock since an arbitrary start.
std::int64_t steadyClockNanoseconds();

// Converts a counter reading of `ticks` at `frequency` ticks per second to nanoseconds as
// (ticks / f) * 10^9 + ((ticks mod f) * 10^9) / f, which stays within 64 bits where ticks * 10^9
// would not. 0 for a frequency of 0 or less.
std::int64_t counterTicksToNanoseconds(std::int64_t ticks, std::int64_t frequency);

// The same clock in milliseconds, truncated to whole microseconds.
double nowInMilliseconds();

// The same clock in seconds, truncated to whole microseconds (the SDK time stamp).
double timestampNowSeconds();
// The same, under the name the frame code uses.
inline double nowInSeconds() { return timestampNowSeconds(); }

} // namespace bv
