#include "base/dispatch/DispatchApply.h"

#include "base/dispatch/DispatchGroup.h"
#include "base/dispatch/DispatchTime.h"
#include "base/threads/BriefSpin.h"
#include "base/threads/ThreadName.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>

void cxx_dispatch_apply(std::uint64_t begin, std::int32_t end, const cxx_dispatch_queue_t& queue,
                        const cxx_dispatch_apply_block& block)
{
    cxx_dispatch_apply_chunked(begin, end, bv::hardwareThreadCount(), queue, block);
}

void cxx_dispatch_apply_chunked(std::uint64_t begin, std::int32_t end, std::uint32_t chunkCount,
                                const cxx_dispatch_queue_t& queue, const cxx_dispatch_apply_block& block)
{
    if (!queue || !block)
        return;
    if (begin > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
        return; // end is a 32-bit index, so the range is empty
    const std::int64_t n = static_cast<std::int64_t>(end) - static_cast<std::int64_t>(begin);
    if (n <= 0)
        return;
    const std::int64_t chunks = std::max<std::int64_t>(chunkCount, 1);
    const std::int64_t size = std::max<std::int64_t>(n / chunks, 1);
    const bool inline_ = queue->isCurrentWorker();
    const cxx_dispatch_group_t group = cxx_dispatch_group_create();
    std::int64_t first = 0;
    for (std::int64_t i = 0; i < chunks && first < n; ++i) {
        const std::int64_t last = (i == chunks - 1) ? n : std::min(first + size, n);
        const std::uint64_t chunkBegin = begin + static_cast<std::uint64_t>(first);
        const std::uint64_t chunkEnd = begin + static_cast<std::uint64_t>(last);
        const std::uint64_t index = static_cast<std::uint64_t>(i);
        if (inline_)
            block(chunkBegin, chunkEnd, index);
        else
            cxx_dispatch_enqueue(*queue, [&block, chunkBegin, chunkEnd, index] { block(chunkBegin, chunkEnd, index); },
                                 kDispatchPriorityOrdinary, group);
        first = last;
    }
    group->wait(kDispatchTimeForever);
}

namespace {

// What the caller of a dynamic apply and its helpers share. A helper holds it past the caller's
// return, so one that starts late reads no freed memory; it touches the block only after taking an
// index, and the caller does not return while any helper that took one is still running.
struct DynamicApplyState
{
    std::uint64_t count = 0;
    const cxx_dispatch_index_block* block = nullptr;
    std::atomic<std::uint64_t> next{0};
    std::atomic<std::uint32_t> running{0}; // helpers between their start and their last index
    std::mutex mutex;
    std::condition_variable idle;
};

// Takes and runs indices until none is left.
void runDynamicIndices(DynamicApplyState& state)
{
    for (std::uint64_t i = state.next++; i < state.count; i = state.next++)
        (*state.block)(i);
}

} // namespace

void cxx_dispatch_apply_dynamic(std::uint64_t count, std::uint32_t helpers,
                                const cxx_dispatch_queue_t& queue, const cxx_dispatch_index_block& block,
                                const std::function<void(const cxx_dispatch_helping&)>& alongside)
{
    if (!block || count == 0)
        return;
    const std::uint64_t wanted = queue ? std::min<std::uint64_t>(helpers, count - 1) : 0;
    if (wanted == 0 && !alongside) {
        for (std::uint64_t i = 0; i < count; ++i)
            block(i);
        return;
    }
    const auto state = std::make_shared<DynamicApplyState>();
    state->count = count;
    state->block = &block;
    for (std::uint64_t h = 0; h < wanted; ++h)
        cxx_dispatch_enqueue(
            *queue,
            [state] {
                // Counted as running before taking an index: a helper that takes one is always
                // seen by the caller, which looks only after the counter ran out.
                ++state->running;
                runDynamicIndices(*state);
                if (--state->running == 0) {
                    std::lock_guard<std::mutex> lock(state->mutex);
                    state->idle.notify_all();
                }
            },
            kDispatchPriorityOrdinary, cxx_dispatch_group_t());
    if (alongside)
        alongside([&state] { runDynamicIndices(*state); });
    runDynamicIndices(*state);
    // The helpers still running hold their last index only: spin through it before blocking.
    if (bv::spinBriefly([&state] { return state->running.load() == 0; }))
        return;
    std::unique_lock<std::mutex> lock(state->mutex);
    state->idle.wait(lock, [&state] { return state->running.load() == 0; });
}

void cxx_dispatch_apply_sequential(std::uint64_t count, const cxx_dispatch_queue_t& queue,
                                   const cxx_dispatch_index_block& block)
{
    if (!queue || !block)
        return;
    for (std::uint64_t i = 0; i < count; ++i)
        cxx_dispatch_enqueue_and_wait(*queue, [&block, i] { block(i); }, kDispatchPriorityOrdinary);
}
