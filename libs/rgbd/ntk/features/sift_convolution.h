#pragma once

// The separable Gaussian of the CPU SIFT engine, with `kernel` of 2 half + 1 taps and the end
// samples of rows and columns replicated; every sample is summed in tap order from zero.

#include <vector>

namespace vortk {
class WorkerThreadPool;
}

namespace ntk {

// The Gaussian of one level: each row of `src` convolved, then each column of that into `dst`
// (which may be `src`), with the row and column ends replicated. Both passes read along rows and
// sum each sample in tap order from zero, so `dst` equals two transposed passes bit for bit
// without transposing anything. Into another buffer, bands of rows are smoothed one after another
// through a ring of row results in `work`; in place, the whole first pass goes to `work` (grown
// to width x height) first. With a pool, the bands or blocks of rows are spread over its threads;
// the samples are the same.
void smoothSeparable(float* dst, const float* src, int width, int height, const float* kernel, int half,
                     std::vector<float>& work, std::vector<float>& scratch,
                     vortk::WorkerThreadPool* pool = nullptr);
// Whether the processor runs AVX instructions (the wide paths are chosen at run time).
bool siftProcessorHasAvx();

} // namespace ntk
