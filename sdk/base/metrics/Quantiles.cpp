#include "base/metrics/Quantiles.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace bv {

std::vector<double> computeQuantiles(const std::vector<double>& values,
                                     const std::vector<float>& probabilities)
{
    std::vector<double> numbers;
    numbers.reserve(values.size());
    std::copy_if(values.begin(), values.end(), std::back_inserter(numbers),
                 [](double v) { return !std::isnan(v); });
    std::vector<double> out(probabilities.size(), std::numeric_limits<double>::quiet_NaN());
    if (numbers.empty())
        return out;
    std::sort(numbers.begin(), numbers.end());
    const float count = float(numbers.size());
    for (size_t i = 0; i < probabilities.size(); ++i) {
        // A probability of 1 or more (or a negative or NaN one) would index outside the series.
        const float position = count * probabilities[i];
        size_t index = 0;
        if (position >= count)
            index = numbers.size() - 1;
        else if (position > 0.0f)
            index = size_t(position);
        out[i] = numbers[index];
    }
    return out;
}

double median(const std::vector<double>& values) { return computeQuantiles(values, {0.5f})[0]; }

} // namespace bv
