#pragma once

// Turns scalar values into display colours for debug images: made for one value range and one
// colour map (ids in ColorMaps.h: 2 is Jet), it expands the map once into 256 colours and then
// answers each value by table lookup. After construction it only reads itself, so several threads
// may map values with one mapper at once.

#include "base/geometry/BVVector.h"

#include <cstdint>
#include <memory>

namespace bv {

class ColorMapper
{
public:
    // Raises cv::Exception (code -5, "Unknown colormap id; use one of COLORMAP_*") for an id
    // outside 0 … 12; nothing is left behind then.
    ColorMapper(float minValue, float maxValue, int colormapId);
    ~ColorMapper();
    ColorMapper(const ColorMapper&) = delete;
    ColorMapper& operator=(const ColorMapper&) = delete;

    // The colour of value as (x blue, y green, z red, w alpha 255): entry
    // trunc((min(value, max) − min) × 256 / (max − min)), at most 255. Values below the range and
    // NaN take entry 0.
    BVVector4<uint8_t> mapValue(float value) const;

    class Impl;

private:
    std::unique_ptr<Impl> m_impl;
};

} // namespace bv
