/*
 * Computes image gradients by correlating a float image with a row kernel and then a column
 * kernel. separableCorrelate drives the work: it filters packed lines, transposes the result so
 * that the column pass also runs over packed lines, filters again and transposes back. The filter
 * classes only hold kernels and camera values, which callers pass on themselves.
 */
#include "tracking/dense/variants/icp/DepthGradientFilter.h"

#include <algorithm>
#include <limits>

namespace bv {

namespace {

const std::vector<float> kDerivative{-0.5f, 0.0f, 0.5f};
const std::vector<float> kSmoothing{0.25f, 0.5f, 0.25f};

// Correlates each of `lines` packed lines of `length` floats with kernel into the same line of
// output, then repeats the first and last valid output into the borders.
void correlateLines(const float* input, int32_t length, int32_t lines, const std::vector<float>& kernel,
                    float* output)
{
    const int32_t taps = int32_t(kernel.size());
    const int32_t half = taps / 2;
    // Number of positions where the whole kernel lies inside the line. With length 5 and 3 taps,
    // indices 1 to 3 are computed, index 0 copies 1 and index 4 copies 3. At least one such
    // position must exist, which separableCorrelate ensures by its size test.
    const int32_t valid = length - 2 * half;
    for (int32_t line = 0; line < lines; ++line) {
        const float* in = input + size_t(line) * size_t(length);
        float* out = output + size_t(line) * size_t(length);
        correlateLine(in, 1, kernel.data(), 1, out + half, 1, valid, taps);
        std::fill(out, out + half, out[half]);
        std::fill(out + half + valid, out + length, out[half + valid - 1]);
    }
}

} // namespace

GradientFilter::GradientFilter(int32_t width, int32_t height, const KV::Intrinsics& camera,
                               int32_t kernelLength)
    : kernelLength(kernelLength), horizontalDerivative(kDerivative), verticalSmoothing(kSmoothing),
      horizontalSmoothing(kSmoothing), verticalDerivative(kDerivative), imageHeight(height),
      imageWidth(width), camera(camera)
{
}

// Multiplied out, the offset is 4 p0 / p2 + 801.5; p0 = 7.5 and p2 = 0.1 give 1101.5. p2 is a
// divisor and must not be zero.
DepthGradientFilter::DepthGradientFilter(int32_t width, int32_t height, const KV::Intrinsics& camera,
                                         float p0, float p1, float p2, int32_t kernelLength)
    : GradientFilter(width, height, camera, kernelLength), p0(p0), p1(p1), p2(p2),
      depthOffset((p0 + float(200.375 * double(p2))) / (0.25f * p2))
{
}

void correlateLine(const float* input, ptrdiff_t inputStep, const float* kernel, ptrdiff_t kernelStep,
                   float* output, ptrdiff_t outputStep, int32_t count, int32_t length)
{
    for (int32_t i = 0; i < count; ++i) {
        const float* in = input + i * inputStep;
        float s0 = 0.0f, s1 = 0.0f, s2 = 0.0f, s3 = 0.0f;
        int32_t k = 0;
        // Longer kernels run four taps at a time in independent sums; a 3-tap kernel is summed
        // entirely by the remainder loop.
        for (; k + 4 <= length; k += 4) {
            s0 += in[k * inputStep] * kernel[k * kernelStep];
            s1 += in[(k + 1) * inputStep] * kernel[(k + 1) * kernelStep];
            s2 += in[(k + 2) * inputStep] * kernel[(k + 2) * kernelStep];
            s3 += in[(k + 3) * inputStep] * kernel[(k + 3) * kernelStep];
        }
        float sum = (s0 + s1) + (s2 + s3);
        for (; k < length; ++k)
            sum += in[k * inputStep] * kernel[k * kernelStep];
        output[i * outputStep] = sum;
    }
}

void transposeImage(const float* source, int32_t columns, int32_t rows, float* destination)
{
    for (int32_t y = 0; y < rows; ++y)
        for (int32_t x = 0; x < columns; ++x)
            destination[size_t(x) * size_t(rows) + size_t(y)] = source[size_t(y) * size_t(columns) + size_t(x)];
}

void separableCorrelate(const float* image, int32_t width, int32_t height,
                        const std::vector<float>& rowKernel, const std::vector<float>& columnKernel,
                        std::vector<float>& rows, std::vector<float>& columns, std::vector<float>& output)
{
    const size_t taps = rowKernel.size();
    if (!image || width <= 0 || height <= 0 || taps == 0 || taps % 2 == 0 || columnKernel.size() != taps) {
        output.clear();
        return;
    }
    const size_t count = size_t(width) * size_t(height);
    output.resize(count);
    if (size_t(width) < taps || size_t(height) < taps) {
        std::fill(output.begin(), output.end(), 0.0f);
        return;
    }
    rows.resize(count);
    columns.resize(count);
    correlateLines(image, width, height, rowKernel, rows.data());
    transposeImage(rows.data(), width, height, columns.data());
    // rows is free again once transposed, so it takes the second pass's output. Input and output
    // of one pass must differ, or finished pixels would overwrite values that later positions
    // still read.
    correlateLines(columns.data(), height, width, columnKernel, rows.data());
    transposeImage(rows.data(), height, width, output.data());
}

} // namespace bv
