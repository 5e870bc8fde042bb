/*
 * Stores a colour image as full-resolution luma plus chroma averaged over 2 x 2 blocks, and
 * decodes single pixels on demand. Each chroma row interleaves the two components, blue difference
 * at even columns and red difference at odd ones. Encoding and decoding both truncate, so colours
 * come back only approximately.
 */
#include "keyframe_image.h"

#include <algorithm>
#include <cmath>

namespace marv {

namespace {

// Rounded to single precision, then clamped and truncated to a byte.
unsigned char toByte(double value)
{
    const float v = float(value);
    if (v >= 255.f)
        return 255;
    if (v <= 0.f)
        return 0;
    return static_cast<unsigned char>(v);
}

unsigned char decoded(double value)
{
    const double t = std::trunc(value);
    if (t > 255)
        return 255;
    // Written as a negation so that NaN also ends up as 0.
    if (!(t > 0))
        return 0;
    return static_cast<unsigned char>(t);
}

} // namespace

void KeyframeImage::fromColorImage(int width, int height, const unsigned char* pixels)
{
    width = std::max(width, 0);
    height = std::max(height, 0);
    m_luma.resize(width, height, 1);
    // Rounded up to whole pairs: a 5 x 5 image gets chroma rows of 6 bytes, and 3 of them.
    const int chromaWidth = (width + 1) / 2 * 2;
    const int chromaHeight = (height + 1) / 2;
    m_chroma.resize(chromaWidth, chromaHeight, 1);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const unsigned char* p = pixels + 3 * (size_t(y) * size_t(width) + size_t(x));
            const double luma = 0.587 * p[1] + 0.299 * p[0] + 0.114 * p[2];
            m_luma.byteAt(x, y) = toByte(luma);
        }
    for (int i = 0; i < chromaHeight; ++i) {
        const int y0 = 2 * i;
        // At an odd edge the last row or column is counted twice, so the average still has four
        // samples.
        const int y1 = std::min(y0 + 1, height - 1);
        for (int j = 0; j < width; j += 2) {
            const int x1 = std::min(j + 1, width - 1);
            float a[3];
            for (int c = 0; c < 3; ++c) {
                const auto at = [&](int x, int y) { return float(pixels[3 * (size_t(y) * size_t(width) + size_t(x)) + size_t(c)]); };
                a[c] = (at(j, y0) + at(x1, y0) + at(j, y1) + at(x1, y1)) * 0.25f;
            }
            m_chroma.byteAt(j, i) = toByte(128.0 - 0.168736 * a[0] - 0.331264 * a[1] + 0.5 * a[2]);
            m_chroma.byteAt(j + 1, i) = toByte(128.0 + 0.5 * a[0] - 0.418688 * a[1] - 0.081312 * a[2]);
        }
    }
}

cv::Vec3b KeyframeImage::colorAt(int x, int y) const
{
    const double luma = m_luma.byteAt(x, y);
    // Clears the lowest bit to reach the pair's first byte: x = 5 reads columns 4 and 5.
    const int column = x & ~1;
    const double cb = double(m_chroma.byteAt(column, y / 2)) - 128.0;
    const double cr = double(m_chroma.byteAt(column + 1, y / 2)) - 128.0;
    // Pure red (255, 0, 0) is stored as luma 76, chroma 84 and 255, and decodes to (254, 0, 0).
    return cv::Vec3b(decoded(luma + 1.773 * cb), decoded(luma - 0.714 * cr - 0.344 * cb), decoded(luma + 1.403 * cr));
}

} // namespace marv
