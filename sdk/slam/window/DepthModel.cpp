#include "slam/window/DepthModel.h"

#include <cmath>

namespace bv {

namespace {

// Scale of the model's second and fifth parameters.
constexpr double kDepthModelScale = 1000.0;
// The model's fixed terms: 800/n steps, taken in quarters, and the offset of a step.
constexpr int32_t kDepthModelSteps = 800;
constexpr int32_t kDepthModelStepQuarter = 4;
constexpr double kDepthModelStepOffset = 0.375;
// The nominal baseline (metres) of a camera without a shift model, and the shift model's unit:
// eighths of a pixel of disparity.
constexpr double kPlainModelBaseline = 0.075;
constexpr double kShiftUnitsPerPixel = 8.0;

} // namespace

std::optional<DepthModelCoefficients> depthModelCoefficients(const DepthModelParameters& p)
{
    if (p.n == 0)
        return std::nullopt;
    const double c = double(p.p2) * double(p.n);
    const double d = c * 0.25;
    DepthModelCoefficients k;
    k.k0 = (double(p.p1) * 10.0 * double(p.p0)) / (d * -kDepthModelScale);
    k.k1 = -double(p.p3) / kDepthModelScale;
    const int32_t m = (kDepthModelSteps / p.n) / kDepthModelStepQuarter;
    k.k2 = (double(p.p0) + (double(m) + kDepthModelStepOffset) * c) / d;
    return k;
}

DepthModelParameters depthModelParametersOf(const DepthImageMetadata& metadata)
{
    DepthModelParameters p;
    p.p0 = metadata.shiftModel.cmosAndEmitterDistance;
    p.p1 = metadata.shiftModel.referencePlaneDistance;
    p.p2 = metadata.shiftModel.planePixelSize;
    p.n = metadata.pixelSizeFactor;
    p.p3 = metadata.depthOffset;
    return p;
}

DepthModelCoefficients plainDepthModelCoefficients(double focalLength)
{
    DepthModelCoefficients k;
    k.k0 = -kShiftUnitsPerPixel * kPlainModelBaseline * focalLength;
    return k;
}

std::optional<DepthModelCoefficients> measuredDepthModel(const DepthModelParameters& params,
                                                         double focalLength,
                                                         bool withoutShiftModel)
{
    const std::optional<DepthModelCoefficients> k = depthModelCoefficients(params);
    if (k && std::isfinite(k->k0) && std::isfinite(k->k1) && std::isfinite(k->k2))
        return k;
    if (withoutShiftModel && std::isfinite(focalLength) && focalLength > 0.0)
        return plainDepthModelCoefficients(focalLength);
    return std::nullopt;
}

} // namespace bv
