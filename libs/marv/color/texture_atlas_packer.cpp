/*
 * Packs patch rectangles into a square atlas by cutting a list of free rectangles that never
 * overlap. A patch takes a corner of one free rectangle, and what remains goes back on the list.
 * The two policies share this packer and the largest-first order but differ on a misfit: doubling
 * starts over with an empty atlas, while growing keeps earlier placements and adds room at the
 * right and bottom.
 */
#include "texture_atlas_packer.h"

#include <ntk/image/image_helpers.h>
#include <ntk/utils/debug.h>

#include <algorithm>
#include <cstdio>
#include <numeric>

namespace marv {

namespace {

constexpr float kGrowth = 1.1f;
constexpr int kRoundUpBelow = 4096;

// Returns indices instead of sorting the patches, so patches[i] and images[i] stay paired. Equal
// areas keep their input order, which makes the layout repeatable.
std::vector<size_t> largestFirst(const std::vector<PackedPatch>& patches)
{
    std::vector<size_t> order(patches.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return patches[a].sortArea > patches[b].sortArea; });
    return order;
}

} // namespace

TextureAtlasPacker::TextureAtlasPacker(int side) : m_side(side)
{
    m_free.reserve(128);
    m_free.emplace_back(0, 0, side, side);
}

bool TextureAtlasPacker::place(int width, int height, cv::Point& corner)
{
    int best = -1;
    long long bestArea = 0;
    for (size_t i = 0; i < m_free.size(); ++i) {
        const cv::Rect& f = m_free[i];
        if (f.width < width || f.height < height)
            continue;
        // Widened before multiplying, because a large atlas side squared overflows int.
        const long long area = (long long)f.width * f.height;
        if (best < 0 || area < bestArea) {
            best = int(i);
            bestArea = area;
        }
    }
    if (best < 0)
        return false;
    const cv::Rect f = m_free[size_t(best)];
    corner = f.tl();
    cv::Rect changed, right;
    // Both splits cover the same remainder and differ in who gets the corner diagonal to the
    // patch. With the flag set, 100 x 50 in 2048 x 2048 leaves a full-width strip of 2048 x 1998
    // below and 1948 x 50 at the right; otherwise the right strip gets the full height.
    if (m_splitFlag) {
        changed = cv::Rect(f.x, f.y + height, f.width, f.height - height);
        right = cv::Rect(f.x + width, f.y, f.width - width, height);
    } else {
        changed = cv::Rect(f.x, f.y + height, width, f.height - height);
        right = cv::Rect(f.x + width, f.y, f.width - width, f.height);
    }
    m_splitFlag = !m_splitFlag;
    // An exact fit in height or width leaves a strip of area 0, which must not stay on the list.
    if ((long long)changed.width * changed.height <= 0)
        m_free.erase(m_free.begin() + best);
    else
        m_free[size_t(best)] = changed;
    if ((long long)right.width * right.height > 0)
        m_free.push_back(right);
    return true;
}

void TextureAtlasPacker::grow()
{
    const int old = m_side;
    m_side = int(float(old) * kGrowth);
    const int extra = m_side - old;
    bool touchesRight = false, touchesBottom = false;
    for (cv::Rect& f : m_free) {
        const bool right = f.x + f.width == old;
        const bool bottom = f.y + f.height == old;
        if (right)
            f.width += extra;
        if (bottom)
            f.height += extra;
        touchesRight = touchesRight || right;
        touchesBottom = touchesBottom || bottom;
    }
    // When neither edge is touched, the right strip takes the new corner and the bottom strip
    // stops at the old side, so the two don't overlap: 100 grows to 110 and adds 10 x 110 and 100
    // x 10.
    if (!touchesRight)
        m_free.emplace_back(old, 0, extra, touchesBottom ? old : m_side);
    if (!touchesBottom)
        m_free.emplace_back(0, old, touchesRight ? m_side : old, extra);
}

cv::Mat3b packPatchesInto(std::vector<PackedPatch>& patches, const std::vector<cv::Mat3b>& images, int side)
{
    cv::Mat3b atlas(side, side, cv::Vec3b(0, 0, 0));
    TextureAtlasPacker packer(side);
    for (size_t i : largestFirst(patches)) {
        PackedPatch& p = patches[i];
        cv::Point corner;
        if (!packer.place(p.source.width, p.source.height, corner)) {
            char message[160];
            std::snprintf(message, sizeof message, "Could not pack patch: rectangle [%d %d %d %d] is too big!",
                          p.source.x, p.source.y, p.source.width, p.source.height);
            throw ntk::exception(message);
        }
        // A source at (-2, -2) placed at (0, 0) gets offset (2, 2), so atlas pixel (0, 0) reads
        // source (-2, -2), clamped to image pixel (0, 0).
        p.offset = corner - p.source.tl();
        p.placed = true;
        const cv::Mat3b& image = images[i];
        // The patch keeps its placement, but its area stays black.
        if (image.empty())
            continue;
        for (int r = p.source.y; r < p.source.y + p.source.height; ++r) {
            const int sr = std::min(std::max(r, 0), image.rows - 1);
            for (int c = p.source.x; c < p.source.x + p.source.width; ++c) {
                const int sc = std::min(std::max(c, 0), image.cols - 1);
                atlas(r + p.offset.y, c + p.offset.x) = image(sr, sc);
            }
        }
    }
    return atlas;
}

cv::Mat3b packPatchesDoubling(std::vector<PackedPatch>& patches, const std::vector<cv::Mat3b>& images, int startSide)
{
    for (int side = startSide;; side *= 2) {
        try {
            return packPatchesInto(patches, images, side);
        } catch (const ntk::exception& error) {
            // Only the packing failure, recognised by its message text, leads to a retry; other
            // errors pass through.
            if (std::string(error.what()).find("Could not pack patch") == std::string::npos)
                throw;
            // The failed attempt had already marked the patches it placed.
            for (PackedPatch& p : patches)
                p.placed = false;
        }
    }
}

int packPatchesGrowing(std::vector<PackedPatch>& patches, int startSide)
{
    TextureAtlasPacker packer(startSide);
    for (size_t i : largestFirst(patches)) {
        PackedPatch& p = patches[i];
        cv::Point corner;
        while (!packer.place(p.source.width, p.source.height, corner))
            packer.grow();
        p.offset = corner - p.source.tl();
        p.placed = true;
    }
    // Rounding only enlarges the atlas, so the offsets stay valid: 1361 becomes 2048.
    return packer.side() < kRoundUpBelow ? ntk::nextPowerOfTwo(packer.side()) : packer.side();
}

} // namespace marv
