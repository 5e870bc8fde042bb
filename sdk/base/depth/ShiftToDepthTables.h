#pragma once

#include <cstdint>
#include <memory>

// Optical parameters of a structured-light depth sensor that reports, per pixel, a shift
// (disparity) index of its projected pattern instead of a depth. Distances of the zero plane are
// in millimetres, pixel sizes in millimetres; depths come out in tenths of the zero-plane unit
// times the shift scale (millimetres with the defaults).
struct ShiftToDepthParameters {
    double zeroPlanePixelSize = 0.078;
    int32_t zeroPlaneDistance = 90;
    // Not used by the tables; NaN when made from device values.
    float spare = 0.0f;
    double emitterToCameraDistance = 6.5;
    int32_t maxDepthCutoff = 10000;
    int32_t minDepthCutoff = 10;
    int32_t pixelSizeFactor = 1;
    int32_t shiftScale = 10;
    int32_t depthTableSize = 10000;
    int32_t parameterCoefficient = 4;
    int32_t constantShift = 200;
    // The device's largest shift value plus one; the tables support 2048 only.
    int32_t shiftTableSize = 2048;
    // Added to every computed depth.
    double depthOffset = 0.0;
    // zero-plane distance × 10 × emitter distance / (zero-plane pixel size × 0.25); kept for the
    // depth-frame kinds, not used by the tables.
    double disparityDepthProduct = 300000.0;

    // Every field at its default; with spareIsNaN the spare value becomes NaN.
    void setDefaults(bool spareIsNaN = false);
    // Defaults, with the emitter distance, the zero-plane distance (truncated to an integer; 0
    // when no int32 holds it or it is NaN) and the zero-plane pixel size of a device, the spare
    // value NaN and the product recomputed.
    static ShiftToDepthParameters fromDeviceValues(float emitterDistance, float zeroPlaneDistance,
                                                   float zeroPlanePixelSize);
};

// The lookup tables of one parameter set: depth per shift index and shift index per integer
// depth. Unreachable entries hold NaN; shift indices below the first valid one hold 0.
class ShiftToDepthTables
{
public:
    // The only shift table size the tables support.
    static constexpr int32_t kSupportedShiftTableSize = 2048;
    // Largest depth table accepted (depths are tracked as 16-bit values).
    static constexpr int32_t kMaxDepthTableSize = 65536;

    // Fills both tables from parameters. False, with empty tables, for parameters the tables
    // cannot be built from: a shift table size other than 2048, a depth table size outside 1 to
    // 65536, a zero parameter coefficient or pixel size factor.
    bool build(const ShiftToDepthParameters& parameters);
    // Frees both tables.
    void release();

    bool isBuilt() const { return m_shiftToDepth != nullptr; }
    uint32_t shiftTableSize() const { return m_shiftTableSize; }
    uint32_t depthTableSize() const { return m_depthTableSize; }
    // Depth per shift index (shiftTableSize() entries), null when not built.
    const float* shiftToDepth() const { return m_shiftToDepth.get(); }
    // Shift index per integer depth (depthTableSize() entries), null when not built.
    const float* depthToShift() const { return m_depthToShift.get(); }

private:
    std::unique_ptr<float[]> m_shiftToDepth;
    std::unique_ptr<float[]> m_depthToShift;
    uint32_t m_shiftTableSize = 0;
    uint32_t m_depthTableSize = 0;
};
