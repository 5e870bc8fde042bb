/*
 * Colours depth one pixel at a time: the image loop reads each float, and the pixel function
 * builds three channels from its inverse in metres.
 */
#include "debug/visual/DepthColouring.h"

#include <cmath>
#include <cstring>

namespace bv {

namespace {

constexpr float kNearestShownMetres = 0.00001f;

uint8_t inverseDepthChannel(float k, float inverse)
{
    const float scaled = (k - inverse) * 255.0f;
    // |trunc(x)| clamped to 255; also keeps huge values away from the integer conversion.
    const float magnitude = std::fabs(std::trunc(scaled));
    const int c = magnitude >= 255.0f ? 255 : int(magnitude);
    // At 10 m the inverse is 0.1, so green (k = 1) has c = trunc(229.5) = 229 and returns 26.
    return uint8_t(255 - c);
}

} // namespace

std::array<uint8_t, 4> depthPixelColour(float value, float scale)
{
    const float metres = value * scale;
    // The negated test also catches a NaN product, such as infinity times a zero scale.
    if (std::isnan(value) || !(metres > kNearestShownMetres))
        return {255, 255, 255, 255};
    const float inverse = float(1.0 / double(metres));
    return {inverseDepthChannel(2.0f, inverse), inverseDepthChannel(1.0f, inverse),
            inverseDepthChannel(0.0f, inverse), 255};
}

void colourDepthAsRgba(const VisualImage& depth, float scale, uint8_t* rgba)
{
    for (int y = 0; y < depth.height; ++y) {
        const uint8_t* row = depth.pixels + std::int64_t(y) * depth.stride;
        uint8_t* out = rgba + std::int64_t(y) * depth.width * 4;
        for (int x = 0; x < depth.width; ++x) {
            float value;
            // Copying bytes needs no float alignment, which an arbitrary stride would not
            // guarantee.
            std::memcpy(&value, row + std::size_t(x) * sizeof(float), sizeof(float));
            const std::array<uint8_t, 4> colour = depthPixelColour(value, scale);
            std::memcpy(out + std::size_t(x) * 4, colour.data(), 4);
        }
    }
}

} // namespace bv
