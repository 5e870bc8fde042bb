#pragma once

// Histogram statistics of measured values over [minimum, maximum): the bin counts at a given
// number of bins per unit and the summary figures the statistics were computed with. The sparse
// SLAM world fills them; the metrics registry exports them; the photometric trackers take the
// median and a robust scale of their residuals from one.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

namespace bv {

struct Histogram {
    // Median absolute deviation to standard deviation of a normal distribution.
    static constexpr double kMadToSigma = 1.4826;
    // Statistics need at least this total weight.
    static constexpr double kMinStatisticsWeight = 2.0;

    double maximum = 0;
    double minimum = 0;
    double binsPerUnit = 0;
    std::vector<double> bins;
    double mean = NAN;
    double median = NAN;
    double standardDeviation = NAN;
    double medianAbsoluteDeviation = NAN;
    double totalWeight = 0;
    // max(1.4826 × median absolute deviation, a quarter of a bin, minimumScale).
    double robustScale = NAN;
    double minimumScale = 0;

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
    // Bins of binWidth over [minimum, maximum), with a floor for the robust scale.
    Histogram(double minimum, double maximum, double binWidth, double minimumScale)
        : Histogram(minimum, maximum, binWidth > 0 ? 1.0 / binWidth : 0.0)
    {
        this->minimumScale = minimumScale;
    }

    // Index of the last bin (-1 without bins).
    int lastBin() const { return int(bins.size()) - 1; }
    double binWidth() const { return binsPerUnit > 0 ? 1.0 / binsPerUnit : NAN; }
    double binCentre(std::size_t index) const
    {
        return minimum + (double(index) + 0.5) * binWidth();
    }
    // Adds weight to the bin of value; values outside the range go to the end bins.
    void add(double value, double weight = 1.0)
    {
        if (bins.empty())
            return;
        const double position = (value - minimum) * binsPerUnit;
        int index = position >= 0 ? int(std::min(position, double(lastBin()))) : 0;
        index = std::min(index, lastBin());
        bins[std::size_t(index)] += weight;
    }
    void clear() { std::fill(bins.begin(), bins.end(), 0.0); }

    // False when the total weight is below 2 (the figures then keep their values). Otherwise
    // sets the total weight, the mean and the standard deviation of the bin centres (at least a
    // quarter of a bin), the median (centre of the bin where half the weight is reached), the
    // median absolute deviation (by bin centres) and the robust scale.
    bool computeStatistics()
    {
        double total = 0, sum = 0;
        for (std::size_t i = 0; i < bins.size(); ++i) {
            total += bins[i];
            sum += bins[i] * binCentre(i);
        }
        totalWeight = total;
        if (!(total >= kMinStatisticsWeight))
            return false;
        const double quarterBin = 0.25 * binWidth();
        mean = sum / total;
        double squares = 0;
        for (std::size_t i = 0; i < bins.size(); ++i) {
            const double d = binCentre(i) - mean;
            squares += bins[i] * d * d;
        }
        standardDeviation = std::max(std::sqrt(squares / total), quarterBin);
        std::size_t medianBin = 0;
        for (double running = 0; medianBin < bins.size(); ++medianBin) {
            running += bins[medianBin];
            if (running >= 0.5 * total)
                break;
        }
        medianBin = std::min(medianBin, bins.size() - 1);
        median = binCentre(medianBin);
        // Weighted median of |centre − median|: the deviations are whole bins from the median
        // bin, so walk outwards from it.
        double running = bins[medianBin];
        std::size_t step = 0;
        const std::size_t reach = bins.size();
        while (running < 0.5 * total && step < reach) {
            ++step;
            if (medianBin + step < bins.size())
                running += bins[medianBin + step];
            if (step <= medianBin)
                running += bins[medianBin - step];
        }
        medianAbsoluteDeviation = double(step) * binWidth();
        robustScale = std::max({kMadToSigma * medianAbsoluteDeviation, quarterBin, minimumScale});
        return true;
    }
};

} // namespace bv
