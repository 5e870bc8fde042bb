/*
 * Holds the camera, kernels and disparity offset for shift images, and filters a float image in
 * two one-dimensional passes. separableFilter writes the row pass to rowPass and builds the output
 * from it, clamping sample positions in both passes, so it also handles images smaller than the
 * kernel.
 */
#include "tracking/dense/variants/icp/DisparityGradientModel.h"

#include <algorithm>

namespace bv {

namespace {

// The disparity offset's constants: 4 p0 / p2 + 801.5 (the shift of a point at infinity).
constexpr float kOffsetScale = 4.0f;
constexpr float kOffsetBase = 801.5f;

} // namespace

DisparityGradientModel::DisparityGradientModel(int32_t height, int32_t width,
                                               const KV::Intrinsics& camera, float p0, float p1,
                                               float p2)
    : width(width), height(height), camera(camera), p0(p0), p1(p1), p2(p2),
      offset(kOffsetScale * p0 / p2 + kOffsetBase)
{
}

void separableFilter(const float* image, int32_t width, int32_t height, const float* rowKernel,
                     const float* columnKernel, int32_t kernelSize, std::vector<float>& rowPass,
                     std::vector<float>& output)
{
    if (kernelSize <= 0 || kernelSize % 2 == 0 || width <= 0 || height <= 0 || !image) {
        output.clear();
        return;
    }
    const size_t count = size_t(width) * size_t(height);
    rowPass.resize(count);
    output.resize(count);
    const int32_t half = kernelSize / 2;
    for (int32_t y = 0; y < height; ++y) {
        const float* in = image + size_t(y) * size_t(width);
        float* out = rowPass.data() + size_t(y) * size_t(width);
        for (int32_t x = 0; x < width; ++x) {
            float sum = 0.0f;
            for (int32_t i = 0; i < kernelSize; ++i) {
                // At x = 0 with 3 taps, positions −1, 0 and 1 become 0, 0 and 1, so the derivative
                // kernel gives half of in[1] − in[0].
                const int32_t at = std::clamp(x + i - half, 0, width - 1);
                sum += rowKernel[i] * in[at];
            }
            out[x] = sum;
        }
    }
    for (int32_t y = 0; y < height; ++y) {
        float* out = output.data() + size_t(y) * size_t(width);
        for (int32_t x = 0; x < width; ++x)
            out[x] = 0.0f;
        // Whole rows are added with their weight, so memory is read along rows although the filter
        // runs along columns. rowPass and output must be separate vectors, because output rows are
        // zeroed while rowPass is still being read.
        for (int32_t i = 0; i < kernelSize; ++i) {
            const int32_t at = std::clamp(y + i - half, 0, height - 1);
            const float* in = rowPass.data() + size_t(at) * size_t(width);
            const float weight = columnKernel[i];
            for (int32_t x = 0; x < width; ++x)
                out[x] += weight * in[x];
        }
    }
}

} // namespace bv
