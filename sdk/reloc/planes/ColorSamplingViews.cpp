/*
 * Renders debug pictures into RGBA buffers and hands them to the visual logger. The three show
 * functions at the end test the verbosity before building anything, prepare a canvas, draw on it
 * and finish in showView. The small pixel helpers above them keep no state; they address rows
 * through the image's stride and expect an allocated RGBA target. HistogramHeightMatcher.cpp uses
 * several of them for its own views.
 */
#include "reloc/planes/ColorSamplingViews.h"

#include "base/visual/VisualLogger.h"
#include "frames/codecs/ImageFiles.h"
#include "slam/records/CameraImageDrawing.h"
#include "tracking/dense/variants/planes/HistogramDistances.h"

#include <memory>
#include <string>

namespace bv {
namespace planes {

namespace {

constexpr int32_t kRgbaBytes = 4;
// Columns of one sample in the cost view (the last one stays black as a separator).
constexpr int32_t kCostColumns = 10;
// Full-scale cost of the cost view: cosine costs are small.
constexpr float kCostScale = 32.0f, kCosineCostScale = 0.05f;
// The histogram views: full bars at 50 entries.
constexpr float kFullCount = 50.0f;
constexpr DrawColor kWhite{255, 255, 255};
constexpr DrawColor kRed{255, 0, 0};

} // namespace

bool viewVerbosityReaches(int level)
{
    return VisualLogger::instance().verbosity() >= level;
}

void showView(const std::shared_ptr<CameraImage>& image, const std::string& label)
{
    VisualImage view;
    view.pixels = image->pixels.data();
    view.width = image->width;
    view.height = image->height;
    view.stride = image->stride;
    // The view holds only a raw pointer to the pixels, so the shared owner keeps them alive for as
    // long as the logger keeps the view.
    view.owner = image;
    VisualLogger::instance().showRgbaImage(view, label);
}

std::string bracketedLabel(const char* label, int64_t key)
{
    return label + std::to_string(key) + "]";
}

DrawColor itemColor(int64_t k)
{
    // The mask keeps the low byte of each product, so k = 2 gives (42, 102, 222), and the same k
    // gives the same colour in every view.
    return {uint8_t((k * 3989) & 0xFF), uint8_t((k * 5939) & 0xFF), uint8_t((k * 7919) & 0xFF)};
}

void fillOpaqueBlack(CameraImage& image, int32_t width, int32_t height)
{
    image.allocate(width, height, kRgbaBytes);
    for (int32_t y = 0; y < height; ++y) {
        uint8_t* row = image.pixels.data() + int64_t(y) * image.stride;
        for (int32_t x = 0; x < width; ++x) {
            row[kRgbaBytes * x] = row[kRgbaBytes * x + 1] = row[kRgbaBytes * x + 2] = 0;
            row[kRgbaBytes * x + 3] = 255;
        }
    }
}

// Copies an RGBA image into the target at column offset.
void pasteRgba(const CameraImage& source, CameraImage& target, int32_t offset)
{
    // Rows are clipped to the shorter image but columns are not: offset plus the source width must
    // fit in the target's width, which sideBySideRgba ensures by allocating the sum of both
    // widths.
    for (int32_t y = 0; y < source.height && y < target.height; ++y)
        std::copy_n(source.pixels.data() + int64_t(y) * source.stride, int64_t(source.width) * kRgbaBytes,
                    target.pixels.data() + int64_t(y) * target.stride + int64_t(offset) * kRgbaBytes);
}

void recolourPeakRows(CameraImage& image, const std::vector<int32_t>& peaks, int32_t bins)
{
    for (int32_t b : peaks) {
        if (b < 0 || b >= image.height)
            continue;
        // The colour depends on the bin index and bin count alone, so a peak looks the same in the
        // count chart and the weight chart.
        const RampColor c = rampColor(float(b), 0.0f, float(bins));
        uint8_t* row = image.pixels.data() + int64_t(b) * image.stride;
        // The bar's end is recognised by its colour, so the background must be black; a row whose
        // first pixel is black stays unchanged.
        for (int32_t x = 0; x < image.width && (row[kRgbaBytes * x] | row[kRgbaBytes * x + 1] | row[kRgbaBytes * x + 2]); ++x) {
            row[kRgbaBytes * x] = c[0];
            row[kRgbaBytes * x + 1] = c[1];
            row[kRgbaBytes * x + 2] = c[2];
        }
    }
}

void paintCostColumn(CameraImage& view, size_t sample, const std::vector<CostAtHeight>& curve, float lowest,
                     float binWidth, float fullScale)
{
    // A block that does not fit whole is skipped: sample 3 needs columns 30 to 39, hence a width
    // of at least 40.
    if (int32_t((sample + 1) * kCostColumns) > view.width)
        return;
    for (const CostAtHeight& r : curve) {
        const float b = (r.height - lowest) / binWidth;
        // The negated range test also drops a NaN height before the cast to a row index. With a
        // bin width of 0.05, a height 0.13 above lowest gives b = 2.6 and lands in row 2.
        if (!(b >= 0.0f && b < float(view.height)))
            continue;
        const RampColor c = rampColor(r.cost, 0.0f, fullScale);
        uint8_t* row = view.pixels.data() + int64_t(b) * view.stride;
        for (int32_t x = int32_t(sample) * kCostColumns; x < int32_t(sample) * kCostColumns + kCostColumns - 1; ++x) {
            row[kRgbaBytes * x] = c[0];
            row[kRgbaBytes * x + 1] = c[1];
            row[kRgbaBytes * x + 2] = c[2];
        }
    }
}

std::shared_ptr<CameraImage> sideBySideRgba(const CameraImage& left, const CameraImage& right)
{
    CameraImage a, b;
    if (!convertGrayToRgba(left, a) || !convertGrayToRgba(right, b))
        return nullptr;
    auto pair = makeSharedRgbaImage();
    fillOpaqueBlack(*pair, a.width + b.width, std::max(a.height, b.height));
    pasteRgba(a, *pair, 0);
    pasteRgba(b, *pair, a.width);
    return pair;
}

void showSamplingPoints(const CameraImage& frameImage, int64_t key, const std::vector<PixelPoint>& points)
{
    if (!viewVerbosityReaches(2))
        return;
    auto image = makeSharedRgbaImage();
    if (!convertGrayToRgba(frameImage, *image))
        return;
    const float W = float(frameImage.width), H = float(frameImage.height);
    // The outline spans 70 % of each side as 5 by 5 cells around the middle pixel. For W = 640 a
    // cell is 89.6 wide, and the outline runs from x = 96.5 to 544.5.
    const float cw = W * 0.7f / 5.0f, ch = H * 0.7f / 5.0f;
    const float x0 = float(int32_t(W * 0.5f)) + 0.5f - 2.5f * cw, y0 = float(int32_t(H * 0.5f)) + 0.5f - 2.5f * ch;
    const DrawPoint corners[4] = {{x0, y0}, {x0, y0 + 5 * ch}, {x0 + 5 * cw, y0 + 5 * ch}, {x0 + 5 * cw, y0}};
    for (int k = 0; k < 4; ++k)
        drawLine(*image, corners[k], corners[(k + 1) % 4], kRed, 2, 0.0f, false);
    for (const PixelPoint& p : points)
        drawCircle(*image, {p[0], p[1]}, 5, kWhite, -1);
    showView(image, planeViewLabel::kSamplingPoints + std::to_string(key));
}

void showMatchViews(const PlaneHeightMatcher::Config& config, const EntryHistogram& histogram,
                    const ReferenceKeyframe& R, const SamplingFrame& F, bool full)
{
    if (!viewVerbosityReaches(1))
        return;
    const int32_t key = int32_t(R.frame->key);
    if (full) {
        auto costs = makeSharedRgbaImage();
        const int32_t bins = int32_t(histogram.bins.size());
        fillOpaqueBlack(*costs, std::max(config.samplePointCount, 0) * kCostColumns, bins);
        const float scale = config.costFunction == kHistogramCosine ? kCosineCostScale : kCostScale;
        for (size_t j = 0; j < R.samples.size(); ++j) {
            const SamplePoint& s = R.samples[j];
            // A sample that was not swept leaves its block black instead of closing the gap, so
            // block j stands for sample j.
            if (!s.swept || int32_t((j + 1) * kCostColumns) > costs->width)
                continue;
            paintCostColumn(*costs, j, s.sweepResults, histogram.lowest, histogram.binWidth, scale);
        }
        showView(costs, bracketedLabel(planeViewLabel::kMatchingCosts, key));
    }

    // Built for refinements as well as full searches, with the reference frame on the left and the
    // current frame on the right.
    const std::shared_ptr<CameraImage> pair = sideBySideRgba(R.frame->image, F.image);
    if (!pair)
        return;
    const int32_t W = R.frame->image.width;
    for (size_t j = 0; j < R.samples.size(); ++j) {
        const SamplePoint& s = R.samples[j];
        // One colour ties a sample's dot on the left to its segment and candidate boxes on the
        // right.
        const DrawColor colour = itemColor(R.frame->key + int64_t(j) + 1);
        drawCircle(*pair, {s.position[0], s.position[1]}, 3, colour, -1);
        drawText(*pair, std::to_string(j), {s.position[0], s.position[1]}, 0.5f, kWhite, 2);
        if (s.hasSegment) {
            const PixelPoint& a = s.segmentStart;
            const float n = float(s.stepCount);
            // The segment is in F's own pixel coordinates, so x is shifted by W, the left image's
            // width, to land in the right half.
            drawLine(*pair, {a[0] + float(W), a[1]},
                     {a[0] + n * s.segmentDirection[0] + float(W), a[1] + n * s.segmentDirection[1]}, colour, 1,
                     0.0f, false);
        }
        for (const HeightCandidate& c : s.candidates) {
            // Each candidate height gives its own homography from R to F, so the box marks where
            // the sample would appear in F if its height were c.height.
            const PixelPoint q = mapPixel(homographyAtHeight(F.pose, F.image.metadata.intrinsics, R.frame->pose,
                                                             R.frame->image.metadata.intrinsics, c.height),
                                          s.position);
            drawRectangle(*pair, {q[0] + float(W) - 5.0f, q[1] - 5.0f}, {q[0] + float(W) + 5.0f, q[1] + 5.0f},
                          colour, 1);
        }
    }
    drawText(*pair, "Frame " + std::to_string(F.key), {float(pair->width - 180), float(pair->height - 20)}, 0.5f,
             kWhite, 1);
    showView(pair, bracketedLabel(planeViewLabel::kCandidateMatches, key));
}

void showHistogramViews(const EntryHistogram& histogram, const std::vector<float>& smoothed,
                        const std::vector<int32_t>& peaks, float fullWeight)
{
    if (!viewVerbosityReaches(2))
        return;
    const int32_t bins = int32_t(histogram.bins.size());
    // One scratch histogram serves both charts: it takes over the global range and bin width, and
    // its bins hold first the entry counts, then the smoothed weights.
    HeightHistogram counts(0, histogram.lowest, histogram.highest, histogram.binWidth);
    counts.bins.resize(size_t(bins));
    for (int32_t i = 0; i < bins; ++i)
        counts.bins[size_t(i)] = float(histogram.bins[size_t(i)].size());
    auto countView = makeSharedRgbaImage();
    drawHistogramBars(*countView, counts, kFullCount);
    recolourPeakRows(*countView, peaks, bins);
    showView(countView, planeViewLabel::kHistogramCounts);

    counts.bins = smoothed;
    auto weightView = makeSharedRgbaImage();
    drawHistogramBars(*weightView, counts, fullWeight);
    recolourPeakRows(*weightView, peaks, bins);
    showView(weightView, planeViewLabel::kHistogramWeights);
}

} // namespace planes
} // namespace bv
