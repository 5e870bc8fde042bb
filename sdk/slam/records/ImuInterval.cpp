#include "slam/records/ImuInterval.h"

#include <cmath>

namespace bv {
namespace slam {

ImuIntervalChain::ImuIntervalChain() : m_index(kInitialBuckets) { m_index.max_load_factor(1.0f); }

bool ImuIntervalChain::append(const IntervalPtr& interval)
{
    if (!interval || !interval->startFrameId().isValid() || !interval->endFrameId().isValid())
        return false;
    m_intervals.push_back(interval);
    m_index[interval->startFrameId()].startingHere = interval;
    m_index[interval->endFrameId()].endingHere = interval;
    m_newest = interval->endFrameId();
    if (!m_oldest.isValid())
        m_oldest = interval->startFrameId();
    return true;
}

bool ImuIntervalChain::oldestFrameId(FrameId& id) const
{
    id = m_oldest.isValid() ? m_oldest : FrameId();
    return m_oldest.isValid();
}

ImuIntervalChain::IntervalPtr ImuIntervalChain::find(const FrameId& frame) const
{
    const auto found = m_index.find(frame);
    return found == m_index.end() ? nullptr : found->second.startingHere;
}

ImuIntervalChain::IntervalPtr ImuIntervalChain::findEndingAt(const FrameId& frame) const
{
    const auto found = m_index.find(frame);
    return found == m_index.end() ? nullptr : found->second.endingHere;
}

FrameId ImuIntervalChain::frameIdAtTime(double t) const
{
    for (const IntervalPtr& interval : m_intervals) {
        if (t > interval->endTime())
            continue;
        if (interval->startTime() == t)
            return interval->startFrameId();
        if (interval->endTime() == t)
            return interval->endFrameId();
        return FrameId();
    }
    return FrameId();
}

FrameId ImuIntervalChain::frameIdNearTime(double t) const
{
    for (const IntervalPtr& interval : m_intervals) {
        if (t - kNearTimeTolerance > interval->endTime())
            continue;
        if (std::fabs(interval->startTime() - t) < kNearTimeTolerance)
            return interval->startFrameId();
        if (std::fabs(interval->endTime() - t) < kNearTimeTolerance)
            return interval->endFrameId();
        return FrameId();
    }
    return FrameId();
}

int32_t ImuIntervalChain::intervalsAfterFrame(const FrameId& frame) const
{
    int32_t passed = 0;
    for (auto it = m_intervals.rbegin(); it != m_intervals.rend(); ++it, ++passed)
        if ((*it)->endFrameId() == frame)
            return passed;
    return passed;
}

int32_t ImuIntervalChain::countTimelineNodes() const
{
    int32_t nodes = 1;
    for (const IntervalPtr& interval : m_intervals)
        nodes += static_cast<int32_t>(interval->auxRecords().size()) + 1;
    return nodes;
}

void ImuIntervalChain::collectSamplesAfter(double t, const IMUData* extra, IMUData& out) const
{
    out.clear();
    for (const IntervalPtr& interval : m_intervals)
        if (interval->endTime() > t)
            out.appendLaterThan(interval->samples(), t);
    if (extra)
        out.appendLaterThan(*extra,
                            out.gyroscope.empty() ? t : IMUData::timeOf(out.gyroscope.back()));
}

bool ImuIntervalChain::collectAround(const IntervalPtr& interval, const IntervalPtr& before,
                                     const IntervalPtr& after, size_t reserveExtra,
                                     const IMUData* extra, IMUData& out) const
{
    out.clear();
    if (!interval || interval->samples().empty())
        return false;
    const IMUData& own = interval->samples();
    out.gyroscope.reserve(own.gyroscope.size() + reserveExtra);
    out.accelerometer.reserve(own.accelerometer.size() + reserveExtra);
    if (own.firstTime() > interval->startTime()) {
        if (!before || before->samples().empty())
            return false;
        out.appendLast(before->samples());
    }
    out.appendAll(own);
    const double lastOwn = own.lastTime();
    if (interval->endTime() > lastOwn) {
        if (after && !after->samples().empty()) {
            out.appendFirst(after->samples());
        } else if (extra && !extra->gyroscope.empty() &&
                   !(IMUData::timeOf(extra->gyroscope.back()) < interval->endTime())) {
            out.appendLaterThan(*extra, lastOwn + kExtraSampleGap);
        } else {
            return false;
        }
    }
    return true;
}

bool ImuIntervalChain::collectSamplesEndingAt(const FrameId& frame, IMUData& out,
                                              const IMUData* extra) const
{
    constexpr size_t kMarginReserve = 2;
    const IntervalPtr interval = findEndingAt(frame);
    if (!interval) {
        out.clear();
        return false;
    }
    return collectAround(interval, findEndingAt(interval->startFrameId()), find(frame),
                         kMarginReserve, extra, out);
}

bool ImuIntervalChain::collectSamplesStartingAt(const FrameId& frame, IMUData& out,
                                                const IMUData* extra) const
{
    constexpr size_t kMarginReserve = 3;
    const IntervalPtr interval = find(frame);
    if (!interval) {
        out.clear();
        return false;
    }
    const size_t extraCount = extra ? extra->gyroscope.size() : 0;
    return collectAround(interval, findEndingAt(frame), find(interval->endFrameId()),
                         kMarginReserve + extraCount, extra, out);
}

bool ImuIntervalChain::latestSample(IMUData& out) const
{
    if (!m_newest.isValid())
        return false;
    out.clear();
    IntervalPtr interval = findEndingAt(m_newest);
    // At most one step per interval, so that a damaged chain with a loop ends.
    for (size_t steps = 0; interval && steps < m_intervals.size(); ++steps) {
        if (!interval->samples().empty()) {
            out.appendLast(interval->samples());
            return true;
        }
        interval = findEndingAt(interval->startFrameId());
    }
    return false;
}

bool ImuIntervalChain::preintegrate(const IntervalPtr& interval, bool collected,
                                    const IMUData& samples, const InertialState& state,
                                    const ImuBiases& biases, bool useCache, bool flag,
                                    bool coverageOnly, ImuPreintegration& out) const
{
    if (!collected)
        return false;
    if (coverageOnly) {
        if (!samples.covers(interval->startTime(), interval->endTime()))
            return false;
        out.valid = 0;
        out.startTime = interval->startTime();
        out.endTime = interval->endTime();
        out.samples = samples;
        out.biases = biases;
        return true;
    }
    if (preintegrateImu(interval->startTime(), interval->endTime(), samples, state, biases,
                        useCache || flag, out) != 0)
        return false;
    if (useCache)
        interval->storePreintegration(out);
    return true;
}

bool ImuIntervalChain::preintegrateEndingAt(const FrameId& frame, const InertialState& state,
                                            const ImuBiases& biases, bool useCache, bool flag,
                                            bool coverageOnly, const IMUData* extra,
                                            ImuPreintegration& out) const
{
    const IntervalPtr interval = findEndingAt(frame);
    if (!interval)
        return false;
    if (useCache && interval->cachedPreintegration()) {
        out.assign(*interval->cachedPreintegration());
        return true;
    }
    IMUData samples;
    const bool collected = collectSamplesEndingAt(frame, samples, extra);
    return preintegrate(interval, collected, samples, state, biases, useCache, flag,
                        coverageOnly, out);
}

bool ImuIntervalChain::preintegrateStartingAt(const FrameId& frame, const InertialState& state,
                                              const ImuBiases& biases, bool useCache, bool flag,
                                              bool coverageOnly, const IMUData* extra,
                                              ImuPreintegration& out) const
{
    const IntervalPtr interval = find(frame);
    if (!interval)
        return false;
    if (useCache && interval->cachedPreintegration()) {
        out.assign(*interval->cachedPreintegration());
        return true;
    }
    IMUData samples;
    const bool collected = collectSamplesStartingAt(frame, samples, extra);
    return preintegrate(interval, collected, samples, state, biases, useCache, flag,
                        coverageOnly, out);
}

} // namespace slam
} // namespace bv
