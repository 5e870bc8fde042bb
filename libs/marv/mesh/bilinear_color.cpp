/*
 * Samples an image by mixing four pixels, with fallbacks that let positions outside the image
 * yield a colour as well.
 */
#include "bilinear_color.h"

#include <algorithm>
#include <cmath>

namespace marv {

cv::Vec3b bilinearColorAt(const cv::Mat3b& image, float y, float x)
{
    if (image.empty())
        return cv::Vec3b(0, 0, 0);
    const int rows = image.rows, cols = image.cols;
    const auto inside = [rows, cols](int r, int c) { return r >= 0 && r < rows && c >= 0 && c < cols; };
    const int xi = static_cast<int>(std::trunc(x));
    const int yi = static_cast<int>(std::trunc(y));
    const int x0 = std::clamp(xi, 0, cols - 1);
    const int y0 = std::clamp(yi, 0, rows - 1);
    const cv::Vec3b p00 = image(y0, x0);
    const int xr = static_cast<int>(std::trunc(x + 1));
    const int yb = static_cast<int>(std::trunc(y + 1));
    const cv::Vec3b p01 = inside(yi, xr) ? image(yi, xr) : p00;
    const cv::Vec3b p10 = inside(yb, xi) ? image(yb, xi) : p00;
    const cv::Vec3b p11 = inside(yb, xr) ? image(yb, xr) : p00;
    // The fractions count from the clamped pixel, so outside the image they leave the range 0 to
    // 1, but the four weights still sum to 1. At x = -3, y = 0 the weights are 4 and -3, both fall
    // on p00, and p00 comes out unchanged.
    const double fy = double(y) - y0;
    const double fx = double(x) - x0;
    cv::Vec3b result;
    for (int k = 0; k < 3; ++k) {
        const float v = float(p00[k] * (1 - fy) * (1 - fx)) + float(p01[k] * (1 - fy) * fx) +
                        float(p10[k] * (1 - fx) * fy) + float(p11[k] * fy * fx);
        result[k] = static_cast<unsigned char>(std::clamp(std::nearbyint(v), 0.f, 255.f));
    }
    return result;
}

} // namespace marv
