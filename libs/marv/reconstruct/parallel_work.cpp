/*
 * Runs index loops on a worker pool and counts, per pool, the passes running or waiting, so that a
 * short loop can choose its own thread over a queue. The count is a hint and reserves nothing: a
 * pass may start between the check and the call, and the short loop then waits its turn.
 */
#include "parallel_work.h"

#include <ntk/thread/for_each_index.h>
#include <ntk/thread/worker_thread_pool.h>

#include <mutex>
#include <unordered_map>

namespace marv {

namespace {

// Passes of parallelForEach in progress or queued, per pool.
class PoolUse
{
public:
    static PoolUse& instance()
    {
        static PoolUse use;
        return use;
    }
    bool busy(const vortk::WorkerThreadPool* pool)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto it = m_passes.find(pool);
        return it != m_passes.end() && it->second > 0;
    }
    void add(const vortk::WorkerThreadPool* pool, int delta)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        int& passes = m_passes[pool];
        passes += delta;
        // Dropping the entry at zero keeps the map to pools in use, so a later pool at the same
        // address starts with no passes.
        if (passes == 0)
            m_passes.erase(pool);
    }

private:
    std::mutex m_mutex;
    std::unordered_map<const vortk::WorkerThreadPool*, int> m_passes;
};

void runInline(int begin, int end, const std::function<void(int)>& body)
{
    for (int i = begin; i < end; ++i)
        body(i);
}

} // namespace

void parallelForEachUnlessBusy(vortk::WorkerThreadPool* pool, int begin, int end,
                               const std::function<void(int)>& body)
{
    if (pool && PoolUse::instance().busy(pool))
        runInline(begin, end, body);
    else
        parallelForEach(pool, begin, end, body);
}

void parallelForEach(vortk::WorkerThreadPool* pool, int begin, int end,
                     const std::function<void(int)>& body)
{
    if (end <= begin)
        return;
    // Counts the pass for as long as the object lives, so the count also falls when the loop ends
    // by an exception.
    struct Pass
    {
        const vortk::WorkerThreadPool* pool;
        explicit Pass(const vortk::WorkerThreadPool* p) : pool(p) { PoolUse::instance().add(pool, 1); }
        ~Pass() { PoolUse::instance().add(pool, -1); }
    };
    // Only a pass that goes to the workers counts as one.
    const bool toWorkers = pool && end - begin > 1;
    if (!toWorkers) {
        runInline(begin, end, body);
        return;
    }
    Pass pass(pool);
    vortk::forEachIndex(pool, begin, end, body);
}

} // namespace marv
