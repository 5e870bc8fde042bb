#include "slam/inertial/ImuInitIntervals.h"

#include "slam/records/InertialState.h"

#include <cmath>
#include <limits>
#include <memory>

namespace bv {
namespace slam {

namespace {

// 2⁶⁴ as a double: differences of this many milliseconds or more have no 64-bit key.
constexpr double kKeyMillisecondsLimit = 18446744073709551616.0;

// An end point of the walk: the IMU pose (world from IMU) and its time.
struct EndPoint {
    Pose3d pose;
    double time = kNaN;
};

// What the pairs of one walk share.
struct WalkContext {
    const InertialState& state;
    const ImuBiases& biases;
    const IMUData& samples;
    ImuPreintegrationTable* table; // null when the table is not used
    uint64_t keyWord;              // first word of the chain's first start frame
    double keyBaseTime;            // that frame's timestamp
    std::vector<ImuInitInterval>& out;
};

// Pre-integrates the pair (a, b), or copies it from the table when one is given and holds it,
// and appends it. A failed integration appends nothing.
void appendPair(const EndPoint& a, const EndPoint& b, bool useTable, WalkContext& walk)
{
    ImuInitInterval interval;
    ImuInitIntervalKey key;
    bool keyed = false;
    bool have = false;
    if (useTable && walk.table) {
        ImuInitTimeKey startKey;
        ImuInitTimeKey endKey;
        keyed = imuInitTimeKey(walk.keyWord, walk.keyBaseTime, a.time, startKey) &&
                imuInitTimeKey(walk.keyWord, walk.keyBaseTime, b.time, endKey);
        if (keyed) {
            key = ImuInitIntervalKey::between(startKey, endKey);
            const auto stored = walk.table->find(key);
            if (stored != walk.table->end()) {
                interval.preintegration.assign(stored->second);
                have = true;
            }
        }
    }
    if (!have) {
        if (preintegrateImu(a.time, b.time, walk.samples, walk.state, walk.biases, false,
                            interval.preintegration) != kPreintegrationSuccess)
            return;
        if (keyed)
            walk.table->emplace(key, interval.preintegration);
    }
    interval.startPose = a.pose;
    interval.endPose = b.pose;
    interval.startTime = a.time;
    interval.endTime = b.time;
    walk.out.push_back(std::move(interval));
}

bool withinSpacing(double length, double spacing)
{
    return std::fabs(length - spacing) / spacing <= kImuInitSpacingTolerance;
}

} // namespace

bool imuInitTimeKey(uint64_t frameWord, double baseTime, double time, ImuInitTimeKey& key)
{
    const double milliseconds = (time - baseTime) * kImuInitKeyMillisecondsPerSecond;
    if (!(milliseconds >= 0.0 && milliseconds < kKeyMillisecondsLimit))
        return false;
    key.frameWord = frameWord;
    key.milliseconds = static_cast<uint64_t>(milliseconds);
    return true;
}

bool buildImuInitIntervals(const Map& map, const RecentFrames& recent, const InertialState& state,
                           const ImuIntervalChain::IntervalList& chain, double spacing,
                           const ImuBiases& biases, const IMUData& samples,
                           bool storePreintegrations, bool everyFrame,
                           ImuPreintegrationTable* table, std::vector<ImuInitInterval>& out)
{
    if (!everyFrame && !(spacing > 0.0 && std::isfinite(spacing)))
        return false;
    if (chain.empty() || !chain.front())
        return true;
    const Pose3d toImu = state.imuFromColor.inversed();

    // The keys count from the chain's first start keyframe; when the map no longer holds it, from
    // the time the chain recorded for it.
    const ImuInterval& firstInterval = *chain.front();
    const std::shared_ptr<Frame> firstFrame = map.findFrameShared(firstInterval.startFrameId());
    WalkContext walk{state,
                     biases,
                     samples,
                     table,
                     firstInterval.startFrameId().w0,
                     firstFrame ? frameTimestamp(*firstFrame) : firstInterval.startTime(),
                     out};
    const bool useTable = storePreintegrations && table != nullptr;

    // The walk starts at the first interval whose start keyframe the map holds.
    auto current = chain.begin();
    std::shared_ptr<Frame> startFrame;
    for (; current != chain.end(); ++current) {
        if (*current && (startFrame = map.findFrameShared((*current)->startFrameId())))
            break;
    }
    if (!startFrame)
        return true;
    EndPoint previous{startFrame->pose * toImu, (*current)->startTime()};

    for (;;) {
        const double threshold = previous.time + (everyFrame ? kImuInitMinFrameStep : spacing);
        while (current != chain.end() && (!*current || (*current)->endTime() < threshold))
            ++current;
        if (current == chain.end())
            break;
        const ImuInterval& interval = **current;
        startFrame = map.findFrameShared(interval.startFrameId());
        if (!startFrame) {
            ++current;
            continue;
        }

        EndPoint candidate;
        bool found = false;
        bool qualifies = true;
        const double startTime = frameTimestamp(*startFrame);
        if (startTime >= threshold) {
            candidate = {startFrame->pose * toImu, startTime};
            found = true;
            qualifies = !everyFrame || startFrame->windowFactorCount > 0;
        }
        if (!found && !everyFrame) {
            for (const TimedPose& recorded : interval.poses()) {
                if (recorded.timestamp >= threshold) {
                    candidate = {startFrame->pose * recorded.pose.toPose3d() * toImu,
                                 recorded.timestamp};
                    found = true;
                    break;
                }
            }
        }
        if (!found) {
            const std::shared_ptr<Frame> endFrame = map.findFrameShared(interval.endFrameId());
            // An end keyframe the map lost, or one whose time does not lie after the previous end
            // point (the walk would not advance), skips the interval.
            if (!endFrame || !(frameTimestamp(*endFrame) > previous.time)) {
                ++current;
                continue;
            }
            candidate = {endFrame->pose * toImu, frameTimestamp(*endFrame)};
            qualifies = !everyFrame || endFrame->windowFactorCount > 0;
        }

        const double length = candidate.time - previous.time;
        const bool accepted = everyFrame ? qualifies && length < kImuInitMaxFrameGap
                                         : withinSpacing(length, spacing);
        if (accepted)
            appendPair(previous, candidate, useTable, walk);
        previous = candidate;
    }

    if (everyFrame)
        return true;
    // The recent frames after the chain, oldest first; they never use the table.
    for (auto frame = recent.rbegin(); frame != recent.rend();) {
        while (frame != recent.rend() &&
               !(*frame && previous.time + spacing <= frameTimestamp(**frame)))
            ++frame;
        if (frame == recent.rend())
            break;
        const EndPoint candidate{(*frame)->pose * toImu, frameTimestamp(**frame)};
        ++frame;
        if (withinSpacing(candidate.time - previous.time, spacing))
            appendPair(previous, candidate, false, walk);
        previous = candidate;
    }
    return true;
}

} // namespace slam
} // namespace bv
