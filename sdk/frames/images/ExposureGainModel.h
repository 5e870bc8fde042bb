#pragma once

// How a colour camera's image brightness followed its exposure: the gain model a colour frame
// carries for renderers that compensate it (ExposureGainSettings in the rendering module). The
// values are the model's own; this record only holds them.

#include <cstdint>

struct ExposureGainModel {
    // Modes: 0 linear, 1 ratio, 2 power; anything else (the default) means no compensation.
    static constexpr int32_t kLinear = 0;
    static constexpr int32_t kRatio = 1;
    static constexpr int32_t kPower = 2;
    static constexpr int32_t kNoCompensation = -1;
    // The scale of an image left as it is: 8-bit white.
    static constexpr float kUnitScale = 255.0f;

    int32_t mode = kNoCompensation;
    uint32_t reserved = 0;
    float scale = kUnitScale;      // 8-bit intensity that counts as white
    float firstReference = 0.0f;   // r1
    float secondReference = 0.0f;  // r2
    float firstStrength = 0.0f;    // s1
    float secondStrength = 0.0f;   // s2
};

static_assert(sizeof(ExposureGainModel) == 28, "the gain model is seven 32-bit values");
