/*
 * A submission passes from the frame thread, where the job is prepared and accepted, to a serial
 * queue, where it is run, sorted and reported. The busy flag is raised before the hand-over and
 * lowered when the job ends, which keeps the handlers from being used by both sides at once. Reset
 * and destruction go through the same queue, so they wait for a job in flight. The set of reported
 * ids decides whether a result counts as new or as an update.
 */
#include "engine/inference/KeyframeInferenceScheduler.h"

#include "base/Log.h"
#include "base/options/TextTable.h"
#include "slam/tracker/TrackerObserver.h"

#include <exception>
#include <utility>

namespace bv {

namespace {

constexpr int kQueueLabelText = 850;
// The reported-id set starts (and restarts after a reset) with this many buckets.
constexpr size_t kReportedIdBuckets = 8;

// The queue must be serial: waiting, resetting and draining all rely on a block starting only
// after the earlier ones have ended.
cxx_dispatch_queue_t makeSchedulerQueue()
{
    const auto attr = cxx_dispatch_queue_attr_make_with_priority(cxx_dispatch_queue_attr_serial(),
                                                                 KeyframeInferenceScheduler::kQueuePriority);
    return cxx_dispatch_queue_create(textTableEntry(kQueueLabelText), attr, nullptr);
}

// Clears the busy flag when the processing task ends, however it ends.
class BusyFlagReset
{
public:
    explicit BusyFlagReset(std::atomic<int32_t>& flag) : m_flag(flag) {}
    ~BusyFlagReset() { m_flag.exchange(0); }
    BusyFlagReset(const BusyFlagReset&) = delete;
    BusyFlagReset& operator=(const BusyFlagReset&) = delete;

private:
    std::atomic<int32_t>& m_flag;
};

} // namespace

KeyframeInferenceScheduler::KeyframeInferenceScheduler(const KeyframeInferenceOptions& options)
    : m_options(options), m_reportedIds(kReportedIdBuckets), m_queue(makeSchedulerQueue())
{
    m_reportedIds.max_load_factor(1.0f);
}

KeyframeInferenceScheduler::~KeyframeInferenceScheduler()
{
    // Everything queued before finishes before the handlers and the id set go.
    cxx_dispatch_sync(m_queue, kDispatchPriorityOrdinary, [] {});
    // Queued blocks hold a bare this pointer, so the queue is let go only after the drain.
    m_queue.reset();
}

// This does not wait for the queue: a report already under way keeps the pointer it loaded.
void KeyframeInferenceScheduler::setObserver(TrackerObserver* observer) { m_observer = observer; }

// A null handler given here is made from the options' mode at the next submission.
void KeyframeInferenceScheduler::setHandlers(std::unique_ptr<InferenceTaskHandler> task,
                                             std::unique_ptr<InferenceResultHandler> result)
{
    m_taskHandler = std::move(task);
    m_resultHandler = std::move(result);
}

void KeyframeInferenceScheduler::ensureTaskHandler()
{
    // A handler once made stays, also when the mode changed since.
    if (!m_taskHandler)
        m_taskHandler = makeInferenceTaskHandler(m_options.taskMode, m_options.taskSettings);
}

void KeyframeInferenceScheduler::ensureResultHandler()
{
    if (!m_resultHandler)
        m_resultHandler = makeInferenceResultHandler(m_options.resultMode);
}

void KeyframeInferenceScheduler::submit(SparseTracker* tracker,
                                        const std::vector<int32_t>& keyframeIds, bool wait)
{
    // Tested before the handlers are touched, because a job in flight may be using them on the
    // queue.
    if (m_busy.load() != 0)
        return;
    ensureTaskHandler();
    ensureResultHandler();
    if (!m_taskHandler || !m_resultHandler)
        return;
    KeyframeInferenceTask task;
    // The flag is still clear here, so a null job, a refusal or an exception leaves the scheduler
    // free for the next submission.
    task.job = m_taskHandler->prepare(keyframeIds, tracker);
    if (!task.job)
        return;
    task.acceptance = m_resultHandler->accept(keyframeIds, tracker, task.job);
    if (!task.acceptance)
        return;
    task.keyframeIds = keyframeIds;

    // Raised before the dispatch: the queue may finish the job and clear the flag before the call
    // returns, and raising it afterwards would then block every later submission.
    m_busy.exchange(1);
    if (!cxx_dispatch_async(m_queue, kDispatchPriorityOrdinary,
                            [this, task = std::move(task)] { process(task); })) {
        // The block will not run, so no guard would clear the flag.
        m_busy.exchange(0);
        return;
    }
    if (wait)
        cxx_dispatch_sync(m_queue, kDispatchPriorityOrdinary, [] {});
}

void KeyframeInferenceScheduler::process(const KeyframeInferenceTask& task)
{
    // A handler that throws must not leave the scheduler busy for good: every later submission
    // would be dropped without a word.
    BusyFlagReset clearBusy(m_busy);
    // When run or sort throws, nothing of the job is reported. The guard outside the try clears
    // the flag after the failure is logged.
    try {
        const std::vector<KeyframeResultRecord> records = m_taskHandler->run(task, task.job);
        SortedKeyframeResults sorted;
        sorted.addOrUpdate.reserve(records.size());
        m_resultHandler->sort(records, task.acceptance, sorted);
        report(sorted);
    } catch (const std::exception& failure) {
        BV_LOG_ERROR("keyframe inference: the job of %zu keyframes failed: %s",
                     task.keyframeIds.size(), failure.what());
    } catch (...) {
        BV_LOG_ERROR("keyframe inference: the job of %zu keyframes failed", task.keyframeIds.size());
    }
}

// Without an observer the ids are not recorded either, so a keyframe first seen then is still
// reported as new later.
void KeyframeInferenceScheduler::report(const SortedKeyframeResults& sorted)
{
    TrackerObserver* observer = m_observer.load();
    if (!observer)
        return;
    for (const KeyframeResultRecord& record : sorted.addOrUpdate) {
        // insert tells whether the id was new: keyframe 7 goes to onInputKind0 the first time and
        // to onInputKind2 in later jobs.
        if (m_reportedIds.insert(keyframeIdOf(record)).second)
            observer->onInputKind0(record);
        else
            observer->onInputKind2(record);
    }
    // A removed id stays in the set: found again later, it is reported as updated.
    for (const KeyframeResultRecord& record : sorted.remove)
        if (m_reportedIds.count(keyframeIdOf(record)) != 0)
            observer->onInputKind1(record);
}

void KeyframeInferenceScheduler::reset()
{
    cxx_dispatch_sync(m_queue, kDispatchPriorityOrdinary, [this] {
        // A failing handler reset is logged here, so the id set and the flag are still reset
        // below.
        try {
            if (m_taskHandler)
                m_taskHandler->reset();
            if (m_resultHandler)
                m_resultHandler->reset();
        } catch (const std::exception& failure) {
            BV_LOG_ERROR("keyframe inference: a handler's reset failed: %s", failure.what());
        }
        std::unordered_set<uint64_t> fresh(kReportedIdBuckets);
        fresh.max_load_factor(1.0f);
        m_reportedIds.swap(fresh);
        m_busy.exchange(0);
    });
}

} // namespace bv
