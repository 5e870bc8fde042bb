#include "base/threads/ThreadPool.h"

#include "base/threads/BriefSpin.h"
#include "base/threads/ThreadName.h"

#include <algorithm>
#include <exception>
#include <cmath>
#include <thread>

namespace bv {

namespace {

// The pool whose worker the calling thread is, or null.
thread_local const ThreadPool* t_currentPool = nullptr;
// The index runs the calling thread is taking part in, innermost first (a job it runs may start
// a run of another pool and help there too).
struct HelpedRun {
    const ThreadPool* pool;
    const HelpedRun* outer;
};
thread_local const HelpedRun* t_helpedRuns = nullptr;

} // namespace

struct ThreadPool::Worker
{
    std::mutex mutex;
    std::condition_variable condition;
    bool hasWork = false;     // guarded by mutex: the worker has an unfinished share
    std::int64_t begin = 0;   // the worker's share of a range run
    std::int64_t end = 0;
    std::thread thread;
};

ThreadPool::Ptr ThreadPool::create(const std::string& name, int threadCount)
{
    return Ptr(new ThreadPool(name, threadCount));
}

void ThreadPool::stop(ThreadPool* pool) { delete pool; }

ThreadPool::ThreadPool(std::string name, int threadCount) : m_name(std::move(name))
{
    if (threadCount <= 0)
        threadCount = static_cast<int>(std::min<unsigned>(hardwareThreadCount(), kMaxThreads));
    threadCount = std::clamp(threadCount, 1, kMaxThreads);
    m_workers.reserve(static_cast<std::size_t>(threadCount));
    for (int i = 0; i < threadCount; ++i)
        m_workers.push_back(std::make_unique<Worker>());
    for (int i = 0; i < threadCount; ++i)
        m_workers[static_cast<std::size_t>(i)]->thread = std::thread(&ThreadPool::workerLoop, this, i);
}

ThreadPool::~ThreadPool()
{
    m_stop = true;
    for (const std::unique_ptr<Worker>& worker : m_workers) {
        {
            std::lock_guard<std::mutex> lock(worker->mutex);
            worker->condition.notify_all();
        }
        if (worker->thread.joinable())
            worker->thread.join();
    }
}

bool ThreadPool::isOwnWorker() const
{
    if (t_currentPool == this)
        return true;
    for (const HelpedRun* run = t_helpedRuns; run; run = run->outer)
        if (run->pool == this)
            return true;
    return false;
}

void ThreadPool::helpWithIndices() noexcept
{
    // Runs started by a job from here run inline, as they would on a worker. Jobs must not throw;
    // one that does ends the program here as it would on a worker.
    const HelpedRun run{this, t_helpedRuns};
    t_helpedRuns = &run;
    for (std::uint64_t i = m_nextIndex.fetch_add(1); i < m_endIndex; i = m_nextIndex.fetch_add(1))
        m_indexJob(i);
    t_helpedRuns = run.outer;
}

void ThreadPool::workerLoop(int index)
{
    t_currentPool = this;
    setCurrentThreadName((m_name + " " + std::to_string(index)).c_str());
    Worker& worker = *m_workers[static_cast<std::size_t>(index)];
    const int count = threadCount();
    std::unique_lock<std::mutex> lock(worker.mutex);
    for (;;) {
        worker.condition.wait(lock, [&] { return worker.hasWork || m_stop; });
        if (m_stop)
            return;
        runShare(index);
        worker.hasWork = false;
        if (m_finished.fetch_add(1) + 1 == count) {
            std::lock_guard<std::mutex> completionLock(m_completionMutex);
            m_completion.notify_all();
        }
    }
}

void ThreadPool::runShare(int index)
{
    if (m_kind == JobKind::Range) {
        const Worker& worker = *m_workers[static_cast<std::size_t>(index)];
        m_rangeJob(index, worker.begin, worker.end);
        return;
    }
    for (std::uint64_t i = m_nextIndex.fetch_add(1); i < m_endIndex; i = m_nextIndex.fetch_add(1))
        m_indexJob(i);
}

namespace {

// Share of worker i of a range run: the next `chunk` indices from cursor, clipped to end; the last
// worker's share always ends at end. Advances cursor.
void nextShare(std::int64_t end, std::int64_t chunk, bool last, std::int64_t& cursor, std::int64_t& shareBegin,
               std::int64_t& shareEnd)
{
    shareBegin = std::min(end, cursor);
    cursor += chunk;
    shareEnd = (last || cursor >= end) ? end : cursor;
}

} // namespace

void ThreadPool::enqueue(std::int32_t begin, std::int32_t end, RangeJob job)
{
    if (!job)
        return;
    const int count = threadCount();
    // The share size is computed in single precision, as the callers' tables expect.
    const float length = static_cast<float>(static_cast<std::int64_t>(end) - begin);
    const std::int64_t chunk =
        std::max<std::int64_t>(1, static_cast<std::int64_t>(std::ceil(length / static_cast<float>(count))));
    std::int64_t cursor = begin;
    std::int64_t shareBegin = 0;
    std::int64_t shareEnd = 0;
    if (isOwnWorker()) {
        for (int i = 0; i < count; ++i) {
            nextShare(end, chunk, i == count - 1, cursor, shareBegin, shareEnd);
            job(i, shareBegin, shareEnd);
        }
        return;
    }
    std::lock_guard<std::mutex> run(m_runMutex);
    m_finished = 0;
    m_kind = JobKind::Range;
    m_rangeJob = std::move(job);
    for (int i = 0; i < count; ++i) {
        nextShare(end, chunk, i == count - 1, cursor, shareBegin, shareEnd);
        Worker& worker = *m_workers[static_cast<std::size_t>(i)];
        std::lock_guard<std::mutex> lock(worker.mutex);
        worker.begin = shareBegin;
        worker.end = shareEnd;
        worker.hasWork = true;
        worker.condition.notify_all();
    }
    waitForCompletion();
    m_rangeJob = nullptr;
}

void ThreadPool::enqueueBatch(std::int32_t begin, std::int32_t end, IndexJob job)
{
    if (!job)
        return;
    // Indices are unsigned: a negative begin or an empty range runs nothing.
    const bool empty = begin < 0 || end <= begin;
    const std::uint64_t first = empty ? 0 : static_cast<std::uint64_t>(begin);
    const std::uint64_t last = empty ? 0 : static_cast<std::uint64_t>(end);
    if (isOwnWorker()) {
        for (std::uint64_t i = first; i < last; ++i)
            job(i);
        return;
    }
    std::lock_guard<std::mutex> run(m_runMutex);
    m_finished = 0;
    m_kind = JobKind::Index;
    m_indexJob = std::move(job);
    m_nextIndex = first;
    m_endIndex = last;
    for (const std::unique_ptr<Worker>& worker : m_workers) {
        std::lock_guard<std::mutex> lock(worker->mutex);
        worker->hasWork = true;
        worker->condition.notify_all();
    }
    // The caller takes indices as well rather than idling until the workers are done.
    helpWithIndices();
    // No index is left: a worker that has not woken yet has nothing to do, so its share is
    // withdrawn rather than waited for (on a loaded machine a sleeping worker may take
    // milliseconds to be scheduled). A worker running its share holds its mutex until it is done.
    for (const std::unique_ptr<Worker>& worker : m_workers) {
        std::unique_lock<std::mutex> lock(worker->mutex, std::try_to_lock);
        if (!lock.owns_lock() && !spinBriefly([&lock] { return lock.try_lock(); }))
            lock.lock();
        if (worker->hasWork) {
            worker->hasWork = false;
            ++m_finished;
        }
    }
    waitForCompletion();
    m_indexJob = nullptr;
}

void ThreadPool::waitForCompletion()
{
    const int count = threadCount();
    std::unique_lock<std::mutex> lock(m_completionMutex);
    m_completion.wait(lock, [&] { return m_finished.load() == count; });
}

void runEachIndex(ThreadPool* pool, std::int32_t count, const std::function<void(std::int32_t)>& job)
{
    if (!pool || count < 2) {
        for (std::int32_t i = 0; i < count; ++i)
            job(i);
        return;
    }
    std::vector<std::exception_ptr> failures(static_cast<std::size_t>(count));
    pool->enqueueBatch(0, count, [&](std::uint64_t i) {
        try {
            job(std::int32_t(i));
        } catch (...) {
            failures[std::size_t(i)] = std::current_exception();
        }
    });
    for (const std::exception_ptr& failure : failures)
        if (failure)
            std::rethrow_exception(failure);
}

} // namespace bv
