/*
 * Keeps one block of pixels whose meaning depends on how it was last sized or wrapped, such as one
 * byte, one float or three colour bytes per pixel. No element type is recorded, so the caller must
 * use the accessor that fits. Both bilinear reads share one template that differs only in the
 * pixel type.
 */
#include "image_grid.h"

#include <algorithm>

namespace marv {

namespace {

template <class Pixel>
float bilinear(const Pixel* pixels, int width, int height, float x, float y)
{
    if (width <= 0 || height <= 0)
        return 0.f;
    const float xs = x - 0.5f;
    const float ys = y - 0.5f;
    // For x = 2.75, xs is 2.25, so columns 2 and 3 get weights 0.75 and 0.25. The casts cut toward
    // zero: x = 0.2 gives x0 = x1 = 0, and the negative weight cancels out because both columns
    // hold the same value.
    const int x0 = int(xs);
    const int y0 = int(ys);
    const int x1 = int(xs + 1.f);
    const int y1 = int(ys + 1.f);
    const int xb = std::min(std::max(x0, 0), width - 1);
    const int yb = std::min(std::max(y0, 0), height - 1);
    const float p00 = float(pixels[xb + yb * width]);
    const auto at = [&](int px, int py) {
        return px >= 0 && py >= 0 && px < width && py < height ? float(pixels[px + py * width]) : p00;
    };
    const float p10 = at(x1, y0);
    const float p01 = at(x0, y1);
    const float p11 = at(x1, y1);
    const float fx = xs - float(xb);
    const float fy = ys - float(yb);
    return (1 - fy) * (1 - fx) * p00 + (1 - fy) * fx * p10 + (1 - fx) * fy * p01 + fy * fx * p11;
}

} // namespace

ImageGrid::ImageGrid(int width, int height)
{
    resize(width, height, 1);
}

ImageGrid::ImageGrid(const ImageGrid& other)
{
    *this = other;
}

ImageGrid& ImageGrid::operator=(const ImageGrid& other)
{
    if (&other == this)
        return *this;
    // Copying into a local first means that a throw during the copy leaves this grid unchanged.
    ntk::ImageDecodeBuffer copy;
    other.m_storage.copyTo(copy);
    m_storage.swap(copy);
    m_width = other.m_width;
    m_height = other.m_height;
    return *this;
}

void ImageGrid::resize(int width, int height, int bytesPerPixel)
{
    m_width = std::max(width, 0);
    m_height = std::max(height, 0);
    // Widened before multiplying: 50000 x 50000 pixels would overflow an int.
    m_storage.resize(uint64_t(m_width) * uint64_t(m_height) * uint64_t(std::max(bytesPerPixel, 0)));
}

void ImageGrid::wrapColor(int width, int height, unsigned char* data, bool owned,
                          ntk::ImageDecodeBuffer::ReleaseCallback release)
{
    m_storage.wrap(data, uint64_t(width) * uint64_t(height) * 3, owned, std::move(release));
    m_width = width;
    m_height = height;
}

float ImageGrid::floatBilinearAt(float x, float y) const
{
    return bilinear(floats(), m_width, m_height, x, y);
}

float ImageGrid::byteBilinearAt(float x, float y) const
{
    return bilinear(bytes(), m_width, m_height, x, y);
}

ImageGrid ImageGrid::bytesAsFloats() const
{
    ImageGrid out;
    out.resizeFloat(m_width, m_height);
    const size_t n = size_t(m_width) * size_t(m_height);
    for (size_t i = 0; i < n; ++i)
        out.floats()[i] = float(bytes()[i]);
    return out;
}

} // namespace marv
