#include "debug/colormap/ColorMapper.h"

#include "debug/colormap/ColorMaps.h"

namespace bv {

namespace {

constexpr int kMapperLastEntry = 255;
constexpr float kMapperEntries = 256.0f;

// The map of the id; an unknown id is the caller's error.
std::unique_ptr<colormap::ColorMap> makeColorMap(int id)
{
    std::unique_ptr<colormap::ColorMap> map = colormap::createColorMap(id);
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
    std::unique_ptr<colormap::ColorMap> colorMap;
    const cv::Vec3b* table; // the 256 entries of colorMap->lut
};

ColorMapper::ColorMapper(float minValue, float maxValue, int colormapId)
    : m_impl(std::make_unique<Impl>(minValue, maxValue, colormapId))
{
}

ColorMapper::~ColorMapper() = default;

BVVector4<uint8_t> ColorMapper::mapValue(float value) const
{
    const Impl& impl = *m_impl;
    const float v = value > impl.maxValue ? impl.maxValue : value;
    const float offset = v - impl.minValue;
    const float scaled = offset * impl.invRange;
    const float position = scaled * kMapperEntries;
    // Truncation toward zero; below the range, NaN and an empty range stay at entry 0.
    int index = 0;
    if (position >= float(kMapperLastEntry))
        index = kMapperLastEntry;
    else if (position > 0.0f)
        index = int(position);
    const cv::Vec3b& entry = impl.table[index];
    return {entry[0], entry[1], entry[2], 255};
}

} // namespace bv
