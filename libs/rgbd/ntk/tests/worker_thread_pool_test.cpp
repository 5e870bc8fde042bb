#include <ntk/thread/for_each_index.h>
#include <ntk/thread/physical_cores.h>
#include <ntk/thread/ptr.h>
#include <ntk/thread/worker_thread_pool.h>
#include <ntk/utils/time.h>

#include <cpuaffinity/ScopedCpuAffinity.h>

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <mutex>
#include <numeric>
#include <stdexcept>
#include <thread>
#include <set>
#include <utility>
#include <vector>

namespace {

using Chunks = std::vector<std::pair<int, int>>;

// The chunks that a pass hands out, sorted.
Chunks chunksOf(vortk::WorkerThreadPool& pool, int begin, int end)
{
    std::mutex mutex;
    Chunks chunks;
    pool.parallelFor(begin, end, [&](int b, int e) {
        std::lock_guard<std::mutex> lock(mutex);
        chunks.emplace_back(b, e);
    });
    std::sort(chunks.begin(), chunks.end());
    return chunks;
}

TEST(WorkerThreadPoolTest, EveryWorkerGetsOneContiguousChunk)
{
    struct Case
    {
        int workers, begin, end;
        Chunks expected;
    };
    const std::vector<Case> cases = {
        {4, 0, 10, {{0, 3}, {3, 6}, {6, 9}, {9, 10}}},
        {4, 0, 2, {{0, 1}, {1, 2}, {2, 2}, {2, 2}}},
        {3, 5, 5, {{5, 5}, {5, 5}, {5, 5}}},
        {2, -3, 4, {{-3, 1}, {1, 4}}},
        {1, 0, 7, {{0, 7}}},
        {3, 9, 4, {{4, 4}, {4, 4}, {4, 4}}},
        {2, INT_MIN, INT_MAX, {{INT_MIN, 0}, {0, INT_MAX}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.workers << " workers over [" << c.begin << ", " << c.end << ")");
        vortk::WorkerThreadPool pool("test", c.workers);
        EXPECT_EQ(chunksOf(pool, c.begin, c.end), c.expected);
    }
}

TEST(WorkerThreadPoolTest, ReusedPoolVisitsEveryIndexOnceEachPass)
{
    vortk::WorkerThreadPool pool("test", 3);
    std::vector<int> visits(10007, 0);
    for (int pass = 0; pass < 50; ++pass)
        pool.parallelFor(0, int(visits.size()), [&](int b, int e) {
            for (int i = b; i < e; ++i)
                ++visits[size_t(i)];
        });
    EXPECT_TRUE(std::all_of(visits.begin(), visits.end(), [](int v) { return v == 50; }));
}

TEST(WorkerThreadPoolTest, DefaultSizeIsThePhysicalCoreCount)
{
    for (int requested : {0, -1}) {
        vortk::WorkerThreadPool pool("CPUFusion", requested);
        EXPECT_EQ(pool.threadCount(), vortk::physicalCoreCount());
        EXPECT_EQ(pool.name(), "CPUFusion");
    }
    EXPECT_GE(vortk::physicalCoreCount(), 1);
    if (std::thread::hardware_concurrency() > 0) {
        EXPECT_LE(unsigned(vortk::physicalCoreCount()), std::thread::hardware_concurrency());
    }
    // Never more than the processors this process may run on (taskset, a container's CPU set).
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    EXPECT_LE(vortk::physicalCoreCount(), CPU_COUNT(&allowed));
    EXPECT_EQ(vortk::allowedCpuCount(), CPU_COUNT(&allowed));
}

// A process narrowed to two CPUs after start (taskset on a running process, a container's CPU set)
// sizes the pools it makes from then on to those two, not to the machine.
TEST(WorkerThreadPoolTest, NewPoolsFollowTheProcessAffinity)
{
    const testaffinity::ScopedCpuAffinity two(2);
    if (!two.narrowed())
        GTEST_SKIP() << "the process may use fewer than two CPUs";
    cpu_set_t narrow;
    CPU_ZERO(&narrow);
    ASSERT_EQ(sched_getaffinity(0, sizeof narrow, &narrow), 0);
    std::set<int> cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &narrow))
            cpus.insert(cpu);
    ASSERT_EQ(cpus.size(), 2u);
    // Two hardware threads of one core count as one physical core.
    const int cores = vortk::countPhysicalCores("/sys/devices/system/cpu", cpus);
    const int expected = cores > 0 ? cores : 2;

    EXPECT_EQ(vortk::allowedCpuCount(), 2);
    EXPECT_EQ(vortk::physicalCoreCount(), expected);
    EXPECT_EQ(vortk::WorkerThreadPool("CPUFusion", 0).threadCount(), expected);
}

TEST(WorkerThreadPoolTest, MisuseIsReportedToTheCaller)
{
    vortk::WorkerThreadPool pool("test", 2);
    EXPECT_THROW(pool.parallelFor(0, 4, vortk::WorkerThreadPool::Task()), std::bad_function_call);

    // A throwing chunk: the error reaches the caller once the pass is over.
    std::atomic<int> ran{0};
    EXPECT_THROW(pool.parallelFor(0, 4, [&](int b, int) {
        ++ran;
        if (b == 0)
            throw std::runtime_error("chunk failed");
    }), std::runtime_error);
    EXPECT_EQ(ran, 2);

    // A pass from inside a task could never finish.
    EXPECT_THROW(pool.parallelFor(0, 2, [&](int, int) { pool.parallelFor(0, 2, [](int, int) {}); }), std::logic_error);

    // Still usable afterwards.
    EXPECT_EQ(chunksOf(pool, 0, 4), (Chunks{{0, 2}, {2, 4}}));
}

TEST(WorkerThreadPoolTest, CallsFromTwoThreadsAreServedInTurn)
{
    ntk::Ptr<vortk::WorkerThreadPool> pool(new vortk::WorkerThreadPool("shared", 2));
    std::atomic<long> total{0};
    auto caller = [pool, &total] {
        for (int i = 0; i < 200; ++i)
            pool->parallelFor(0, 100, [&](int b, int e) { total += e - b; });
    };
    std::thread a(caller), b(caller);
    a.join();
    b.join();
    EXPECT_EQ(total, 2 * 200 * 100);
}

TEST(WorkerThreadPoolTest, IdlePoolIsDestroyedPromptly)
{
    auto pool = std::make_unique<vortk::WorkerThreadPool>("idle", 8);
    ntk::sleepMsecs(20);
    const uint64_t start = ntk::currentTimeMsecs();
    pool.reset();
    EXPECT_LT(ntk::currentTimeMsecs() - start, 500u);
}

struct TopologyCpu
{
    const char* folder;
    const char* package; // null: no file
    const char* core;
};

// Writes cpu<N>/topology/{physical_package_id,core_id} below root as a system would.
void writeTopology(const QTemporaryDir& root, const std::vector<TopologyCpu>& cpus)
{
    for (const TopologyCpu& cpu : cpus) {
        const QString topology = root.path() + "/" + cpu.folder + "/topology";
        QDir().mkpath(topology);
        auto write = [&](const char* name, const char* text) {
            if (!text)
                return;
            QFile file(topology + "/" + name);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(text);
        };
        write("physical_package_id", cpu.package);
        write("core_id", cpu.core);
    }
}

const std::vector<TopologyCpu> kTwoCoresTwoThreads = {
    {"cpu0", "0\n", "0\n"}, {"cpu1", "0\n", "1\n"}, {"cpu2", "0\n", "0\n"}, {"cpu3", "0\n", "1\n"}};

// Indices handed out one at a time: each is visited exactly once, by the pool's workers and the
// caller, or by the caller alone without a pool or for a single index.
TEST(WorkerThreadPoolTest, ForEachIndexVisitsEveryIndexOnce)
{
    vortk::WorkerThreadPool three("test", 3);
    vortk::WorkerThreadPool one("test", 1);
    struct Case
    {
        vortk::WorkerThreadPool* pool;
        int begin, end;
        bool callerOnly;
    };
    const Case cases[] = {{&three, 5, 1005, false}, {&three, 7, 8, true}, {&three, 3, 3, true},
                          {&three, 4, 2, true},     {&one, 0, 50, false}, {nullptr, -10, 10, true}};
    const std::thread::id caller = std::this_thread::get_id();
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.begin << ".." << c.end << (c.pool ? "" : " without a pool"));
        std::vector<std::atomic<int>> visits(size_t(std::max(0, c.end - c.begin)));
        std::atomic<int> onCaller{0};
        vortk::forEachIndex(c.pool, c.begin, c.end, [&](int i) {
            ASSERT_GE(i, c.begin);
            ASSERT_LT(i, c.end);
            ++visits[size_t(i - c.begin)];
            if (std::this_thread::get_id() == caller)
                ++onCaller;
            if (i % 97 == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
        for (size_t k = 0; k < visits.size(); ++k)
            EXPECT_EQ(visits[k].load(), 1) << "index " << c.begin + int(k);
        if (c.callerOnly) {
            EXPECT_EQ(onCaller.load(), int(visits.size()));
        }
    }
}

// A pool of one worker beside the caller runs a loop on both: each of two indices here waits until
// the other has started, which never happens on one thread alone.
TEST(WorkerThreadPoolTest, ForEachIndexSharesAOneWorkerPoolWithTheCaller)
{
    vortk::WorkerThreadPool one("test", 1);
    std::mutex mutex;
    std::condition_variable started;
    int running = 0;
    bool bothRan = true;
    vortk::forEachIndex(&one, 0, 2, [&](int) {
        std::unique_lock<std::mutex> lock(mutex);
        ++running;
        started.notify_all();
        // The bound only ends the test when the loop stayed on one thread.
        if (!started.wait_for(lock, std::chrono::seconds(60), [&] { return running == 2; }))
            bothRan = false;
    });
    EXPECT_TRUE(bothRan);
}

TEST(PhysicalCoresTest, DistinctPackageAndCorePairsAreCounted)
{
    struct Case
    {
        const char* what;
        std::vector<TopologyCpu> cpus;
        int expected;
    };
    const std::vector<Case> cases = {
        {"two cores with two threads each", kTwoCoresTwoThreads, 2},
        {"the same core number in two packages", {{"cpu0", "0\n", "0\n"}, {"cpu1", "1\n", "0\n"}}, 2},
        {"unknown package", {{"cpu0", "-1\n", "0\n"}, {"cpu1", "-1\n", "1\n"}}, 2},
        {"other folders and broken files are skipped",
         {{"cpu0", "0\n", "3\n"}, {"cpufreq", "0\n", "1\n"}, {"cpu1", "zero\n", "1\n"}, {"cpu2", "0\n", ""},
          {"cpu3", "0", nullptr}, {"cpu4", "0\n", "2 extra\n"}, {"cpu5", "0\n", "99999999999999999999999\n"}},
         1},
        {"no topology at all", {{"cpu0", nullptr, nullptr}}, 0},
        {"nothing", {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QTemporaryDir root;
        ASSERT_TRUE(root.isValid());
        writeTopology(root, c.cpus);
        EXPECT_EQ(vortk::countPhysicalCores(root.path().toStdString()), c.expected);
    }
    EXPECT_EQ(vortk::countPhysicalCores("/nonexistent/cpu"), 0);
}

// Under taskset or a container's CPU set the process may use only some CPUs: only their cores
// count, so a pool is not sized for cores it cannot run on.
TEST(PhysicalCoresTest, OnlyTheCpusTheProcessMayUseCount)
{
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    writeTopology(root, kTwoCoresTwoThreads);
    const std::string path = root.path().toStdString();
    struct Case
    {
        std::set<int> allowed;
        int expected;
    };
    const std::vector<Case> cases = {
        {{0, 1, 2, 3}, 2}, {{0, 2}, 1}, {{0, 1}, 2}, {{3}, 1}, {{7}, 0}, {{}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.allowed));
        EXPECT_EQ(vortk::countPhysicalCores(path, c.allowed), c.expected);
    }
}

} // namespace
