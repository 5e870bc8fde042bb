#pragma once

// The IMU measurements between consecutive keyframes: an ImuInterval holds the samples and the
// intermediate frame poses from the keyframe where it starts to the one where it ends; an
// ImuIntervalChain is one tracking segment's time-ordered list of intervals with an index from a
// keyframe to the interval that ends and the one that starts there.
// The queries below are what the visual-inertial code asks of a chain: the interval around a
// frame, its samples with one sample of margin on each side, the frame at a time, the latest
// sample and the pre-integration of an interval with an optional cache. Every query reports a
// missing interval, missing samples or too little coverage by false or the unset identifier; none
// throws. No lock: a chain is read and written on the World's queue or by a stage that holds it.

#include "base/geometry/Pose3.h"
#include "slam/records/FrameId.h"
#include "slam/records/ImuData.h"
#include "slam/records/ImuPreintegration.h"

#include <cstdint>
#include <list>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

namespace bv {
namespace slam {

struct InertialState;

// The pose of an intermediate frame inside an interval, with its time (seconds).
struct TimedPose {
    Pose3f pose;
    double timestamp = kNaN;
};

class Frame;
class Map;

// The IMU samples and intermediate frame poses between two consecutive keyframes of a tracking
// segment. The samples are parallel lists in time order; the poses are those of the frames
// strictly between the two keyframes, each relative to the earlier keyframe (its inverse pose
// times the frame's pose). The cached pre-integration is valid only for the current samples:
// every change of them drops it.
//
// The full-retention limit (seconds, NaN for none) bounds memory: an interval at least that long
// keeps only the samples of its first and of its last kRetentionWindow seconds.
class ImuInterval
{
public:
    // Length of the start and the end window of a long interval, seconds.
    static constexpr double kRetentionWindow = 0.1;
    // Late samples start this much after the interval's last sample, seconds.
    static constexpr double kLateSampleGap = 1e-8;

    ImuInterval() = default;
    ImuInterval(const FrameId& startFrame, const FrameId& endFrame, double startTime,
                double endTime)
        : m_startFrame(startFrame), m_endFrame(endFrame), m_startTime(startTime),
          m_endTime(endTime)
    {
    }
    // Copies every member, the cached pre-integration as a copy of its own.
    ImuInterval(const ImuInterval& other);
    ImuInterval& operator=(const ImuInterval& other);
    ImuInterval(ImuInterval&&) = default;
    ImuInterval& operator=(ImuInterval&&) = default;
    ~ImuInterval();

    double startTime() const { return m_startTime; }
    double endTime() const { return m_endTime; }
    std::pair<FrameId, FrameId> frameIds() const { return {m_startFrame, m_endFrame}; }
    const FrameId& startFrameId() const { return m_startFrame; }
    const FrameId& endFrameId() const { return m_endFrame; }
    std::vector<TimedPose>& poses() { return m_poses; }
    const std::vector<TimedPose>& poses() const { return m_poses; }
    IMUData& samples() { return m_samples; }
    const IMUData& samples() const { return m_samples; }

    // The pre-integration kept for this interval, null until one is stored.
    const ImuPreintegration* cachedPreintegration() const { return m_cache.get(); }
    // Keeps a copy of record as the interval's cached pre-integration.
    void setCachedPreintegration(const ImuPreintegration& record);
    void dropCachedPreintegration() { m_cache.reset(); }

    // The start-window end and end-window start of this interval under limit: (start + 0.1,
    // end − 0.1) when limit is a number not larger than the duration, else (NaN, NaN).
    std::pair<double, double> windows(double limit) const;

    // Replaces the samples by those of pending with start <= time < end (moved out of pending,
    // windowed by the limit). With interpolateStart, when pending straddles start and has no
    // sample exactly at it, a sample interpolated at start leads.
    void fillSamples(IMUData& pending, bool interpolateStart, double limit);
    // Moves the pending samples after the last one held (from start when none) and before end
    // into the interval; returns how many were added.
    int32_t addLateSamples(IMUData& pending, double limit);
    // Adds a following interval's samples for a merge into [mergedStart, mergedEnd].
    void mergeSamples(const IMUData& other, double mergedStart, double mergedEnd, double limit);
    // The poses become the candidates strictly inside (start, end), in order; every candidate in
    // [start, end] is removed from candidates.
    void takePoses(std::vector<TimedPose>& candidates);
    // Appends world poses re-expressed relative to frame (its inverse pose times each pose).
    void appendRelativePoses(const std::vector<TimedPose>& worldPoses, const Frame& frame);
    // Merges next (which starts where this interval ends) into this one: this ends at next's end
    // frame and time, holds the merged samples, and next's poses follow its own, re-expressed
    // relative to this interval's start keyframe. The keyframes are looked up in map; when
    // either is absent next's poses cannot be placed and are left out.
    void absorbFollowing(const ImuInterval& next, const Map& map, double limit);

private:
    FrameId m_startFrame;
    FrameId m_endFrame;
    IMUData m_samples;
    std::unique_ptr<ImuPreintegration> m_cache;
    std::vector<TimedPose> m_poses;
    double m_startTime = kNaN; // seconds
    double m_endTime = kNaN;
};

// The time-ordered intervals of one tracking segment, keyframe k0 to k1, k1 to k2 and so on,
// with an index from each keyframe to the interval that ends there (incoming) and the one that
// starts there (outgoing). A copy holds copies of the intervals and an index onto them.
class ImuIntervalChain
{
public:
    using IntervalPtr = std::shared_ptr<ImuInterval>;
    using IntervalList = std::list<IntervalPtr>;

    // Tolerance of frameIdNearTime, seconds.
    static constexpr double kNearTimeTolerance = 0.0025;
    // The extra samples taken after an interval's last sample are later than it by this, seconds.
    static constexpr double kExtraSampleGap = 1e-8;
    static constexpr size_t kInitialBuckets = 8;
    static constexpr float kMaxLoadFactor = 1.0f;

    ImuIntervalChain();
    ImuIntervalChain(const ImuIntervalChain& other);
    ImuIntervalChain& operator=(const ImuIntervalChain& other);
    // Moves keep the index valid: its positions meaning "no interval" name this chain's list end.
    ImuIntervalChain(ImuIntervalChain&& other) noexcept;
    ImuIntervalChain& operator=(ImuIntervalChain&& other) noexcept;
    ~ImuIntervalChain() = default;

    // Indexes frame with no incoming and no outgoing interval; first and last become frame. The
    // intervals held are not touched. False (nothing changed) for an unset frame.
    bool start(const FrameId& frame);
    // Appends interval as the newest one: it becomes the outgoing interval of its start frame
    // (indexed when absent) and the incoming one of its end frame, which has no outgoing one; last
    // becomes its end frame. False (nothing changed) for a null interval or one whose frames are
    // unset.
    bool append(const IntervalPtr& interval);
    // Removes an interior keyframe: its incoming interval absorbs its outgoing one (with the
    // removed keyframe's pose as an intermediate pose, looked up in map). False, nothing changed,
    // when frame is not indexed or is the first or the newest keyframe. Throws std::out_of_range
    // when the index misses a keyframe of the intervals involved (a broken chain).
    bool removeFrame(const FrameId& frame, const Map& map, double limit);

    const IntervalList& intervals() const { return m_intervals; }
    const FrameId& newestFrameId() const { return m_last; }
    const FrameId& firstFrameId() const { return m_first; }
    // False with id all ones when the oldest frame is unset, else true with it.
    bool oldestFrameId(FrameId& id) const;
    // Number of indexed keyframes.
    size_t keyframeCount() const { return m_index.size(); }

    // The interval that starts, or ends, at frame; empty when none.
    IntervalPtr find(const FrameId& frame) const;
    IntervalPtr findEndingAt(const FrameId& frame) const;

    // Empties every interval's samples and drops their caches.
    void clearSamples();
    // Gyroscope samples over all intervals.
    uint32_t sampleCount() const;
    // All intervals' samples in order into out (emptied first), then those of extra (when given)
    // later than the last of them (all of extra when the intervals hold none).
    void collectSamples(const IMUData* extra, IMUData& out) const;
    // Multiplies the translation of every intermediate pose by factor.
    void scalePoseTranslations(float factor);

    // The frame whose interval boundary lies exactly at t (seconds), else the unset identifier.
    FrameId frameIdAtTime(double t) const;
    // The same within kNearTimeTolerance.
    FrameId frameIdNearTime(double t) const;
    // Intervals newer than the one that ends at frame; all of them when none ends there.
    int32_t intervalsAfterFrame(const FrameId& frame) const;
    // 1 + the sum over the intervals of (intermediate poses + 1).
    int32_t countTimelineNodes() const;

    // Every interval's samples later than t (of the intervals ending after t), then the extra
    // samples later than the last gathered gyroscope sample (or than t when none was gathered).
    void collectSamplesAfter(double t, const IMUData* extra, IMUData& out) const;
    // The samples of the interval that ends (starts) at frame with one sample of margin on each
    // side where its samples do not reach its times: the last sample of the interval before, the
    // first of the interval after, or else the extra samples after the interval's last sample.
    bool collectSamplesEndingAt(const FrameId& frame, IMUData& out,
                                const IMUData* extra = nullptr) const;
    bool collectSamplesStartingAt(const FrameId& frame, IMUData& out,
                                  const IMUData* extra = nullptr) const;
    // The newest sample, looking back past intervals without samples.
    bool latestSample(IMUData& out) const;

    // Pre-integrates the interval that ends (starts) at frame into out. With useCache a stored
    // pre-integration is handed out as it is, and a new one is stored. With coverageOnly the
    // samples are only checked to cover the interval and handed over unintegrated as a pending
    // record (its pending samples and biases set, valid clear) for a late integration. The
    // integration runs with covariances when useCache or flag is set.
    bool preintegrateEndingAt(const FrameId& frame, const InertialState& state,
                              const ImuBiases& biases, bool useCache, bool flag,
                              bool coverageOnly, const IMUData* extra,
                              ImuPreintegration& out) const;
    bool preintegrateStartingAt(const FrameId& frame, const InertialState& state,
                                const ImuBiases& biases, bool useCache, bool flag,
                                bool coverageOnly, const IMUData* extra,
                                ImuPreintegration& out) const;

private:
    using Position = IntervalList::iterator;
    // List positions of the intervals ending and starting at a keyframe; the list's end for none.
    struct Links {
        Position incoming;
        Position outgoing;
    };
    using Index = std::unordered_map<FrameId, Links, FrameIdHash>;

    Links& linksOf(const FrameId& frame);
    // Points every index entry at the intervals of this chain's list that start and end there.
    void relinkIndex();
    IntervalPtr at(Position position) const;
    bool collectAround(const IntervalPtr& interval, const IntervalPtr& before,
                       const IntervalPtr& after, size_t reserveExtra, const IMUData* extra,
                       IMUData& out) const;
    bool preintegrate(const IntervalPtr& interval, bool collected, const IMUData& samples,
                      const InertialState& state, const ImuBiases& biases, bool useCache,
                      bool flag, bool coverageOnly, ImuPreintegration& out) const;

    IntervalList m_intervals; // oldest first
    FrameId m_last;
    FrameId m_first;
    Index m_index;
};

} // namespace slam
} // namespace bv
