#include "for_each_index.h"

#include "worker_thread_pool.h"

#include <atomic>

namespace vortk {

void forEachIndex(WorkerThreadPool* pool, int begin, int end, const std::function<void(int)>& body)
{
    if (end <= begin)
        return;
    if (!pool || end - begin == 1) {
        for (int i = begin; i < end; ++i)
            body(i);
        return;
    }
    // The workers and the caller take indices from the shared counter until none is left: a pool
    // of one worker beside the caller (two cores, one left to another thread) still runs on two.
    std::atomic<int> next{begin};
    pool->runOnWorkersAndCaller([&](int) {
        for (int i = next.fetch_add(1, std::memory_order_relaxed); i < end;
             i = next.fetch_add(1, std::memory_order_relaxed))
            body(i);
    });
}

void runRowBands(const RowBands& bands, int rows, const std::function<void(int begin, int end)>& band)
{
    if (rows <= 0)
        return;
    if (bands)
        bands(rows, band);
    else
        band(0, rows);
}

} // namespace vortk
