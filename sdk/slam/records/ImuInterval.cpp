/*
 * Keeps the IMU samples and frame poses between keyframes and supplies them for pre-integration.
 * Pending samples are moved into an interval by time. A chain holds its intervals in a list and
 * finds them through an index of list positions. Its collect methods gather an interval's samples
 * plus a margin from its neighbours, and the preintegrate methods integrate them or hand them over
 * for later. Two rules tie this together: a change to an interval's samples must drop its cached
 * pre-integration, and index positions must belong to the chain's own list.
 */
#include "slam/records/ImuInterval.h"

#include "slam/records/Map.h"

#include <cmath>
#include <limits>
#include <stdexcept>

namespace bv {
namespace slam {

// The cache sits in a unique_ptr, so it needs a deep copy here; an interval without a cache yields
// a copy without one. Dropping the cache of either interval later leaves the other's in place.
ImuInterval::ImuInterval(const ImuInterval& other)
    : m_startFrame(other.m_startFrame), m_endFrame(other.m_endFrame), m_samples(other.m_samples),
      m_cache(other.m_cache ? std::make_unique<ImuPreintegration>(*other.m_cache) : nullptr),
      m_poses(other.m_poses), m_startTime(other.m_startTime), m_endTime(other.m_endTime)
{
}

ImuInterval& ImuInterval::operator=(const ImuInterval& other)
{
    if (this != &other) {
        // The copy is built in full before anything here is replaced, so an exception while
        // copying leaves this interval as it was.
        ImuInterval copy(other);
        *this = std::move(copy);
    }
    return *this;
}

ImuInterval::~ImuInterval() = default;

void ImuInterval::setCachedPreintegration(const ImuPreintegration& record)
{
    m_cache = std::make_unique<ImuPreintegration>(record);
}

std::pair<double, double> ImuInterval::windows(double limit) const
{
    // The comparison is negated so that a duration equal to the limit is windowed too. With start
    // 10, end 12 and limit 1.5 the result is (10.1, 11.9); with limit 3 it is (NaN, NaN), which
    // stands for keeping everything.
    if (!std::isnan(limit) && !(limit > m_endTime - m_startTime))
        return {m_startTime + kRetentionWindow, m_endTime - kRetentionWindow};
    return {kNaN, kNaN};
}

void ImuInterval::fillSamples(IMUData& pending, bool interpolateStart, double limit)
{
    // The old samples go first, so an interpolated sample pushed below ends up at the front of the
    // list, ahead of what moveSamples adds.
    m_samples.clear();
    const std::vector<ImuEventValues>& times = pending.gyroscope;
    // Both comparisons are strict. A first sample exactly at the start needs no interpolation, and
    // a last sample at or before the start leaves nothing to interpolate towards.
    if (interpolateStart && !times.empty() && IMUData::timeOf(times.front()) < m_startTime &&
        m_startTime < IMUData::timeOf(times.back())) {
        // The first sample at or after the start; it has a predecessor since the first sample
        // lies before the start.
        size_t k = 1;
        while (k < times.size() && IMUData::timeOf(times[k]) < m_startTime)
            ++k;
        // With samples at 0.99 and 1.01 and a start of 1.00, k stops at 1 and one sample at 1.00
        // is made from the pair. A sample exactly at 1.00 is skipped here because the range moved
        // below already includes the start. The accelerometer bound protects the parallel index k.
        if (k < times.size() && k < pending.accelerometer.size() &&
            IMUData::timeOf(times[k]) != m_startTime) {
            m_samples.gyroscope.push_back(
                interpolateImuSample(times[k - 1], times[k], m_startTime));
            m_samples.accelerometer.push_back(interpolateImuSample(
                pending.accelerometer[k - 1], pending.accelerometer[k], m_startTime));
        }
    }
    const auto [c, d] = windows(limit);
    // This must follow the interpolation, which still needs the sample before the start and the
    // one after it in pending.
    m_samples.moveSamples(pending, m_startTime, m_endTime, c, d);
    m_cache.reset();
}

int32_t ImuInterval::addLateSamples(IMUData& pending, double limit)
{
    const size_t before = m_samples.gyroscope.size();
    // The small gap keeps a pending sample with the same time as the last held one from being
    // added twice. After a last sample at 5.0 the range begins at 5.00000001.
    const double from =
        m_samples.gyroscope.empty() ? m_startTime : m_samples.lastTime() + kLateSampleGap;
    const auto [c, d] = windows(limit);
    m_samples.moveSamples(pending, from, m_endTime, c, d);
    const size_t added = m_samples.gyroscope.size() - before;
    // When nothing was added the samples are the same as before, so a stored pre-integration still
    // matches them and is kept.
    if (added != 0)
        m_cache.reset();
    return static_cast<int32_t>(added);
}

void ImuInterval::mergeSamples(const IMUData& other, double mergedStart, double mergedEnd,
                               double limit)
{
    if (other.empty())
        return;
    // The limit is tested against the merged duration, not that of either part: two one-second
    // intervals under a limit of 1.5 are each kept whole, but their merge is thinned.
    if (std::isnan(limit) || limit > mergedEnd - mergedStart) {
        m_samples.append(other);
    } else {
        IMUData kept;
        // Merging [10, 11] with [11, 12] under a limit of 1.5 keeps the held samples up to 10.1
        // and the following ones after 11.9. The result is built in a separate object because
        // m_samples is still being read.
        kept.appendInRange(m_samples, -std::numeric_limits<double>::infinity(),
                           mergedStart + kRetentionWindow);
        kept.appendAfter(other, mergedEnd - kRetentionWindow);
        m_samples = std::move(kept);
    }
    m_cache.reset();
}

// For an interval from 1 to 2 and candidates at 0.5, 1, 1.5, 2 and 2.5, the poses become the one
// at 1.5 and candidates keeps 0.5 and 2.5. Those at 1 and 2 coincide with the keyframes and are
// dropped. A NaN time fails both range tests, so such a candidate stays in candidates.
void ImuInterval::takePoses(std::vector<TimedPose>& candidates)
{
    m_poses.clear();
    std::vector<TimedPose> rest;
    for (const TimedPose& candidate : candidates) {
        const double t = candidate.timestamp;
        if (m_startTime < t && t < m_endTime)
            m_poses.push_back(candidate);
        else if (!(m_startTime <= t && t <= m_endTime))
            rest.push_back(candidate);
    }
    candidates = std::move(rest);
}

void ImuInterval::appendRelativePoses(const std::vector<TimedPose>& worldPoses, const Frame& frame)
{
    const Pose3f inverse = frame.inversePose.toFloat();
    m_poses.reserve(m_poses.size() + worldPoses.size());
    for (const TimedPose& world : worldPoses)
        m_poses.push_back(TimedPose{inverse * world.pose, world.timestamp});
}

void ImuInterval::absorbFollowing(const ImuInterval& next, const Map& map, double limit)
{
    m_endFrame = next.m_endFrame;
    // Needed even though mergeSamples drops the cache, because that method returns early when next
    // has no samples, while the interval still grows to a later end time.
    m_cache.reset();
    mergeSamples(next.m_samples, m_startTime, next.m_endTime, limit);
    const std::shared_ptr<Frame> nextStart = map.findFrameShared(next.m_startFrame);
    const std::shared_ptr<Frame> ownStart = map.findFrameShared(m_startFrame);
    // Both keyframes are needed to change the reference: the one at next's start takes its poses
    // to world, and this interval's own takes them back to relative.
    if (nextStart && ownStart && !next.m_poses.empty()) {
        const Pose3f keyframe = nextStart->pose.toFloat();
        std::vector<TimedPose> world;
        world.reserve(next.m_poses.size());
        // Following translations only: a pose at 1 relative to a keyframe at 5 is at 6 in world,
        // and relative to an own start keyframe at 2 it becomes 4.
        for (const TimedPose& relative : next.m_poses)
            world.push_back(TimedPose{keyframe * relative.pose, relative.timestamp});
        appendRelativePoses(world, *ownStart);
    }
    m_cache.reset();
    m_endTime = next.m_endTime;
}

// Eight buckets at a load factor of one leave room for at least eight keyframes before the index
// has to rehash.
ImuIntervalChain::ImuIntervalChain() : m_index(kInitialBuckets)
{
    m_index.max_load_factor(kMaxLoadFactor);
}

ImuIntervalChain::ImuIntervalChain(const ImuIntervalChain& other) : ImuIntervalChain()
{
    for (const IntervalPtr& interval : other.m_intervals)
        m_intervals.push_back(interval ? std::make_shared<ImuInterval>(*interval) : nullptr);
    // The source's positions point into the source's list, so only the keys are taken over. Each
    // entry starts as unlinked, and the walk below fills in positions of the copied list.
    for (const auto& entry : other.m_index)
        m_index.emplace(entry.first, Links{m_intervals.end(), m_intervals.end()});
    for (Position it = m_intervals.begin(); it != m_intervals.end(); ++it) {
        if (!*it)
            continue;
        // The lookup throws std::out_of_range when the source index lacks a valid keyframe of one
        // of its intervals.
        if ((*it)->startFrameId().isValid())
            m_index.at((*it)->startFrameId()).outgoing = it;
        if ((*it)->endFrameId().isValid())
            m_index.at((*it)->endFrameId()).incoming = it;
    }
    m_first = other.m_first;
    m_last = other.m_last;
}

ImuIntervalChain::ImuIntervalChain(ImuIntervalChain&& other) noexcept
    : m_intervals(std::move(other.m_intervals)), m_last(other.m_last), m_first(other.m_first),
      m_index(std::move(other.m_index))
{
    // Moving a list keeps iterators to its elements usable but not its end iterator, so the index
    // has to be rebuilt before any lookup.
    relinkIndex();
    // A moved-from container is valid but has unspecified contents; clearing both, along with the
    // frame ids, leaves the source an empty chain that can be used again.
    other.m_intervals.clear();
    other.m_index.clear();
    other.m_first = FrameId();
    other.m_last = FrameId();
}

ImuIntervalChain& ImuIntervalChain::operator=(ImuIntervalChain&& other) noexcept
{
    if (this != &other) {
        m_intervals = std::move(other.m_intervals);
        m_index = std::move(other.m_index);
        m_first = other.m_first;
        m_last = other.m_last;
        relinkIndex();
        other.m_intervals.clear();
        other.m_index.clear();
        other.m_first = FrameId();
        other.m_last = FrameId();
    }
    return *this;
}

// Uses find rather than at, so a keyframe missing from the index is skipped instead of throwing;
// the noexcept moves that call this would otherwise terminate the program.
void ImuIntervalChain::relinkIndex()
{
    // The list's own end marks "no interval"; positions taken over from another chain's index
    // would name that chain's end instead.
    for (auto& entry : m_index)
        entry.second = Links{m_intervals.end(), m_intervals.end()};
    for (Position it = m_intervals.begin(); it != m_intervals.end(); ++it) {
        if (!*it)
            continue;
        const auto start = m_index.find((*it)->startFrameId());
        if (start != m_index.end())
            start->second.outgoing = it;
        const auto end = m_index.find((*it)->endFrameId());
        if (end != m_index.end())
            end->second.incoming = it;
    }
}

ImuIntervalChain& ImuIntervalChain::operator=(const ImuIntervalChain& other)
{
    if (this != &other) {
        // The copy has its own intervals and index, and the move assignment then relinks that
        // index to this chain's list end.
        ImuIntervalChain copy(other);
        *this = std::move(copy);
    }
    return *this;
}

// An entry that already exists is returned with its links unchanged; a new one starts with no
// interval on either side. The returned reference survives later insertions, since a rehash of an
// unordered_map does not move its elements.
ImuIntervalChain::Links& ImuIntervalChain::linksOf(const FrameId& frame)
{
    return m_index.try_emplace(frame, Links{m_intervals.end(), m_intervals.end()}).first->second;
}

// The position must come from this chain's list. The result shares the interval with the chain, so
// a caller who changes it changes the chain.
ImuIntervalChain::IntervalPtr ImuIntervalChain::at(Position position) const
{
    return position == m_intervals.end() ? nullptr : *position;
}

bool ImuIntervalChain::start(const FrameId& frame)
{
    if (!frame.isValid())
        return false;
    Links& links = linksOf(frame);
    links.incoming = m_intervals.end();
    links.outgoing = m_intervals.end();
    m_first = frame;
    m_last = frame;
    return true;
}

bool ImuIntervalChain::append(const IntervalPtr& interval)
{
    if (!interval || !interval->startFrameId().isValid() || !interval->endFrameId().isValid())
        return false;
    const Position position = m_intervals.insert(m_intervals.end(), interval);
    // Only the outgoing link is set, so the start frame keeps its incoming link to the previous
    // interval. That is what joins consecutive intervals.
    linksOf(interval->startFrameId()).outgoing = position;
    Links& end = linksOf(interval->endFrameId());
    end.incoming = position;
    end.outgoing = m_intervals.end();
    m_last = interval->endFrameId();
    // This covers a chain filled without a prior call to start; otherwise the first frame stays as
    // it is.
    if (!m_first.isValid())
        m_first = interval->startFrameId();
    return true;
}

// Removing k1 from k0-k1, k1-k2 leaves one interval k0-k2. It is the earlier object changed in
// place, so k0's outgoing link already fits and only k2's incoming link has to move.
bool ImuIntervalChain::removeFrame(const FrameId& frame, const Map& map, double limit)
{
    const auto found = m_index.find(frame);
    if (found == m_index.end())
        return false;
    const Position incoming = found->second.incoming;
    const Position outgoing = found->second.outgoing;
    if (incoming == m_intervals.end() || outgoing == m_intervals.end())
        return false;
    ImuInterval& earlier = **incoming;
    const ImuInterval& later = **outgoing;
    (void)m_index.at(earlier.startFrameId());
    // Both index lookups come before the first change, so a broken chain throws while it is still
    // unaltered.
    m_index.at(later.endFrameId()).incoming = incoming;

    // The removed keyframe becomes an intermediate pose of the merged interval, at the time the
    // earlier interval ends.
    const std::shared_ptr<Frame> removed = map.findFrameShared(frame);
    // This has to run before absorbFollowing, which overwrites the earlier interval's end time.
    // The order also keeps the poses in time order: the earlier ones, the removed keyframe, then
    // the later ones.
    const std::shared_ptr<Frame> anchor = map.findFrameShared(earlier.startFrameId());
    if (removed && anchor)
        earlier.appendRelativePoses({TimedPose{removed->pose.toFloat(), earlier.endTime()}},
                                    *anchor);
    earlier.absorbFollowing(later, map, limit);

    // The later interval is used by reference up to this point, so it may leave the list only
    // after the merge. No insertion happened since the lookup, so found is still valid for the
    // erase below.
    m_intervals.erase(outgoing);
    m_index.erase(found);
    return true;
}

bool ImuIntervalChain::oldestFrameId(FrameId& id) const
{
    id = m_first.isValid() ? m_first : FrameId();
    return m_first.isValid();
}

ImuIntervalChain::IntervalPtr ImuIntervalChain::find(const FrameId& frame) const
{
    const auto found = m_index.find(frame);
    return found == m_index.end() ? nullptr : at(found->second.outgoing);
}

ImuIntervalChain::IntervalPtr ImuIntervalChain::findEndingAt(const FrameId& frame) const
{
    const auto found = m_index.find(frame);
    return found == m_index.end() ? nullptr : at(found->second.incoming);
}

void ImuIntervalChain::clearSamples()
{
    for (const IntervalPtr& interval : m_intervals) {
        if (!interval)
            continue;
        interval->samples().clear();
        // The samples were emptied through a plain reference, which does not touch the cache, so
        // it has to be dropped explicitly.
        interval->dropCachedPreintegration();
    }
}

uint32_t ImuIntervalChain::sampleCount() const
{
    size_t count = 0;
    for (const IntervalPtr& interval : m_intervals)
        if (interval)
            count += interval->samples().gyroscope.size();
    return static_cast<uint32_t>(count);
}

void ImuIntervalChain::collectSamples(const IMUData* extra, IMUData& out) const
{
    out.clear();
    size_t gyroscope = extra ? extra->gyroscope.size() : 0;
    size_t accelerometer = extra ? extra->accelerometer.size() : 0;
    for (const IntervalPtr& interval : m_intervals) {
        if (!interval)
            continue;
        gyroscope += interval->samples().gyroscope.size();
        accelerometer += interval->samples().accelerometer.size();
    }
    out.gyroscope.reserve(gyroscope);
    out.accelerometer.reserve(accelerometer);
    for (const IntervalPtr& interval : m_intervals)
        if (interval)
            out.append(interval->samples());
    if (!extra || extra->empty())
        return;
    // Tested first because the code below needs a last gathered time to cut extra at.
    if (out.empty()) {
        out.append(*extra);
        return;
    }
    const double last = out.lastTime();
    // Extra may repeat samples the intervals already hold. Starting just past the last gathered
    // time takes only the newer ones and keeps the output in time order.
    if (last < extra->lastTime())
        out.appendRange(*extra, last + kExtraSampleGap, std::numeric_limits<double>::max());
}

void ImuIntervalChain::scalePoseTranslations(float factor)
{
    constexpr int kTranslation = 9;
    constexpr int kTranslationSize = 3;
    for (const IntervalPtr& interval : m_intervals) {
        if (!interval)
            continue;
        // Only elements 9, 10 and 11 of the pose array are scaled, and the rest of the pose is
        // unchanged. The poses are relative to a keyframe, so no other origin has to be
        // considered.
        for (TimedPose& timed : interval->poses())
            for (int i = 0; i < kTranslationSize; ++i)
                timed.pose.m[kTranslation + i] *= factor;
    }
}

// The first interval that does not end before t decides the answer. At a boundary shared by two
// intervals this is the earlier one, which reports its end frame. A time strictly inside an
// interval gives the unset identifier.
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
        // The tolerance is included in the skip so that a time slightly past an end still matches
        // it: with an end at 2.000, t = 2.001 stays with this interval and returns its end frame.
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

// Walks from the newest interval back. For k0-k1, k1-k2, k2-k3 the result is 0 for k3 and 1 for
// k2. It is 3 for k0, where no interval ends.
int32_t ImuIntervalChain::intervalsAfterFrame(const FrameId& frame) const
{
    int32_t passed = 0;
    for (auto it = m_intervals.rbegin(); it != m_intervals.rend(); ++it, ++passed)
        if ((*it)->endFrameId() == frame)
            return passed;
    return passed;
}

// Each interval adds its end keyframe and its intermediate poses, and the initial 1 is the first
// keyframe. Intervals with 2 and 0 poses give 1 + 3 + 1 = 5; an empty chain gives 1.
int32_t ImuIntervalChain::countTimelineNodes() const
{
    int32_t nodes = 1;
    for (const IntervalPtr& interval : m_intervals)
        nodes += static_cast<int32_t>(interval->poses().size()) + 1;
    return nodes;
}

void ImuIntervalChain::collectSamplesAfter(double t, const IMUData* extra, IMUData& out) const
{
    out.clear();
    for (const IntervalPtr& interval : m_intervals)
        if (interval->endTime() > t)
            out.appendAfter(interval->samples(), t);
    if (extra)
        out.appendAfter(*extra,
                            out.gyroscope.empty() ? t : IMUData::timeOf(out.gyroscope.back()));
}

// Appends in the order before, own, after, so the output stays in time order. A false result can
// leave samples in out, so callers must go by the return value.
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
    // A margin sample is needed only when the own samples begin after the interval does; a sample
    // exactly at the start, such as an interpolated one, makes it unnecessary.
    if (own.firstTime() > interval->startTime()) {
        if (!before || before->samples().empty())
            return false;
        out.appendLastOf(before->samples());
    }
    out.append(own);
    const double lastOwn = own.lastTime();
    if (interval->endTime() > lastOwn) {
        if (after && !after->samples().empty()) {
            // The following interval is preferred over extra, which serves when that interval is
            // missing or has no samples. Extra must then reach the interval's end time, or the end
            // would stay uncovered.
            out.appendFirstOf(after->samples());
        } else if (extra && !extra->gyroscope.empty() &&
                   !(IMUData::timeOf(extra->gyroscope.back()) < interval->endTime())) {
            out.appendAfter(*extra, lastOwn + kExtraSampleGap);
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
    // The newest keyframe has no outgoing interval, so find returns null and the margin after the
    // end must come from extra.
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
    // The extra samples may all be appended after the interval's own, so their number is included
    // in the reservation.
    const size_t extraCount = extra ? extra->gyroscope.size() : 0;
    return collectAround(interval, findEndingAt(frame), find(interval->endFrameId()),
                         kMarginReserve + extraCount, extra, out);
}

bool ImuIntervalChain::latestSample(IMUData& out) const
{
    if (!m_last.isValid())
        return false;
    // Cleared only once a newest frame is known; with an unset one the method returns false and
    // leaves out as it was.
    out.clear();
    IntervalPtr interval = findEndingAt(m_last);
    // At most one step per interval, so that a damaged chain with a loop ends.
    for (size_t steps = 0; interval && steps < m_intervals.size(); ++steps) {
        if (!interval->samples().empty()) {
            out.appendLastOf(interval->samples());
            return true;
        }
        interval = findEndingAt(interval->startFrameId());
    }
    return false;
}

// The shared last step of both directions; interval must not be null, which the two callers check.
// A zero result from preintegrateImu counts as success.
bool ImuIntervalChain::preintegrate(const IntervalPtr& interval, bool collected,
                                    const IMUData& samples, const InertialState& state,
                                    const ImuBiases& biases, bool useCache, bool flag,
                                    bool coverageOnly, ImuPreintegration& out) const
{
    if (!collected)
        return false;
    // Nothing is cached on this path, because the record holds only the samples and biases and no
    // integrated result.
    if (coverageOnly) {
        if (!samples.covers(interval->startTime(), interval->endTime()))
            return false;
        out.valid = 0;
        out.startTime = interval->startTime();
        out.endTime = interval->endTime();
        out.pendingSamples = samples;
        out.pendingBiases = biases;
        return true;
    }
    if (preintegrateImu(interval->startTime(), interval->endTime(), samples, state, biases,
                        useCache || flag, out) != 0)
        return false;
    // Stored only after a successful integration, so a failure never leaves a partial result to be
    // handed out later.
    if (useCache)
        interval->setCachedPreintegration(out);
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
    // A cached result is returned before any samples are gathered; state, biases and extra have no
    // influence on it, and coverageOnly is not consulted.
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
    // The cache belongs to the interval, not to the direction of the query, so a result stored by
    // preintegrateEndingAt for this interval's end frame is found here as well.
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
