#include "base/dispatch/DispatchApply.h"

#include "base/dispatch/DispatchGroup.h"
#include "base/dispatch/DispatchTime.h"
#include "base/threads/ThreadName.h"

#include <algorithm>
#include <limits>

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

void cxx_dispatch_apply_sequential(std::uint64_t count, const cxx_dispatch_queue_t& queue,
                                   const cxx_dispatch_index_block& block)
{
    if (!queue || !block)
        return;
    for (std::uint64_t i = 0; i < count; ++i)
        cxx_dispatch_enqueue_and_wait(*queue, [&block, i] { block(i); }, kDispatchPriorityOrdinary);
}
