#pragma once

// Conversion of the disparity shifts that some depth sensors deliver into millimetres.

#include <cstddef>
#include <cstdint>

namespace ntk {

// Filled by setDepthShiftParameters; K1 and K2 are derived from the others.
struct DepthShiftParameters
{
    float emitterDistance = 0;    // a: emitter to CMOS distance
    float referenceDistance = 0;  // b: distance of the reference plane
    float planePixelSize = 0;     // c: pixel size on the reference plane
    double offset = 0;            // added to every depth, millimetres
    int32_t pixelSizeFactor = 1;  // d
    double k1 = 0;
    double k2 = 0;
};

// Stores the values and derives, with e = d * c (a float product),
// K1 = -40 a b / e and K2 = -800 / d - 4 a / e - 1.5, in double precision.
void setDepthShiftParameters(DepthShiftParameters& parameters, float emitterDistance,
                             float referenceDistance, float planePixelSize, int32_t pixelSizeFactor,
                             double offset);

// The shift values a depth can be computed from; others mean "no depth".
constexpr uint16_t kMinValidDepthShift = 1;
constexpr uint16_t kMaxValidDepthShift = 2046;

// Depth in millimetres of one shift value: K1 / (s + K2) + offset, rounded to float, plus 0.5 and
// truncated. Shifts outside 1..2046 and results that are not finite or do not fit 16 bits give 0.
uint16_t depthShiftToMillimeters(const DepthShiftParameters& parameters, uint16_t shift);

// Converts `count` shifts.
void depthShiftsToMillimeters(const DepthShiftParameters& parameters, const uint16_t* shifts,
                              uint16_t* millimeters, size_t count);

} // namespace ntk
