#pragma once

// The keypoint record of the sparse front end: the corner detector creates it, the extraction
// fills in orientation, level and scale, the descriptor reads it. A plain value copied whole.

#include <cstdint>
#include <limits>

namespace bv {

struct KeyPoint {
    // The quiet NaN with the sign bit set (bits 0xFFC00000), the system's unset float.
    static constexpr float kUnset = -std::numeric_limits<float>::quiet_NaN();

    float x = kUnset;             // pixels of the image (or pyramid level) the list refers to
    float y = kUnset;
    float size = kUnset;          // diameter of the neighbourhood, pixels
    float angle = kUnset;         // degrees; the corner detector writes -1 (not yet oriented)
    float relativeAngle = kUnset; // centroid angle minus gravity angle, degrees, when both kept
    float response = kUnset;      // corner strength; larger is stronger
    int32_t octave = -1;          // pyramid level found on, 0 = full resolution
    float levelScale = kUnset;    // scale of that level relative to the base level
    int32_t auxId = -1;           // carried through serialisation, never set here
    int32_t outputIndex = -1;     // running number of region-by-region selection

    // Every float field unset, every integer field -1 (lists grown by resizing hold these).
    KeyPoint() = default;
    // A new keypoint of a list: octave 0, the other fields unset.
    KeyPoint(float x_, float y_, float size_, float angle_, float response_)
        : x(x_), y(y_), size(size_), angle(angle_), response(response_), octave(0)
    {
    }
};

} // namespace bv
