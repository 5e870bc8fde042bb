#pragma once

// Packing of patch rectangles into one square texture atlas: a guillotine packer over a list of
// free rectangles, best-area fit, with the split direction alternating from patch to patch.

#include <opencv2/core/mat.hpp>

#include <vector>

namespace marv {

class TextureAtlasPacker
{
public:
    // Starts an attempt on a side x side atlas: one free rectangle, split flag set.
    explicit TextureAtlasPacker(int side);

    // Places a width x height rectangle in the smallest free rectangle that holds it (the first
    // of equal areas), splits that rectangle and returns the atlas corner; false when none holds
    // it.
    bool place(int width, int height, cv::Point& corner);
    // Grows the atlas to trunc(side x 1.1): free rectangles on the old right or bottom edge
    // widen or deepen; when none touches an edge, the new strip there becomes a free rectangle,
    // so that growth always makes room.
    void grow();

    int side() const { return m_side; }
    const std::vector<cv::Rect>& freeRectangles() const { return m_free; }

private:
    int m_side;
    std::vector<cv::Rect> m_free;
    bool m_splitFlag = true;
};

// One patch to pack: its source rectangle in its keyframe image (may reach outside it), the area
// it is sorted by, and the offset the packer gives it (atlas pixel = source pixel + offset).
struct PackedPatch
{
    cv::Rect source;
    long long sortArea = 0;
    cv::Point offset{0, 0};
    bool placed = false;
};

// Policy A: from side 2048, doubling until every patch fits; each attempt copies the patches'
// pixels from `images[i]` (B, G, R; coordinates clamped into the image, so border pixels repeat)
// into a black atlas. Returns the atlas.
cv::Mat3b packPatchesDoubling(std::vector<PackedPatch>& patches, const std::vector<cv::Mat3b>& images,
                              int startSide = 2048);
// One policy-A attempt; throws ntk::exception ("Could not pack patch: rectangle [x y w h] is too
// big!") when a patch fits nowhere.
cv::Mat3b packPatchesInto(std::vector<PackedPatch>& patches, const std::vector<cv::Mat3b>& images, int side);
// Policy B: from side 1024, growing by 10 % whenever a patch fits nowhere; the final side is
// rounded up to a power of two when below 4096. No pixels are copied. Returns the side.
int packPatchesGrowing(std::vector<PackedPatch>& patches, int startSide = 1024);

} // namespace marv
