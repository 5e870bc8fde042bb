#pragma once

// Histogram statistics of measured values over a fixed range with a bin width: the bin weights
// and the mean, median, standard deviation and robust spread computed from them. The sparse SLAM
// world fills them and the metrics registry exports them ("minValue", "maxValue", "mean",
// "median", "histogram"); the photometric trackers take the median and the spread of their
// residuals from one (-30 to 30 by 0.5, minimum spread 0.25).

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace bv {

struct Histogram {
    // Median absolute deviation to standard deviation of a normal distribution.
    static constexpr double kMadToSigma = 1.4826;
    // Statistics need at least this total weight.
    static constexpr double kMinStatisticsWeight = 2.0;
    // Refused bin counts: a range or width that would need more bins than this keeps one bin.
    static constexpr double kMaxBins = 1e8;

    double maxValue = 0;
    double minValue = 0;
    double inverseBinWidth = 0;
    std::vector<double> histogram; // weight per bin
    double mean = 0;
    double median = 0;
    double standardDeviation = 1.0;
    // Robust spread: max(1.4826 × median absolute deviation, a quarter of a bin, minimumSpread).
    double spread = 0;
    double totalWeight = 0;
    double minimumSpread = 0;
    int64_t lastBin = 0;

    // An empty record without bins (computeStatistics fails on it).
    Histogram() = default;
    // max(1, ceil((maxValue − minValue) / binWidth)) empty bins; equal ends give one bin. A width
    // that is not positive, or a range that is not finite, also gives one bin.
    Histogram(double minValue, double maxValue, double binWidth, double minimumSpread)
        : maxValue(maxValue), minValue(minValue), inverseBinWidth(1.0 / binWidth),
          minimumSpread(minimumSpread)
    {
        const double count = std::ceil((maxValue - minValue) / binWidth);
        const std::size_t bins =
            count >= 1 && count <= kMaxBins ? std::size_t(count) : std::size_t(1);
        histogram.assign(bins, 0.0);
        lastBin = int64_t(bins) - 1;
    }

    double binWidth() const { return 1.0 / inverseBinWidth; }
    // minValue + (index + 0.5) × width, the half added in single precision.
    double binCentre(std::size_t index) const
    {
        return minValue + double(float(index) + 0.5f) * binWidth();
    }
    // The bin of value: (value − minValue) / width truncated toward zero and clamped to the bins,
    // so values outside the range land in the end bins (a NaN in the first).
    std::size_t binOf(double value) const
    {
        const double position = (value - minValue) * inverseBinWidth;
        if (!(position >= 1))
            return 0;
        return std::size_t(std::min(std::trunc(position), double(lastBin)));
    }
    // Adds weight to the bin of value.
    void add(double value, double weight = 1.0)
    {
        if (!histogram.empty())
            histogram[binOf(value)] += weight;
    }
    void clear() { std::fill(histogram.begin(), histogram.end(), 0.0); }

    // Computes every figure from scratch. False without bins (nothing touched) or when the total
    // weight is below 2 (then mean holds the weighted sum of the bin centres and median is left
    // as it was). Otherwise sets the mean; the median (centre of the bin where the running weight
    // reaches half the total); the standard deviation of the bin centres with n − 1 (at least a
    // quarter of a bin); and the spread from a window grown symmetrically around the median bin
    // until it holds half the weight.
    bool computeStatistics()
    {
        if (histogram.empty())
            return false;
        const std::size_t count = histogram.size();
        double total = 0, sum = 0;
        for (std::size_t i = 0; i < count; ++i) {
            total += histogram[i];
            sum += histogram[i] * binCentre(i);
        }
        totalWeight = total;
        mean = sum;
        if (!(total >= kMinStatisticsWeight))
            return false;
        mean = sum / total;
        const double half = 0.5 * total;

        std::size_t medianBin = 0;
        bool added = false;
        double running = 0;
        for (std::size_t i = 0; i < count && running < half; ++i) {
            running += histogram[i];
            medianBin = i;
            added = true;
        }
        median = added ? binCentre(medianBin) : minValue;

        const double quarterBin = 0.25 * binWidth();
        double squares = 0;
        for (std::size_t i = 0; i < count; ++i) {
            const double d = binCentre(i) - mean;
            squares += d * d * histogram[i];
        }
        standardDeviation = std::max(std::sqrt(squares / (total - 1.0)), quarterBin);

        // Window around the median bin: the low side first, then the high side.
        int64_t low = int64_t(medianBin), high = int64_t(medianBin);
        int64_t lastAdded = int64_t(medianBin);
        double windowWeight = 0;
        std::size_t windowBins = 0;
        while (windowWeight < half && windowBins < count) {
            if (low >= 0) {
                windowWeight += histogram[std::size_t(low)];
                lastAdded = low;
                ++windowBins;
            }
            if (high < int64_t(count) && high != low) {
                windowWeight += histogram[std::size_t(high)];
                lastAdded = high;
                ++windowBins;
            }
            --low;
            ++high;
        }
        const double rawSpread = std::fabs(median - binCentre(std::size_t(lastAdded)));
        spread = std::max({quarterBin, kMadToSigma * rawSpread, minimumSpread});
        return true;
    }
};

} // namespace bv
