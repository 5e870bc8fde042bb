#pragma once

// The two handler roles of the keyframe inference scheduler. A task handler turns a list of
// keyframe ids into a job (the keyframes' images, read from the sparse tracker) and runs it on
// the scheduler's queue, giving one result record per keyframe; a result handler accepts a job
// for the tracker and sorts the job's records into those to add or update and those to remove.
// Handlers are made by mode (makeInferenceTaskHandler, makeInferenceResultHandler) on the first
// submission and live as long as the scheduler.

#include "slam/records/TrackerSideInputs.h"

#include <json/Json.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace bv {

class SparseTracker;

// A keyframe result: the tracker's input record. identifier names the task kind that made it,
// source is the 64-bit keyframe id, the rest is the task's payload.
using KeyframeResultRecord = slam::TrackerInputEvent;

inline uint64_t keyframeIdOf(const KeyframeResultRecord& record) { return record.source; }

// What a task handler prepared; its own subclasses hold the data.
struct InferenceJob {
    virtual ~InferenceJob() = default;
};

// What a result handler agreed to take; its own subclasses hold the data.
struct InferenceAcceptance {
    virtual ~InferenceAcceptance() = default;
};

// One queued processing task of the scheduler.
struct KeyframeInferenceTask {
    std::vector<int32_t> keyframeIds;
    std::shared_ptr<InferenceJob> job;
    std::shared_ptr<InferenceAcceptance> acceptance;
};

struct SortedKeyframeResults {
    std::vector<KeyframeResultRecord> addOrUpdate;
    std::vector<KeyframeResultRecord> remove;
};

class InferenceTaskHandler
{
public:
    virtual ~InferenceTaskHandler() = default;
    // Forgets what earlier jobs left behind (the scheduler's reset).
    virtual void reset() = 0;
    // The job for these keyframes of tracker (null: nothing to do). On the frame thread.
    virtual std::shared_ptr<InferenceJob> prepare(const std::vector<int32_t>& keyframeIds,
                                                  SparseTracker* tracker) = 0;
    // Runs the job on the scheduler's queue.
    virtual std::vector<KeyframeResultRecord> run(const KeyframeInferenceTask& task,
                                                  const std::shared_ptr<InferenceJob>& job) = 0;
};

class InferenceResultHandler
{
public:
    virtual ~InferenceResultHandler() = default;
    virtual void reset() = 0;
    // Null refuses the job. On the frame thread.
    virtual std::shared_ptr<InferenceAcceptance> accept(const std::vector<int32_t>& keyframeIds,
                                                        SparseTracker* tracker,
                                                        const std::shared_ptr<InferenceJob>& job) = 0;
    // On the scheduler's queue; out arrives empty.
    virtual void sort(const std::vector<KeyframeResultRecord>& records,
                      const std::shared_ptr<InferenceAcceptance>& acceptance,
                      SortedKeyframeResults& out) = 0;
};

// Task kinds: 0 hints, 1 person masks, 2 semantic segmentation (configured by settings); null for
// any other mode.
std::unique_ptr<InferenceTaskHandler> makeInferenceTaskHandler(int32_t mode,
                                                               const kvjson::Json& settings);
// Result kinds 0 (hints), 1 and 2; null for any other mode.
std::unique_ptr<InferenceResultHandler> makeInferenceResultHandler(int32_t mode);

} // namespace bv
