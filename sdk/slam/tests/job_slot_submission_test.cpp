// Jobs submitted to a World task slot as producer and consumer pairs: the inline consumer kind,
// the three hand-back routes with the producer on the slot's queue or in the caller, the busy
// test from submission until the result is handed over, a held result replaced by a later one,
// a World reset between submission and hand-back, posting priorities, the job label on the
// low-priority list, refused empty pairs, and a throwing producer that frees the slot.

#include "WorldTestGate.h"

#include "slam/records/SparseConfig.h"
#include "slam/world/World.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace job_slot_submission_test {

using bv::SparseConfig;
using bv::slam::BackgroundJobConsumer;
using bv::slam::BackgroundJobProducer;
using bv::slam::BackgroundTaskSlot;
using bv::slam::World;

constexpr int32_t kOrdinaryPriority = 2;
constexpr double kRequestTime = 12.5;
constexpr int32_t kHold = 0;
constexpr int32_t kPost = 1;
constexpr int32_t kQueue = 2;

class JobSlotSubmissionTest : public ::testing::Test
{
protected:
    JobSlotSubmissionTest() : world(config) {}

    // A producer noting "<name>.body" (after `gate` opens, when given) whose result is its name.
    BackgroundJobProducer producer(const std::string& name, int32_t kind,
                                   worldtest::Gate* gate = nullptr)
    {
        BackgroundJobProducer p;
        p.kind = kind;
        p.produce = [this, name, gate]() -> std::shared_ptr<void> {
            if (gate) {
                EXPECT_TRUE(gate->wait());
            }
            note(name + ".body");
            return std::make_shared<std::string>(name);
        };
        return p;
    }
    // A consumer noting the result it receives.
    BackgroundJobConsumer consumer(int32_t kind)
    {
        return BackgroundJobConsumer(
            kind, [this](const SparseConfig&, World& w, const std::shared_ptr<void>& result) {
                EXPECT_EQ(&w, &world);
                note(*static_cast<const std::string*>(result.get()));
            });
    }
    void note(const std::string& entry)
    {
        std::lock_guard<std::mutex> lock(journalMutex);
        journal.push_back(entry);
    }
    std::vector<std::string> entries()
    {
        std::lock_guard<std::mutex> lock(journalMutex);
        return journal;
    }
    void route(int32_t r)
    {
        config.holdJobResults() = r == kHold;
        config.postBackgroundResult = r == kPost;
    }
    // Hands the result back on the World's side by the route's own way.
    void collect(BackgroundTaskSlot& slot, int32_t r)
    {
        slot.waitForJobs();
        if (r == kHold) {
            slot.waitAndApply(config, &world);
        } else if (r == kPost) {
            ASSERT_TRUE(cxx_dispatch_sync(world.worldQueue, 0, [] {}));
        } else {
            for (bv::slam::Task& task : world.lowPriorityTasks.takeAll())
                task.run(config, &world);
        }
    }

    SparseConfig config;
    World world;
    BackgroundTaskSlot slot{"kv.slam.test.submit", kOrdinaryPriority};
    std::mutex journalMutex;
    std::vector<std::string> journal;
};

TEST_F(JobSlotSubmissionTest, AnInlineConsumerRunsBothHalvesAndLeavesTheFlags)
{
    for (const int32_t producerKind : {0, 1}) {
        SCOPED_TRACE(producerKind);
        journal.clear();
        *slot.done = false; // as if a queued job were still out
        slot.dueTime = 3.0;
        slot.pending.store(true);
        slot.submit(config, world, kRequestTime, producer("a", producerKind), consumer(0),
                    kOrdinaryPriority, "inline");
        EXPECT_EQ(entries(), (std::vector<std::string>{"a.body", "a"}));
        EXPECT_FALSE(*slot.done);
        EXPECT_EQ(slot.dueTime, 3.0);
        EXPECT_FALSE(slot.isPending());
        EXPECT_FALSE(slot.queue) << "nothing was queued";
        *slot.done = true;
    }
}

// Producer kind 1 (on the slot's queue, held until a gate opens) and kind 0 (in the caller):
// the result comes back held, posted or queued, the slot busy until it has been handed over.
TEST_F(JobSlotSubmissionTest, EveryRouteHandsTheResultBackOnTheWorldsSide)
{
    for (const int32_t producerKind : {1, 0}) {
        for (const int32_t r : {kHold, kPost, kQueue}) {
            SCOPED_TRACE(::testing::Message() << "producer " << producerKind << " route " << r);
            journal.clear();
            route(r);
            worldtest::Gate gate;
            if (producerKind == 0)
                gate.open();
            // The World's queue waits, so that a posted result cannot run before it is collected.
            worldtest::Gate worldStarted;
            worldtest::Gate worldBusy;
            ASSERT_TRUE(cxx_dispatch_async(world.worldQueue, 0, [&worldStarted, &worldBusy] {
                worldStarted.open();
                worldBusy.wait();
            }));
            ASSERT_TRUE(worldStarted.wait());
            slot.submit(config, world, kRequestTime, producer("a", producerKind, &gate),
                        consumer(1), kOrdinaryPriority, "job");
            EXPECT_TRUE(slot.isBusy()) << "busy before the job has run";
            EXPECT_FALSE(*slot.done);
            EXPECT_EQ(slot.dueTime, kRequestTime);
            if (producerKind == 0) {
                EXPECT_EQ(entries(), std::vector<std::string>{"a.body"});
            }
            gate.open();
            slot.waitForJobs();
            EXPECT_EQ(entries(), std::vector<std::string>{"a.body"}) << "not consumed yet";
            EXPECT_TRUE(slot.isBusy()) << "busy until the result is handed over";
            EXPECT_EQ(world.lowPriorityTasks.size(), r == kQueue ? 1u : 0u);
            if (r == kQueue) {
                EXPECT_EQ(world.lowPriorityTasks.names().front(), "job");
            }
            worldBusy.open();
            ASSERT_TRUE(cxx_dispatch_sync(world.worldQueue, 0, [] {})); // the waiting block is done
            collect(slot, r);
            EXPECT_EQ(entries(), (std::vector<std::string>{"a.body", "a"}));
            EXPECT_TRUE(*slot.done);
            EXPECT_FALSE(slot.isBusy());
        }
    }
}

TEST_F(JobSlotSubmissionTest, OnlyTheLaterOfTwoHeldResultsIsApplied)
{
    route(kHold);
    slot.submit(config, world, kRequestTime, producer("first", 1), consumer(1), kOrdinaryPriority,
                "job");
    slot.waitForJobs();
    slot.submit(config, world, kRequestTime, producer("second", 1), consumer(1), kOrdinaryPriority,
                "job");
    slot.waitAndApply(config, &world);
    EXPECT_EQ(entries(), (std::vector<std::string>{"first.body", "second.body", "second"}));
    EXPECT_FALSE(slot.isBusy());
    slot.waitAndApply(config, &world); // nothing left to apply
    EXPECT_EQ(entries().size(), 3u);
}

TEST_F(JobSlotSubmissionTest, AResetBeforeTheHandBackDropsTheResult)
{
    for (const int32_t r : {kHold, kPost, kQueue}) {
        SCOPED_TRACE(r);
        journal.clear();
        route(r);
        BackgroundTaskSlot& fourth = *world.taskSlot4;
        worldtest::Gate gate;
        fourth.submit(config, world, kRequestTime, producer("a", 1, &gate), consumer(1),
                      kOrdinaryPriority, "job");
        world.reset(false, false, false);
        gate.open();
        collect(fourth, r);
        EXPECT_EQ(entries(), std::vector<std::string>{"a.body"});
        EXPECT_TRUE(*fourth.done);
        EXPECT_FALSE(fourth.isBusy());
    }
}

TEST_F(JobSlotSubmissionTest, PostedResultsRunByTheirJobPriority)
{
    route(kPost);
    // The World's queue is held inside a block, so that no urgent result can overtake it and run
    // while the others are still being posted.
    worldtest::Gate started;
    worldtest::Gate release;
    ASSERT_TRUE(cxx_dispatch_async(world.worldQueue, 0, [&started, &release] {
        started.open();
        release.wait();
    }));
    ASSERT_TRUE(started.wait());
    for (const int32_t priority : {2, 1, 0}) {
        const std::string name = "p" + std::to_string(priority);
        slot.submit(config, world, kRequestTime, producer(name, 0), consumer(1), priority, name);
    }
    EXPECT_EQ(BackgroundTaskSlot::postedCompletionPriority(0), -2);
    EXPECT_EQ(BackgroundTaskSlot::postedCompletionPriority(1), -1);
    EXPECT_EQ(BackgroundTaskSlot::postedCompletionPriority(2), 0);
    release.open();
    ASSERT_TRUE(cxx_dispatch_sync(world.worldQueue, 0, [] {}));
    // Urgent (negative) results overtake the ordinary one.
    EXPECT_EQ(entries(),
              (std::vector<std::string>{"p2.body", "p1.body", "p0.body", "p1", "p0", "p2"}));
}

TEST_F(JobSlotSubmissionTest, AJobLabelIsCutToThirtyOneCharacters)
{
    route(kQueue);
    const std::string longLabel(40, 'x');
    slot.submit(config, world, kRequestTime, producer("a", 0), consumer(1), kOrdinaryPriority,
                longLabel);
    ASSERT_EQ(world.lowPriorityTasks.size(), 1u);
    EXPECT_EQ(world.lowPriorityTasks.names().front(), std::string(31, 'x'));
}

TEST_F(JobSlotSubmissionTest, EmptyHalvesAreRefusedBeforeAnythingChanges)
{
    BackgroundJobProducer noProducer;
    EXPECT_THROW(slot.submit(config, world, kRequestTime, noProducer, consumer(1),
                             kOrdinaryPriority, "job"),
                 std::bad_function_call);
    EXPECT_THROW(slot.submit(config, world, kRequestTime, producer("a", 1),
                             BackgroundJobConsumer(1, nullptr), kOrdinaryPriority, "job"),
                 std::bad_function_call);
    EXPECT_TRUE(*slot.done);
    EXPECT_FALSE(slot.queue);
    EXPECT_TRUE(entries().empty());
}

TEST_F(JobSlotSubmissionTest, AThrowingProducerFreesTheSlot)
{
    route(kHold);
    for (const int32_t producerKind : {1, 0}) {
        SCOPED_TRACE(producerKind);
        journal.clear();
        BackgroundJobProducer failing;
        failing.kind = producerKind;
        failing.produce = []() -> std::shared_ptr<void> { throw std::runtime_error("no result"); };
        slot.submit(config, world, kRequestTime, failing, consumer(1), kOrdinaryPriority, "job");
        slot.waitAndApply(config, &world); // hands back only the end of the job
        EXPECT_TRUE(entries().empty());
        EXPECT_TRUE(*slot.done);
        EXPECT_FALSE(slot.isBusy());
        slot.submit(config, world, kRequestTime, producer("next", producerKind), consumer(1),
                    kOrdinaryPriority, "job");
        slot.waitAndApply(config, &world);
        EXPECT_EQ(entries(), (std::vector<std::string>{"next.body", "next"}));
    }
}

TEST_F(JobSlotSubmissionTest, AHeldResultIsAppliedOnlyOnceTheLiveFrameIsDue)
{
    route(kHold);
    slot.submit(config, world, kRequestTime, producer("a", 1), consumer(1), kOrdinaryPriority,
                "job");
    slot.waitForJobs();
    slot.applyIfDue(config, &world); // no live frame: not due
    EXPECT_EQ(entries(), std::vector<std::string>{"a.body"});
    EXPECT_TRUE(slot.isBusy());
    slot.waitAndApply(config, &world);
    EXPECT_EQ(entries(), (std::vector<std::string>{"a.body", "a"}));
}

TEST_F(JobSlotSubmissionTest, TheThirdSlotIsAskedOnlyWhenNotIgnored)
{
    route(kHold);
    world.taskSlot3->submit(config, world, kRequestTime, producer("a", 0), consumer(1),
                            kOrdinaryPriority, "job");
    EXPECT_FALSE(bv::slam::isThirdJobBusy(config, world)); // ignored by default
    config.ignoreThirdJobBusy = false;
    EXPECT_TRUE(bv::slam::isThirdJobBusy(config, world));
    world.taskSlot3->waitAndApply(config, &world);
    EXPECT_FALSE(bv::slam::isThirdJobBusy(config, world));
}

} // namespace job_slot_submission_test
