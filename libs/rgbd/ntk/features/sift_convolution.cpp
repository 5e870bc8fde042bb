#include "sift_convolution.h"

#include <ntk/thread/for_each_index.h>
#include <ntk/thread/worker_thread_pool.h>

#include <algorithm>
#include <cstddef>
#include <thread>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace ntk {

namespace {

// out[x] = sum over taps t of kernel[t] · in(t)[x], accumulated in tap order from zero, where
// in(t) = first + offset(t) floats. Blocks of 32 outputs keep their sums in registers over all
// taps (eight independent chains of additions), so a tap costs loads, products and sums but no
// stores. The horizontal pass steps one float per tap along a padded row, the vertical pass one
// (clamped) row.
template <typename Offset>
void sumSiftTaps(float* out, const float* first, int width, const float* kernel, int taps, Offset offset)
{
    int x = 0;
#if defined(__SSE2__)
    for (; x + 32 <= width; x += 32) {
        __m128 s0 = _mm_setzero_ps(), s1 = _mm_setzero_ps(), s2 = _mm_setzero_ps(), s3 = _mm_setzero_ps();
        __m128 s4 = _mm_setzero_ps(), s5 = _mm_setzero_ps(), s6 = _mm_setzero_ps(), s7 = _mm_setzero_ps();
        for (int t = 0; t < taps; ++t) {
            const float* in = first + offset(t) + x;
            const __m128 k = _mm_set1_ps(kernel[t]);
            s0 = _mm_add_ps(s0, _mm_mul_ps(k, _mm_loadu_ps(in)));
            s1 = _mm_add_ps(s1, _mm_mul_ps(k, _mm_loadu_ps(in + 4)));
            s2 = _mm_add_ps(s2, _mm_mul_ps(k, _mm_loadu_ps(in + 8)));
            s3 = _mm_add_ps(s3, _mm_mul_ps(k, _mm_loadu_ps(in + 12)));
            s4 = _mm_add_ps(s4, _mm_mul_ps(k, _mm_loadu_ps(in + 16)));
            s5 = _mm_add_ps(s5, _mm_mul_ps(k, _mm_loadu_ps(in + 20)));
            s6 = _mm_add_ps(s6, _mm_mul_ps(k, _mm_loadu_ps(in + 24)));
            s7 = _mm_add_ps(s7, _mm_mul_ps(k, _mm_loadu_ps(in + 28)));
        }
        _mm_storeu_ps(out + x, s0);
        _mm_storeu_ps(out + x + 4, s1);
        _mm_storeu_ps(out + x + 8, s2);
        _mm_storeu_ps(out + x + 12, s3);
        _mm_storeu_ps(out + x + 16, s4);
        _mm_storeu_ps(out + x + 20, s5);
        _mm_storeu_ps(out + x + 24, s6);
        _mm_storeu_ps(out + x + 28, s7);
    }
    for (; x + 4 <= width; x += 4) {
        __m128 sum = _mm_setzero_ps();
        for (int t = 0; t < taps; ++t)
            sum = _mm_add_ps(sum, _mm_mul_ps(_mm_set1_ps(kernel[t]), _mm_loadu_ps(first + offset(t) + x)));
        _mm_storeu_ps(out + x, sum);
    }
#endif
    for (; x < width; ++x) {
        float sum = 0;
        for (int t = 0; t < taps; ++t)
            sum += kernel[t] * first[offset(t) + x];
        out[x] = sum;
    }
}

#if defined(__x86_64__) || defined(__i386__)
#define NTK_SIFT_AVX 1
// The same sums eight lanes at a time, 64 outputs a block, for processors with AVX (chosen at run
// time). Products and sums stay separate operations (no fused multiply-add), so every output is
// the one of the four-lane form. Returns the first column it did not do.
template <typename Offset>
__attribute__((target("avx"))) int sumSiftTapsAvx(float* out, const float* first, int width, const float* kernel,
                                              int taps, Offset offset)
{
    int x = 0;
    for (; x + 64 <= width; x += 64) {
        __m256 s0 = _mm256_setzero_ps(), s1 = _mm256_setzero_ps(), s2 = _mm256_setzero_ps(), s3 = _mm256_setzero_ps();
        __m256 s4 = _mm256_setzero_ps(), s5 = _mm256_setzero_ps(), s6 = _mm256_setzero_ps(), s7 = _mm256_setzero_ps();
        for (int t = 0; t < taps; ++t) {
            const float* in = first + offset(t) + x;
            const __m256 k = _mm256_set1_ps(kernel[t]);
            s0 = _mm256_add_ps(s0, _mm256_mul_ps(k, _mm256_loadu_ps(in)));
            s1 = _mm256_add_ps(s1, _mm256_mul_ps(k, _mm256_loadu_ps(in + 8)));
            s2 = _mm256_add_ps(s2, _mm256_mul_ps(k, _mm256_loadu_ps(in + 16)));
            s3 = _mm256_add_ps(s3, _mm256_mul_ps(k, _mm256_loadu_ps(in + 24)));
            s4 = _mm256_add_ps(s4, _mm256_mul_ps(k, _mm256_loadu_ps(in + 32)));
            s5 = _mm256_add_ps(s5, _mm256_mul_ps(k, _mm256_loadu_ps(in + 40)));
            s6 = _mm256_add_ps(s6, _mm256_mul_ps(k, _mm256_loadu_ps(in + 48)));
            s7 = _mm256_add_ps(s7, _mm256_mul_ps(k, _mm256_loadu_ps(in + 56)));
        }
        _mm256_storeu_ps(out + x, s0);
        _mm256_storeu_ps(out + x + 8, s1);
        _mm256_storeu_ps(out + x + 16, s2);
        _mm256_storeu_ps(out + x + 24, s3);
        _mm256_storeu_ps(out + x + 32, s4);
        _mm256_storeu_ps(out + x + 40, s5);
        _mm256_storeu_ps(out + x + 48, s6);
        _mm256_storeu_ps(out + x + 56, s7);
    }
    return x;
}

#endif

// Wide blocks on AVX where the processor has it, the rest by the four-lane form.
template <typename Offset>
void sumSiftTapsAnyWidth(float* out, const float* first, int width, const float* kernel, int taps, Offset offset)
{
    int done = 0;
#if defined(NTK_SIFT_AVX)
    if (siftProcessorHasAvx())
        done = sumSiftTapsAvx(out, first, width, kernel, taps, offset);
#endif
    sumSiftTaps(out + done, first + done, width - done, kernel, taps, offset);
}

// line[j] = row[clamp(j - half)] for j in [0, width + 2 half).
void padSiftRow(float* line, const float* row, int width, int half)
{
    std::fill(line, line + half, row[0]);
    std::copy(row, row + width, line + half);
    std::fill(line + half + width, line + half + width + half, row[width - 1]);
}

void convolveSiftLine(float* out, const float* line, int width, const float* kernel, int taps)
{
    sumSiftTapsAnyWidth(out, line, width, kernel, taps, [](int t) { return ptrdiff_t(t); });
}

} // namespace

bool siftProcessorHasAvx()
{
#if defined(__x86_64__) || defined(__i386__)
    static const bool avx = __builtin_cpu_supports("avx");
    return avx;
#else
    return false;
#endif
}

namespace {

// A padded row buffer for the thread running a pass: the caller's scratch, or one each worker keeps
// for its next rows.
float* siftLineFor(std::vector<float>& callerScratch, size_t length, std::thread::id caller)
{
    thread_local std::vector<float> workerLine;
    std::vector<float>& line = std::this_thread::get_id() == caller ? callerScratch : workerLine;
    if (line.size() < length)
        line.resize(length);
    return line.data();
}

// The horizontal pass of row y of `src` into `out`; `line` holds width + 2 half floats. The outputs
// whose taps all fall inside the row read it in place; only the `half` outputs at either end read
// a padded copy of the row's ends.
void convolveSiftRow(float* out, const float* src, int y, int width, const float* kernel, int half, float* line)
{
    const float* row = src + size_t(y) * size_t(width);
    const int taps = 2 * half + 1;
    if (width < taps) {
        padSiftRow(line, row, width, half);
        convolveSiftLine(out, line, width, kernel, taps);
        return;
    }
    convolveSiftLine(out + half, row, width - 2 * half, kernel, taps);
    if (half == 0)
        return;
    // The first `half` outputs read row[clamp(p - half)] for p in [0, 3 half), the last `half`
    // the same from width - 2 half on.
    for (int p = 0; p < 3 * half; ++p)
        line[p] = row[std::max(p - half, 0)];
    convolveSiftLine(out, line, half, kernel, taps);
    for (int p = 0; p < 3 * half; ++p)
        line[p] = row[std::min(width - 2 * half + p, width - 1)];
    convolveSiftLine(out + width - half, line, half, kernel, taps);
}

} // namespace

void smoothSeparable(float* dst, const float* src, int width, int height, const float* kernel, int half,
                     std::vector<float>& work, std::vector<float>& scratch, vortk::WorkerThreadPool* pool)
{
    if (width <= 0 || height <= 0)
        return;
    const int taps = 2 * half + 1;
    const size_t lineLength = size_t(width) + size_t(2 * half);
    const std::thread::id caller = std::this_thread::get_id();
    if (dst != src) {
        // Bands of rows, each thread smoothing its band on its own: the rows of the horizontal pass
        // go to a ring of `taps` rows (row r in slot r mod taps) just before the vertical pass reads
        // them, so they come from the cache. A band also filters the `half` rows on either side.
        // About kBandRows rows a band, as many bands for each thread of the pool, so that the threads
        // finish together.
        constexpr int kBandRows = 96;
        const int threads = pool ? std::max(pool->threadCount(), 1) : 1;
        const int bands = threads * std::max(1, (height + kBandRows * threads / 2) / (kBandRows * threads));
        const int bandRows = (height + bands - 1) / bands;
        const size_t ringLength = size_t(taps) * size_t(width);
        vortk::forEachIndex(pool, 0, bands, [&](int band) {
            thread_local std::vector<float> workerRing;
            std::vector<float>& ringBuffer = std::this_thread::get_id() == caller ? work : workerRing;
            if (ringBuffer.size() < ringLength)
                ringBuffer.resize(ringLength);
            float* const ring = ringBuffer.data();
            float* const line = siftLineFor(scratch, lineLength, caller);
            const int yFirst = band * bandRows, yLast = std::min(height, yFirst + bandRows) - 1;
            int next = std::max(yFirst - half, 0);
            for (int y = yFirst; y <= yLast; ++y) {
                for (; next <= std::min(y + half, height - 1); ++next)
                    convolveSiftRow(ring + size_t(next % taps) * size_t(width), src, next, width, kernel, half, line);
                sumSiftTapsAnyWidth(dst + size_t(y) * size_t(width), ring, width, kernel, taps, [=](int t) {
                    return ptrdiff_t(std::min(std::max(y + t - half, 0), height - 1) % taps) * ptrdiff_t(width);
                });
            }
        });
        return;
    }
    // In place: the whole horizontal pass first, into the work buffer.
    work.resize(std::max(work.size(), size_t(width) * size_t(height)));
    // Rows go to the threads in blocks; each row's samples do not depend on which thread sums them.
    constexpr int kRowsPerBlock = 16;
    const int blocks = (height + kRowsPerBlock - 1) / kRowsPerBlock;
    vortk::forEachIndex(pool, 0, blocks, [&](int block) {
        float* const line = siftLineFor(scratch, lineLength, caller);
        for (int y = block * kRowsPerBlock; y < std::min(height, (block + 1) * kRowsPerBlock); ++y)
            convolveSiftRow(work.data() + size_t(y) * size_t(width), src, y, width, kernel, half, line);
    });
    const float* rows = work.data();
    // The vertical pass in strips of columns, so that the rows a block of outputs reads stay in the
    // first-level cache from one output row to the next.
    constexpr int kStripColumns = 128;
    vortk::forEachIndex(pool, 0, blocks, [&](int block) {
        const int yFirst = block * kRowsPerBlock, yLast = std::min(height, (block + 1) * kRowsPerBlock);
        for (int x = 0; x < width; x += kStripColumns) {
            const int columns = std::min(kStripColumns, width - x);
            for (int y = yFirst; y < yLast; ++y)
                sumSiftTapsAnyWidth(dst + size_t(y) * size_t(width) + size_t(x), rows + x, columns, kernel, taps,
                                    [=](int t) {
                                        return ptrdiff_t(std::min(std::max(y + t - half, 0), height - 1))
                                               * ptrdiff_t(width);
                                    });
        }
    });
}

} // namespace ntk
