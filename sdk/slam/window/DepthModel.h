#pragma once

#include "frames/depth/DepthImageMetadata.h"

#include <cstdint>
#include <optional>

// The depth model of a camera with measured depth, as the window's depth costs use it: a raw
// depth z maps to g(z) = k0/(z + k1) + k2, and the costs compare g of the measured and of the
// predicted depth (so a unit of residual is a unit of the camera's disparity-like raw value).

namespace bv {

// The depth camera's five conversion parameters, in the order the camera reports them.
struct DepthModelParameters {
    float p0 = 0.0f;
    float p1 = 0.0f;
    float p2 = 0.0f;
    int32_t n = 0; // non-zero for a usable model
    float p3 = 0.0f;
};

// The coefficients (k0, k1, k2) of g.
struct DepthModelCoefficients {
    double k0 = 0.0;
    double k1 = 0.0;
    double k2 = 0.0;

    // g(z) = k0/(z + k1) + k2.
    double operator()(double z) const { return k0 / (z + k1) + k2; }
};

// With c = p2·n and d = c/4: k0 = p1·10·p0/(−1000·d), k1 = −p3/1000 and
// k2 = (p0 + (m + 0.375)·c)/d with m = (800/n)/4 in truncating integer arithmetic. Nothing for
// n = 0 (a model without it cannot be evaluated; the camera then gets no depth terms).
std::optional<DepthModelCoefficients> depthModelCoefficients(const DepthModelParameters& p);

// The parameters of a depth frame's shift model: emitter distance, reference plane distance,
// plane pixel size, pixel-size factor and depth offset (millimetres). With depths in metres g is
// then the sensor's shift value of the depth.
DepthModelParameters depthModelParametersOf(const DepthImageMetadata& metadata);

// The model of a camera that measures metric depth without a shift model (a registered depth
// image in millimetres): g is the disparity (negated) that a 7.5 cm baseline gives at the
// camera's focal length, in eighths of a pixel, k0 = −8·b·fx, k1 = k2 = 0. Eighths of a pixel
// are the unit of a shift model's values (the structured-light sensor's model gives k0 ≈ −345,
// eight times b·fx at its 576-pixel focal length), which the depth costs' weights, robust
// thresholds and inlier tests are set in: a depth residual of a metric image then weighs as the
// same depth error from the sensor does.
DepthModelCoefficients plainDepthModelCoefficients(double focalLength);

// The model the depth costs use for a camera with measured depth: its shift model's
// coefficients when they are finite, else, with `withoutShiftModel` and a positive focal
// length, the plain model; nothing otherwise (the camera then gets no depth terms).
std::optional<DepthModelCoefficients> measuredDepthModel(const DepthModelParameters& params,
                                                         double focalLength,
                                                         bool withoutShiftModel);

} // namespace bv
