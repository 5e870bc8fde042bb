#include "uplink/depth_shift.h"

#include <cmath>

namespace ntk {

void setDepthShiftParameters(DepthShiftParameters& p, float emitterDistance, float referenceDistance,
                             float planePixelSize, int32_t pixelSizeFactor, double offset)
{
    p.emitterDistance = emitterDistance;
    p.referenceDistance = referenceDistance;
    p.planePixelSize = planePixelSize;
    p.pixelSizeFactor = pixelSizeFactor;
    p.offset = offset;
    const float e = float(pixelSizeFactor) * planePixelSize;
    const double a = emitterDistance;
    const double b = referenceDistance;
    p.k1 = -40.0 * a * b / double(e);
    p.k2 = -800.0 / double(pixelSizeFactor) - 4.0 * a / double(e) - 1.5;
}

uint16_t depthShiftToMillimeters(const DepthShiftParameters& p, uint16_t shift)
{
    if (shift < kMinValidDepthShift || shift > kMaxValidDepthShift)
        return 0;
    const float depth = float(p.k1 / (double(shift) + p.k2) + p.offset) + 0.5f;
    if (!std::isfinite(depth) || depth < 0.f || depth >= 65536.f)
        return 0;
    return uint16_t(depth);
}

void depthShiftsToMillimeters(const DepthShiftParameters& p, const uint16_t* shifts,
                              uint16_t* millimeters, size_t count)
{
    for (size_t i = 0; i < count; ++i)
        millimeters[i] = depthShiftToMillimeters(p, shifts[i]);
}

} // namespace ntk
