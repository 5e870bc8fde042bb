#pragma once

// marv::KeyframeImage: a keyframe's colour image held compactly during the optimised-pose
// colouring, as a full-resolution luma plane and a 2x2-subsampled chroma plane (1.5 bytes per
// pixel), with the decode of one pixel's colour.

#include <marv/color/image_grid.h>

#include <opencv2/core/types.hpp>

namespace marv {

class KeyframeImage
{
public:
    // Encodes `width` x `height` pixels of three bytes (b0, b1, b2) each: luma
    // Y = 0.587 b1 + 0.299 b0 + 0.114 b2; per 2x2 block of averaged channels (a0, a1, a2),
    // Cb = 128 - 0.168736 a0 - 0.331264 a1 + 0.5 a2 and Cr = 128 + 0.5 a0 - 0.418688 a1 -
    // 0.081312 a2, stored side by side at the block's even column. Values are clamped to 0..255
    // and truncated. An odd last column or row forms its block with itself.
    void fromColorImage(int width, int height, const unsigned char* pixels);

    // The colour of pixel (x, y) decoded from Y, Cb and Cr: (c0, c1, c2) approximates (b2, b1, b0).
    cv::Vec3b colorAt(int x, int y) const;

    int width() const { return m_luma.width(); }
    int height() const { return m_luma.height(); }
    const ImageGrid& luma() const { return m_luma; }
    const ImageGrid& chroma() const { return m_chroma; }

private:
    ImageGrid m_luma;
    ImageGrid m_chroma; // even width, (height + 1) / 2 rows: Cb, Cr pairs
};

} // namespace marv
