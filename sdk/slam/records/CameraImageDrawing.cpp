/*
 * Draws debug shapes directly into the pixel buffer of a camera image. Each drawing function first
 * checks the image with drawable, returning without effect if it fails, then wraps the pixels with
 * viewOf and passes rounded or truncated coordinates to OpenCV.
 */
#include "slam/records/CameraImageDrawing.h"

#include "frames/images/CameraImage.h"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>

namespace bv {

namespace {

constexpr int kStartDotRadius = 3;
constexpr uint8_t kOpaque = 255;

// The pixels as a height × width matrix of four 8-bit channels, rows packed.
cv::Mat viewOf(CameraImage& image)
{
    // The matrix does not own the pixels, so it is valid only while the image keeps this buffer.
    return cv::Mat(image.height, image.width, CV_8UC4, image.pixels.data());
}

cv::Scalar scalarOf(DrawColor color) { return cv::Scalar(color.c0, color.c1, color.c2, kOpaque); }

// Nearest integer, ties to even (the rounding mode of rint).
cv::Point rounded(DrawPoint p) { return cv::Point(int(std::nearbyint(p.x)), int(std::nearbyint(p.y))); }

// The sizes are checked as positive before the casts, since a negative one would wrap to a huge
// value. The product is taken in 64 bits; 640 × 480 needs 1228800 bytes, and a larger buffer
// passes.
bool drawable(const CameraImage& image)
{
    return image.width > 0 && image.height > 0 &&
           image.pixels.size() >= uint64_t(image.width) * uint64_t(image.height) * 4;
}

} // namespace

void drawCircle(CameraImage& image, DrawPoint centre, int32_t radius, DrawColor color, int32_t thickness)
{
    if (!drawable(image))
        return;
    cv::Mat view = viewOf(image);
    cv::circle(view, rounded(centre), radius, scalarOf(color), thickness, cv::LINE_8, 0);
}

void drawLine(CameraImage& image, DrawPoint from, DrawPoint to, DrawColor color, int32_t thickness,
              float /*weight*/, bool startDot)
{
    if (!drawable(image))
        return;
    const float width = float(image.width), height = float(image.height);
    // A line with its ends beyond opposite edges can still cross the image, so it goes on to be
    // clipped.
    if ((from.x < 0 && to.x < 0) || (from.y < 0 && to.y < 0) || (from.x > width && to.x > width) ||
        (from.y > height && to.y > height))
        return;
    cv::Mat view = viewOf(image);
    cv::line(view, rounded(from), rounded(to), scalarOf(color), thickness, cv::LINE_4, 0);
    if (startDot)
        cv::circle(view, rounded(from), kStartDotRadius, scalarOf(color), cv::FILLED, cv::LINE_8, 0);
}

void drawRectangle(CameraImage& image, DrawPoint corner1, DrawPoint corner2, DrawColor color,
                   int32_t thickness)
{
    if (!drawable(image))
        return;
    cv::Mat view = viewOf(image);
    // Corners are truncated, not rounded as elsewhere: (10.9, -0.5) becomes (10, 0).
    cv::rectangle(view, cv::Point(int(corner1.x), int(corner1.y)), cv::Point(int(corner2.x), int(corner2.y)),
                  scalarOf(color), thickness, cv::LINE_8, 0);
}

void drawText(CameraImage& image, const std::string& text, DrawPoint origin, float fontScale,
              DrawColor color, int32_t thickness)
{
    if (!drawable(image))
        return;
    cv::Mat view = viewOf(image);
    cv::putText(view, text, rounded(origin), cv::FONT_HERSHEY_SIMPLEX, fontScale, scalarOf(color),
                thickness, cv::LINE_8, false);
}

} // namespace bv
