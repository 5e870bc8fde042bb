#pragma once

// vortk::WorkerThreadPool: a data-parallel loop on a fixed set of worker threads.

#include <atomic>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vortk {

// parallelFor cuts an index range into one contiguous chunk per worker, runs the same function on
// every chunk at once and returns when all are done. Built once and reused (one wake-up and one
// completion signal per worker and pass); owners share it by ntk::Ptr.
//
// The calling thread works too: it takes the chunks, last first, that no worker has started yet.
// A pass therefore never waits for a worker the system has not scheduled (a loaded machine), and
// the caller does not sit idle while the workers run.
class WorkerThreadPool
{
public:
    // The body of a pass, called once per worker with its chunk [begin, end), which may be empty.
    using Task = std::function<void(int begin, int end)>;

    // `threadCount` <= 0 means one worker per physical core.
    WorkerThreadPool(const std::string& name, int threadCount = 0);
    // Stops and joins the workers.
    ~WorkerThreadPool();

    WorkerThreadPool(const WorkerThreadPool&) = delete;
    WorkerThreadPool& operator=(const WorkerThreadPool&) = delete;

    // Runs `task` on every worker's chunk of [begin, end) and blocks until all are done. Worker i
    // gets [begin + i·c, begin + (i+1)·c) clipped to the range, with c = ceil((end − begin) / n)
    // (at least 1) for n workers; the last worker's chunk always ends at `end`. The task must only
    // touch data that its chunk owns or that is read-only during the pass.
    //
    // Calls from several threads are served one after another. The first exception a task throws
    // is re-thrown here once every chunk is done. An empty task throws std::bad_function_call;
    // a call from inside a task of the same pool (which could never finish) throws
    // std::logic_error.
    void parallelFor(int begin, int end, const Task& task);

    // Runs `body(k)` once for every k in [0, threadCount()], at once: k < threadCount() on the
    // workers, threadCount() on the calling thread, which then runs those that no worker has
    // started yet; blocks until all are done. For loops whose items are handed out from a shared
    // counter (forEachIndex), where the caller is one more thread to share them. The rules of
    // parallelFor apply (served in turn, first exception re-thrown, not from inside a task).
    void runOnWorkersAndCaller(const std::function<void(int)>& body);

    int threadCount() const { return m_workerCount; }
    const std::string& name() const { return m_name; }

private:
    struct Range
    {
        int begin;
        int end;
    };
    struct Pass;

    void workerLoop(int index);
    // Hands `ranges` (one per worker, and optionally one more for the caller) to the workers,
    // runs the unstarted ones on the caller from the last down and waits for all.
    void runPass(std::vector<Range> ranges, const Task& task);
    bool isWorkerThread() const;
    // Runs chunk `index` of `pass` unless another thread has taken it; false when it had.
    static bool runChunk(Pass& pass, int index);

    std::string m_name;
    int m_workerCount = 0;
    std::atomic<bool> m_stop{false};
    std::vector<std::thread> m_threads;
    std::vector<std::unique_ptr<std::mutex>> m_workerMutexes;
    std::vector<std::unique_ptr<std::condition_variable>> m_workerConditions;
    // Per worker, guarded by that worker's mutex: the pass it has not looked at yet. A worker that
    // wakes after its chunk was taken only drops its share of the pass.
    std::vector<std::shared_ptr<Pass>> m_pending;

    std::mutex m_callMutex;
};

} // namespace vortk
