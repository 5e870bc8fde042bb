#pragma once

// Surface normals in the camera frame straight from a frame's raw disparity (shift) image, without
// converting it to depth first. With raw values s related to depth as z ∝ 1 / (o − s) (o the
// depth model's offset), the normal at pixel (x, y) with gradients Gx = ∂s/∂x, Gy = ∂s/∂y is
//   a = fx Gx,  b = fy Gy,  c = (cx − 0.5 − x) Gx + (cy − 0.5 − y) Gy − (o − s(x, y)),
//   n = (a, b, c) / |(a, b, c)|,
// so a surface of constant s facing the camera gives (0, 0, −1). NaN inputs give NaN normals.
//
// The owner builds one per camera and depth model and compares both with each new frame's
// (matches). Not thread-safe: one thread computes at a time (the filtered variant uses work
// images held by the estimator).

#include "frames/images/DepthImage.h"
#include "tracking/dense/alignment/DenseTrackingFrame.h"
#include "tracking/dense/variants/icp/DepthGradientFilter.h"

#include <KV/Intrinsics.h>

#include <vector>

namespace bv {

class DepthNormalEstimator
{
public:
    // Camera tolerance of matches, per parameter.
    static constexpr float kCameraTolerance = 1e-7f;

    // camera: the raw image's camera (its size is the image size); model: the frame's shift model
    // (emitter distance, reference-plane distance, plane pixel size).
    DepthNormalEstimator(const KV::Intrinsics& camera, const ShiftModel& model);
    virtual ~DepthNormalEstimator();
    DepthNormalEstimator(const DepthNormalEstimator&) = delete;
    DepthNormalEstimator& operator=(const DepthNormalEstimator&) = delete;

    // The tracking variant: computeNormalsSobel.
    virtual void computeNormals(const FloatImageView& source, NormalImage& normals);
    // 3 × 3 Sobel gradients (divided by 8) of interior pixels; the first and last rows and
    // columns stay NaN, as does every pixel when source does not have the camera's size.
    virtual void computeNormalsSobel(const FloatImageView& source, NormalImage& normals);
    // Sizes normals to the camera (three floats a pixel, NaN when resized) without computing
    // anything; both computing operations size their output with it.
    virtual void allocateNormals(const FloatImageView& source, NormalImage& normals);
    // Gradients of the separable filters (derivative along one axis, smoothing along the
    // other; each border pixel repeats its nearest inner gradient), applied at every pixel.
    virtual void computeNormalsFiltered(const FloatImageView& source, NormalImage& normals);

    // Whether this estimator was built for that camera (within kCameraTolerance) and model.
    bool matches(const KV::Intrinsics& camera, const ShiftModel& model) const;
    const DepthGradientFilter& gradientFilter() const { return m_model; }

private:
    // The normal of the formula above into out[3].
    void normalAt(int32_t x, int32_t y, float s, float gx, float gy, float* out) const;

    KV::Intrinsics m_camera;
    ShiftModel m_shiftModel;
    DepthGradientFilter m_model;
    // The filtered variant's work images.
    std::vector<float> m_packed;
    std::vector<float> m_rowPass;
    std::vector<float> m_columnPass;
    std::vector<float> m_gradientX;
    std::vector<float> m_gradientY;
};

} // namespace bv
