#pragma once

// Runs neural-network tasks on the sparse tracker's keyframes without holding up the frame
// thread. For a list of keyframe ids the task handler prepares a job and the result handler
// accepts it, both on the calling (frame) thread; the job then runs on the scheduler's own
// serial queue, its records are sorted into added, updated and removed keyframe annotations and
// reported to the observer on that queue. One job at a time: a submission while a job is queued
// or running is dropped, not queued.
//
// Threads: submit, reset, setObserver and destruction come from the frame thread; the processing
// task, the reset task and the final drain run on the queue, one after the other. The busy flag
// is the only state the frame thread and the queue share.

#include "engine/inference/KeyframeInferenceHandlers.h"
#include "engine/inference/KeyframeInferenceOptions.h"

#include "base/dispatch/DispatchQueue.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <unordered_set>
#include <vector>

namespace bv {

class SparseTracker;
class TrackerObserver;

class KeyframeInferenceScheduler
{
public:
    // The queue's thread priority level: the lowest.
    static constexpr int32_t kQueuePriority = 4;

    explicit KeyframeInferenceScheduler(const KeyframeInferenceOptions& options);
    // Waits for the queued work, then stops the queue.
    ~KeyframeInferenceScheduler();
    KeyframeInferenceScheduler(const KeyframeInferenceScheduler&) = delete;
    KeyframeInferenceScheduler& operator=(const KeyframeInferenceScheduler&) = delete;

    // Queues a job for these keyframes of tracker unless one is in flight; with wait, returns
    // only once the job has run and its reports are out. Handlers are made on first use by the
    // options' modes. What the handlers throw while preparing or accepting passes out of here.
    void submit(SparseTracker* tracker, const std::vector<int32_t>& keyframeIds, bool wait);
    // Resets the handlers, forgets every reported id and clears the busy flag, on the queue;
    // returns once that has run.
    void reset();
    // Not owned; null stops the reports.
    void setObserver(TrackerObserver* observer);

    // Overrides what the options' modes would make (for a caller with handlers of its own);
    // only before the first submission.
    void setHandlers(std::unique_ptr<InferenceTaskHandler> task,
                     std::unique_ptr<InferenceResultHandler> result);

    bool busy() const { return m_busy.load() != 0; }

private:
    void ensureTaskHandler();
    void ensureResultHandler();
    void process(const KeyframeInferenceTask& task);
    void report(const SortedKeyframeResults& sorted);

    KeyframeInferenceOptions m_options;
    std::atomic<TrackerObserver*> m_observer{nullptr};
    std::unique_ptr<InferenceTaskHandler> m_taskHandler;
    std::unique_ptr<InferenceResultHandler> m_resultHandler;
    // Keyframe ids reported so far; touched on the queue only.
    std::unordered_set<uint64_t> m_reportedIds;
    cxx_dispatch_queue_t m_queue;
    std::atomic<int32_t> m_busy{0};
};

} // namespace bv
