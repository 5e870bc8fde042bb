#pragma once

// Gradients of raw disparity (shift) images: the two 3-tap kernels and the camera values with
// which a shift image's gradient becomes a surface normal, and the separable filter that applies
// a row kernel and a column kernel to a float image. Pure image maths, no state beyond the model.

#include <KV/Intrinsics.h>

#include <array>
#include <cstdint>
#include <vector>

namespace bv {

// The model of one camera and one depth model (p0 emitter distance, p1 reference-plane
// distance, p2 plane pixel size, as the frame's shift model gives them). Raw values s relate to
// depth as z ∝ 1 / (offset − s), offset = 4 p0 / p2 + 801.5.
struct DisparityGradientModel {
    static constexpr int32_t kKernelSize = 3;

    DisparityGradientModel(int32_t height, int32_t width, const KV::Intrinsics& camera, float p0,
                           float p1, float p2);

    int32_t width;
    int32_t height;
    KV::Intrinsics camera;
    float p0, p1, p2;
    std::array<float, kKernelSize> derivativeKernel{{-0.5f, 0.0f, 0.5f}};
    std::array<float, kKernelSize> smoothingKernel{{0.25f, 0.5f, 0.25f}};
    float offset;
};

// Filters image (width × height floats, rows packed) with rowKernel along each row and then
// columnKernel along each column (both of kernelSize taps, centred, applied as correlation:
// tap i weighs the pixel i − kernelSize / 2 away). Pixels beyond the border repeat the edge
// pixel; NaN inputs spread to every output they touch. rowPass is the intermediate image;
// output receives the result (both resized to width × height). Odd kernel sizes only; anything
// else (or a non-positive size) leaves output empty.
void separableFilter(const float* image, int32_t width, int32_t height, const float* rowKernel,
                     const float* columnKernel, int32_t kernelSize, std::vector<float>& rowPass,
                     std::vector<float>& output);

} // namespace bv
