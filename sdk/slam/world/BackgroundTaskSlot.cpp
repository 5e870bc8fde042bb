/*
 * Runs background computations for the World and brings their results back to the World's side.
 * launch and submit either do everything in the caller or start a job, whose completion handBack
 * then parks in the slot, posts on the World's queue or appends to the low-priority list. A parked
 * completion waits behind the pending flag until waitAndApply, directly or through applyIfDue, has
 * drained the group and runs it. Shared flags travel with the jobs: clearing jobFlag cancels a
 * write-back, and done tells isBusy whether a submitted job's result has been dealt with.
 */
#include "slam/world/BackgroundTaskSlot.h"

#include "slam/world/World.h"
#include "slam/records/SparseConfig.h"

#include "base/Log.h"
#include "base/dispatch/DispatchTime.h"
#include "frames/color/ColorFrameTiming.h"

#include <cmath>
#include <exception>
#include <functional>
#include <stdexcept>
#include <utility>

namespace bv {
namespace slam {

BackgroundTaskSlot::BackgroundTaskSlot(std::string label, int32_t priority)
    : group(cxx_dispatch_group_create()), jobFlag(std::make_shared<bool>(true)),
      enabled(std::make_shared<bool>(true)), done(std::make_shared<bool>(true)), m_priority(priority), m_label(std::move(label))
{
}

BackgroundTaskSlot::~BackgroundTaskSlot() = default;

void BackgroundTaskSlot::recreateQueue()
{
    auto attributes = cxx_dispatch_queue_attr_make_with_priority(cxx_dispatch_queue_attr_prioritized(), m_priority);
    cxx_dispatch_queue_t fresh = cxx_dispatch_queue_create(m_label.c_str(), attributes, nullptr);
    cxx_dispatch_queue_t old = std::move(queue);
    queue = std::move(fresh);
    // Released last, so that the slot already holds the replacement while this call waits for the
    // old queue's remaining jobs.
    old.reset(); // runs what was queued on it, then stops
}

void BackgroundTaskSlot::dispatchJob(std::function<void()> job)
{
    if (!job)
        throw std::bad_function_call();
    // A job run here is not counted in the group, so hasRunningJobs does not see it, and whatever
    // it throws reaches the caller.
    if (!queue) {
        job();
        return;
    }
    cxx_dispatch_group_async(group, queue, std::move(job));
}

void BackgroundTaskSlot::leaveCompletion(WorldTask completionTask, double due)
{
    mode = kDeferredCompletionMode;
    completion = std::move(completionTask);
    dueTime = due;
    // Set after the other fields, because pending is what tells the World's side that they are
    // ready to be read.
    pending.store(true);
}

int32_t BackgroundTaskSlot::postedCompletionPriority(int32_t jobPriority)
{
    // Job priorities 0, 1 and 2 become -2, -1 and 0, which keeps their order; other values,
    // negative ones included, also land on 0.
    if (jobPriority == 1)
        return -1;
    if (jobPriority == 0)
        return -2;
    return 0;
}

void BackgroundTaskSlot::launch(const SparseConfig& config, World* world, double deadline,
                                SlotWork work, bool asynchronous, int32_t jobPriority,
                                bool bodyOnSlotQueue)
{
    if (!work)
        throw std::bad_function_call();
    if (!asynchronous) {
        // The foreground run leaves the slot's due time, job flag, queue and pending state
        // untouched.
        WorldTask completionTask = work();
        completionTask(config, world);
        return;
    }
    dueTime = deadline;
    // The run has a job flag of its own: a World reset while it is outstanding clears it, and
    // the run then writes nothing back into the World the reset has emptied.
    jobFlag = std::make_shared<bool>(true);
    const std::shared_ptr<bool> active = jobFlag;
    // The job may run after the caller's reference has gone or its settings have changed, so it
    // works from a copy taken now.
    const SparseConfig jobConfig = config;
    std::function<void()> job = [this, world, jobConfig, jobPriority, active,
                                 work = std::move(work)] {
        WorldTask completionTask;
        try {
            completionTask = work();
        } catch (const std::exception& error) {
            // A failed computation hands nothing back: the World keeps its state.
            BV_LOG_ERROR("background job %s failed: %s", m_label.c_str(), error.what());
            return;
        } catch (...) {
            BV_LOG_ERROR("background job %s failed", m_label.c_str());
            return;
        }
        // An empty completion means there is nothing to apply: the job ends without touching
        // pending or the World's lists.
        if (!completionTask)
            return;
        // The flag is tested when the completion runs, not when the job ends, so a reset that
        // falls between the two still stops the write-back.
        handBack(jobConfig, world,
                 [active, completionTask = std::move(completionTask)](
                     const SparseConfig& completionConfig, World* target) mutable {
                     if (*active)
                         completionTask(completionConfig, target);
                     completionTask = nullptr; // lets what the run holds go
                 },
                 jobPriority);
    };
    // Run inline, the job still catches and logs what work throws, unlike the foreground path
    // above, where the exception reaches the caller.
    if (!bodyOnSlotQueue) {
        job();
        return;
    }
    if (!queue)
        recreateQueue();
    dispatchJob(std::move(job));
}

void BackgroundTaskSlot::handBack(const SparseConfig& jobConfig, World* world,
                                  WorldTask completionTask, int32_t jobPriority,
                                  const std::string* entryName)
{
    if (jobConfig.keepBackgroundResultInSlot) {
        // The due time was set before the job was queued: the World's queue may read it while
        // the job runs, so the job leaves it alone.
        mode = kDeferredCompletionMode;
        completion = std::move(completionTask);
        pending.store(true);
    } else if (jobConfig.postBackgroundResult && world && world->worldQueue) {
        // The task runs after this function has returned, so it carries its own configuration; the
        // World is held by plain pointer and must outlive the task.
        cxx_dispatch_async(world->worldQueue, postedCompletionPriority(jobPriority),
                           [jobConfig, world, completionTask] {
                               completionTask(jobConfig, world);
                           });
    } else if (world) {
        // The World's queue runs its low-priority list when a frame leaves time for it.
        world->lowPriorityTasks.append(entryName ? *entryName : m_label, std::move(completionTask),
                                       jobPriority);
    }
}

void BackgroundTaskSlot::waitForJobs()
{
    if (queue)
        cxx_dispatch_group_wait(group, kDispatchTimeForever);
}

void BackgroundTaskSlot::waitAndApply(const SparseConfig& config, World* world)
{
    // The wait has to precede the test below: a job still running may be about to park its
    // completion, and an earlier look would miss it.
    waitForJobs();
    if (mode != kDeferredCompletionMode || !pending.load())
        return;
    completion(config, world); // an empty completion raises; pending then stays set
    pending.exchange(false);
}

bool BackgroundTaskSlot::isDue(const World& world) const
{
    // With a due time of 12.50, a live frame at 12.48 is not due and one at 12.52 is; a frame at
    // exactly 12.50 counts as due.
    const double t = liveFrameTime(world);
    return !std::isnan(t) && !std::isnan(dueTime) && t >= dueTime;
}

void BackgroundTaskSlot::applyIfDue(const SparseConfig& config, World* world)
{
    if (world && isDue(*world))
        waitAndApply(config, world);
}

bool BackgroundTaskSlot::hasRunningJobs() const
{
    return queue && group && group->count() > 0;
}

bool BackgroundTaskSlot::isBusy() const
{
    if (!enabled || !*enabled)
        return false;
    // The group can be empty while a posted or listed result still waits for the World's side, so
    // done is asked first. launch never clears done, so its runs show up only through the group
    // count and pending.
    if (done && !*done)
        return true;
    return (group && group->count() > 0) || pending.load();
}

void BackgroundTaskSlot::submit(const SparseConfig& config, World& world, double requestTime,
                                BackgroundJobProducer producer, BackgroundJobConsumer consumer,
                                int32_t jobPriority, const std::string& jobLabel)
{
    if (!producer.produce || !consumer.function)
        throw std::bad_function_call();
    *jobFlag = true;
    mode = consumer.mode;
    if (consumer.mode == 0) {
        // Nothing is caught here: if the producer or the consumer throws, pending keeps its former
        // value.
        const std::shared_ptr<void> result = producer.produce();
        consumer.function(config, world, result);
        pending.store(false);
        return;
    }
    dueTime = requestTime;
    *done = false;
    BackgroundJob job;
    job.slot = this;
    job.world = &world;
    job.config = std::make_shared<const SparseConfig>(config);
    job.consumer = std::move(consumer);
    job.producer = std::move(producer);
    job.priority = jobPriority;
    // copy writes no terminator; the zero-filled array supplies it because the last byte is left
    // alone. A label of 40 characters is cut to its first 31.
    jobLabel.copy(job.label.data(), BackgroundJob::kLabelField - 1);
    if (job.producer.kind != 1) {
        runJob(job);
        return;
    }
    if (!queue)
        recreateQueue();
    dispatchJob([this, job = std::move(job)] { runJob(job); });
}

void BackgroundTaskSlot::runJob(const BackgroundJob& job)
{
    const SparseConfig& jobConfig = *job.config;
    const std::string entryName = job.labelText();
    // When results are held, pending is already up while the producer runs, so the slot counts as
    // busy even if the job runs in the caller, outside the group.
    pending.exchange(jobConfig.holdJobResults());
    std::shared_ptr<void> result;
    bool produced = false;
    try {
        result = job.producer.produce();
        produced = true;
    } catch (const std::exception& error) {
        BV_LOG_ERROR("background job %s failed: %s", entryName.c_str(), error.what());
    } catch (...) {
        BV_LOG_ERROR("background job %s failed", entryName.c_str());
    }
    if (!produced) {
        // Nothing to consume; the World's side still learns that the job is over (the flag is
        // only ever written there), which frees the slot.
        const std::shared_ptr<bool> flag = done;
        handBack(jobConfig, job.world, [flag](const SparseConfig&, World*) { *flag = true; },
                 job.priority, &entryName);
        return;
    }
    StageInvocation invocation;
    invocation.owner = std::move(result);
    invocation.body = job.consumer;
    invocation.name = m_label;
    // This is the slot's current flag, not one made for the run as in launch, so the consumer is
    // skipped if the flag is clear when the hand-over runs.
    invocation.activeFlag = jobFlag;
    invocation.resultReadyFlag = done;
    WorldTask handOver = [invocation](const SparseConfig& config, World* world) {
        // The destructor sets the flag on each way out: after the consumer, after a skipped
        // consumer and when an exception leaves the task. Without it a throwing consumer would
        // keep the slot busy for good.
        struct MarkDone {
            const std::shared_ptr<bool>& flag;
            ~MarkDone() { *flag = true; }
        } markDone{invocation.resultReadyFlag};
        if (*invocation.activeFlag) {
            if (!world)
                throw std::invalid_argument("background job result: no World");
            invocation.body.function(config, *world, invocation.owner);
        }
    };
    handBack(jobConfig, job.world, std::move(handOver), job.priority, &entryName);
}

double liveFrameTime(const World& world)
{
    const std::shared_ptr<LiveFrameSlot>& slot = world.liveFrameSlot;
    // The NaN makes isDue false, so applyIfDue leaves a parked completion in place until there is
    // a live frame.
    if (!slot || !slot->frame)
        return std::numeric_limits<double>::quiet_NaN();
    return computeColorFrameTiming(slot->frame->primaryMetadata).midExposure;
}

bool isThirdJobBusy(const SparseConfig& config, const World& world)
{
    if (config.ignoreThirdJobBusy || !world.taskSlot3)
        return false;
    return world.taskSlot3->isBusy();
}

} // namespace slam
} // namespace bv
