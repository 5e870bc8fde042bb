/*
 * Turns colour formulas into 256-entry lookup tables. createColorMap constructs the class for an
 * id, and its constructor hands a control point count and a formula to FormulaColorMap and then
 * calls buildLut. That samples the formula at the control points, and interpolateLut interpolates
 * each channel, merges the three and converts them to bytes. The formulas work on x from 0 to 1
 * and return red, green, blue, while the finished table is in OpenCV's blue, green, red order.
 */
#include "debug/colormap/ColorMaps.h"

#include "debug/colormap/Interpolation.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace bv {
namespace colormap {

namespace {

constexpr int kColorMapTableSize = 256;

ControlColour autumnAt(double x) { return {1.0, x, 0.0}; }

// The pieces of each channel meet at their breakpoints, so the map has no jumps: at x = 0.75 both
// red expressions give 0.65625, and at 0.375 both green ones give 0.328125.
ControlColour boneAt(double x)
{
    const double r = x < 0.75 ? 7.0 * x / 8.0 : 11.0 * x / 8.0 - 3.0 / 8.0;
    const double g = x < 0.375 ? 7.0 * x / 8.0
                     : x < 0.75 ? 29.0 * x / 24.0 - 1.0 / 8.0
                                : 7.0 * x / 8.0 + 1.0 / 8.0;
    const double b = x < 0.375 ? 29.0 * x / 24.0 : 7.0 * x / 8.0 + 1.0 / 8.0;
    return {r, g, b};
}

// The channels are ramps of slope 4 shifted against each other. It starts at half blue (0, 0,
// 0.5), passes (0.5, 1, 0.5) at x = 0.5 and ends at half red (0.5, 0, 0).
ControlColour jetAt(double x)
{
    const double r = x < 0.375 ? 0.0 : x < 0.625 ? 4.0 * x - 1.5 : x < 0.875 ? 1.0 : 4.5 - 4.0 * x;
    const double g = x < 0.125   ? 0.0
                     : x < 0.375 ? 4.0 * x - 0.5
                     : x < 0.625 ? 1.0
                     : x < 0.875 ? 3.5 - 4.0 * x
                                 : 0.0;
    const double b = x < 0.125 ? 4.0 * x + 0.5 : x < 0.375 ? 1.0 : x < 0.625 ? 2.5 - 4.0 * x : 0.0;
    return {r, g, b};
}

ControlColour winterAt(double x) { return {0.0, x, 1.0 - x / 2.0}; }

// Runs from red through yellow, green and blue to violet: x = 0.5 gives (0.5, 1, 0) and x = 1
// gives (2/3, 0, 1).
ControlColour rainbowAt(double x)
{
    const double r = x < 0.4   ? 1.0
                     : x < 0.6 ? 3.0 - 5.0 * x
                     : x < 0.8 ? 0.0
                               : 10.0 * x / 3.0 - 8.0 / 3.0;
    const double g = x < 0.4 ? 2.5 * x : x < 0.6 ? 1.0 : x < 0.8 ? 4.0 - 5.0 * x : 0.0;
    const double b = x < 0.6 ? 0.0 : x < 0.8 ? 5.0 * x - 3.0 : 1.0;
    return {r, g, b};
}

ControlColour oceanAt(double x)
{
    // Green sets in at x = 1/3 and red at 2/3; max holds them at 0 before that, where the lines
    // are negative. At x = 0.5 the colour is (0, 0.25, 0.5).
    return {std::max(0.0, 3.0 * x - 2.0), std::max(0.0, 1.5 * x - 0.5), x};
}

ControlColour summerAt(double x) { return {x, 0.5 + x / 2.0, 0.4}; }
ControlColour springAt(double x) { return {1.0, x, 1.0 - x}; }
ControlColour coolAt(double x) { return {x, 1.0 - x, 1.0}; }

// Full-saturation, full-value hues over one full turn.
ControlColour hsvAt(double x)
{
    // s counts sixths of the turn, and in each sixth at most one channel moves. x = 0.5 gives s =
    // 3, which is cyan (0, 1, 1); x = 0 and x = 1 both give red, closing the circle.
    const double s = 6.0 * x;
    const double r = s < 1 ? 1.0 : s < 2 ? 2.0 - s : s < 4 ? 0.0 : s < 5 ? s - 4.0 : 1.0;
    const double g = s < 1 ? s : s < 3 ? 1.0 : s < 4 ? 4.0 - s : 0.0;
    const double b = s < 2 ? 0.0 : s < 3 ? s - 2.0 : s < 5 ? 1.0 : 6.0 - s;
    return {r, g, b};
}

ControlColour pinkAt(double x)
{
    // These are the squares of the channels, and the roots are taken at the end. Each stays within
    // 0 to 1, so sqrt has a valid argument; at x = 0.75 they are 5/6, 5/6 and 1/2.
    const double r2 = x < 0.375 ? 14.0 * x / 9.0 : 2.0 * x / 3.0 + 1.0 / 3.0;
    const double g2 = x < 0.375  ? 2.0 * x / 3.0
                      : x < 0.75 ? 14.0 * x / 9.0 - 1.0 / 3.0
                                 : 2.0 * x / 3.0 + 1.0 / 3.0;
    const double b2 = x < 0.75 ? 2.0 * x / 3.0 : 2.0 * x - 1.0;
    return {std::sqrt(r2), std::sqrt(g2), std::sqrt(b2)};
}

// The channels fill one after another, red up to 0.4, green up to 0.8, then blue: x = 0.6 gives
// (1, 0.5, 0).
ControlColour hotAt(double x)
{
    const double r = x < 0.4 ? 2.5 * x : 1.0;
    const double g = x < 0.4 ? 0.0 : x < 0.8 ? 2.5 * x - 1.0 : 1.0;
    const double b = x < 0.8 ? 0.0 : 5.0 * x - 4.0;
    return {r, g, b};
}

uint8_t lutByte(float v)
{
    const float scaled = v * 255.0f;
    // Written as a negation so that NaN, which fails each comparison, also becomes 0. With the
    // upper test it keeps lrintf's result within a byte; 0.5 scales to 127.5 and becomes 128.
    if (!(scaled > 0.0f))
        return 0;
    if (scaled >= 255.0f)
        return 255;
    return uint8_t(std::lrintf(scaled)); // the default rounding: to nearest, halves to even
}

} // namespace

ColorMap::~ColorMap() = default;

cv::Mat ColorMap::interpolateLut(cv::InputArray X, cv::InputArray r, cv::InputArray g,
                                 cv::InputArray b, cv::InputArray xi)
{
    // Blue comes first because merge makes plane i channel i, and the table is stored blue, green,
    // red.
    const cv::Mat planes[3] = {interp1(X, b, xi), interp1(X, g, xi), interp1(X, r, xi)};
    cv::Mat merged;
    cv::merge(planes, 3, merged);
    cv::Mat table(merged.rows, merged.cols, CV_8UC3);
    for (int row = 0; row < merged.rows; ++row)
        for (int col = 0; col < merged.cols; ++col) {
            const cv::Vec3f& in = merged.at<cv::Vec3f>(row, col);
            table.at<cv::Vec3b>(row, col) =
                cv::Vec3b(lutByte(in[0]), lutByte(in[1]), lutByte(in[2]));
        }
    return table;
}

FormulaColorMap::FormulaColorMap(int controlPoints, ControlFormula formula, bool reversed)
    : m_controlPoints(controlPoints), m_formula(formula), m_reversed(reversed)
{
}

void FormulaColorMap::buildLut(int n)
{
    const int count = m_controlPoints;
    // The values are the formula at k / (count − 1); reversed maps place value k at
    // 1 − k / (count − 1), and their last point (at 0) is black.
    const cv::Mat forward = evenlySpaced(0.0f, 1.0f, count);
    // Descending breakpoints need no reordering here: interp1 sorts them and moves the values
    // along with them.
    const cv::Mat X = m_reversed ? evenlySpaced(1.0f, 0.0f, count) : forward;
    std::vector<float> r(count), g(count), b(count);
    for (int k = 0; k < count; ++k) {
        const ControlColour c = m_formula(double(forward.at<float>(k, 0)));
        r[k] = float(c.r);
        g[k] = float(c.g);
        b[k] = float(c.b);
    }
    // Clearing red is enough for black because the one reversed map uses jetAt, which ends at
    // (0.5, 0, 0). A reversed formula ending with green or blue above 0 would need those cleared
    // too.
    if (m_reversed)
        r[count - 1] = 0.0f;
    // The Mat constructor wraps the vector's memory without copying; clone gives the matrix
    // elements of its own.
    const cv::Mat red = cv::Mat(count, 1, CV_32FC1, r.data()).clone();
    const cv::Mat green = cv::Mat(count, 1, CV_32FC1, g.data()).clone();
    const cv::Mat blue = cv::Mat(count, 1, CV_32FC1, b.data()).clone();
    // With 64 control points and n = 256, entry 128 lies at 128/255, about 31.6 control steps
    // along, so it blends points 31 and 32.
    lut = interpolateLut(X, red, green, blue, evenlySpaced(0.0f, 1.0f, n));
}

// buildLut runs in the constructor body, once the base holds the count and the formula it reads.
// The call is virtual, but during construction it resolves to FormulaColorMap's version, as these
// classes don't override it.
Autumn::Autumn() : FormulaColorMap(64, autumnAt) { buildLut(kColorMapTableSize); }
Bone::Bone() : FormulaColorMap(64, boneAt) { buildLut(kColorMapTableSize); }
Jet::Jet() : FormulaColorMap(256, jetAt) { buildLut(kColorMapTableSize); }
// Each channel of this formula is one straight line, so 11 points describe it as well as 64 would,
// apart from rounding.
Winter::Winter() : FormulaColorMap(11, winterAt) { buildLut(kColorMapTableSize); }
Rainbow::Rainbow() : FormulaColorMap(64, rainbowAt) { buildLut(kColorMapTableSize); }
Ocean::Ocean() : FormulaColorMap(64, oceanAt) { buildLut(kColorMapTableSize); }
Summer::Summer() : FormulaColorMap(64, summerAt) { buildLut(kColorMapTableSize); }
Spring::Spring() : FormulaColorMap(64, springAt) { buildLut(kColorMapTableSize); }
Cool::Cool() : FormulaColorMap(64, coolAt) { buildLut(kColorMapTableSize); }
HSV::HSV() : FormulaColorMap(64, hsvAt) { buildLut(kColorMapTableSize); }
Pink::Pink() : FormulaColorMap(64, pinkAt) { buildLut(kColorMapTableSize); }
Hot::Hot() : FormulaColorMap(64, hotAt) { buildLut(kColorMapTableSize); }
InvJetBlk::InvJetBlk() : FormulaColorMap(256, jetAt, true) { buildLut(kColorMapTableSize); }

std::unique_ptr<ColorMap> createColorMap(int id)
{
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
    // Null leaves the reaction to the caller; ColorMapper turns it into a cv::Exception.
    default: return nullptr;
    }
}

} // namespace colormap
} // namespace bv
