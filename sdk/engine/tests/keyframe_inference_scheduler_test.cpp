/*
 * Runs the keyframe inference scheduler with scripted handlers and an observer that share one
 * Script with the test thread. A submission is prepared and accepted, then run on the scheduler's
 * queue; its records are sorted and reach the observer as added, updated or removed. A test sets
 * the script before it submits and reads the counters and reports afterwards. A closed gate holds
 * a job inside run, which makes overlapping calls repeatable.
 */
#include "engine/inference/KeyframeInferenceScheduler.h"

#include "slam/tracker/TrackerObserver.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using bv::KeyframeResultRecord;

// Record kinds of the scripted jobs: what the scripted result handler sorts where.
constexpr int32_t kKeep = 0;
// Any other kind is sorted as a record to add or update.
constexpr int32_t kDrop = 1;

KeyframeResultRecord record(uint64_t id, int32_t kind = kKeep)
{
    KeyframeResultRecord r;
    r.source = id;
    r.kind = kind;
    return r;
}

// What the handlers and the observer saw, shared with the test thread.
struct Script {
    // Guards the fields below while a job may be running. The tests go without it only when no job
    // is in flight.
    std::mutex mutex;
    std::condition_variable changed;
    int prepared = 0;
    int accepted = 0;
    int runsStarted = 0;
    int runsFinished = 0;
    int resets = 0;
    bool gateOpen = true;
    bool throwInRun = false;
    bool refuseJob = false;
    bool refuseAcceptance = false;
    std::vector<KeyframeResultRecord> nextRecords;
    std::vector<std::string> reports;

    // The predicate is called with the mutex held, so it must not lock it again. There is no
    // timeout, and a waiter wakes only on a notification: prepared, accepted and resets change
    // without one and are unsuited to waiting.
    template <typename Predicate>
    void waitFor(Predicate predicate)
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, predicate);
    }
    void openGate()
    {
        // Changing the flag under the mutex keeps the wake-up from falling between a waiter's test
        // and its sleep.
        std::lock_guard<std::mutex> lock(mutex);
        gateOpen = true;
        changed.notify_all();
    }
    std::vector<std::string> takeReports()
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Leaves the list empty, so each call returns only what was reported since the last one.
        return std::exchange(reports, {});
    }
};

// Carries its own copy of the records from prepare to run, so a later change of the script does
// not affect a job already prepared.
struct ScriptedJob : bv::InferenceJob {
    std::vector<KeyframeResultRecord> records;
};

class ScriptedTaskHandler : public bv::InferenceTaskHandler
{
public:
    explicit ScriptedTaskHandler(Script& script) : m_script(script) {}
    void reset() override
    {
        std::lock_guard<std::mutex> lock(m_script.mutex);
        ++m_script.resets;
    }
    std::shared_ptr<bv::InferenceJob> prepare(const std::vector<int32_t>&, bv::SparseTracker*) override
    {
        std::lock_guard<std::mutex> lock(m_script.mutex);
        // Counted before the refusal, so refused jobs are included.
        ++m_script.prepared;
        if (m_script.refuseJob)
            return nullptr;
        auto job = std::make_shared<ScriptedJob>();
        job->records = m_script.nextRecords;
        return job;
    }
    std::vector<KeyframeResultRecord> run(const bv::KeyframeInferenceTask&,
                                          const std::shared_ptr<bv::InferenceJob>& job) override
    {
        std::unique_lock<std::mutex> lock(m_script.mutex);
        // Announced before waiting at the gate, so a test that sees the count knows that the job
        // is inside run.
        ++m_script.runsStarted;
        m_script.changed.notify_all();
        // The wait releases the mutex, so the test thread can read the counters and open the gate
        // while the job is held.
        m_script.changed.wait(lock, [this] { return m_script.gateOpen; });
        ++m_script.runsFinished;
        m_script.changed.notify_all();
        // Thrown only after the job was counted as finished, so runsFinished includes jobs that
        // failed.
        if (m_script.throwInRun)
            throw std::runtime_error("scripted failure");
        // The cast relies on getting back the job that prepare made, which is always a
        // ScriptedJob.
        return static_cast<ScriptedJob&>(*job).records;
    }

private:
    Script& m_script;
};

class ScriptedResultHandler : public bv::InferenceResultHandler
{
public:
    explicit ScriptedResultHandler(Script& script) : m_script(script) {}
    void reset() override {}
    std::shared_ptr<bv::InferenceAcceptance> accept(const std::vector<int32_t>&, bv::SparseTracker*,
                                                    const std::shared_ptr<bv::InferenceJob>&) override
    {
        std::lock_guard<std::mutex> lock(m_script.mutex);
        // A refused acceptance is counted too.
        ++m_script.accepted;
        return m_script.refuseAcceptance ? nullptr : std::make_shared<bv::InferenceAcceptance>();
    }
    void sort(const std::vector<KeyframeResultRecord>& records,
              const std::shared_ptr<bv::InferenceAcceptance>&, bv::SortedKeyframeResults& out) override
    {
        for (const KeyframeResultRecord& r : records)
            (r.kind == kDrop ? out.remove : out.addOrUpdate).push_back(r);
    }

private:
    Script& m_script;
};

class RecordingObserver : public bv::TrackerObserver
{
public:
    explicit RecordingObserver(Script& script) : m_script(script) {}
    // The numbers do not follow the order of the words: 0 is added, 1 removed and 2 updated.
    void onInputKind0(const bv::slam::TrackerInputEvent& e) override { add("added", e); }
    void onInputKind2(const bv::slam::TrackerInputEvent& e) override { add("updated", e); }
    void onInputKind1(const bv::slam::TrackerInputEvent& e) override { add("removed", e); }

private:
    void add(const char* what, const bv::slam::TrackerInputEvent& e)
    {
        std::lock_guard<std::mutex> lock(m_script.mutex);
        // Gives texts such as "added 7", in the order the reports arrive.
        m_script.reports.push_back(std::string(what) + " " + std::to_string(e.source));
        m_script.changed.notify_all();
    }
    Script& m_script;
};

class KeyframeInferenceSchedulerTest : public ::testing::Test
{
protected:
    KeyframeInferenceSchedulerTest() : observer(script)
    {
        scheduler = std::make_unique<bv::KeyframeInferenceScheduler>(bv::KeyframeInferenceOptions());
        scheduler->setHandlers(std::make_unique<ScriptedTaskHandler>(script),
                               std::make_unique<ScriptedResultHandler>(script));
        scheduler->setObserver(&observer);
    }

    // A submission of these records that waits for its reports.
    std::vector<std::string> submitAndWait(std::vector<KeyframeResultRecord> records)
    {
        {
            std::lock_guard<std::mutex> lock(script.mutex);
            script.nextRecords = std::move(records);
        }
        // The mutex has to be free again by now, because prepare locks it and it is not recursive.
        // The true makes submit wait for the job; the scripted handlers ignore the list of ids.
        scheduler->submit(nullptr, {1}, true);
        return script.takeReports();
    }

    // The order of these members matters. The scheduler comes last and is destroyed first, so a
    // job that ends during its destruction still finds the observer and the script.
    Script script;
    RecordingObserver observer;
    std::unique_ptr<bv::KeyframeInferenceScheduler> scheduler;
};

using Reports = std::vector<std::string>;

} // namespace

TEST_F(KeyframeInferenceSchedulerTest, SubmissionWhileAJobRunsCallsNoHandler)
{
    script.gateOpen = false;
    script.nextRecords = {record(7)};
    scheduler->submit(nullptr, {7}, false);
    // Without this wait the second submission could come before the job has entered run.
    script.waitFor([&] { return script.runsStarted == 1; });
    EXPECT_TRUE(scheduler->busy());

    scheduler->submit(nullptr, {8}, false);
    {
        std::lock_guard<std::mutex> lock(script.mutex);
        // Both counters still stand at one, from the first submission.
        EXPECT_EQ(script.prepared, 1);
        EXPECT_EQ(script.accepted, 1);
    }
    script.openGate();
    // The reset runs on the queue after the job.
    scheduler->reset();
    EXPECT_EQ(script.takeReports(), (Reports{"added 7"}));
    // The dropped submission was not queued: the next one is the second job.
    EXPECT_EQ(submitAndWait({record(8)}), (Reports{"added 8"}));
    std::lock_guard<std::mutex> lock(script.mutex);
    // One run for id 7 and one for the later id 8; the dropped submission never ran.
    EXPECT_EQ(script.runsFinished, 2);
}

TEST_F(KeyframeInferenceSchedulerTest, ResultsAreSortedIntoAddedUpdatedAndRemoved)
{
    // With the wait flag every report is in when submit returns.
    EXPECT_EQ(submitAndWait({record(1), record(2)}), (Reports{"added 1", "added 2"}));
    EXPECT_EQ(submitAndWait({record(1)}), (Reports{"updated 1"}));
    // Id 9 was never reported, so dropping it produces no report.
    EXPECT_EQ(submitAndWait({record(2, kDrop), record(9, kDrop)}), (Reports{"removed 2"}));
    // A removed id stays known: found again it is updated, not added.
    EXPECT_EQ(submitAndWait({record(2), record(3)}), (Reports{"updated 2", "added 3"}));
    EXPECT_FALSE(scheduler->busy());
}

TEST_F(KeyframeInferenceSchedulerTest, ResetForgetsTheReportedIdsAndClearsTheFlag)
{
    EXPECT_EQ(submitAndWait({record(1)}), (Reports{"added 1"}));
    scheduler->reset();
    EXPECT_FALSE(scheduler->busy());
    EXPECT_EQ(script.resets, 1);
    // Without the reset this would read "updated 1".
    EXPECT_EQ(submitAndWait({record(1)}), (Reports{"added 1"}));
}

TEST_F(KeyframeInferenceSchedulerTest, AThrowingJobLeavesTheSchedulerIdle)
{
    script.throwInRun = true;
    EXPECT_EQ(submitAndWait({record(1)}), Reports{});
    EXPECT_FALSE(scheduler->busy());
    script.throwInRun = false;
    // Added, not updated: the failed job left no trace of id 1.
    EXPECT_EQ(submitAndWait({record(1)}), (Reports{"added 1"}));
}

TEST_F(KeyframeInferenceSchedulerTest, RefusedJobsAreNotQueued)
{
    script.refuseJob = true;
    EXPECT_EQ(submitAndWait({record(1)}), Reports{});
    // A job refused by prepare never gets as far as accept.
    EXPECT_EQ(script.accepted, 0);
    script.refuseJob = false;
    script.refuseAcceptance = true;
    EXPECT_EQ(submitAndWait({record(1)}), Reports{});
    // This time accept was asked and said no, and the job still does not run.
    EXPECT_EQ(script.accepted, 1);
    EXPECT_EQ(script.runsStarted, 0);
    EXPECT_FALSE(scheduler->busy());
}

TEST_F(KeyframeInferenceSchedulerTest, WithoutAnObserverTheJobStillEnds)
{
    scheduler->setObserver(nullptr);
    EXPECT_EQ(submitAndWait({record(1)}), Reports{});
    EXPECT_EQ(script.runsFinished, 1);
    EXPECT_FALSE(scheduler->busy());
    // Nothing was reported, so nothing was remembered either.
    scheduler->setObserver(&observer);
    EXPECT_EQ(submitAndWait({record(1)}), (Reports{"added 1"}));
}

TEST_F(KeyframeInferenceSchedulerTest, DestructionWaitsForTheQueuedJob)
{
    script.gateOpen = false;
    script.nextRecords = {record(5)};
    scheduler->submit(nullptr, {5}, false);
    // The gate needs a thread of its own, because destroying the scheduler blocks this one until
    // the job ends. Waiting for the start first makes sure that the job has entered run before it
    // is let go.
    std::thread opener([this] {
        script.waitFor([&] { return script.runsStarted == 1; });
        script.openGate();
    });
    scheduler.reset();
    opener.join();
    std::lock_guard<std::mutex> lock(script.mutex);
    EXPECT_EQ(script.runsFinished, 1);
    // The job is not merely finished: its result is still reported while the scheduler is being
    // destroyed.
    EXPECT_EQ(script.reports, (Reports{"added 5"}));
}

TEST(KeyframeInferenceScheduler, ModesWithoutAHandlerOrATrackerDoNothing)
{
    struct Case {
        const char* name;
        int32_t taskMode;
        int32_t resultMode;
    };
    // The first two cases name a mode that has no handler; the last has valid modes but passes a
    // null tracker. Since the wait flag is set, submit must also return when there is no job to
    // wait for.
    for (const Case& c : {Case{"no task kind", 5, 0}, Case{"no result kind", 1, -1},
                          Case{"mask kinds without a tracker", 1, 1}}) {
        SCOPED_TRACE(c.name);
        bv::KeyframeInferenceOptions options;
        options.taskMode = c.taskMode;
        options.resultMode = c.resultMode;
        bv::KeyframeInferenceScheduler scheduler(options);
        scheduler.submit(nullptr, {1, 2}, true);
        EXPECT_FALSE(scheduler.busy());
    }
}
