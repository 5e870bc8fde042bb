#pragma once

// The colour maps of debug images: thirteen maps selected by id, twelve equal to GNU Octave's
// piecewise-linear maps of the same names and one of our own (InvJetBlk: black, then Jet run
// backwards from dark red to dark blue). Each map is a list of control points expanded once, by
// linear interpolation, into a table of 256 colours.

#include <opencv2/core.hpp>

#include <memory>

namespace bv {
namespace colormap {

enum ColormapId {
    COLORMAP_AUTUMN = 0,
    COLORMAP_BONE = 1,
    COLORMAP_JET = 2,
    COLORMAP_WINTER = 3,
    COLORMAP_RAINBOW = 4,
    COLORMAP_OCEAN = 5,
    COLORMAP_SUMMER = 6,
    COLORMAP_SPRING = 7,
    COLORMAP_COOL = 8,
    COLORMAP_HSV = 9,
    COLORMAP_PINK = 10,
    COLORMAP_HOT = 11,
    COLORMAP_INV_JET_BLK = 12,
};

// A colour map: `lut` is its table, n × 1 of 8-bit blue, green, red.
class ColorMap
{
public:
    virtual ~ColorMap();
    // Fills `lut` with n entries.
    virtual void buildLut(int n) = 0;

    cv::Mat lut;

protected:
    // The 8-bit three-channel table of the control values r, g, b given at the breakpoints X,
    // sampled at the points xi: each value v becomes v × 255 rounded to nearest (halves to even)
    // and clamped to 0 … 255.
    static cv::Mat interpolateLut(cv::InputArray X, cv::InputArray r, cv::InputArray g,
                                  cv::InputArray b, cv::InputArray xi);
};

// Red, green and blue of a map's formula at x in [0, 1].
struct ControlColour {
    double r, g, b;
};
using ControlFormula = ControlColour (*)(double x);

// A map given by a formula at N evenly spaced control points. A reversed map places the values at
// breakpoints that run from 1 down to 0 and makes its last control point (at 0) black.
class FormulaColorMap : public ColorMap
{
public:
    void buildLut(int n) override;

protected:
    FormulaColorMap(int controlPoints, ControlFormula formula, bool reversed = false);

private:
    int m_controlPoints;
    ControlFormula m_formula;
    bool m_reversed;
};

// The thirteen maps; each builds its 256-entry table on construction.
#define KV_DECLARE_COLOR_MAP(Name)                                                                 \
    class Name : public FormulaColorMap                                                            \
    {                                                                                              \
    public:                                                                                        \
        Name();                                                                                    \
    };
KV_DECLARE_COLOR_MAP(Autumn)
KV_DECLARE_COLOR_MAP(Bone)
KV_DECLARE_COLOR_MAP(Jet)
KV_DECLARE_COLOR_MAP(Winter)
KV_DECLARE_COLOR_MAP(Rainbow)
KV_DECLARE_COLOR_MAP(Ocean)
KV_DECLARE_COLOR_MAP(Summer)
KV_DECLARE_COLOR_MAP(Spring)
KV_DECLARE_COLOR_MAP(Cool)
KV_DECLARE_COLOR_MAP(HSV)
KV_DECLARE_COLOR_MAP(Pink)
KV_DECLARE_COLOR_MAP(Hot)
KV_DECLARE_COLOR_MAP(InvJetBlk)
#undef KV_DECLARE_COLOR_MAP

// The map of an id (ColormapId) with its table built; null for any other id.
std::unique_ptr<ColorMap> createColorMap(int id);

} // namespace colormap
} // namespace bv
