#include "base/profiling/RunningStatistics.h"

#include <cmath>
#include <limits>

namespace bv {

namespace {

constexpr double kLargest = std::numeric_limits<double>::max();
constexpr double kUnset = std::numeric_limits<double>::quiet_NaN();

} // namespace

void RunningStatistics::init()
{
    count = mean = sumOfSquares = variance = 0;
    periodCount = meanPeriod = 0;
    minimum = minimumPeriod = kLargest;
    maximum = maximumPeriod = -kLargest;
    firstTimestamp = lastTimestamp = lastValue = lastPeriod = kUnset;
}

void RunningStatistics::addSample(double t, double v)
{
    if (std::isnan(firstTimestamp))
        firstTimestamp = t;
    const double n = count + 1;
    const double oldMean = mean;
    count = n;
    mean = oldMean + (v - oldMean) / n;
    sumOfSquares += (v - mean) * (v - oldMean);
    variance = sumOfSquares / (n - 1);
    if (v < minimum)
        minimum = v;
    if (v > maximum)
        maximum = v;
    if (!std::isnan(lastTimestamp)) {
        const double d = t - lastTimestamp;
        const double k = periodCount;
        periodCount = k + 1;
        meanPeriod = (k * meanPeriod + d) / (k + 1);
        if (d < minimumPeriod)
            minimumPeriod = d;
        if (d > maximumPeriod)
            maximumPeriod = d;
        lastPeriod = d;
    }
    lastValue = v;
    lastTimestamp = t;
}

void RunningStatistics::reset()
{
    count = mean = sumOfSquares = variance = 0;
    periodCount = meanPeriod = 0;
    minimum = minimumPeriod = kLargest;
    maximum = maximumPeriod = -kLargest;
    firstTimestamp = lastTimestamp;
}

} // namespace bv
