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
// same pool; calls of several threads on one pool run one after another.
void parallelForEach(vortk::WorkerThreadPool* pool, int begin, int end,
                     const std::function<void(int)>& body);

// The same, except that while another thread has a pass of its own running on `pool` the loop runs
// on the calling thread instead of queueing behind that pass: for short loops of a thread that
// shares the pool with long ones (tracking beside integration and raycasts).
void parallelForEachUnlessBusy(vortk::WorkerThreadPool* pool, int begin, int end,
                               const std::function<void(int)>& body);

} // namespace marv
