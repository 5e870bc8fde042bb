#pragma once

#include "base/geometry/BVVector.h"

#include <string>
#include <vector>

// Low-pass smoothing of error series without moving them in time: a recursive (IIR) filter, run
// forward and then backward over the series extended at both ends by odd reflection, each pass
// started in the steady state of its first value. All arithmetic in doubles; no state between
// calls.

namespace bv {

// What a filter call reports: empty `error` on success, else the reason (the output untouched).
struct FilterResult {
    std::string error;
    bool ok() const { return error.empty(); }
};

// Filters x into y (resized to x) with feed-forward coefficients b and feedback coefficients a
// (both divided by a[0] when it is not 1), transposed direct form II. z holds the initial
// conditions on entry (missing ones count as 0) and, max(|a|, |b|) − 1 values on return, the
// state the last output was formed with. Rejects empty, all-zero and a[0] = 0 feedback coefficients.
FilterResult iirFilter(std::vector<double> b, std::vector<double> a, const std::vector<double>& x,
                       std::vector<double>& y, std::vector<double>& z);

// y = x filtered forward and backward (zero phase), same length as x. x must be longer than
// 3·(n − 1) samples, n = max(|a|, |b|) ≥ 2, the filter's order plus one.
FilterResult zeroPhaseFilter(std::vector<double> b, std::vector<double> a,
                             const std::vector<double>& x, std::vector<double>& y);

// Each component of the series replaced by its zero-phase low-pass version: an 8th-order
// Butterworth design with its cutoff at 0.125 of the Nyquist frequency. Needs at least 25
// samples; on a rejection the series is left as it was.
FilterResult smoothVector3Series(std::vector<BVVector3<double>>& series);

} // namespace bv
