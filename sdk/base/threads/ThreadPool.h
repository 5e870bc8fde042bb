#pragma once

// A fixed set of named workers ("<name> <i>") that runs one data-parallel job at a time, split
// over all workers, while the calling thread waits (or, for index runs, helps). Workers are
// created once and reused; a run allocates nothing beyond moving the job in.
//
// Two kinds of run:
//   enqueue       each worker gets one contiguous share of [begin, end): ceil(n / workers)
//                 indices, the last worker takes what is left (4 workers over [0, 10): [0,3)
//                 [3,6) [6,9) [9,10); over [0, 2): [0,1) [1,2) [2,2) [2,2));
//   enqueueBatch  workers take indices one at a time from a shared counter, which balances
//                 uneven work per index; the calling thread takes them as well until none is
//                 left, then waits for the workers' last ones (a worker that has not woken by
//                 then is not waited for: its share is withdrawn).
// Jobs must not throw. Runs from several threads queue one after the other; a run started from
// inside a job of the same pool runs inline on the calling worker, or on the caller taking part in
// an index run (waiting for the pool's own workers there would never end).

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace bv {

class ThreadPool
{
public:
    // Called with (worker index, begin, end) for the worker's share [begin, end).
    using RangeJob = std::function<void(std::int64_t, std::int64_t, std::int64_t)>;
    // Called with one index.
    using IndexJob = std::function<void(std::uint64_t)>;

    struct Stopper
    {
        void operator()(ThreadPool* pool) const { ThreadPool::stop(pool); }
    };
    using Ptr = std::unique_ptr<ThreadPool, Stopper>;

    // Largest worker count.
    static constexpr int kMaxThreads = 32767;

    // A pool of threadCount workers (the number of hardware threads when 0 or less, at least
    // one, at most kMaxThreads), all waiting for work.
    static Ptr create(const std::string& name, int threadCount);
    // Stops, joins and frees the pool (the deleter of Ptr).
    static void stop(ThreadPool* pool);

    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // Runs job over [begin, end), one share per worker (see above); every worker is called, also
    // with an empty share. Returns when all have finished.
    void enqueue(std::int32_t begin, std::int32_t end, RangeJob job);
    // Runs job once for every index of [begin, end) and returns when all have run. An empty
    // range, or one with a negative begin, runs nothing.
    void enqueueBatch(std::int32_t begin, std::int32_t end, IndexJob job);

    int threadCount() const { return static_cast<int>(m_workers.size()); }

private:
    struct Worker;
    enum class JobKind { Range, Index };

    ThreadPool(std::string name, int threadCount);
    ~ThreadPool();
    void workerLoop(int index);
    void runShare(int index);
    void waitForCompletion();
    bool isOwnWorker() const;
    void helpWithIndices() noexcept;

    const std::string m_name;
    std::vector<std::unique_ptr<Worker>> m_workers;
    std::atomic<bool> m_stop{false};

    std::mutex m_runMutex; // one run at a time
    JobKind m_kind = JobKind::Range;
    RangeJob m_rangeJob;
    IndexJob m_indexJob;
    std::atomic<std::uint64_t> m_nextIndex{0};
    std::uint64_t m_endIndex = 0;

    std::mutex m_completionMutex;
    std::condition_variable m_completion;
    std::atomic<int> m_finished{0}; // workers done with the current run
};

// Runs job(i) for every i of [0, count): over pool's index run when there is a pool and more
// than one index, else in order on the calling thread. The job may throw: on the pool every index
// still runs, and the exception of the lowest index that failed is rethrown once all have run.
void runEachIndex(ThreadPool* pool, std::int32_t count, const std::function<void(std::int32_t)>& job);

} // namespace bv
