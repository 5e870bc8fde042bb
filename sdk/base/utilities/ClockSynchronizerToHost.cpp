/*
 * Collects clock offset samples under a lock and reduces them on request to their median, so a few
 * outliers barely move the result. The estimate is published through atomics, so reading it does
 * not wait for the sample lock. Samples added later leave the published estimate unchanged until
 * the next computation.
 */
#include <KV/ClockSynchronizerToHost.h>

#include "base/Log.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>
#include <vector>

namespace KV {

struct ClockSynchronizerToHost::Impl
{
    mutable std::mutex mutex;    // guards samples
    std::vector<double> samples; // finite values only, so sorting is well defined
    std::atomic<double> offset{std::numeric_limits<double>::quiet_NaN()};
    std::atomic<bool> valid{false}; // set after offset, so a reader that sees it reads the offset
};

ClockSynchronizerToHost::ClockSynchronizerToHost() : m_impl(std::make_unique<Impl>()) {}

ClockSynchronizerToHost::~ClockSynchronizerToHost() = default;

bool ClockSynchronizerToHost::addClockOffsetSample(double offsetSeconds)
{
    if (!std::isfinite(offsetSeconds))
        return false;
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    m_impl->samples.push_back(offsetSeconds);
    return true;
}

std::size_t ClockSynchronizerToHost::numClockOffsetSamples() const
{
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    return m_impl->samples.size();
}

bool ClockSynchronizerToHost::estimateClockOffset()
{
    double median;
    {
        std::lock_guard<std::mutex> lock(m_impl->mutex);
        std::vector<double>& samples = m_impl->samples;
        if (samples.empty()) {
            BV_LOG_ERROR("Cannot estimate the clock offset: no offset sample was collected.");
            return false;
        }
        // Sorting in place loses the order of arrival, which nothing here uses.
        std::sort(samples.begin(), samples.end());
        // For an even count this is the upper of the two middle values, not their average: samples
        // 1, 2, 3, 4 give index 2 and so 3.
        median = samples[samples.size() / 2];
    }
    m_impl->offset.store(median);
    m_impl->valid.store(true);
    return true;
}

bool ClockSynchronizerToHost::hasClockOffsetEstimate() const { return m_impl->valid.load(); }

// NaN until the first successful estimate.
double ClockSynchronizerToHost::estimatedClockOffset() const { return m_impl->offset.load(); }

} // namespace KV
