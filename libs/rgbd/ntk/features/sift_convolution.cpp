#include "sift_convolution.h"

#include <algorithm>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace ntk {

namespace {

// Rows convolved before their columns are written out together (a cache line of floats).
constexpr int kRowBlock = 16;

// out[x] = sum over taps of kernel[t] · line[x + t], accumulated in tap order from zero.
void convolveLine(float* out, const float* line, int width, const float* kernel, int taps)
{
    std::fill(out, out + width, 0.0f);
    for (int t = 0; t < taps; ++t) {
        const float k = kernel[t];
        const float* in = line + t;
        int x = 0;
#if defined(__SSE2__)
        const __m128 kv = _mm_set1_ps(k);
        for (; x + 4 <= width; x += 4)
            _mm_storeu_ps(out + x, _mm_add_ps(_mm_loadu_ps(out + x), _mm_mul_ps(kv, _mm_loadu_ps(in + x))));
#endif
        for (; x < width; ++x)
            out[x] += k * in[x];
    }
}

} // namespace

void convolveRowsTransposed(float* dst, const float* src, int width, int height, const float* kernel,
                            int half, std::vector<float>& scratch)
{
    if (width <= 0 || height <= 0)
        return;
    const int taps = 2 * half + 1;
    const size_t padded = size_t(width) + size_t(2 * half);
    scratch.resize(padded + size_t(kRowBlock) * size_t(width));
    float* line = scratch.data();
    float* block = line + padded;
    for (int y0 = 0; y0 < height; y0 += kRowBlock) {
        const int rows = std::min(kRowBlock, height - y0);
        for (int r = 0; r < rows; ++r) {
            const float* row = src + size_t(y0 + r) * size_t(width);
            // line[j] = row[clamp(j - half)]
            std::fill(line, line + half, row[0]);
            std::copy(row, row + width, line + half);
            std::fill(line + half + width, line + padded, row[width - 1]);
            convolveLine(block + size_t(r) * size_t(width), line, width, kernel, taps);
        }
        for (int x = 0; x < width; ++x) {
            float* column = dst + size_t(x) * size_t(height) + size_t(y0);
            for (int r = 0; r < rows; ++r)
                column[r] = block[size_t(r) * size_t(width) + size_t(x)];
        }
    }
}

void convolveRowsTransposedReference(float* dst, const float* src, int width, int height,
                                     const float* kernel, int half)
{
    for (int y = 0; y < height; ++y) {
        const float* row = src + size_t(y) * size_t(width);
        for (int x = 0; x < width; ++x) {
            float sum = 0;
            for (int i = -half; i <= half; ++i) {
                const int xi = std::min(std::max(x + i, 0), width - 1);
                sum += kernel[i + half] * row[xi];
            }
            dst[size_t(x) * size_t(height) + size_t(y)] = sum;
        }
    }
}

} // namespace ntk
