#include "for_each_index.h"

#include "worker_thread_pool.h"

#include <atomic>

namespace vortk {

void forEachIndex(WorkerThreadPool* pool, int begin, int end, const std::function<void(int)>& body)
{
    if (end <= begin)
        return;
    if (!pool || pool->threadCount() <= 1 || end - begin == 1) {
        for (int i = begin; i < end; ++i)
            body(i);
        return;
    }
    // Every chunk of the pass is run once; each ignores its range and takes indices from the shared
    // counter until none is left.
    std::atomic<int> next{begin};
    pool->parallelFor(0, pool->threadCount(), [&](int, int) {
        for (int i = next.fetch_add(1, std::memory_order_relaxed); i < end;
             i = next.fetch_add(1, std::memory_order_relaxed))
            body(i);
    });
}

} // namespace vortk
