#pragma once

// A loop over indices spread over the workers of a pool, for items of uneven cost.

#include <functional>

namespace vortk {

class WorkerThreadPool;

// Calls body(i) once for every i in [begin, end). The pool's workers and the calling thread take
// indices one at a time from a shared counter, so that items of uneven cost balance across them;
// each index is handled by exactly one thread, in no fixed order. Runs on the calling thread alone
// when `pool` is null or the range holds one index. Blocks until every index is done; the pool's
// rules apply (not from inside a task of the same pool).
void forEachIndex(WorkerThreadPool* pool, int begin, int end, const std::function<void(int)>& body);

} // namespace vortk
