#pragma once

// Drawing into four-bytes-a-pixel camera images for the debug views: circle, line, rectangle and
// text through OpenCV's drawing functions on a view of the pixels (no copy). Rows are taken as
// packed (4 × width bytes); colours are three bytes written to channels 0, 1 and 2 as given, with
// channel 3 set to 255. OpenCV clips every shape to the image.

#include <cstdint>
#include <string>

class CameraImage;

namespace bv {

struct DrawColor {
    uint8_t c0 = 0, c1 = 0, c2 = 0;
};

struct DrawPoint {
    float x = 0, y = 0; // pixels, y downwards
};

// Outline of `thickness` (8-connected), filled when negative; the centre rounded to the nearest
// pixel, ties to even.
void drawCircle(CameraImage& image, DrawPoint centre, int32_t radius, DrawColor color, int32_t thickness);
// A 4-connected line between the rounded ends, with a filled dot of radius 3 at `from` when
// startDot; `weight` is not used. Nothing is drawn when both ends lie beyond the same edge (both
// x < 0, both y < 0, both x > width or both y > height).
void drawLine(CameraImage& image, DrawPoint from, DrawPoint to, DrawColor color, int32_t thickness,
              float weight, bool startDot);
// The rectangle between the corners truncated towards zero; filled when thickness is negative.
void drawRectangle(CameraImage& image, DrawPoint corner1, DrawPoint corner2, DrawColor color,
                   int32_t thickness);
// Hershey simplex text whose bottom-left corner is the rounded origin.
void drawText(CameraImage& image, const std::string& text, DrawPoint origin, float fontScale,
              DrawColor color, int32_t thickness);

} // namespace bv
