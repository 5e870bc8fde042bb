/*
 * Tests serial, prioritized and concurrent queues from creation to destruction: the order items
 * run in, thread names and logs, exceptions, priorities and processor pinning. Ordering tests park
 * the worker at a gate, pile up items, open the gate and then use an empty synchronous dispatch as
 * a fence before reading results. That fence covers the whole backlog only where one worker runs
 * the items; with several workers the tests poll a counter or destroy the queue, which runs the
 * backlog and joins the workers.
 */
#include "base/dispatch/ConcurrentDispatchQueue.h"
#include "base/dispatch/DispatchGroup.h"
#include "base/dispatch/DispatchQueue.h"
#include "base/dispatch/DispatchTime.h"
#include "base/dispatch/PrioritizedBacklog.h"
#include "base/dispatch/SerialDispatchQueue.h"
#include "base/threads/ThreadName.h"

#include "ThreadTestHelpers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using testing_threads::Gate;

cxx_dispatch_queue_t makeQueue(const cxx_dispatch_queue_attr_t& attr, const char* label = "test_queue")
{
    return cxx_dispatch_queue_create(label, attr, nullptr);
}

// The scheduling table of the prioritized queue, on the choice alone: which of the pending items
// (by arrival) goes next after an item of priority `last`.
TEST(PrioritizedBacklogTest, FollowsTheSchedulingTable)
{
    struct Case
    {
        const char* what;
        std::int32_t last;
        std::vector<std::int32_t> pending;
        std::size_t expected;
    };
    // Negative priorities are the urgent ones. After an ordinary item the first urgent one goes
    // next, after -1 the first -2, and after -2 a -1 that arrived before any other -2; otherwise
    // the oldest item goes. With last = -2, pending {0, -1, -2} gives position 1, because the -1
    // is ahead of the -2, while {0, -2, -1} meets the -2 first and falls back to position 0.
    const Case cases[] = {
        {"oldest urgent is always next", 0, {-1, -2, 0}, 0},
        {"oldest urgent is next even after -2", -2, {-2, -1}, 0},
        {"after ordinary: first urgent", 0, {0, 0, -2, -1}, 2},
        {"after ordinary: first urgent (-1)", 5, {0, -1, -2}, 1},
        {"after ordinary: other urgent classes count", 0, {3, 0, -7, -1}, 2},
        {"after ordinary: nothing urgent", 0, {0, 4, 0}, 0},
        {"after -1: first -2", -1, {0, -1, -2}, 2},
        {"after -1: no -2 waits", -1, {0, -1, -1}, 0},
        {"after -2: -1 before the next -2", -2, {0, -1, -2}, 1},
        {"after -2: -2 before any -1 yields to the oldest", -2, {0, -2, -1}, 0},
        {"after -2: nothing urgent", -2, {0, 0}, 0},
        {"after a lower class: oldest", -3, {0, -1, -2}, 0},
        {"single item", -1, {0}, 0},
        {"held [0, -2, -1] after -2", -2, {0, -2, -1}, 0},
        {"held [0, -2, -1] after -1", -1, {0, -2, -1}, 1},
        {"held [0, -2, -1] after 0", 0, {0, -2, -1}, 1},
    };
    for (const Case& c : cases) {
        bv::PrioritizedBacklog backlog;
        // Starts at a value that is no valid position, so a block that never ran cannot pass for
        // the expected one.
        std::size_t ran = c.pending.size();
        for (std::size_t i = 0; i < c.pending.size(); ++i)
            backlog.push(cxx_dispatch_work_item{c.pending[i], [&ran, i] { ran = i; }, nullptr});
        cxx_dispatch_work_item next = backlog.takeNext(c.last);
        // Taking an item removes it from the backlog but does not run it. Each block records its
        // own arrival position, so running it here shows which item was chosen.
        next.block();
        EXPECT_EQ(ran, c.expected) << c.what;
        EXPECT_EQ(next.priority, c.pending[c.expected]) << c.what;
        EXPECT_EQ(backlog.size(), c.pending.size() - 1) << c.what;
    }
}

// The same table through a running queue: the worker is held while items pile up, then released.
TEST(PrioritizedQueueTest, RunsHeldBacklogInPriorityOrder)
{
    struct Case
    {
        std::int32_t gatePriority; // priority of the item that holds the worker: the "last" one
        std::vector<std::int32_t> priorities;
        std::vector<int> expectedOrder; // indices into priorities
    };
    // In the last case the gate has priority 0, so the first urgent item goes: 1. After that -2,
    // the -1 at 3 stands before the -2 at 4 and goes next. After the -1 comes the -2 at 4, and
    // then only ordinary items are left in order of arrival, 0 and 2.
    const Case cases[] = {
        {0, {0, -2, -1}, {1, 2, 0}},
        {-1, {0, -2, -1}, {1, 2, 0}},
        {-2, {0, -2, -1}, {0, 1, 2}},
        {0, {0, -1, 0, -2}, {1, 3, 0, 2}},
        {0, {0, 0, 0}, {0, 1, 2}},
        {0, {-2, -2, -1, -1}, {0, 1, 2, 3}},
        {0, {0, -2, 0, -1, -2}, {1, 3, 4, 0, 2}},
    };
    for (const Case& c : cases) {
        const cxx_dispatch_queue_t queue = makeQueue(cxx_dispatch_queue_attr_prioritized());
        Gate gate;
        std::atomic<bool> gateReached{false};
        cxx_dispatch_async(queue, c.gatePriority, [&] {
            gateReached = true;
            gate.pass();
        });
        // The worker must have taken the gate item before anything else is queued. Otherwise the
        // items would compete with it, and its priority would not be the last one when the choice
        // starts.
        ASSERT_TRUE(testing_threads::eventually([&] { return gateReached.load(); }));
        std::mutex orderMutex;
        std::vector<int> order;
        for (std::size_t i = 0; i < c.priorities.size(); ++i) {
            cxx_dispatch_async(queue, c.priorities[i], [&order, &orderMutex, i] {
                std::lock_guard<std::mutex> lock(orderMutex);
                order.push_back(static_cast<int>(i));
            });
        }
        gate.open();
        // This item is ordinary and the youngest, so the table leaves it until nothing else waits.
        // Its return therefore means that the whole backlog has run.
        cxx_dispatch_sync(queue, 0, [] {});
        std::lock_guard<std::mutex> lock(orderMutex);
        EXPECT_EQ(order, c.expectedOrder) << "gate priority " << c.gatePriority;
    }
}

TEST(DispatchQueueCreateTest, AttributeChoosesKindAndPriority)
{
    const auto lowPriority = cxx_dispatch_queue_attr_make_with_priority(cxx_dispatch_queue_attr_serial(), 4);
    const auto prioritizedAt2 = cxx_dispatch_queue_attr_make_with_priority(cxx_dispatch_queue_attr_prioritized(), 2);
    const auto concurrentAt1 = cxx_dispatch_queue_attr_make_with_priority(cxx_dispatch_queue_attr_concurrent(), 1);
    EXPECT_THROW(cxx_dispatch_queue_attr_make_with_priority(nullptr, 4), std::invalid_argument);
    // The predefined attribute the new one was made from keeps its priority.
    EXPECT_EQ(cxx_dispatch_queue_attr_serial()->priority, kDispatchPriorityUnchanged);
    // Kind 7 belongs to no queue type; creation answers with an empty handle instead of throwing.
    const auto unknownKind = std::make_shared<const cxx_dispatch_queue_attr>(cxx_dispatch_queue_attr{7, 5});
    struct Case
    {
        const char* what;
        cxx_dispatch_queue_attr_t attr;
        bool created;
        std::int32_t kind;
        std::int32_t priority;
    };
    // A missing attribute counts as serial with unchanged priority. The predefined attributes
    // carry that same value, written here as 5.
    const Case cases[] = {
        {"no attribute", nullptr, true, cxx_dispatch_queue_kind_serial, kDispatchPriorityUnchanged},
        {"serial", cxx_dispatch_queue_attr_serial(), true, cxx_dispatch_queue_kind_serial, 5},
        {"prioritized", cxx_dispatch_queue_attr_prioritized(), true, cxx_dispatch_queue_kind_prioritized, 5},
        {"concurrent", cxx_dispatch_queue_attr_concurrent(), true, cxx_dispatch_queue_kind_concurrent, 5},
        {"serial at level 4", lowPriority, true, cxx_dispatch_queue_kind_serial, 4},
        {"prioritized at level 2", prioritizedAt2, true, cxx_dispatch_queue_kind_prioritized, 2},
        {"concurrent at level 1", concurrentAt1, true, cxx_dispatch_queue_kind_concurrent, 1},
        {"unknown kind", unknownKind, false, 0, 0},
    };
    for (const Case& c : cases) {
        const cxx_dispatch_queue_t queue = makeQueue(c.attr);
        ASSERT_EQ(static_cast<bool>(queue), c.created) << c.what;
        // The unknown kind has no queue to inspect; the assertion above has already confirmed that
        // this was expected.
        if (!queue)
            continue;
        EXPECT_EQ(queue->kind(), c.kind) << c.what;
        EXPECT_EQ(queue->priority(), c.priority) << c.what;
        EXPECT_EQ(queue->label(), "test_queue");
        // A serial queue must match neither cast, so both comparisons are made for each kind.
        const bool prioritized = dynamic_cast<cxx_prioritized_dispatch_queue*>(queue.get()) != nullptr;
        const bool concurrent = dynamic_cast<cxx_concurrent_dispatch_queue*>(queue.get()) != nullptr;
        EXPECT_EQ(prioritized, c.kind == cxx_dispatch_queue_kind_prioritized) << c.what;
        EXPECT_EQ(concurrent, c.kind == cxx_dispatch_queue_kind_concurrent) << c.what;
    }
}

TEST(DispatchQueueTest, WorkerThreadsCarryTheLabel)
{
    const cxx_dispatch_queue_t serial = makeQueue(cxx_dispatch_queue_attr_serial(), "capture_ctl");
    std::string name;
    cxx_dispatch_sync(serial, 0, [&name] { name = bv::currentThreadName(); });
    EXPECT_EQ(name, "capture_ctl");

    // Linux keeps 15 bytes of a name.
    const cxx_dispatch_queue_t longName = makeQueue(cxx_dispatch_queue_attr_prioritized(), "a_rather_long_queue_label");
    cxx_dispatch_sync(longName, 0, [&name] { name = bv::currentThreadName(); });
    // A Linux thread name has room for 16 bytes with the terminator, so the long label is cut
    // after its 15th character.
    EXPECT_EQ(name, "a_rather_long_q");

    // Every worker of a concurrent queue runs one of these blocks, all held until each has one.
    const cxx_dispatch_queue_t concurrent = makeQueue(cxx_dispatch_queue_attr_concurrent(), "mapper");
    const std::size_t workers = concurrent->workerCount();
    std::mutex mutex;
    std::set<std::string> names;
    std::atomic<std::size_t> arrived{0};
    Gate allArrived;
    // As many blocks as workers, and a waiting block keeps its worker, so no worker can run two of
    // them and each name is collected.
    for (std::size_t i = 0; i < workers; ++i) {
        cxx_dispatch_async(concurrent, 0, [&] {
            {
                // The lock must end before the wait at the gate. A block that waited while holding
                // it would keep the others from arriving, and the gate would stay shut.
                std::lock_guard<std::mutex> lock(mutex);
                names.insert(bv::currentThreadName());
            }
            // The increment is atomic, so exactly one block sees the final count and opens the
            // gate for all.
            if (++arrived == workers)
                allArrived.open();
            allArrived.pass();
        });
    }
    ASSERT_TRUE(allArrived.pass());
    std::set<std::string> expected;
    // Workers of a concurrent queue get the label plus their index, from mapper_0 upwards, while a
    // single worker has the bare label.
    for (std::size_t i = 0; i < workers; ++i)
        expected.insert("mapper_" + std::to_string(i));
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(names, expected);
}

TEST(ConcurrentDispatchQueueTest, HasOneWorkerFewerThanHardwareThreads)
{
    struct Case
    {
        unsigned hardwareThreads;
        std::size_t workers;
    };
    // One hardware thread is left to the caller, with a minimum of one worker: 8 gives 7, while 1
    // and also 0, meaning an unknown count, give 1.
    const Case cases[] = {{0, 1}, {1, 1}, {2, 1}, {8, 7}, {16, 15}};
    for (const Case& c : cases)
        EXPECT_EQ(bv::concurrentDispatchWorkerCount(c.hardwareThreads), c.workers) << c.hardwareThreads;

    const cxx_dispatch_queue_t queue = makeQueue(cxx_dispatch_queue_attr_concurrent());
    EXPECT_EQ(queue->workerCount(), bv::processConcurrentDispatchWorkerCount());
    // Only an upper bound, since the count used for this process may be lower than the hardware
    // alone would give.
    EXPECT_LE(queue->workerCount(), bv::concurrentDispatchWorkerCount(std::thread::hardware_concurrency()));
}

TEST(ConcurrentDispatchQueueTest, EachWorkerLogsItsStartAndStop)
{
    // Capturing has to begin before the queue exists, as the workers log as soon as they start.
    // The inner scope then destroys the queue, so the stopping lines are written before the log is
    // read.
    testing::internal::CaptureStderr();
    std::size_t workers = 0;
    {
        const cxx_dispatch_queue_t queue = makeQueue(cxx_dispatch_queue_attr_concurrent());
        workers = queue->workerCount();
    }
    const std::string log = testing::internal::GetCapturedStderr();
    // Workers start and stop in no fixed order, so each line is looked for on its own and not at a
    // set place.
    for (std::size_t i = 0; i < workers; ++i) {
        const std::string index = std::to_string(i);
        EXPECT_THAT(log, testing::HasSubstr("INFO: Concurrent queue thread #" + index + " has started.\n"));
        EXPECT_THAT(log, testing::HasSubstr("INFO: Concurrent queue thread #" + index + " is stopping.\n"));
    }
}

TEST(DispatchQueueTest, SyncReturnsAfterTheBlockRanOnTheQueue)
{
    for (const cxx_dispatch_queue_attr_t& attr :
         {cxx_dispatch_queue_attr_serial(), cxx_dispatch_queue_attr_prioritized(), cxx_dispatch_queue_attr_concurrent()}) {
        const cxx_dispatch_queue_t queue = makeQueue(attr);
        std::vector<int> written; // not atomic: the sync must publish it
        bool onWorker = false;
        EXPECT_TRUE(cxx_dispatch_sync(queue, 0, [&] {
            written.assign(1000, 7);
            onWorker = queue->isCurrentWorker();
        }));
        EXPECT_EQ(written.size(), 1000u);
        EXPECT_TRUE(onWorker);
        // The test's own thread must not be taken for a worker, even right after a synchronous
        // dispatch.
        EXPECT_FALSE(queue->isCurrentWorker());
    }
}

// A block that throws must not end the process: the worker logs it and runs what follows, a group
// still counts the block done, and a synchronous caller gets the exception back.
TEST(DispatchQueueTest, AThrowingBlockIsLoggedAndTheQueueGoesOn)
{
    for (const cxx_dispatch_queue_attr_t& attr :
         {cxx_dispatch_queue_attr_serial(), cxx_dispatch_queue_attr_prioritized(), cxx_dispatch_queue_attr_concurrent()}) {
        SCOPED_TRACE(attr->kind);
        testing::internal::CaptureStderr();
        cxx_dispatch_queue_t queue = makeQueue(attr, "throwing_queue");
        std::atomic<int> after{0};
        EXPECT_TRUE(cxx_dispatch_async(queue, 0, [] { throw std::runtime_error("descriptor width 64"); }));
        // An int carries no message, so the worker can only log an unknown exception, while the
        // runtime_error above is logged with its text.
        EXPECT_TRUE(cxx_dispatch_async(queue, 0, [] { throw 7; }));
        EXPECT_TRUE(cxx_dispatch_async(queue, 0, [&after] { ++after; }));
        const cxx_dispatch_group_t group = cxx_dispatch_group_create();
        EXPECT_TRUE(cxx_dispatch_group_async(group, queue, [] { throw std::logic_error("in a group"); }));
        // Has no time limit, so it would hang if the throwing block did not leave the group.
        EXPECT_EQ(cxx_dispatch_group_wait(group, kDispatchTimeForever), 0);
        // The exception reaches the caller with its own type, std::out_of_range, and not as some
        // general failure.
        EXPECT_THROW(cxx_dispatch_sync(queue, 0, [] { throw std::out_of_range("sync"); }), std::out_of_range);
        // The queue still runs blocks, and a sync after the failures returns normally.
        EXPECT_TRUE(cxx_dispatch_sync(queue, 0, [&after] { ++after; }));
        // One increment comes from the async block and one from the sync. On the concurrent queue
        // the async one may still be under way, hence the polling.
        EXPECT_TRUE(testing_threads::eventually([&after] { return after.load() == 2; }));
        // On the concurrent queue a failed block may still be logging on its worker: the queue's
        // end joins its workers, so every line is written before the log is read.
        queue.reset();
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_THAT(log, testing::HasSubstr("Queue throwing_queue: a task failed: descriptor width 64"));
        EXPECT_THAT(log, testing::HasSubstr("Queue throwing_queue: a task failed with an unknown exception."));
        EXPECT_THAT(log, testing::HasSubstr("Queue throwing_queue: a task failed: in a group"));
    }
}

// Enqueue order is fixed under a lock of the test, so the queue must run exactly that order.
TEST(SerialDispatchQueueTest, RunsItemsInEnqueueOrderFromManyThreads)
{
    constexpr int kProducers = 4;
    constexpr int kItemsEach = 5000;
    const cxx_dispatch_queue_t queue = makeQueue(cxx_dispatch_queue_attr_serial());
    std::mutex orderMutex;
    int nextTicket = 0;
    std::vector<int> ran; // touched only by the queue's single worker
    ran.reserve(kProducers * kItemsEach);
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&] {
            for (int i = 0; i < kItemsEach; ++i) {
                // The lock must cover both drawing the ticket and queuing the item. If it were
                // dropped in between, the holders of tickets 5 and 6 could queue in the opposite
                // order, and a correct queue would seem to fail.
                std::lock_guard<std::mutex> lock(orderMutex);
                const int ticket = nextTicket++;
                cxx_dispatch_async(queue, 0, [&ran, ticket] { ran.push_back(ticket); });
            }
        });
    }
    for (std::thread& producer : producers)
        producer.join();
    // The single worker takes items in order, so this returns after all 20000 have run; it also
    // makes the plain vector readable from this thread.
    cxx_dispatch_sync(queue, 0, [] {});
    ASSERT_EQ(ran.size(), static_cast<std::size_t>(kProducers * kItemsEach));
    for (std::size_t i = 0; i < ran.size(); ++i)
        ASSERT_EQ(ran[i], static_cast<int>(i));
}

TEST(DispatchQueueTest, DestructionRunsTheWholeBacklogFirst)
{
    constexpr int kItems = 20000;
    for (const cxx_dispatch_queue_attr_t& attr :
         {cxx_dispatch_queue_attr_serial(), cxx_dispatch_queue_attr_prioritized(), cxx_dispatch_queue_attr_concurrent()}) {
        std::atomic<int> ran{0};
        cxx_dispatch_queue_t queue = makeQueue(attr);
        Gate gate;
        cxx_dispatch_async(queue, 0, [&gate] { gate.pass(); });
        // Every third item is urgent, so on the prioritized queue the backlog is drained out of
        // arrival order and still has to be complete.
        for (int i = 0; i < kItems; ++i)
            cxx_dispatch_async(queue, i % 3 == 0 ? -1 : 0, [&ran] { ++ran; });
        // The gate is opened from another thread because the reset below blocks until the backlog
        // is done. The delay lets destruction begin while the gate is most likely still shut.
        std::thread opener([&gate] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            gate.open();
        });
        queue.reset();
        // Read directly after the reset with no polling: destruction itself must have run the
        // items and joined the workers.
        EXPECT_EQ(ran.load(), kItems) << "kind " << (attr ? attr->kind : -1);
        // The opener refers to the gate, so it has to finish before the gate goes out of scope.
        opener.join();
    }
}

// A block may hold the last handle of its own queue, or dispatch synchronously onto it.
TEST(DispatchQueueTest, OwnWorkerMayDropTheLastHandleOrDispatchSynchronously)
{
    for (const cxx_dispatch_queue_attr_t& attr :
         {cxx_dispatch_queue_attr_serial(), cxx_dispatch_queue_attr_prioritized(), cxx_dispatch_queue_attr_concurrent()}) {
        cxx_dispatch_queue_t queue = makeQueue(attr);
        std::atomic<bool> innerRan{false};
        std::atomic<bool> done{false};
        // The handle lives on the heap and the block captures only the pointer. Capturing the
        // handle itself would add another owner, and the delete inside the block would not drop
        // the last one.
        cxx_dispatch_queue_t* handle = new cxx_dispatch_queue_t(queue);
        queue.reset();
        cxx_dispatch_async(*handle, 0, [handle, &innerRan, &done] {
            // A serial queue has one worker, and it is busy with this very block. The inner
            // dispatch can only finish if it runs on the spot instead of waiting for its turn.
            cxx_dispatch_sync(*handle, 0, [&innerRan] { innerRan = true; });
            delete handle; // the last handle goes on the queue's own worker
            done = true;
        });
        // There is no handle left to synchronize on, so completion is seen through the flag.
        ASSERT_TRUE(testing_threads::eventually([&] { return done.load(); }));
        EXPECT_TRUE(innerRan);
    }
}

TEST(DispatchQueueTest, RefusesEmptyHandlesAndBlocks)
{
    const cxx_dispatch_queue_t none;
    EXPECT_FALSE(cxx_dispatch_async(none, 0, [] {}));
    EXPECT_FALSE(cxx_dispatch_sync(none, 0, [] {}));
    const cxx_dispatch_queue_t queue = makeQueue(cxx_dispatch_queue_attr_serial());
    EXPECT_FALSE(cxx_dispatch_async(queue, 0, cxx_dispatch_block()));
    EXPECT_FALSE(cxx_dispatch_sync(queue, 0, cxx_dispatch_block()));
    // The refused calls must leave the queue in working order.
    EXPECT_TRUE(cxx_dispatch_sync(queue, 0, [] {}));
}

TEST(DispatchQueueTest, PriorityLevelSetsTheWorkersNiceValue)
{
    errno = 0;
    // On Linux the nice value belongs to a thread, so passing a thread id to getpriority reads
    // that one thread and not the whole process.
    const int callerNice = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
    struct Case
    {
        std::int32_t level;
        int expectedNice;
    };
    // Raising a priority needs privileges, so only levels that keep or lower it are checked.
    const Case cases[] = {{2, 0}, {3, 5}, {4, 10}, {kDispatchPriorityUnchanged, callerNice}, {-1, callerNice}};
    for (const Case& c : cases) {
        // With a runner at nice 7, for example, levels 2 and 3 are skipped because 0 and 5 would
        // raise the priority, and level 4 is still checked.
        if (c.level >= 2 && c.level <= 4 && callerNice > c.expectedNice)
            continue; // cannot go back up from a niced test runner
        // The attribute is built directly from a kind and a level, so level -1 goes straight to
        // queue creation.
        const auto attr = std::make_shared<const cxx_dispatch_queue_attr>(
            cxx_dispatch_queue_attr{cxx_dispatch_queue_kind_serial, c.level});
        const cxx_dispatch_queue_t queue = makeQueue(attr);
        int nice = 0;
        cxx_dispatch_sync(queue, 0, [&nice] { nice = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid())); });
        EXPECT_EQ(nice, c.expectedNice) << "level " << c.level;
    }
}

TEST(DispatchQueueTest, ProcessorListPinsSerialWorkers)
{
    cpu_set_t allowed;
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    int firstAllowed = -1;
    // Takes the lowest processor this process may use. Processor 0 may be outside the allowed set,
    // and pinning to it would then fail.
    for (int cpu = 0; cpu < CPU_SETSIZE && firstAllowed < 0; ++cpu)
        if (CPU_ISSET(cpu, &allowed))
            firstAllowed = cpu;
    ASSERT_GE(firstAllowed, 0);

    const std::vector<std::int32_t> processors = {firstAllowed};
    const cxx_dispatch_queue_t queue = cxx_dispatch_queue_create("pinned", cxx_dispatch_queue_attr_serial(), &processors);
    cpu_set_t set;
    // A process id of 0 means the calling thread, so the question has to be asked from a block on
    // the worker.
    cxx_dispatch_sync(queue, 0, [&set] { sched_getaffinity(0, sizeof set, &set); });
    EXPECT_EQ(CPU_COUNT(&set), 1);
    EXPECT_TRUE(CPU_ISSET(firstAllowed, &set));

    // Indices that name no processor leave the worker where it was.
    const std::vector<std::int32_t> invalid = {-1, 1 << 20};
    const cxx_dispatch_queue_t unpinned = cxx_dispatch_queue_create("unpinned", cxx_dispatch_queue_attr_serial(), &invalid);
    cxx_dispatch_sync(unpinned, 0, [&set] { sched_getaffinity(0, sizeof set, &set); });
    // A new thread inherits the mask of its creator, so an unpinned worker shows the same set as
    // this thread.
    EXPECT_TRUE(CPU_EQUAL(&set, &allowed));
}

// Several producers and a consumer that queues more work from inside blocks, on every kind; the
// count of runs must match exactly. Bounded to a fraction of a second; meant for the TSan build.
TEST(DispatchQueueStressTest, ProducersAndSelfDispatchingBlocksLoseNothing)
{
    constexpr int kProducers = 3;
    constexpr int kItemsEach = 3000;
    for (const cxx_dispatch_queue_attr_t& attr :
         {cxx_dispatch_queue_attr_serial(), cxx_dispatch_queue_attr_prioritized(), cxx_dispatch_queue_attr_concurrent()}) {
        std::atomic<int> ran{0};
        {
            const cxx_dispatch_queue_t queue = makeQueue(attr);
            std::vector<std::thread> producers;
            for (int p = 0; p < kProducers; ++p) {
                producers.emplace_back([&, p] {
                    for (int i = 0; i < kItemsEach; ++i) {
                        // Spreads the items over priorities 0, -1 and -2, shifted by the producer
                        // number so that the producers mix the classes differently.
                        const std::int32_t priority = -((i + p) % 3);
                        if (i % 10 == 0) {
                            // A block that queues a follow-up onto its own queue.
                            cxx_dispatch_async(queue, priority, [&ran, queue] {
                                ++ran;
                                cxx_dispatch_async(queue, 0, [&ran] { ++ran; });
                            });
                        } else if (i % 97 == 0) {
                            // Now and then a producer waits for its own item, so synchronous
                            // callers compete with the asynchronous ones.
                            cxx_dispatch_sync(queue, priority, [&ran] { ++ran; });
                        } else {
                            cxx_dispatch_async(queue, priority, [&ran] { ++ran; });
                        }
                    }
                });
            }
            for (std::thread& producer : producers)
                producer.join();
            // Follow-ups queued by blocks arrive after the producers' items.
            ASSERT_TRUE(testing_threads::eventually([&] {
                // Every tenth item adds one follow-up, rounded up: (3000 + 9) / 10 = 300 per
                // producer, so 3 * (3000 + 300) = 9900 runs.
                return ran.load() == kProducers * (kItemsEach + (kItemsEach + 9) / 10);
            })) << ran.load();
        }
    }
}

} // namespace
