#pragma once

// Turns scalar values into display colours for debug images: made for one value range and one
// colour map (ids in ColorMaps.h: 2 is Jet), it expands the map once into 256 colours and then
// answers each value by table lookup. After construction it only reads itself, so several threads
// may map values with one mapper at once.

#include "base/geometry/BVVector.h"

#include <cstdint>
#include <cstring>
#include <memory>

#if defined(__SSE2__)
#include <xmmintrin.h>
#endif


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
    // NaN take entry 0. Inline: callers colour whole images a pixel at a time.
    BVVector4<uint8_t> mapValue(float value) const
    {
        // offset × invRange × 256 in single precision: the product with the power of two is
        // exact, so one product with m_entryScale rounds as the two would (it differs only
        // where offset × invRange is below 2^-126, which truncates to entry 0 either way).
        // Truncation toward zero; below the range, NaN and an empty range stay at entry 0. The
        // clamps are selects, not branches: values on either side of the range come in any
        // order. Each minss and maxss returns its second operand when either is NaN.
#if defined(__SSE2__)
        // The whole chain in the low lane of one register, with no round trip through memory.
        const __m128 v = _mm_min_ss(_mm_set_ss(m_maxValue), _mm_set_ss(value)); // value, at most max
        const __m128 position =
            _mm_mul_ss(_mm_sub_ss(v, _mm_set_ss(m_minValue)), _mm_set_ss(m_entryScale));
        const __m128 low = _mm_max_ss(position, _mm_setzero_ps()); // NaN goes to 0
        // In 0 … 255: as an unsigned number it widens for free and scales in the load's address.
        const uint32_t index =
            uint32_t(_mm_cvttss_si32(_mm_min_ss(low, _mm_set_ss(float(kLastEntry)))));
#else
        const float v = value > m_maxValue ? m_maxValue : value;
        const float position = (v - m_minValue) * m_entryScale;
        const float low = position > 0.0f ? position : 0.0f;
        const uint32_t index = uint32_t(low < float(kLastEntry) ? low : float(kLastEntry));
#endif
        BVVector4<uint8_t> colour;
        static_assert(sizeof colour == 4, "a colour is four bytes");
        std::memcpy(&colour, m_bgra + size_t(index) * 4, sizeof colour);
        return colour;
    }

    class Impl;

private:
    static constexpr int kLastEntry = 255;
    static constexpr float kEntries = 256.0f;

    std::unique_ptr<Impl> m_impl;
    // Copies of the Impl's range, and its table as 256 blue, green, red, 255 quadruples.
    float m_minValue;
    float m_maxValue;
    float m_invRange;
    float m_entryScale; // m_invRange × 256
    alignas(16) uint8_t m_bgra[4 * (kLastEntry + 1)];
};

} // namespace bv
