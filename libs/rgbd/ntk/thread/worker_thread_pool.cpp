#include "worker_thread_pool.h"

#include "physical_cores.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>

namespace vortk {

WorkerThreadPool::WorkerThreadPool(const std::string& name, int threadCount) : m_name(name)
{
    if (threadCount <= 0)
        threadCount = physicalCoreCount();
    m_workerCount = std::max(threadCount, 1);
    const size_t count = size_t(m_workerCount);
    m_ranges.assign(count, Range{0, 0});
    m_hasWork.assign(count, 0);
    m_threads.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        m_workerMutexes.push_back(std::make_unique<std::mutex>());
        m_workerConditions.push_back(std::make_unique<std::condition_variable>());
    }
    for (size_t i = 0; i < count; ++i)
        m_threads.emplace_back(&WorkerThreadPool::workerLoop, this, int(i));
}

WorkerThreadPool::~WorkerThreadPool()
{
    for (size_t i = 0; i < m_threads.size(); ++i) {
        std::lock_guard<std::mutex> lock(*m_workerMutexes[i]);
        m_stop = true;
        m_workerConditions[i]->notify_all();
    }
    for (std::thread& thread : m_threads)
        thread.join();
}

bool WorkerThreadPool::isWorkerThread() const
{
    const std::thread::id self = std::this_thread::get_id();
    return std::any_of(m_threads.begin(), m_threads.end(), [&](const std::thread& t) { return t.get_id() == self; });
}

void WorkerThreadPool::workerLoop(int index)
{
    const int workers = m_workerCount;
    std::mutex& mutex = *m_workerMutexes[size_t(index)];
    std::condition_variable& condition = *m_workerConditions[size_t(index)];
    std::unique_lock<std::mutex> lock(mutex);
    while (!m_stop) {
        if (!m_hasWork[size_t(index)]) {
            condition.wait(lock);
            continue;
        }
        const Range range = m_ranges[size_t(index)];
        try {
            (*m_task)(range.begin, range.end);
        } catch (...) {
            std::lock_guard<std::mutex> done(m_doneMutex);
            if (!m_error)
                m_error = std::current_exception();
        }
        m_hasWork[size_t(index)] = 0;
        if (m_finished.fetch_add(1) + 1 == workers) {
            std::lock_guard<std::mutex> done(m_doneMutex);
            m_doneCondition.notify_all();
        }
    }
}

void WorkerThreadPool::parallelFor(int begin, int end, const Task& task)
{
    if (!task)
        throw std::bad_function_call();
    if (isWorkerThread())
        throw std::logic_error("WorkerThreadPool::parallelFor called from a task of pool " + m_name);

    std::lock_guard<std::mutex> call(m_callMutex);
    const int workers = threadCount();
    m_finished = 0;
    m_task = &task;
    {
        std::lock_guard<std::mutex> done(m_doneMutex);
        m_error = nullptr;
    }

    // 64-bit arithmetic: the chunk starts of a range near the int limits must not overflow.
    const int64_t count = int64_t(end) - int64_t(begin);
    const int64_t chunk = std::max<int64_t>(1, (count + workers - 1) / workers);
    for (int i = 0; i < workers; ++i) {
        const int64_t start = int64_t(begin) + int64_t(i) * chunk;
        Range range{int(std::min<int64_t>(start, end)), int(std::min<int64_t>(start + chunk, end))};
        if (i == workers - 1)
            range.end = end;
        std::lock_guard<std::mutex> lock(*m_workerMutexes[size_t(i)]);
        m_ranges[size_t(i)] = range;
        m_hasWork[size_t(i)] = 1;
        m_workerConditions[size_t(i)]->notify_all();
    }

    std::unique_lock<std::mutex> done(m_doneMutex);
    m_doneCondition.wait(done, [&] { return m_finished.load() == workers; });
    m_task = nullptr;
    if (m_error) {
        std::exception_ptr error = m_error;
        m_error = nullptr;
        done.unlock();
        std::rethrow_exception(error);
    }
}

} // namespace vortk
