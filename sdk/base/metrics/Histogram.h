#pragma once

// Histogram statistics of a run's measured values over [minimum, maximum): the bin counts at a
// given number of bins per unit and the summary figures the statistics were computed with. The
// sparse SLAM world fills them; the metrics registry exports them.

#include <cmath>
#include <cstddef>
#include <vector>

namespace bv {

struct Histogram {
    double maximum = 0;
    double minimum = 0;
    double binsPerUnit = 0;
    std::vector<double> bins;
    double mean = NAN;
    double median = NAN;
    double standardDeviation = NAN;
    double medianAbsoluteDeviation = NAN;
    double totalWeight = 0;

    Histogram() = default;
    // Empty bins covering [minimum, maximum) at binsPerUnit bins per unit (none for an empty or
    // unusable range).
    Histogram(double minimum, double maximum, double binsPerUnit)
        : maximum(maximum), minimum(minimum), binsPerUnit(binsPerUnit)
    {
        const double count = (maximum - minimum) * binsPerUnit;
        if (std::isfinite(count) && count > 0 && count < 1e7)
            bins.assign(std::size_t(std::ceil(count)), 0.0);
    }
};

} // namespace bv
