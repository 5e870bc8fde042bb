#pragma once

// Gradients of raw disparity (shift) images: the gradient kernels and the camera values with
// which a shift image's gradient becomes a surface normal, and the separable correlation that
// applies a row kernel and a column kernel to a float image. Pure image maths.

#include <KV/Intrinsics.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace bv {

// The camera geometry and the four 3-tap kernels of an image's gradients: the horizontal
// gradient is the horizontal derivative along rows and the vertical smoothing along columns,
// the vertical gradient the horizontal smoothing along rows and the vertical derivative along
// columns (both the Sobel operator scaled by 1/8).
class GradientFilter
{
public:
    GradientFilter(int32_t width, int32_t height, const KV::Intrinsics& camera, int32_t kernelLength);
    virtual ~GradientFilter() = default;
    // Called before a frame is filtered; nothing to prepare here.
    virtual void prepare() {}

    int32_t kernelLength;
    std::vector<float> horizontalDerivative;
    std::vector<float> verticalSmoothing;
    std::vector<float> horizontalSmoothing;
    std::vector<float> verticalDerivative;
    std::vector<float> scratch;
    int32_t imageHeight;
    int32_t imageWidth;
    KV::Intrinsics camera;
};

// The filter of one camera and one depth model (p0 emitter distance, p1 reference-plane
// distance, p2 plane pixel size, as the frame's shift model gives them). Raw values s relate to
// depth as z ∝ 1 / (depthOffset − s), depthOffset = (p0 + 200.375 p2) / (0.25 p2).
class DepthGradientFilter : public GradientFilter
{
public:
    DepthGradientFilter(int32_t width, int32_t height, const KV::Intrinsics& camera, float p0,
                        float p1, float p2, int32_t kernelLength = 3);

    float p0, p1, p2;
    float depthOffset;
};

// output[i] = Σ_k input[i + k] · kernel[k] for i < count, k < length, each array read at its
// own element step (a correlation: the kernel is not flipped).
void correlateLine(const float* input, ptrdiff_t inputStep, const float* kernel, ptrdiff_t kernelStep,
                   float* output, ptrdiff_t outputStep, int32_t count, int32_t length);

// Writes the transpose of source (columns × rows floats, packed) into destination (rows ×
// columns).
void transposeImage(const float* source, int32_t columns, int32_t rows, float* destination);

// Correlates image (width × height floats, rows packed) with rowKernel along each row, then
// with columnKernel along each column; the kernels have one odd length L. Each pass writes its
// valid outputs and repeats the nearest of them into the L / 2 border pixels on each side. An
// image narrower or lower than L gives zeros. rows and columns are scratch images the caller
// keeps between frames (no allocation while the size stays); output is resized to width ×
// height. Kernels of different, even or zero length, or an empty image, leave output empty.
void separableCorrelate(const float* image, int32_t width, int32_t height,
                        const std::vector<float>& rowKernel, const std::vector<float>& columnKernel,
                        std::vector<float>& rows, std::vector<float>& columns, std::vector<float>& output);

} // namespace bv
