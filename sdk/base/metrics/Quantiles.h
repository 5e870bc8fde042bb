#pragma once

// Quantiles of a series by rank: the values that are numbers, sorted ascending, and for each
// probability p the element at index (int)(n · p), n the count in single precision. No
// interpolation: the median of an even count is the upper of the two middle values ({1, 2, 3, 4}
// gives 3). Values that are not numbers take no part; with none left every quantile is NaN.
// (bv::medianOf, beside it, averages the two middle values instead.)

#include <vector>

namespace bv {

// One result per probability; probabilities are expected in [0, 1), a larger one gives the
// largest value.
std::vector<double> computeQuantiles(const std::vector<double>& values,
                                     const std::vector<float>& probabilities);

// The 0.5 quantile of computeQuantiles.
double median(const std::vector<double>& values);

} // namespace bv
