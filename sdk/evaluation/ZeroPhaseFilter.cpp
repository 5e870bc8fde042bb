/*
 * Smooths a series without delaying it by running a recursive filter forwards and then backwards
 * over it. smoothVector3Series splits vectors into components and passes each to zeroPhaseFilter,
 * which extends the data at both ends, works out a settled starting state and calls iirFilter
 * twice. Coefficients are taken by value, so normalise changes copies and the shared constants
 * stay as they are. Failures travel up as a FilterResult holding a message.
 */
#include "evaluation/ZeroPhaseFilter.h"

#include <Eigen/Dense>

#include <algorithm>

namespace bv {

namespace {

// The 8th-order Butterworth low-pass at 0.125 of the Nyquist frequency, rounded to the digits
// given; these values are the design (its DC gain sum(b)/sum(a) is 0.99995, not 1).
const std::vector<double> kSmoothingB = {8.88199322e-07, 7.10559458e-06, 2.4869581e-05,
                                         4.9739162e-05,  6.21739525e-05, 4.9739162e-05,
                                         2.4869581e-05,  7.10559458e-06, 8.88199322e-07};
// Nine coefficients make n = 9, so zeroPhaseFilter extends each end by 3 · 8 = 24 samples and
// needs at least 25 to work on.
const std::vector<double> kSmoothingA = {1.0,          -5.98842478, 15.88837987,
                                         -24.35723742, 23.57037937, -14.72938334,
                                         5.80019014,   -1.31502712, 0.13135067};

const char* const kEmptyFeedback = "The feedback filter coefficients are empty.";
const char* const kZeroFeedback =
    "At least one of the feedback filter coefficients has to be non-zero.";
const char* const kZeroFirstFeedback = "First feedback coefficient has to be non-zero.";
const char* const kTooShort =
    "Input data too short! Data must have length more than 3 times filter order.";

// The feedback checks, then both vectors divided by a[0].
FilterResult normalise(std::vector<double>& b, std::vector<double>& a)
{
    if (a.empty())
        return {kEmptyFeedback};
    if (std::all_of(a.begin(), a.end(), [](double v) { return v == 0.0; }))
        return {kZeroFeedback};
    if (a[0] == 0.0)
        return {kZeroFirstFeedback};
    if (a[0] != 1.0) {
        // Copied first because the loop overwrites a[0] with 1, and the remaining divisions still
        // need the old value.
        const double first = a[0];
        for (double& v : a)
            v /= first;
        for (double& v : b)
            v /= first;
    }
    return {};
}

} // namespace

// z carries the starting state in and is overwritten. y must be a different vector from x, since
// earlier inputs are read again after their outputs are written.
FilterResult iirFilter(std::vector<double> b, std::vector<double> a, const std::vector<double>& x,
                       std::vector<double>& y, std::vector<double>& z)
{
    FilterResult checked = normalise(b, a);
    if (!checked.ok())
        return checked;
    const std::size_t n = std::max(a.size(), b.size());
    a.resize(n, 0.0);
    b.resize(n, 0.0);
    // The extra last entry, 0 when z comes in shorter, lets the highest j read z[j] like the
    // others.
    z.resize(n, 0.0);
    y.resize(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) {
        // Runs downwards because z[j − 1] builds on the z[j] just updated. While i < n − 1 the
        // higher entries still hold the starting state: at i = 1 only j = 1 runs, and z[0] takes
        // in the initial z[1].
        for (std::size_t j = n - 1; j >= 1; --j) {
            if (i >= j)
                z[j - 1] = b[j] * x[i - j] - a[j] * y[i - j] + z[j];
        }
        y[i] = b[0] * x[i] + z[0];
    }
    z.resize(n - 1);
    return {};
}

FilterResult zeroPhaseFilter(std::vector<double> b, std::vector<double> a,
                             const std::vector<double>& x, std::vector<double>& y)
{
    const std::size_t n = std::max(a.size(), b.size());
    a.resize(n, 0.0);
    b.resize(n, 0.0);
    if (n < 2)
        return {kTooShort};
    const std::size_t edge = 3 * (n - 1);
    if (x.size() <= edge)
        return {kTooShort};
    // Normalised here already so that the steady state below is that of the filter that runs.
    FilterResult checked = normalise(b, a);
    if (!checked.ok())
        return checked;

    // Steady-state initial conditions for a unit step: M·zi = r.
    const int order = int(n) - 1;
    Eigen::MatrixXd m = Eigen::MatrixXd::Zero(order, order);
    Eigen::VectorXd r(order);
    for (int k = 0; k < order; ++k) {
        // Each row states that the filter's state no longer changes when input 1 gives output b[0]
        // + zi[0]; this presumes a[0] = 1. With b = {0.5, 0} and a = {1, −0.5} it reads 0.5·zi =
        // 0.25, so zi = 0.5 and the output is 1 from the first sample.
        r[k] = b[k + 1] - a[k + 1] * b[0];
        m(k, 0) = k == 0 ? 1.0 + a[1] : a[k + 1];
        if (k >= 1)
            m(k, k) = 1.0;
        if (k + 1 < order)
            m(k, k + 1) = -1.0;
    }
    const Eigen::VectorXd zi = m.fullPivLu().solve(r);

    // Odd reflection about both end values.
    const std::size_t length = x.size();
    std::vector<double> extended;
    extended.reserve(length + 2 * edge);
    // With edge = 3, the series 1, 2, 4, 7 gets −5, −2, 0 in front and 10, 12, 13 behind, so value
    // and slope carry on across both ends. The length check above keeps x[edge] in range.
    for (std::size_t k = edge; k >= 1; --k)
        extended.push_back(2.0 * x[0] - x[k]);
    extended.insert(extended.end(), x.begin(), x.end());
    for (std::size_t k = 2; k <= edge + 1; ++k)
        extended.push_back(2.0 * x[length - 1] - x[length - k]);

    std::vector<double> state(static_cast<std::size_t>(order));
    std::vector<double> forward;
    // The filter is linear, so the unit-step state scaled by the first value suits a signal that
    // had long rested there, which avoids a start-up transient.
    for (int k = 0; k < order; ++k)
        state[std::size_t(k)] = zi[k] * extended.front();
    iirFilter(b, a, extended, forward, state);

    // Filtering the reversed output delays it equally the other way, cancelling the first pass's
    // delay.
    std::reverse(forward.begin(), forward.end());
    std::vector<double> backward;
    for (int k = 0; k < order; ++k)
        state[std::size_t(k)] = zi[k] * forward.front();
    iirFilter(b, a, forward, backward, state);

    // Drops the extension at both ends, leaving as many samples as x had.
    y.assign(backward.begin() + std::ptrdiff_t(edge), backward.end() - std::ptrdiff_t(edge));
    std::reverse(y.begin(), y.end());
    return {};
}

FilterResult smoothVector3Series(std::vector<BVVector3<double>>& series)
{
    std::vector<double> components[3];
    for (std::vector<double>& c : components)
        c.reserve(series.size());
    for (const BVVector3<double>& v : series) {
        components[0].push_back(v.x);
        components[1].push_back(v.y);
        components[2].push_back(v.z);
    }
    std::vector<double> filtered[3];
    for (int c = 0; c < 3; ++c) {
        FilterResult result = zeroPhaseFilter(kSmoothingB, kSmoothingA, components[c], filtered[c]);
        if (!result.ok())
            return result;
    }
    // Reached only when all three components succeeded, so a failure leaves series unchanged.
    for (std::size_t i = 0; i < series.size(); ++i)
        series[i] = {filtered[0][i], filtered[1][i], filtered[2][i]};
    return {};
}

} // namespace bv
