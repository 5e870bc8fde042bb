/*
 * Prepares what the header's inline lookup reads. Impl creates the colour map and the reciprocal
 * of the range; the ColorMapper constructor then copies the range and widens the map's 256
 * three-byte colours to four bytes inside the object. An unknown id ends construction with an
 * exception.
 */
#include "debug/colormap/ColorMapper.h"

#include "debug/colormap/ColorMaps.h"

#include <cmath>

namespace bv {

namespace {

// The map of the id; an unknown id is the caller's error.
std::unique_ptr<colormap::ColorMap> makeColorMap(int id)
{
    std::unique_ptr<colormap::ColorMap> map = colormap::createColorMap(id);
    // cv::error throws, so Impl can use the returned map without a null check.
    if (!map)
        cv::error(cv::Error::StsBadArg, "Unknown colormap id; use one of COLORMAP_*",
                  "bv::ColorMapper::Impl::Impl", __FILE__, __LINE__);
    return map;
}

} // namespace

class ColorMapper::Impl
{
public:
    Impl(float minimum, float maximum, int colormapId)
        : minValue(minimum),
          maxValue(maximum),
          invRange(float(1.0 / double(maximum - minimum))),
          colorMap(makeColorMap(colormapId)),
          table(colorMap->lut.ptr<cv::Vec3b>(0))
    {
    }

    float minValue;
    float maxValue;
    float invRange;
    // Declared before table, which is initialised from this map's lut and points into it.
    std::unique_ptr<colormap::ColorMap> colorMap;
    const cv::Vec3b* table; // the 256 entries of colorMap->lut
};

// The initialisers build on one another in declaration order. For the range 0 to 4, m_invRange is
// 0.25 and m_entryScale 64, so the value 1 lands on entry 64.
ColorMapper::ColorMapper(float minValue, float maxValue, int colormapId)
    : m_impl(std::make_unique<Impl>(minValue, maxValue, colormapId)),
      m_minValue(m_impl->minValue),
      m_maxValue(m_impl->maxValue),
      m_invRange(m_impl->invRange),
      m_entryScale(m_invRange * kEntries),
      m_plainRange(m_maxValue > m_minValue && std::isfinite(m_entryScale))
{
    for (int i = 0; i <= kLastEntry; ++i) {
        const cv::Vec3b& entry = m_impl->table[i];
        m_bgra[4 * i] = entry[0];
        m_bgra[4 * i + 1] = entry[1];
        m_bgra[4 * i + 2] = entry[2];
        m_bgra[4 * i + 3] = 255;
    }
}

ColorMapper::~ColorMapper() = default;

} // namespace bv
