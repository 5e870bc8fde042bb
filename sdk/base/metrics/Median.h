#pragma once

// The median of a list of values, the 0.5 quantile: the middle value of the sorted values, the
// mean of the two middle ones for an even count. Values that are not numbers take no part; with no
// value left the median is NaN. The list is taken by value and partly reordered.

#include <vector>

namespace bv {

double medianOf(std::vector<double> values);

} // namespace bv
