#pragma once

// Spreads a loop over the workers of the CPU fusion pool.

#include <functional>

namespace vortk {
class WorkerThreadPool;
}

namespace marv {

// Calls body(i) once for every i in [begin, end). The workers of `pool` take indices one at a time
// from a shared counter, so that items of uneven cost (culled volume slices, image rows) balance
// across them; each index is handled by exactly one worker. Runs on the calling thread when
// `pool` is null. Blocks until every index is done. Must not be called from inside a task of the
// same pool, nor by two threads at once on one pool.
void parallelForEach(vortk::WorkerThreadPool* pool, int begin, int end,
                     const std::function<void(int)>& body);

} // namespace marv
