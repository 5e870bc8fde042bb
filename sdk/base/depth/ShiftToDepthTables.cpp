/*
 * Computes the two lookup tables between shift index and depth, and the parameter sets they are
 * built from. build() walks the shift indices once, storing a depth for each and filling the
 * inverse table up to that depth as it goes. It begins by releasing the old tables, so pointers
 * obtained earlier become invalid even when it then returns false.
 */
#include "base/depth/ShiftToDepthTables.h"

#include <limits>

namespace {

// Sub-pixel offset of the pattern in the shift-to-metric conversion.
constexpr double kShiftOffset = 0.375;
// Scale from the zero-plane distance unit to the depth unit, and the pixel quarter of the product.
constexpr double kDistanceScale = 10.0;
constexpr double kPixelQuarter = 0.25;

// Largest float magnitude below 2^31 that truncates into an int32.
constexpr float kInt32FloatLimit = 2147483520.0f;

// The leading factors are an int32 and a double, so the product cannot overflow as an integer. The
// defaults give 90 * 10 * 6.5 / (0.078 * 0.25) = 300000.
double productOf(int32_t zeroPlaneDistance, double emitterDistance, double pixelSize)
{
    return zeroPlaneDistance * kDistanceScale * emitterDistance / (pixelSize * kPixelQuarter);
}

} // namespace

void ShiftToDepthParameters::setDefaults(bool spareIsNaN)
{
    *this = ShiftToDepthParameters();
    if (spareIsNaN)
        spare = std::numeric_limits<float>::quiet_NaN();
}

ShiftToDepthParameters ShiftToDepthParameters::fromDeviceValues(float emitterDistance,
                                                                float zeroPlaneDistance,
                                                                float zeroPlanePixelSize)
{
    ShiftToDepthParameters parameters;
    // A distance that no int32 holds (or NaN) becomes 0 rather than an undefined conversion.
    const bool fits = zeroPlaneDistance > -kInt32FloatLimit && zeroPlaneDistance < kInt32FloatLimit;
    parameters.zeroPlaneDistance = fits ? static_cast<int32_t>(zeroPlaneDistance) : 0;
    parameters.zeroPlanePixelSize = zeroPlanePixelSize;
    parameters.emitterToCameraDistance = emitterDistance;
    parameters.spare = std::numeric_limits<float>::quiet_NaN();
    // The product uses the truncated distance, so 120.7 enters as 120 and agrees with the stored
    // field.
    parameters.disparityDepthProduct = productOf(
        parameters.zeroPlaneDistance, emitterDistance, zeroPlanePixelSize);
    return parameters;
}

bool ShiftToDepthTables::build(const ShiftToDepthParameters& p)
{
    release();
    if (p.shiftTableSize != kSupportedShiftTableSize || p.depthTableSize < 1 ||
        p.depthTableSize > kMaxDepthTableSize || p.parameterCoefficient == 0 ||
        p.pixelSizeFactor == 0)
        return false;

    const float nan = std::numeric_limits<float>::quiet_NaN();
    const uint32_t shiftSize = static_cast<uint32_t>(p.shiftTableSize);
    const uint32_t depthSize = static_cast<uint32_t>(p.depthTableSize);
    // Value-initialised: every entry starts at 0.
    m_shiftToDepth.reset(new float[shiftSize]());
    m_depthToShift.reset(new float[depthSize]());
    m_shiftTableSize = shiftSize;
    m_depthTableSize = depthSize;

    // Multiplying in 64 bits avoids overflow, and doing so before the integer division keeps
    // precision. The defaults give 200 * 4 / 1 = 800.
    const int64_t constantShift =
        int64_t(p.constantShift) * p.parameterCoefficient / p.pixelSizeFactor;
    const double metricFactor = p.pixelSizeFactor * p.zeroPlanePixelSize;

    uint32_t lastIndex = 0;
    uint32_t lastDepth = 0;
    for (uint32_t j = 1; j < shiftSize; ++j) {
        const double x =
            (double(int64_t(j) - constantShift) / p.parameterCoefficient - kShiftOffset) *
            metricFactor;
        const double depth =
            (p.zeroPlaneDistance * x / (p.emitterToCameraDistance - x) + p.zeroPlaneDistance) *
                p.shiftScale +
            p.depthOffset;
        // Written as a negation so that a NaN depth is skipped too; an infinite one, from x equal
        // to the emitter distance, fails a cutoff.
        if (!(p.minDepthCutoff < depth && depth < p.maxDepthCutoff))
            continue;
        m_shiftToDepth[j] = static_cast<float>(depth);
        // With the defaults, index 801 gives depth 898.65 and index 802 gives 901.35. At 802 the
        // entries 898 to 901 receive 801; lastDepth then returns to 901, so index 803 overwrites
        // that entry with 802.
        while (lastDepth < depth && lastDepth < depthSize) {
            m_depthToShift[lastDepth] = static_cast<float>(lastIndex);
            ++lastDepth;
        }
        lastIndex = j;
        // A negative lower cutoff admits negative depths, whose conversion to unsigned would be
        // undefined.
        lastDepth = depth > 0 ? static_cast<uint32_t>(depth) : 0;
    }

    // If no index passed the cutoffs, lastIndex and lastDepth are still 0 and both loops mark
    // everything unreachable.
    for (uint32_t j = lastIndex + 1; j < shiftSize; ++j)
        m_shiftToDepth[j] = nan;
    for (uint32_t d = lastDepth; d < depthSize; ++d)
        m_depthToShift[d] = nan;
    m_shiftToDepth[0] = m_shiftToDepth[1] = nan;
    m_shiftToDepth[shiftSize - 1] = nan;
    m_depthToShift[0] = nan;
    // A depth table of size 1 is accepted and has no entry 1.
    if (depthSize > 1)
        m_depthToShift[1] = nan;
    return true;
}

void ShiftToDepthTables::release()
{
    m_shiftToDepth.reset();
    m_depthToShift.reset();
    m_shiftTableSize = 0;
    m_depthTableSize = 0;
}
