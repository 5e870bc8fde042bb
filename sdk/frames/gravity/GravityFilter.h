#pragma once

// Smooths the gravity vectors a device measures and expresses the smoothed direction in the depth
// camera's frame, through the IMU extrinsics published for slot 0 (a built-in rotation when none
// is). Keeps the last 15 samples; may be fed and queried from different threads.

#include "base/geometry/BVVector.h"

#include <array>
#include <cstdint>
#include <mutex>

struct GravitySample
{
    double x = 0.0;
    double y = 0.0;
    double z = 0.0;
    std::int32_t tag = -1;
    std::int32_t reserved = 0;
};

class GravityFilter
{
public:
    static constexpr std::int32_t kCapacity = 15;
    static constexpr float kSmoothing = 0.1f;

    GravityFilter();

    // Stores the sample, overwriting the oldest when the ring is full.
    void addSample(const GravitySample& sample);
    // The unit gravity direction in the depth camera: the samples from oldest to newest blended
    // as g ← α·s + (1 − α)·g, normalised and mapped by the inverse of the slot-0 extrinsics.
    // (NaN, NaN, NaN) before any sample.
    BVVector3<float> gravityInDepthCamera() const;

private:
    mutable std::mutex m_mutex;
    std::int32_t m_head = 0;
    std::int32_t m_count = 0;
    std::array<GravitySample, kCapacity> m_samples;
};
