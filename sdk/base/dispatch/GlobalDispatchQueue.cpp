#include "base/dispatch/GlobalDispatchQueue.h"

#include "base/dispatch/ConcurrentDispatchQueue.h"

#include <atomic>
#include <memory>
#include <mutex>

namespace {

constexpr const char* kGlobalQueueLabel = "global_queue";

struct GlobalQueueHolder
{
    std::mutex mutex;
    cxx_dispatch_queue_t queue;
};

// Created on first use and never destroyed (see the header).
GlobalQueueHolder& holder()
{
    static GlobalQueueHolder* instance = new GlobalQueueHolder;
    return *instance;
}

// Objects that depend on the global queue. Trivially destructible, so valid during exit.
std::atomic<std::int64_t> g_userCount{0};

// Under the holder's mutex.
bool createIfAbsent(GlobalQueueHolder& global)
{
    if (global.queue)
        return false;
    auto queue = std::make_shared<cxx_concurrent_dispatch_queue>(kGlobalQueueLabel, kDispatchPriorityUnchanged);
    queue->start();
    global.queue = std::move(queue);
    return true;
}

} // namespace

cxx_dispatch_queue_t cxx_dispatch_get_global_queue()
{
    GlobalQueueHolder& global = holder();
    std::lock_guard<std::mutex> lock(global.mutex);
    createIfAbsent(global);
    return global.queue;
}

bool cxx_dispatch_global_queue_start()
{
    GlobalQueueHolder& global = holder();
    std::lock_guard<std::mutex> lock(global.mutex);
    return createIfAbsent(global);
}

bool cxx_dispatch_global_queue_exists()
{
    GlobalQueueHolder& global = holder();
    std::lock_guard<std::mutex> lock(global.mutex);
    return static_cast<bool>(global.queue);
}

void cxx_dispatch_global_queue_stop()
{
    cxx_dispatch_queue_t taken;
    {
        GlobalQueueHolder& global = holder();
        std::lock_guard<std::mutex> lock(global.mutex);
        taken = std::move(global.queue);
    }
    // `taken` goes here, outside the lock.
}

namespace bv {

// The counter moves outside the lock; the start and stop decisions re-read it under the lock, so
// a release racing with a retain never leaves a user without its queue. That is why these do the
// work of cxx_dispatch_global_queue_exists, _start and _stop themselves, test and step under one
// holding of the lock: through the public calls the lock would be dropped between the test and
// the step. The stopped queue goes after the lock, as in cxx_dispatch_global_queue_stop, so a
// worker that retains or releases while it winds down does not wait on it.
void retainDispatchSystem()
{
    if (g_userCount.fetch_add(1) != 0)
        return;
    GlobalQueueHolder& global = holder();
    std::lock_guard<std::mutex> lock(global.mutex);
    if (g_userCount.load() > 0)
        createIfAbsent(global);
}

void releaseDispatchSystem()
{
    std::int64_t previous = g_userCount.load();
    do {
        if (previous <= 0)
            return;
    } while (!g_userCount.compare_exchange_weak(previous, previous - 1));
    if (previous != 1)
        return;
    cxx_dispatch_queue_t taken;
    {
        GlobalQueueHolder& global = holder();
        std::lock_guard<std::mutex> lock(global.mutex);
        if (g_userCount.load() == 0)
            taken = std::move(global.queue);
    }
}

std::int64_t dispatchSystemUserCount() { return g_userCount.load(); }

} // namespace bv
