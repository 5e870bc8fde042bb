/*
 * Draws the patch sweep for debugging: sample positions, their mapped places in the current frame,
 * and their cost curves. Each view first checks the verbosity, then builds a fresh image, paints
 * it and hands it to the logger under a label with the reference key. The inputs are only read, so
 * the views do not affect the matching. Lists of curves and candidates are matched to samples by
 * index.
 */
#include "reloc/planes/ReferencePatchViews.h"

#include "reloc/planes/ColorSamplingViews.h"

#include <string>

namespace bv {
namespace planes {

namespace {

constexpr int32_t kCostViewColumns = 10;
// Full-scale costs of the cost view: cosine costs and the absolute differences.
constexpr float kCosineFullCost = 0.01f, kDifferenceFullCost = 32.0f;
constexpr DrawColor kLabelWhite{255, 255, 255};
// The current key's text: its offset from the bottom-right corner.
constexpr float kFrameTextLeft = 180.0f, kFrameTextUp = 20.0f;

// Uses the same homography as the cost sweep, so a mark sits where the patch centre was compared
// at that height.
PixelPoint mappedSample(const PatchReference& reference, size_t i, const FrameData& current, float h)
{
    return mapPixel(FramePair{current, *reference.frame}.homographyAtHeight(h), reference.samples[i].position);
}

void drawSquare(CameraImage& image, PixelPoint centre, float side, DrawColor colour)
{
    const float half = side * 0.5f;
    drawRectangle(image, {centre[0] - half, centre[1] - half}, {centre[0] + half, centre[1] + half}, colour, 1);
}

} // namespace

void showPossibleSampleMatches(const PlaneHeightMatcher::Config& config, const PatchReference& reference,
                               const FrameData& current, float start, float stop)
{
    // Leaves before any image is built. The step test is also needed for the loop over heights,
    // which would not advance with a zero step.
    if (!viewVerbosityReaches(2) || !(config.searchStep > 0.0f))
        return;
    const std::shared_ptr<CameraImage> pair = sideBySideRgba(reference.frame->image, current.image);
    if (!pair)
        return;
    // The current image lies to the right of the reference, so its x coordinates are shifted by
    // the reference width: at width 640, x = 100 is drawn at 740.
    const float W = float(reference.frame->image.width);
    for (size_t i = 0; i < reference.samples.size(); ++i) {
        // The colour follows from key and index, so a sample keeps its colour when the same
        // reference is shown again.
        const DrawColor colour = itemColor(reference.key + int64_t(i) + 1);
        const PixelPoint p = reference.samples[i].position;
        drawCircle(*pair, {p[0], p[1]}, 3, colour, -1);
        for (float h = start; h < stop; h += config.searchStep) {
            const PixelPoint q = mappedSample(reference, i, current, h);
            // A negative x would land in the reference half of the picture once shifted. NaN fails
            // the test as well.
            if (q[0] >= 0.0f)
                drawSquare(*pair, {q[0] + W, q[1]}, kCandidateSquareSide, colour);
        }
    }
    showView(pair, bracketedLabel(patchViewLabel::kPossibleMatches, reference.key));
}

void showReferenceMatches(const char* label, const PatchReference& reference, const FrameData& current,
                          const std::vector<std::vector<CostAtHeight>>& curves,
                          const std::vector<std::vector<CostAtHeight>>& candidates, int64_t firstColour,
                          float squareSide, bool frameText)
{
    if (!viewVerbosityReaches(1))
        return;
    const std::shared_ptr<CameraImage> pair = sideBySideRgba(reference.frame->image, current.image);
    if (!pair)
        return;
    const float W = float(reference.frame->image.width);
    // Bounded by both lists, so a caller may pass fewer curves than there are samples.
    for (size_t i = 0; i < reference.samples.size() && i < curves.size(); ++i) {
        // Samples without a curve get no mark at all, and front() and back() below need at least
        // one entry.
        if (curves[i].empty())
            continue;
        const DrawColor colour = itemColor(firstColour + int64_t(i));
        // As the plane height changes, the mapped point moves along a straight line in the image,
        // so the first and last heights are enough to show the sweep's path.
        const PixelPoint first = mappedSample(reference, i, current, curves[i].front().height);
        const PixelPoint last = mappedSample(reference, i, current, curves[i].back().height);
        drawLine(*pair, {first[0] + W, first[1]}, {last[0] + W, last[1]}, colour, 1, 0.0f, false);
        const PixelPoint p = reference.samples[i].position;
        drawCircle(*pair, {p[0], p[1]}, 3, colour, -1);
        // The candidate list may be shorter than the samples, or empty; the line and dot are then
        // drawn alone.
        if (i < candidates.size())
            for (const CostAtHeight& c : candidates[i]) {
                const PixelPoint q = mappedSample(reference, i, current, c.height);
                drawSquare(*pair, {q[0] + W, q[1]}, squareSide, colour);
            }
    }
    if (frameText)
        drawText(*pair, "Frame " + std::to_string(frameTimeMilliseconds(current.image.metadata)),
                 {float(pair->width) - kFrameTextLeft, float(pair->height) - kFrameTextUp}, 0.5f, kLabelWhite, 2);
    showView(pair, bracketedLabel(label, reference.key));
}

void showReferenceCosts(const PlaneHeightMatcher::Config& config, float lowest, float binWidth, int32_t bins,
                        const PatchReference& reference, const std::vector<std::vector<CostAtHeight>>& curves)
{
    if (!viewVerbosityReaches(1))
        return;
    auto costs = makeSharedRgbaImage();
    // Width follows the sample count, so 12 samples give 120 columns. Anything no curve paints
    // stays black.
    fillOpaqueBlack(*costs, int32_t(reference.samples.size()) * kCostViewColumns, bins);
    // Cosine costs are far smaller than grey-level differences, so each kind needs its own full
    // scale to be visible.
    const float scale = config.costFunction == kHistogramCosine ? kCosineFullCost : kDifferenceFullCost;
    // The index picks the column block, so curves must be parallel to the samples that set the
    // image width.
    for (size_t i = 0; i < curves.size(); ++i)
        paintCostColumn(*costs, i, curves[i], lowest, binWidth, scale);
    showView(costs, bracketedLabel(planeViewLabel::kMatchingCosts, reference.key));
}

} // namespace planes
} // namespace bv
