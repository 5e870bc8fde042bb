// Launch of background jobs on a World task slot: the immediate route, a body run in the caller
// with its completion deferred, and the three hand-back routes (kept in the slot, posted on the
// World's queue by priority kind, appended to the low-priority list); a throwing body leaves the
// slot usable.

#include "WorldTestGate.h"

#include "slam/records/SparseConfig.h"
#include "slam/world/World.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using bv::SparseConfig;
using bv::slam::BackgroundTaskSlot;
using bv::slam::World;
using bv::slam::WorldTask;

// NaN compares false with every time, so a plain less-than or greater-than check against it never
// reports a passed deadline.
constexpr double kNoDeadline = std::numeric_limits<double>::quiet_NaN();
constexpr int32_t kOrdinaryKind = 2;

// The journal has no lock although bodies may write it from the slot's queue. The tests therefore
// read it only after waitForJobs, waitAndApply or a sync on the World's queue, or when the body
// ran in the caller. config is declared before world because the World's constructor takes it.
class BackgroundJobLaunchTest : public ::testing::Test
{
protected:
    BackgroundJobLaunchTest() : world(config) {}

    // Work whose body notes "<name>.body" and whose completion notes "<name>".
    BackgroundTaskSlot::SlotWork work(const std::string& name)
    {
        // The outer lambda is the body and the WorldTask it returns is the completion. Both
        // capture name by value because they can run after work() has returned.
        return [this, name] {
            journal.push_back(name + ".body");
            return WorldTask([this, name](const SparseConfig&, World*) {
                journal.push_back(name);
            });
        };
    }

    // An empty list makes this a no-op, so a test can call it whichever route the result took.
    void runLowPriorityTasks()
    {
        for (bv::slam::Task& task : world.lowPriorityTasks.takeAll())
            task.run(config, &world);
    }

    SparseConfig config;
    World world;
    BackgroundTaskSlot slot{"kv.slam.test.job", 2};
    std::vector<std::string> journal;
};

TEST_F(BackgroundJobLaunchTest, RoutesOfALaunch)
{
    struct Case {
        const char* name;
        bool asynchronous;
        bool bodyOnSlotQueue;
        bool keepInSlot;
        std::vector<std::string> beforeCollecting; // journal once the jobs are done
    };
    // Only the immediate route has the completion in the journal before anything is collected; the
    // other four stop at "a.body".
    const Case cases[] = {
        {"immediate", false, true, true, {"a.body", "a"}},
        {"body in caller, kept in slot", true, false, true, {"a.body"}},
        {"body on queue, kept in slot", true, true, true, {"a.body"}},
        {"body in caller, low-priority list", true, false, false, {"a.body"}},
        {"body on queue, low-priority list", true, true, false, {"a.body"}},
    };
    for (const Case& k : cases) {
        journal.clear();
        config.keepBackgroundResultInSlot = k.keepInSlot;
        config.postBackgroundResult = false;
        slot.launch(config, &world, kNoDeadline, work("a"), k.asynchronous, kOrdinaryKind,
                    k.bodyOnSlotQueue);
        // With the body on the slot's queue the journal may still be changing here, so this early
        // check is limited to launches that ran it on this thread.
        if (!k.bodyOnSlotQueue || !k.asynchronous) {
            EXPECT_EQ(journal, k.beforeCollecting) << k.name << ": before the launch returns";
        }
        slot.waitForJobs();
        EXPECT_EQ(journal, k.beforeCollecting) << k.name;
        // A kept result still counts as busy after its body has ended, until waitAndApply takes
        // it.
        EXPECT_EQ(slot.isBusy(), k.asynchronous && k.keepInSlot) << k.name;
        EXPECT_EQ(world.lowPriorityTasks.size(), k.asynchronous && !k.keepInSlot ? 1u : 0u)
            << k.name;
        // Both collectors run for every case. The one that finds nothing adds nothing, so a
        // completion run twice or lost would show in the journal.
        slot.waitAndApply(config, &world);
        runLowPriorityTasks();
        EXPECT_EQ(journal, (std::vector<std::string>{"a.body", "a"})) << k.name;
        EXPECT_FALSE(slot.isBusy()) << k.name;
    }
}

TEST_F(BackgroundJobLaunchTest, ASecondResultKeptInTheSlotReplacesTheFirst)
{
    config.keepBackgroundResultInSlot = true;
    slot.launch(config, &world, kNoDeadline, work("first"), true, kOrdinaryKind);
    // Lets the first result settle in the slot before the second launch. Its completion is then
    // dropped, not run: "first" never reaches the journal.
    slot.waitForJobs();
    slot.launch(config, &world, kNoDeadline, work("second"), true, kOrdinaryKind);
    slot.waitAndApply(config, &world);
    EXPECT_EQ(journal, (std::vector<std::string>{"first.body", "second.body", "second"}));
}

TEST_F(BackgroundJobLaunchTest, LowPriorityResultsKeepRunOrderLabelAndKind)
{
    config.keepBackgroundResultInSlot = false;
    config.postBackgroundResult = false;
    // The kinds are out of order on purpose: a list sorted by kind would give 0, 1, 2 and fail
    // below.
    for (int32_t kind : {1, 0, 2})
        slot.launch(config, &world, kNoDeadline, work("k" + std::to_string(kind)), true, kind);
    slot.waitForJobs();
    std::deque<bv::slam::Task> tasks = world.lowPriorityTasks.takeAll();
    // Must stop the test on a mismatch, since the loop indexes the three-element kinds array by
    // task.
    ASSERT_EQ(tasks.size(), 3u);
    const int32_t kinds[] = {1, 0, 2};
    for (size_t i = 0; i < tasks.size(); ++i) {
        EXPECT_EQ(tasks[i].nameText(), slot.label());
        EXPECT_EQ(tasks[i].level, kinds[i]);
        tasks[i].run(config, &world);
    }
    EXPECT_EQ(journal, (std::vector<std::string>{"k1.body", "k0.body", "k2.body", "k1", "k0",
                                                  "k2"}));
}

TEST_F(BackgroundJobLaunchTest, PostedResultsOfKindsZeroAndOneOvertakeOrdinaryOnes)
{
    config.keepBackgroundResultInSlot = false;
    config.postBackgroundResult = true;
    worldtest::Gate release;
    // Holds the World's queue so that all three results are pending together; otherwise k2 could
    // run before k1 is even posted.
    ASSERT_TRUE(cxx_dispatch_async(world.worldQueue, 0, [&release] { release.wait(); }));
    // Bodies run in the caller so that the posting order is fixed.
    for (int32_t kind : {2, 1, 0})
        slot.launch(config, &world, kNoDeadline, work("k" + std::to_string(kind)), true, kind,
                    false);
    release.open();
    // Returns once this empty block has run behind the posted completions, so the journal is
    // complete and the gate is no longer in use.
    ASSERT_TRUE(cxx_dispatch_sync(world.worldQueue, 0, [] {}));
    // Kind 2 is posted first but runs last, while 1 stays ahead of 0: the two urgent kinds keep
    // their posting order between themselves.
    EXPECT_EQ(journal, (std::vector<std::string>{"k2.body", "k1.body", "k0.body", "k1", "k0",
                                                  "k2"}));
}

TEST_F(BackgroundJobLaunchTest, AThrowingBodyHandsNothingBackAndFreesTheSlot)
{
    config.keepBackgroundResultInSlot = true;
    for (bool onQueue : {true, false}) {
        journal.clear();
        // The return type is spelled out because a lambda that only throws would deduce void and
        // not fit SlotWork.
        slot.launch(config, &world, kNoDeadline,
                    [] () -> WorldTask { throw std::runtime_error("no result"); }, true,
                    kOrdinaryKind, onQueue);
        slot.waitForJobs();
        EXPECT_FALSE(slot.isBusy()) << onQueue;
        EXPECT_FALSE(slot.isPending()) << onQueue;
        slot.launch(config, &world, kNoDeadline, work("next"), true, kOrdinaryKind, onQueue);
        slot.waitAndApply(config, &world);
        EXPECT_EQ(journal, (std::vector<std::string>{"next.body", "next"})) << onQueue;
    }
}

} // namespace
