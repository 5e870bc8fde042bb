#pragma once

// Point vocabulary of the CPU ICP tracker: the point with its normal, and point correspondences.

#include <cstdint>
#include <limits>
#include <vector>

namespace minipcl {

// A point with its normal, 48 bytes. NaN in x marks a missing point.
struct PointXYZRGBNormal
{
    float x = std::numeric_limits<float>::quiet_NaN();
    float y = 0, z = 0;
    float w = 1; // always 1
    float normalX = std::numeric_limits<float>::quiet_NaN();
    float normalY = 0, normalZ = 0;
    float normalW = 1; // always 1
    // Colour and curvature: carried, never set or read by the tracker.
    float rgb = 0, curvature = 0, reserved0 = 0, reserved1 = 0;

};
static_assert(sizeof(PointXYZRGBNormal) == 48, "points are 12 floats");

// A pairing of a source point with a target point.
struct Correspondence
{
    Correspondence() = default;
    Correspondence(int32_t source, int32_t target, float w)
        : sourceIndex(source), targetIndex(target), weight(w)
    {
    }
    virtual ~Correspondence() = default;
    Correspondence(const Correspondence&) = default;
    Correspondence& operator=(const Correspondence&) = default;

    int32_t sourceIndex = 0;
    int32_t targetIndex = 0;
    float weight = 1.0f;
};

using Correspondences = std::vector<Correspondence>;

} // namespace minipcl
