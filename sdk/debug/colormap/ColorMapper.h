#pragma once

// Turns scalar values into display colours for debug images: made for one value range and one
// colour map (ids in ColorMaps.h: 2 is Jet), it expands the map once into 256 colours and then
// answers each value by table lookup. After construction it only reads itself, so several threads
// may map values with one mapper at once.

#include "base/geometry/BVVector.h"

#include <cstdint>
#include <cstring>
#include <memory>

#if defined(__SSE2__) && defined(__x86_64__)
#include <xmmintrin.h>
#endif

#if defined(__GNUC__)
#define BV_COLORMAPPER_LIKELY(condition) __builtin_expect(bool(condition), true)
#else
#define BV_COLORMAPPER_LIKELY(condition) (condition)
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
        // Truncation toward zero; below the range and NaN stay at entry 0. The clamps are
        // selects, not branches: values on either side of the range come in any order. Each
        // minss and maxss returns its second operand when either is NaN. The one branch
        // depends on the mapper alone, so across a caller's loop it always goes the same way.
        //
        // A range with max above min whose 256 / (max − min) is finite (m_plainRange) takes the
        // short chain: offset × invRange × 256 as one product with m_entryScale (the product
        // with the power of two is exact, so one rounding gives what the two would, except
        // where offset × invRange is below 2^-126, which truncates to entry 0 either way). The
        // clamp of the value to max is left out there: a value above max has an offset at least
        // that of max, whose position is at least 255 (it is 256 within the rounding of
        // invRange), or NaN when the span overflowed and m_entryScale is 0; both end at the
        // entry max takes. That is one dependent step less for each value. Empty, reversed and
        // very narrow ranges clamp first and take the two products one by one.
        //
        // No one chain serves every kind of range for less than this branch costs: a reversed
        // range of finite span gives NaN the first entry and every other value, infinities
        // included, the last, which needs the value clamped before the products; a very narrow
        // range needs its two products one by one (its 256 / (max − min) is not a float). A
        // chain doing both for every value is slower than the branch it saves.
#if defined(__SSE2__) && defined(__x86_64__)
        const __m128 x = _mm_set_ss(value);
        __m128 position;
        if (BV_COLORMAPPER_LIKELY(m_plainRange)) {
            position = _mm_mul_ss(_mm_sub_ss(x, _mm_set_ss(m_minValue)), _mm_set_ss(m_entryScale));
        } else {
            const __m128 v = _mm_min_ss(_mm_set_ss(m_maxValue), x); // value, at most max
            position = _mm_mul_ss(_mm_mul_ss(_mm_sub_ss(v, _mm_set_ss(m_minValue)),
                                             _mm_set_ss(m_invRange)),
                                  _mm_set_ss(kEntries));
        }
        const __m128 low = _mm_max_ss(position, _mm_setzero_ps()); // NaN goes to 0
        // In 0 … 255, converted to the width of the load's address: no widening step.
        const int64_t index = _mm_cvttss_si64(_mm_min_ss(low, _mm_set_ss(float(kLastEntry))));
#else
        float position;
        if (m_plainRange) {
            position = (value - m_minValue) * m_entryScale;
        } else {
            const float v = value > m_maxValue ? m_maxValue : value;
            position = (v - m_minValue) * m_invRange * kEntries;
        }
        const float low = position > 0.0f ? position : 0.0f;
        const int64_t index = int64_t(low < float(kLastEntry) ? low : float(kLastEntry));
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
    bool m_plainRange;  // max above min and m_entryScale finite: see mapValue
    alignas(16) uint8_t m_bgra[4 * (kLastEntry + 1)];
};

} // namespace bv

#undef BV_COLORMAPPER_LIKELY
