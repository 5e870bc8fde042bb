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

// How an image routine spreads its rows: calls band(begin, end) for bands of rows that cover
// [0, rows) once each, on whatever threads it chooses, and returns when every band is done.
using RowBands = std::function<void(int rows, const std::function<void(int begin, int end)>& band)>;

// band(begin, end) over [0, rows) through `bands`; band(0, rows) on the calling thread when
// `bands` is empty.
void runRowBands(const RowBands& bands, int rows, const std::function<void(int begin, int end)>& band);

} // namespace vortk
