#include "worker_thread_pool.h"

#include "physical_cores.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>

namespace vortk {

// One call of parallelFor. Shared by the caller and the workers it woke, so that a worker waking
// late only touches this, never the caller's stack.
struct WorkerThreadPool::Pass
{
    const Task* task = nullptr; // valid until every chunk is done
    std::vector<Range> ranges;
    std::unique_ptr<std::atomic<bool>[]> taken;
    std::mutex doneMutex;
    std::condition_variable doneCondition;
    int finished = 0;           // guarded by doneMutex
    std::exception_ptr error;   // guarded by doneMutex
};

namespace {

// The pool whose chunk the calling thread is running, to refuse a nested pass.
thread_local const WorkerThreadPool* t_runningChunkOf = nullptr;

} // namespace

WorkerThreadPool::WorkerThreadPool(const std::string& name, int threadCount) : m_name(name)
{
    if (threadCount <= 0)
        threadCount = physicalCoreCount();
    m_workerCount = std::max(threadCount, 1);
    const size_t count = size_t(m_workerCount);
    m_pending.resize(count);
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

bool WorkerThreadPool::runChunk(Pass& pass, int index)
{
    if (pass.taken[size_t(index)].exchange(true))
        return false;
    const Range range = pass.ranges[size_t(index)];
    std::exception_ptr error;
    try {
        (*pass.task)(range.begin, range.end);
    } catch (...) {
        error = std::current_exception();
    }
    std::lock_guard<std::mutex> done(pass.doneMutex);
    if (error && !pass.error)
        pass.error = error;
    if (++pass.finished == int(pass.ranges.size()))
        pass.doneCondition.notify_all();
    return true;
}

void WorkerThreadPool::workerLoop(int index)
{
    std::mutex& mutex = *m_workerMutexes[size_t(index)];
    std::condition_variable& condition = *m_workerConditions[size_t(index)];
    std::unique_lock<std::mutex> lock(mutex);
    while (!m_stop) {
        std::shared_ptr<Pass> pass = std::move(m_pending[size_t(index)]);
        if (!pass) {
            condition.wait(lock);
            continue;
        }
        lock.unlock();
        runChunk(*pass, index);
        pass.reset();
        lock.lock();
    }
}

void WorkerThreadPool::parallelFor(int begin, int end, const Task& task)
{
    if (!task)
        throw std::bad_function_call();
    const int workers = threadCount();
    std::vector<Range> ranges(static_cast<size_t>(workers));
    // 64-bit arithmetic: the chunk starts of a range near the int limits must not overflow.
    const int64_t count = int64_t(end) - int64_t(begin);
    const int64_t chunk = std::max<int64_t>(1, (count + workers - 1) / workers);
    for (int i = 0; i < workers; ++i) {
        const int64_t start = int64_t(begin) + int64_t(i) * chunk;
        Range range{int(std::min<int64_t>(start, end)), int(std::min<int64_t>(start + chunk, end))};
        if (i == workers - 1)
            range.end = end;
        ranges[size_t(i)] = range;
    }
    runPass(std::move(ranges), task);
}

void WorkerThreadPool::runOnWorkersAndCaller(const std::function<void(int)>& body)
{
    if (!body)
        throw std::bad_function_call();
    // Range k is the single index k.
    std::vector<Range> ranges(static_cast<size_t>(threadCount()) + 1);
    for (size_t k = 0; k < ranges.size(); ++k)
        ranges[k] = Range{int(k), int(k) + 1};
    runPass(std::move(ranges), [&body](int k, int) { body(k); });
}

void WorkerThreadPool::runPass(std::vector<Range> ranges, const Task& task)
{
    if (isWorkerThread() || t_runningChunkOf == this)
        throw std::logic_error("WorkerThreadPool::parallelFor called from a task of pool " + m_name);

    std::lock_guard<std::mutex> call(m_callMutex);
    const int workers = threadCount();
    const int chunks = int(ranges.size());
    auto pass = std::make_shared<Pass>();
    pass->task = &task;
    pass->ranges = std::move(ranges);
    pass->taken = std::make_unique<std::atomic<bool>[]>(size_t(chunks));
    for (int i = 0; i < chunks; ++i)
        pass->taken[size_t(i)] = false;
    for (int i = 0; i < workers; ++i) {
        std::lock_guard<std::mutex> lock(*m_workerMutexes[size_t(i)]);
        m_pending[size_t(i)] = pass;
        m_workerConditions[size_t(i)]->notify_all();
    }

    // Work instead of waiting: the chunks no worker has started, from the last one down.
    t_runningChunkOf = this;
    for (int i = chunks - 1; i >= 0; --i)
        runChunk(*pass, i);
    t_runningChunkOf = nullptr;

    std::unique_lock<std::mutex> done(pass->doneMutex);
    pass->doneCondition.wait(done, [&] { return pass->finished == chunks; });
    // Workers that never got to this pass must not keep the caller's task alive in their slot.
    pass->task = nullptr;
    if (pass->error)
        std::rethrow_exception(pass->error);
}

} // namespace vortk
