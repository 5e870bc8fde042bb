#include "debug/colormap/ColorMapper.h"

#include "debug/colormap/ColorMaps.h"

namespace bv {

namespace {

constexpr int kMapperLastEntry = 255;
constexpr float kMapperEntries = 256.0f;

std::unique_ptr<colormap::ColorMap> makeColorMap(int id)
{
    using namespace colormap;
    switch (id) {
    case COLORMAP_AUTUMN: return std::make_unique<Autumn>();
    case COLORMAP_BONE: return std::make_unique<Bone>();
    case COLORMAP_JET: return std::make_unique<Jet>();
    case COLORMAP_WINTER: return std::make_unique<Winter>();
    case COLORMAP_RAINBOW: return std::make_unique<Rainbow>();
    case COLORMAP_OCEAN: return std::make_unique<Ocean>();
    case COLORMAP_SUMMER: return std::make_unique<Summer>();
    case COLORMAP_SPRING: return std::make_unique<Spring>();
    case COLORMAP_COOL: return std::make_unique<Cool>();
    case COLORMAP_HSV: return std::make_unique<HSV>();
    case COLORMAP_PINK: return std::make_unique<Pink>();
    case COLORMAP_HOT: return std::make_unique<Hot>();
    case COLORMAP_INV_JET_BLK: return std::make_unique<InvJetBlk>();
    default:
        cv::error(cv::Error::StsBadArg, "Unknown colormap id; use one of COLORMAP_*",
                  "bv::ColorMapper::Impl::Impl", __FILE__, __LINE__);
    }
    return nullptr;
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
