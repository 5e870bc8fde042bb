#pragma once

// The IMU measurements between consecutive frames: an ImuInterval holds the samples from the frame
// where it starts to the frame where it ends; an ImuIntervalChain is one IMU's time-ordered list
// of intervals with an index from a frame to the interval that ends and the one that starts there.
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

class ImuInterval
{
public:
    ImuInterval() = default;
    ImuInterval(const FrameId& startFrame, const FrameId& endFrame, double startTime,
                double endTime)
        : m_startFrame(startFrame), m_endFrame(endFrame), m_startTime(startTime),
          m_endTime(endTime)
    {
    }

    double startTime() const { return m_startTime; }
    double endTime() const { return m_endTime; }
    std::pair<FrameId, FrameId> frameIds() const { return {m_startFrame, m_endFrame}; }
    const FrameId& startFrameId() const { return m_startFrame; }
    const FrameId& endFrameId() const { return m_endFrame; }
    std::vector<TimedPose>& auxRecords() { return m_auxRecords; }
    const std::vector<TimedPose>& auxRecords() const { return m_auxRecords; }
    IMUData& samples() { return m_samples; }
    const IMUData& samples() const { return m_samples; }

    // The pre-integration kept for this interval, null until one is stored.
    const std::shared_ptr<ImuPreintegration>& cachedPreintegration() const { return m_cache; }
    // Keeps a copy of record as the interval's cached pre-integration.
    void storePreintegration(const ImuPreintegration& record)
    {
        m_cache = std::make_shared<ImuPreintegration>(record);
    }

private:
    FrameId m_startFrame;
    FrameId m_endFrame;
    IMUData m_samples;
    std::shared_ptr<ImuPreintegration> m_cache;
    std::vector<TimedPose> m_auxRecords;
    double m_startTime = kNaN; // seconds
    double m_endTime = kNaN;
};

class ImuIntervalChain
{
public:
    using IntervalPtr = std::shared_ptr<ImuInterval>;

    // Tolerance of frameIdNearTime, seconds.
    static constexpr double kNearTimeTolerance = 0.0025;
    // The extra samples taken after an interval's last sample are later than it by this, seconds.
    static constexpr double kExtraSampleGap = 1e-8;
    static constexpr size_t kInitialBuckets = 8;

    ImuIntervalChain();

    // Appends interval as the newest one and indexes it under its start and end frames; the
    // chain's newest frame becomes its end frame (and its oldest its start frame when unset).
    // False (nothing changed) for a null interval or one whose frames are unset.
    bool append(const IntervalPtr& interval);

    const std::vector<IntervalPtr>& intervals() const { return m_intervals; }
    const FrameId& newestFrameId() const { return m_newest; }
    // False with id all ones when the oldest frame is unset, else true with it.
    bool oldestFrameId(FrameId& id) const;
    // The map keyframe at which the chain starts.
    FrameId startKeyframe;

    // The interval that starts, or ends, at frame; empty when none.
    IntervalPtr find(const FrameId& frame) const;
    IntervalPtr findEndingAt(const FrameId& frame) const;

    // The frame whose interval boundary lies exactly at t (seconds), else the unset identifier.
    FrameId frameIdAtTime(double t) const;
    // The same within kNearTimeTolerance.
    FrameId frameIdNearTime(double t) const;
    // Intervals newer than the one that ends at frame; all of them when none ends there.
    int32_t intervalsAfterFrame(const FrameId& frame) const;
    // 1 + the sum over the intervals of (auxiliary records + 1).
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
    // samples are only checked to cover the interval and handed over unintegrated (valid clear).
    bool preintegrateEndingAt(const FrameId& frame, const InertialState& state,
                              const ImuBiases& biases, bool useCache, bool flag,
                              bool coverageOnly, const IMUData* extra,
                              ImuPreintegration& out) const;
    bool preintegrateStartingAt(const FrameId& frame, const InertialState& state,
                                const ImuBiases& biases, bool useCache, bool flag,
                                bool coverageOnly, const IMUData* extra,
                                ImuPreintegration& out) const;

private:
    struct Links {
        IntervalPtr endingHere;
        IntervalPtr startingHere;
    };

    bool collectAround(const IntervalPtr& interval, const IntervalPtr& before,
                       const IntervalPtr& after, size_t reserveExtra, const IMUData* extra,
                       IMUData& out) const;
    bool preintegrate(const IntervalPtr& interval, bool collected, const IMUData& samples,
                      const InertialState& state, const ImuBiases& biases, bool useCache,
                      bool flag, bool coverageOnly, ImuPreintegration& out) const;

    std::vector<IntervalPtr> m_intervals; // oldest first
    FrameId m_newest;
    FrameId m_oldest;
    std::unordered_map<FrameId, Links, FrameIdHash> m_index;
};

} // namespace slam
} // namespace bv
