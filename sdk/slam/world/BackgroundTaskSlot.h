#pragma once

// One of the World's seven background task slots: a dispatch queue (made on demand from the
// slot's label and priority), a dispatch group counting the jobs queued on it, and the deferred
// completion a job may leave behind. A completion is a World task that must run on the World's
// queue, never on the job's thread: the World's queue finishes the slot (waits for its jobs, then
// runs the pending completion once), possibly only once the live frame has reached the slot's
// due time.
//
// Threads: jobs run on the slot's queue; waitAndApply and applyIfDue run on the World's queue. The
// job's thread writes mode, completion and due time before it sets `pending`; the World's queue
// reads them only after the group wait (or, for a slot without a queue, after the job ran there).

#include "slam/records/StageInvocation.h"
#include "slam/world/WorldTask.h"

#include "base/dispatch/DispatchGroup.h"
#include "base/dispatch/DispatchQueue.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>

namespace bv {
namespace slam {

// The producer of a submitted job: kind 1 runs it on the slot's queue, any other kind at once on
// the submitting thread. It computes the job's result from what it captured at submission.
struct BackgroundJobProducer {
    using Function = std::function<std::shared_ptr<void>()>;
    int32_t kind = 1;
    Function produce;
};

// The consumer of a submitted job: kind 0 runs producer and consumer at once, any other kind
// takes the result back on the World's side (held, posted or queued).
using BackgroundJobConsumer = JobHalf;

class BackgroundTaskSlot;

// What a submission hands to the job body.
struct BackgroundJob {
    static constexpr size_t kLabelField = 32;

    BackgroundTaskSlot* slot = nullptr;
    World* world = nullptr;
    std::shared_ptr<const SparseConfig> config; // the job's own copy
    BackgroundJobConsumer consumer;
    BackgroundJobProducer producer;
    int32_t priority = 0;
    std::array<char, kLabelField> label{}; // at most 31 characters, zero-filled

    std::string labelText() const { return std::string(label.data()); }
};

class BackgroundTaskSlot
{
public:
    // A job of this mode leaves a deferred completion that waitAndApply runs on the World's queue.
    static constexpr int32_t kDeferredCompletionMode = 1;

    // A slot with a new idle group and no queue yet.
    BackgroundTaskSlot(std::string label, int32_t priority);
    BackgroundTaskSlot(const BackgroundTaskSlot&) = delete;
    BackgroundTaskSlot& operator=(const BackgroundTaskSlot&) = delete;
    // Waits for the jobs queued on the slot (through the queue's own shutdown).
    ~BackgroundTaskSlot();

    // Replaces the slot's queue by a new prioritized serial queue made from its label, with the
    // slot's priority as its thread priority level. The old queue finishes its jobs first.
    void recreateQueue();

    // Queues a job on the slot's queue, counted into its group; without a queue the job runs at
    // once on the calling thread. A job that leaves a deferred completion calls leaveCompletion.
    void dispatchJob(std::function<void()> job);
    // Called by a job (on its own thread): stores the completion with mode 1 and the due time
    // (live-frame seconds, NaN: applied only by waitAndApply), then marks it pending.
    void leaveCompletion(WorldTask completionTask, double due);

    // The work of a launched run: computes on the slot's queue (or in the caller) and returns the
    // completion that applies the result on the World's queue.
    using SlotWork = std::function<WorldTask()>;
    // Queue priority of a completion posted on the World's queue, by job priority: -1 for 1, -2
    // for 0, else 0.
    static int32_t postedCompletionPriority(int32_t jobPriority);
    // Runs work and hands its completion to the World. In the foreground (asynchronous false) both
    // run at once in the caller, exceptions passing on. In the background the due time becomes
    // deadline and a job on the slot's queue (made when missing) runs work; its completion is,
    // by the job's own copy of config: parked in the slot for waitAndApply / applyIfDue
    // (keepBackgroundResultInSlot, replacing one still parked), else posted on the World's queue
    // (postBackgroundResult, at postedCompletionPriority(jobPriority)), else appended to the
    // World's low-priority task list under the slot's label with jobPriority as its level. A job
    // whose work raises logs the failure with the slot's label and leaves no completion: the
    // World stays as it was and the slot is free again. With bodyOnSlotQueue false the
    // background job runs at once in the caller, its completion still handed back as above.
    // A background run takes a new jobFlag of its own (a slot serves launch or submit, never
    // both): its completion does nothing once that flag is cleared (a World reset).
    void launch(const SparseConfig& config, World* world, double deadline, SlotWork work,
                bool asynchronous, int32_t jobPriority, bool bodyOnSlotQueue = true);

    // Waits without a time limit until every queued job of the slot has run (nothing without a
    // queue).
    void waitForJobs();
    // waitForJobs, then, when mode is 1 and a completion is pending, runs it with (config, world)
    // and clears pending. An empty completion raises std::bad_function_call; a completion that
    // raises leaves pending set; either way the exception passes on.
    void waitAndApply(const SparseConfig& config, World* world);
    // Whether the live frame's time (the mid-exposure time of its colour timing, seconds) is at
    // or after the due time; false when either is NaN or the live frame is missing.
    bool isDue(const World& world) const;
    // waitAndApply when the slot is due (isDue), nothing otherwise. A job still running then is
    // waited for: its result lands at the first frame at or after its due time however fast the
    // job ran, so the frames after it see the same World on every run.
    void applyIfDue(const SparseConfig& config, World* world);
    // True while a job queued on the slot has not ended (never waits).
    bool hasRunningJobs() const;
    // True while the slot is enabled and a submitted job has not handed its result over, or it
    // has queued jobs or a pending completion.
    bool isBusy() const;

    // Submits a job (the job slot form of launch). `requested` is set and the consumer's kind
    // noted. Consumer kind 0: producer and consumer run at once in the caller (exceptions pass
    // on), `pending` is cleared; `done` and the due time stay. Otherwise the due time becomes
    // requestTime, `done` is cleared and the job body (runJob) runs on the slot's queue (made
    // when missing) for producer kind 1, else at once in the caller. Empty callables, or no World,
    // are refused (std::bad_function_call, std::invalid_argument) before anything changes.
    void submit(const SparseConfig& config, World& world, double requestTime,
                BackgroundJobProducer producer, BackgroundJobConsumer consumer,
                int32_t jobPriority, const std::string& jobLabel);
    // The job body: `pending` becomes the job configuration's holdJobResults, the producer runs,
    // and its result goes back to the World wrapped in a stage invocation that calls the
    // consumer while `requested` is set and then sets `done` (also when the consumer raises):
    // held in the slot (replacing a held result that was not applied), posted on the World's
    // queue (postBackgroundResult, priority postedCompletionPriority of the job's), or appended
    // to the World's low-priority list under the job label. A producer that raises is logged
    // and its consumer never runs: what goes back by the same route only sets `done`, which
    // frees the slot once the World's side has run it.
    void runJob(const BackgroundJob& job);

    const std::string& label() const { return m_label; }
    int32_t priority() const { return m_priority; }
    bool isPending() const { return pending.load(); }

    cxx_dispatch_queue_t queue;  // empty until recreateQueue
    cxx_dispatch_group_t group;
    std::atomic<bool> pending{false};
    std::shared_ptr<bool> jobFlag;
    std::shared_ptr<bool> enabled;
    // Cleared by an asynchronous submission until its result has been handed over on the
    // World's side (or dropped after a reset cleared jobFlag).
    std::shared_ptr<bool> done;
    int32_t mode = 0;            // 0 until a job is started
    WorldTask completion;
    double dueTime = std::numeric_limits<double>::quiet_NaN();

private:
    // Hands a finished job's completion to the World by the route jobConfig chooses.
    // entryName, when given, names the low-priority list entry instead of the slot's label.
    void handBack(const SparseConfig& jobConfig, World* world, WorldTask completionTask,
                  int32_t jobPriority, const std::string* entryName = nullptr);

    int32_t m_priority;
    std::string m_label;
};

// The live frame's time for the slots' due times: the mid-exposure time of the colour timing of
// the frame in the World's live slot, seconds; NaN without a live frame.
double liveFrameTime(const World& world);

// Whether the World's third job slot (taskSlot3) is busy, as the dense tracking core asks it:
// false while the configuration's ignoreThirdJobBusy is set or without the slot.
bool isThirdJobBusy(const SparseConfig& config, const World& world);

} // namespace slam
} // namespace bv
