/*
 * Fills lookup tables that encode linear samples (BT.709, sRGB, or a plain 10-bit to 8-bit
 * scaling) or decode them again. The encoders subtract the black level and stretch the rest to
 * full scale before applying the curve; the decoders apply the curve first and then squeeze the
 * result in above the black level. To rebuild a table with another black level, the caller must
 * clear its vector first.
 */
#include "calibration/kernels/ToneCurves.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr int kTenBitMax = 1023;
constexpr int kEightBitMax = 255;

uint8_t roundedByte(double v)
{
    // Clamping comes before the cast because converting an out-of-range double to uint8_t is
    // undefined.
    v = std::min(255.0, std::max(0.0, v));
    return uint8_t(std::round(v)); // halves away from zero
}

int clampedBlack(int black, int fullScale) { return std::min(std::max(black, 0), fullScale - 1); }

template <typename Decode>
void buildInverse(int black, std::vector<uint8_t>& curve, Decode decode)
{
    black = clampedBlack(black, kEightBitMax);
    curve.resize(256);
    for (int i = 0; i < 256; ++i) {
        const double x = decode(i / 255.0);
        // Input 0 lands on black and input 255 on 255. With black 16, sRGB entry 128 decodes to
        // about 0.216, and 0.216 · 239 + 16 rounds to 68.
        curve[size_t(i)] = roundedByte(x * (255 - black) + black);
    }
}

} // namespace

void buildToneLut10(bool apply, int blackLevel, std::vector<uint8_t>& curve)
{
    if (!curve.empty())
        return;
    const int black = clampedBlack(blackLevel, kTenBitMax);
    curve.resize(1024);
    for (int i = 0; i < 1024; ++i) {
        // Entries up to the black level become 0 and entry 1023 stays at full scale: with black 64
        // the factor is 1023 / 959.
        float v = float(kTenBitMax) / float(kTenBitMax - black) * float(std::max(0, i - black));
        v = std::min(v, float(kTenBitMax));
        double x;
        if (apply) {
            x = v / double(kTenBitMax);
            x = x < 0.018 ? 4.5 * x : 1.099 * std::pow(x, 0.45) - 0.099;
            x = std::min(255.0, std::max(0.0, x * 255));
        } else {
            // The cap matters at the top: 0.25 · 1023 is 255.75, which would round to 256 and not
            // fit a byte.
            x = std::min(255.0, 0.25 * v);
        }
        curve[size_t(i)] = uint8_t(std::round(x));
    }
}

void buildSrgbLut(bool build, int blackLevel, std::vector<uint8_t>& curve)
{
    if (!build || !curve.empty())
        return;
    const int black = clampedBlack(blackLevel, kEightBitMax);
    curve.resize(256);
    for (int i = 0; i < 256; ++i) {
        double c = std::min(255.0 / (255 - black) * std::max(0, i - black), 255.0) / 255;
        c = c < 0.0031308 ? 12.92 * c : 1.055 * std::pow(c, 1 / 2.4) - 0.055;
        curve[size_t(i)] = roundedByte(c * 255);
    }
}

void buildInverseBt709Lut(bool build, int blackLevel, std::vector<uint8_t>& curve)
{
    if (!build || !curve.empty())
        return;
    buildInverse(blackLevel, curve, [](double x) {
        return x < 0.081 ? x / 4.5 : std::pow((x + 0.099) / 1.099, 1 / 0.45);
    });
}

void buildInverseSrgbLut(bool build, int blackLevel, std::vector<uint8_t>& curve)
{
    if (!build || !curve.empty())
        return;
    buildInverse(blackLevel, curve, [](double x) {
        return x < 0.04045 ? x / 12.92 : std::pow((x + 0.055) / 1.055, 2.4);
    });
}
