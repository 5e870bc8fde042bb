/*
 * Measures the time for one million counter increments to pass through a queue, from the first
 * push to the last block run. Each benchmark builds its queue once, outside the timed loop, and
 * gives runMillion a small push lambda, so all queues go through the same loop. The blocks and the
 * waiting thread share one atomic counter on runMillion's stack, so waitForCount has to see the
 * full count before that counter goes out of scope.
 */
#include "base/dispatch/ConcurrentDispatchQueue.h"
#include "base/dispatch/DispatchQueue.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

// One million small blocks pushed by one thread, then run to the last: the library's serial and
// concurrent queues against a plain queue of std::function behind one mutex and one condition
// variable, drained one item per lock by one or by as many workers as the concurrent queue has.

namespace {

constexpr int kBlocks = 1000000;

// Polls instead of being signalled, so a pass can end a sleep of 50 microseconds or more after the
// last block. The acquire load pairs with the blocks' release increments.
void waitForCount(const std::atomic<int>& counter, int target)
{
    while (counter.load(std::memory_order_acquire) < target)
        std::this_thread::sleep_for(std::chrono::microseconds(50));
}

// The textbook queue: push under the lock and wake one worker; workers pop one item per lock.
class PlainQueue
{
public:
    explicit PlainQueue(std::size_t workers)
    {
        for (std::size_t i = 0; i < workers; ++i)
            m_workers.emplace_back([this] { loop(); });
    }
    // Joins only after the queue is drained: a worker leaves its loop when the stop flag is set
    // and no item is left.
    ~PlainQueue()
    {
        {
            // The flag changes under the mutex so that a worker between testing its wait condition
            // and going to sleep cannot miss the notification.
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stop = true;
        }
        m_condition.notify_all();
        for (std::thread& worker : m_workers)
            worker.join();
    }
    void push(std::function<void()> block)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_items.push_back(std::move(block));
        }
        // Notifying after the lock is released spares the woken worker from blocking on the mutex
        // at once.
        m_condition.notify_one();
    }

private:
    void loop()
    {
        for (;;) {
            std::function<void()> block;
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                m_condition.wait(lock, [this] { return m_stop || !m_items.empty(); });
                // Empty after the wait can only mean that a stop was requested.
                if (m_items.empty())
                    return;
                block = std::move(m_items.front());
                m_items.pop_front();
            }
            // Runs outside the lock, so the pusher and the other workers go on meanwhile.
            block();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_condition;
    std::deque<std::function<void()>> m_items;
    bool m_stop = false;
    // Declared last so that the mutex, condition, items and flag exist before the first thread
    // starts using them.
    std::vector<std::thread> m_workers;
};

template <typename Push>
void runMillion(benchmark::State& state, Push&& push)
{
    for (auto _ : state) {
        std::atomic<int> counter{0};
        for (int i = 0; i < kBlocks; ++i)
            push([&counter] { counter.fetch_add(1, std::memory_order_release); });
        waitForCount(counter, kBlocks);
    }
    state.SetItemsProcessed(state.iterations() * kBlocks);
}

void BM_SerialQueue(benchmark::State& state)
{
    const cxx_dispatch_queue_t queue = cxx_dispatch_queue_create("bench_serial", cxx_dispatch_queue_attr_serial(), nullptr);
    runMillion(state, [&queue](cxx_dispatch_block block) { cxx_dispatch_async(queue, 0, std::move(block)); });
}

void BM_PrioritizedQueue(benchmark::State& state)
{
    const cxx_dispatch_queue_t queue =
        cxx_dispatch_queue_create("bench_prio", cxx_dispatch_queue_attr_prioritized(), nullptr);
    runMillion(state, [&queue](cxx_dispatch_block block) { cxx_dispatch_async(queue, 0, std::move(block)); });
}

void BM_ConcurrentQueue(benchmark::State& state)
{
    const cxx_dispatch_queue_t queue =
        cxx_dispatch_queue_create("bench_conc", cxx_dispatch_queue_attr_concurrent(), nullptr);
    state.counters["workers"] = static_cast<double>(queue->workerCount());
    runMillion(state, [&queue](cxx_dispatch_block block) { cxx_dispatch_async(queue, 0, std::move(block)); });
}

void BM_PlainQueueOneWorker(benchmark::State& state)
{
    PlainQueue queue(1);
    runMillion(state, [&queue](std::function<void()> block) { queue.push(std::move(block)); });
}

void BM_PlainQueueManyWorkers(benchmark::State& state)
{
    const std::size_t workers = bv::processConcurrentDispatchWorkerCount();
    PlainQueue queue(workers);
    state.counters["workers"] = static_cast<double>(workers);
    runMillion(state, [&queue](std::function<void()> block) { queue.push(std::move(block)); });
}

} // namespace

// Wall time is what counts here, since the blocks run on other threads while the benchmark's own
// thread partly sleeps.
BENCHMARK(BM_SerialQueue)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_PrioritizedQueue)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_PlainQueueOneWorker)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_ConcurrentQueue)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_PlainQueueManyWorkers)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
