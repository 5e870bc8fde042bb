#pragma once

// Running one block over a range of indices: split into chunks that run in parallel on a queue,
// or index by index, each waiting for the previous one.

#include "base/dispatch/DispatchQueue.h"

#include <cstdint>
#include <functional>

// Called with (chunk begin, chunk end, chunk index); the chunk is [begin, end).
using cxx_dispatch_apply_block = std::function<void(std::uint64_t, std::uint64_t, std::uint64_t)>;
// Called with one index.
using cxx_dispatch_index_block = std::function<void(std::uint64_t)>;

// Splits [begin, end) into as many chunks as the machine has hardware threads and runs them on
// the queue (the SDK passes the global queue); returns once all have run. See
// cxx_dispatch_apply_chunked for the split.
void cxx_dispatch_apply(std::uint64_t begin, std::int32_t end, const cxx_dispatch_queue_t& queue,
                        const cxx_dispatch_apply_block& block);

// Splits the n = end - begin indices into at most chunkCount chunks of n / chunkCount indices (at
// least one); the last of chunkCount chunks takes the rest. Chunk i is passed as
// (begin + first, begin + end, i). n = 10 over 4 chunks gives [0,2) [2,4) [4,6) [6,10); n = 3 over
// 8 gives three chunks of one index; n <= 0 runs nothing. A chunk count of 0 counts as 1. Called
// on one of the queue's own workers, the chunks run inline, in order, so nested loops on one queue
// cannot starve each other of workers.
void cxx_dispatch_apply_chunked(std::uint64_t begin, std::int32_t end, std::uint32_t chunkCount,
                                const cxx_dispatch_queue_t& queue, const cxx_dispatch_apply_block& block);

// Runs block(i) once for every i of [0, count) on the calling thread and on up to `helpers` of the
// queue's workers, each taking the next index from a shared counter until none is left (uneven
// work per index balances itself); returns once every index has run. The caller waits only for
// workers that took an index: when every worker is busy elsewhere, or the caller is itself a worker
// of the queue, the caller runs what nobody took, so the call never waits on the queue's backlog. A
// worker reaching its turn after the last index was taken returns at once. Blocks must not throw.
//
// `alongside`, when given, brings threads of the caller's own (a pool, say): it is called once on
// the calling thread, after the queue's workers were asked, with a function that takes and runs
// indices until none is left. It may call that function from any threads, each call returning
// once no index is left to take, and must itself return only after those calls have.
using cxx_dispatch_helping = std::function<void()>;
void cxx_dispatch_apply_dynamic(std::uint64_t count, std::uint32_t helpers,
                                const cxx_dispatch_queue_t& queue, const cxx_dispatch_index_block& block,
                                const std::function<void(const cxx_dispatch_helping&)>& alongside = {});

// Runs block(i) for i from 0 to count - 1 on the queue, synchronously, one index after the other.
void cxx_dispatch_apply_sequential(std::uint64_t count, const cxx_dispatch_queue_t& queue,
                                   const cxx_dispatch_index_block& block);
