#pragma once

// The mixed-reality renderer's copy of the live colour camera's exposure gain model: the gain
// that brings an image back to the brightness of a reference exposure, and the intensity that
// counts as white. The renderer copies a frame's model in with assign, then reads gain at its
// reference value and intensityScale.
//
// Gain by mode, for a value x against a reference r with strength s:
//   linear (0): ((x − r1) s + 1) / ((r − r1) s + 1), the denominator at least 1e-8
//   ratio  (1): (x / r − 1) s + 1 when x > r, else 1 / ((r / x − 1) s + 1)
//   power  (2): (x / r)^s
//   any other mode: 1 (no compensation)
// In the ratio and power modes a value equal to its reference has gain 1, so that a model without
// a second reference (0) still gives a finite gain.

#include "frames/images/ExposureGainModel.h"

#include <cstdint>

namespace bv {

struct ExposureGainSettings {
    int32_t mode = ExposureGainModel::kNoCompensation;
    uint32_t reserved = 0;
    float scale = ExposureGainModel::kUnitScale;
    float firstReference = 0.0f;
    float secondReference = 0.0f;
    float storedFirstStrength = 0.0f;
    float storedSecondStrength = 0.0f;
    // The renderer's switch; assign leaves it alone.
    bool enabled = false;

    // Copies the seven model values.
    void assign(const ExposureGainModel& model);
    // The strengths of a linear, ratio or power model; NaN for any other mode.
    float firstStrength() const;
    float secondStrength() const;
    // The first factor at a against r1 times the second at b against r2 (1 for linear models).
    float combinedGain(float a, float b) const;
    // 1 when disabled, else combinedGain (x, r2): the first factor alone. A model that yields no
    // finite positive gain (a zero reference, say) counts as no compensation: 1.
    float gain(float x) const;
    // 255 / scale: the levelled intensity that counts as white; 1 for a scale that is not a
    // finite positive number.
    float intensityScale() const;
};

// The gain factor of x against ref with the given strength in the settings' mode.
float exposureGainFactor(const ExposureGainSettings& settings, float x, float ref, float strength);

} // namespace bv
