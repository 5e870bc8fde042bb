/*
 * Finds the world heights at which the patches of a reference keyframe reappear in another frame
 * and turns them into votes in the matcher's height histogram. Samples are placed first, since
 * that cuts the patches and allocates the height bins the later steps need. A full search projects
 * the height window into the other image, walks the resulting segment in one-pixel steps and keeps
 * the cheapest local minima of the patch cost as candidates. The cheaper refinement starts from
 * the candidates that a full search stored and improves them by Gauss-Newton. Both paths end in
 * mergeCandidates, which fuses observations into per-sample bins and passes qualifying estimates
 * on to the shared histogram, setting the matcher's changed flag.
 */
#include "reloc/planes/ColorSamplingSearch.h"

#include "calibration/kernels/SobelGradients.h"
#include "reloc/planes/ColorSamplingViews.h"
#include "reloc/planes/PlaneHeightTriangulation.h"
#include "reloc/planes/PlanePatches.h"
#include "slam/records/ImageSampling.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

namespace bv {
namespace planes {

namespace {

// Marks a cost or height as unusable. Ordered comparisons with NaN are false, and several range
// tests below are written so that such values drop out without a separate check.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr double kRadiansToDegrees = 57.29577951308232;
// The gradient grid: 5 × 5 cells over the central 70 % of the image.
constexpr int32_t kGridCells = 5;
constexpr int32_t kGridSampleCount = kGridCells * kGridCells;
constexpr float kGridCoverage = 0.7f;
// Closest-point solutions of two rays below this determinant are parallel.
constexpr double kParallelRays = 1e-10;
// Refinement: largest number of Gauss-Newton updates, singular systems, drift limit (pixels).
constexpr int32_t kMaxRefinementUpdates = 20;
// Applies to the determinant of the 2 × 2 normal matrix in refineCandidates, which divides by it.
constexpr double kSingularDeterminant = 1e-12;
constexpr float kMaxSidewaysShift = 2.0f;
// Half-bounds of a refined candidate's heights, metres.
constexpr float kRefinedBound = 0.04f;
// Step of the numeric derivative of the warp with respect to the height, metres.
constexpr float kHeightDerivativeStep = 1e-3f;
// Numeric refinement steps: height (metres) and sideways shift (pixels).
constexpr float kNumericHeightStep = 0.01f;
constexpr float kNumericShiftStep = 0.25f;
// Smallest norm of a sampled patch.
constexpr double kMinimumPatchNorm = 1e-8;
// The local-minimum test of a cost curve: how far above the curve's minimum a candidate may
// lie and how deep its walls must be, for cosine costs (kind 2) and the others.
constexpr float kRelativeRise = 1.5f;
constexpr float kWallRatio = 0.9f;
constexpr float kAbsoluteRiseCosine = 0.01f, kAbsoluteRise = 16.0f;
constexpr float kWallDepthCosine = 2e-5f, kWallDepth = 1.0f;
// A tight height estimate: mean ± 1.65 σ within this of the bin centre (metres).
constexpr float kConfidenceSigmas = 1.65f;
constexpr float kConfidenceHalfBand = 0.03f;

bool insideImage(const CameraImage& image, PixelPoint p)
{
    return slam::containsSamplePoint(image, p[0], p[1]);
}

// Pixel centres lie at half-integers, hence the shift by 0.5: p = (10.75, 5.5) gives i = 10, a =
// 0.25, j = 5, b = 0, so 0.75 of pixel 10 and 0.25 of pixel 11 in row 5. No bounds are tested, and
// the right and lower neighbours are read even at weight 0; the caller must pass a point whose 2 ×
// 2 neighbourhood lies in the array. Truncation equals floor only for non-negative coordinates.
float sampleFloatBilinear(const std::vector<float>& values, int32_t width, PixelPoint p)
{
    const float xs = p[0] - 0.5f, ys = p[1] - 0.5f;
    const int32_t i = int32_t(xs), j = int32_t(ys);
    const float a = xs - float(i), b = ys - float(j);
    const float* row = values.data() + int64_t(j) * width + i;
    const float* below = row + width;
    return (1 - a) * (1 - b) * row[0] + a * (1 - b) * row[1] + (1 - a) * b * below[0] + a * b * below[1];
}

double norm(const std::vector<float>& values)
{
    double sum = 0;
    for (float v : values)
        sum += double(v) * double(v);
    return std::sqrt(sum);
}

// Carries pixels of the reference into F for scene points on the horizontal plane at world height
// h. The target camera is passed first and the reference second; swapping them would invert the
// mapping.
PlaneHomography referenceToFrame(const ReferenceKeyframe& R, const SamplingFrame& F, float h)
{
    return homographyAtHeight(F.pose, F.image.metadata.intrinsics, R.frame->pose,
                              R.frame->image.metadata.intrinsics, h);
}

// The height window of a reference's search.
struct HeightWindow {
    // World y in metres with y down, so lo is the physically higher end.
    float lo, hi;
};

} // namespace

// ---- Records ----------------------------------------------------------------------------

bool HeightBin::offer(const HeightObservation& o)
{
    return offer(o, o.height, o.variance);
}

bool HeightBin::offer(const HeightObservation& o, float value, float valueVariance)
{
    // The key is inserted before anything is fused, so an observation offered again leaves the
    // estimate untouched. Fusing it twice would count the same evidence as if it were new.
    if (!observations.emplace(ObservationKey{o.referenceKey, o.frameKey, o.sample}, o).second)
        return false;
    // A NaN variance is the mark of an empty bin. The first value is taken over whole, because
    // fusing with NaN would leave the estimate NaN.
    if (std::isnan(variance)) {
        mean = value;
        variance = valueVariance;
    } else {
        fuseScalarEstimate(mean, variance, value, valueVariance);
    }
    return true;
}

bool isTightEstimate(const HeightBin& bin, float centre)
{
    const float spread = kConfidenceSigmas * std::sqrt(bin.variance);
    return bin.mean - spread >= centre - kConfidenceHalfBand && bin.mean + spread <= centre + kConfidenceHalfBand;
}

WeightedBinMean weightedBinMean(const EntryBin& bin)
{
    std::vector<const HistogramEntry*> entries;
    entries.reserve(bin.size());
    for (const auto& entry : bin)
        entries.push_back(&entry.second);
    return weightedEntryMean(entries);
}

// Certain entries dominate: heights 1.0 (variance 0.01) and 1.2 (variance 0.04) get weights 100
// and 25, giving a mean of 130 / 125 = 1.04 and a variance of 1 / 125 = 0.008. The list must hold
// at least one entry and the variances must be positive; an empty list divides 0 by 0 and yields
// NaN means.
WeightedBinMean weightedEntryMean(const std::vector<const HistogramEntry*>& entries)
{
    double sw = 0, sx = 0, sy = 0, sz = 0;
    for (const HistogramEntry* entry : entries) {
        const HistogramEntry& e = *entry;
        const double w = 1.0 / double(e.variance);
        sw += w;
        sx += w * e.x;
        sy += w * e.height;
        sz += w * e.z;
    }
    return {float(sx / sw), float(sy / sw), float(sz / sw), float(1.0 / sw)};
}

std::vector<EntryKey> keepPlaneEntries(EntryHistogram& histogram, int32_t b, float planeHeight, float band)
{
    EntryBin& bin = histogram.bins[size_t(b)];
    std::vector<EntryKey> inliers, outliers;
    for (const auto& [key, e] : bin)
        (std::fabs(e.height - planeHeight) <= band ? inliers : outliers).push_back(key);
    // The keys were collected first because erasing the current element inside the range-for above
    // would invalidate its iterator.
    for (const EntryKey& key : outliers)
        bin.erase(key);
    // One sample can hold votes in several bins, as its own height bins vote separately. Removing
    // the inliers elsewhere keeps a sample that already supports this plane from adding to another
    // peak. The outliers lose only their vote in this bin and keep those in others.
    for (size_t i = 0; i < histogram.bins.size(); ++i)
        if (i != size_t(b))
            for (const EntryKey& key : inliers)
                histogram.bins[i].erase(key);
    return inliers;
}

// Resets the observations together with the estimate: NaN makes the next offer count as the first,
// and forgetting the keys lets earlier observations be offered again.
void HeightBin::clear()
{
    observations.clear();
    mean = kUnsetHeight;
    variance = kUnsetHeight;
}

// Uses the same bin count function as EntryHistogram, so equal bounds and width give the same bin
// indices in both.
ReferenceHeightSamples::ReferenceHeightSamples(int64_t key_, float lowest_, float highest_, float width_)
    : key(key_), lowest(lowest_), highest(highest_), binWidth(width_),
      bins(size_t(heightBinCount(lowest_, highest_, width_)))
{
}

EntryHistogram::EntryHistogram(float lowest_, float highest_, float width_)
    : highest(highest_), lowest(lowest_), binWidth(width_),
      bins(size_t(heightBinCount(lowest_, highest_, width_)))
{
}

int32_t EntryHistogram::binOf(float h) const
{
    // Written as a negated condition so that a NaN height also ends up at −1.
    if (!(h >= lowest && h < highest))
        return -1;
    // With lowest = −1 and binWidth = 0.05, h = 0.12 gives 22.4 and thus bin 22. The test after it
    // catches a quotient at or past the last bin, which rounding can produce for a height just
    // below highest.
    const float bin = (h - lowest) / binWidth;
    return bin < float(bins.size()) ? int32_t(bin) : -1;
}

bool EntryHistogram::insertEntry(const HistogramEntry& entry)
{
    const int32_t b = binOf(entry.height);
    if (b < 0)
        return false;
    EntryBin& bin = bins[size_t(b)];
    // The key holds the sample but not the height, so a bin has at most one vote per sample. Votes
    // the same sample left in other bins are not touched here.
    const auto [it, added] = bin.emplace(EntryKey{entry.referenceKey, entry.sample}, entry);
    if (added)
        return true;
    // Strictly smaller, so an equally certain vote reports no change, and mergeCandidates does not
    // set the changed flag for it.
    if (entry.variance < it->second.variance) {
        it->second = entry;
        return true;
    }
    return false;
}

// ---- Sample placement -------------------------------------------------------------------

std::vector<PixelPoint> fixedSamplePattern(int32_t width, int32_t height, int32_t count)
{
    // The centre of the middle pixel: a width of 640 gives 320.5.
    const float cx = float(int32_t(float(width) * 0.5f)) + 0.5f;
    const float cy = float(int32_t(float(height) * 0.5f)) + 0.5f;
    int32_t side = 0;
    float stepX = 0, stepY = 0;
    switch (count) {
    case 1:
        side = 1;
        break;
    case 9:
        side = 3, stepX = 60, stepY = 40;
        break;
    case 16:
        side = 4, stepX = 60, stepY = 40;
        break;
    case 25:
        side = 5, stepX = 60, stepY = 40;
        break;
    default:
        return {};
    }
    std::vector<PixelPoint> points;
    // Centres the grid. For side 5 the middle is 2 and the x offsets are −120, −60, 0, 60 and 120;
    // for side 4 it is 1.5 and they are −90, −30, 30 and 90, so no point falls on the centre.
    // Nothing is clipped to the image here; placeSamples discards points whose patch cannot be
    // cut.
    const float middle = float(side - 1) * 0.5f;
    for (int32_t i = 0; i < side; ++i)
        for (int32_t j = 0; j < side; ++j)
            points.push_back({cx + (float(j) - middle) * stepX, cy + (float(i) - middle) * stepY});
    return points;
}

std::vector<PixelPoint> gradientGridSamples(const CameraImage& image, const CameraImage* mask,
                                            int32_t count)
{
    if (count != kGridSampleCount || image.width < 1 || image.height < 1 ||
        !image.holdsRows(image.width))
        return {};
    // A mask of another size or with too little pixel data is treated as no mask at all, which
    // also switches the handling of empty cells to the unmasked rule.
    if (mask && (mask->width != image.width || mask->height != image.height ||
                 !mask->holdsRows(mask->width)))
        mask = nullptr;
    PixelImage gx, gy;
    sobelGradients(image, gx, gy);
    const float W = float(image.width), H = float(image.height);
    // An image of 640 × 480 gives cells of 89.6 × 67.2 pixels, with the grid starting at x0 =
    // 320.5 − 224 = 96.5 and y0 = 240.5 − 168 = 72.5.
    const float cw = W * kGridCoverage / float(kGridCells), ch = H * kGridCoverage / float(kGridCells);
    const float x0 = float(int32_t(W * 0.5f)) + 0.5f - 2.5f * cw;
    const float y0 = float(int32_t(H * 0.5f)) + 0.5f - 2.5f * ch;
    std::vector<PixelPoint> points;
    for (int32_t r = 0; r < kGridCells; ++r) {
        for (int32_t c = 0; c < kGridCells; ++c) {
            int64_t best = -1;
            PixelPoint point{{-0.5f, -0.5f}};
            // The start is truncated while the end is compared as a float, so neighbouring cells
            // can share a border row or column: with cells of 89.6 from 96.5, the first covers
            // columns 96 to 186 and the second starts again at 186.
            for (int32_t y = int32_t(y0 + float(r) * ch); float(y) < y0 + float(r + 1) * ch; ++y) {
                if (y < 0 || y >= image.height)
                    continue;
                // The gradients are signed 16-bit values in byte storage whose stride counts
                // bytes, so the row offset is applied before the cast.
                const auto* rx = reinterpret_cast<const int16_t*>(gx.pixels.data() + int64_t(y) * gx.stride);
                const auto* ry = reinterpret_cast<const int16_t*>(gy.pixels.data() + int64_t(y) * gy.stride);
                const uint8_t* rm = mask ? mask->pixels.data() + int64_t(y) * mask->stride : nullptr;
                for (int32_t x = int32_t(x0 + float(c) * cw); float(x) < x0 + float(c + 1) * cw; ++x) {
                    if (x < 0 || x >= image.width || (rm && rm[x] == 0))
                        continue;
                    // Needs 64 bits: two squares of −32768 sum to 2^31, one more than a 32-bit int
                    // can hold.
                    const int64_t m = int64_t(rx[x]) * rx[x] + int64_t(ry[x]) * ry[x];
                    // Strict comparison keeps the first pixel in row order on ties. As best starts
                    // at −1, a flat cell with zero gradients still yields its first usable pixel.
                    if (m > best) {
                        best = m;
                        point = {float(x) + 0.5f, float(y) + 0.5f};
                    }
                }
            }
            if (best >= 0 || !mask)
                points.push_back(point);
        }
    }
    return points;
}

bool isLocalCostMinimum(const std::vector<CostAtHeight>& results, size_t k, float u,
                        int32_t halfWindow, int32_t costFunction, bool lenientWalls)
{
    const size_t m = size_t(std::max(halfWindow, 0));
    const size_t n = results.size();
    const float cost = results[k].cost;
    // The whole neighbourhood must lie on the curve: with 10 steps and a half window of 2 only k =
    // 2 to 7 can pass. This is why computeSearchSegments can lengthen the segment at both ends.
    if (std::isnan(cost) || k < m || k + m >= n)
        return false;
    const bool cosine = costFunction == kHistogramCosine;
    // Both limits apply. For the non-cosine costs, u = 8 allows up to min(12, 24) = 12, while u =
    // 100 allows up to min(150, 116) = 116: the ratio binds for small costs and the absolute rise
    // for large ones.
    if (cost > kRelativeRise * u || cost > u + (cosine ? kAbsoluteRiseCosine : kAbsoluteRise))
        return false;
    const auto rises = [lenientWalls](float from, float to) {
        return lenientWalls ? !(to < from) : to >= from;
    };
    // e becomes the highest cost on either side. The costs may stay level from step to step, since
    // the depth test at the end rejects a curve that is flat throughout.
    float e = lenientWalls ? 0.0f : -FLT_MAX;
    for (size_t i = k + 1; i <= k + m; ++i) {
        if (!rises(results[i - 1].cost, results[i].cost))
            return false;
        e = std::max(e, results[i].cost);
    }
    for (size_t i = 1; i <= m; ++i) {
        if (!rises(results[k - i + 1].cost, results[k - i].cost))
            return false;
        e = std::max(e, results[k - i].cost);
    }
    // A non-cosine cost of 10 passes with e = 12 (limits 10.8 and 11) but fails with e = 11 (9.9).
    // For small costs the depth decides: cost 2 with e = 2.5 meets the ratio at 2.25 but not the
    // depth at 1.5. With a half window of 0, e keeps its start value and a non-negative cost
    // fails.
    return cost <= kWallRatio * e && cost <= e - (cosine ? kWallDepthCosine : kWallDepth);
}

CostAtHeight refinedResult(float cost, float height, float shift)
{
    // The shift measures how far the match lies off the line that the two poses predict, so a
    // large one contradicts the geometry. The negated test also rejects a NaN shift.
    if (!(std::fabs(shift) < kMaxSidewaysShift))
        return {kNaN, kNaN};
    return {cost, height};
}

// ---- The mode's steps -------------------------------------------------------------------

struct ColorSamplingSearcher {
    // Const methods still change the matcher through this reference: mergeCandidates writes its
    // histogram and changed flag, and estimateHeightVariance draws from its random engine.
    ColorSamplingHeightMatcher& m;
    const ColorSamplingHeightMatcher::Config& config;
    // The same object as the matcher's histogram, here for reading the height range; it must exist
    // before a searcher is built.
    const EntryHistogram& global;

    WorldPoint rayDirection(const SamplingFrame& frame, PixelPoint p) const
    {
        return pixelRayDirection(frame.pose, frame.image.metadata.intrinsics, p);
    }

    HeightWindow window(const ReferenceKeyframe& R) const
    {
        // Elements 9 to 11 of a pose are the camera position, so this is the camera's world y.
        // Offsets of 0.3 and 2.0 at a camera height of 0.2 would search 0.5 to 2.2, cut to the
        // histogram's range.
        const float ty = R.frame->pose.m[10];
        return {std::max(global.lowest, ty + config.searchNearOffset),
                std::min(global.highest, ty + config.searchFarOffset)};
    }

    bool isRayUsable(const ReferenceKeyframe& R, size_t j) const
    {
        WorldPoint d = rayDirection(*R.frame, R.samples[j].position);
        const float length = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
        for (float& v : d)
            v /= length;
        const float horizontal = std::sqrt(d[0] * d[0] + d[2] * d[2]);
        // The angle to the horizontal: a unit ray with y = 0.1 has about 5.7 degrees. Shallow rays
        // meet a horizontal plane far away, where a small height change moves the point a long
        // way. The absolute value treats upward rays alike, and a vertical ray skips the test,
        // avoiding a division by nearly 0.
        if (horizontal > 1e-8f &&
            std::atan(std::fabs(d[1]) / horizontal) * kRadiansToDegrees < config.minRayElevationDegrees)
            return false;
        // Down is +y, so a ray that can reach a plane below the camera has a positive y.
        if (config.requireDownwardRays && !(d[1] > 0.0f))
            return false;
        // A NaN direction gets past the angle test because its comparison is false, so it is
        // rejected here.
        return !std::isnan(d[1]);
    }

    float patchCostAtHeight(const ReferenceKeyframe& R, const SamplingFrame& F, size_t j, float h) const
    {
        const SamplePoint& s = R.samples[j];
        return warpedPatchCost(F.image, referenceToFrame(R, F, h), s.position, config.patchSize, s.patchPositions,
                               s.patchValues, m.m_patchDistance, config.costFunction);
    }

    void computeSearchSegments(ReferenceKeyframe& R, const SamplingFrame& F) const
    {
        const HeightWindow w = window(R);
        // Steps are one pixel long, so a half window of 2 adds 3 steps at each end. Minima at the
        // limits of the height window then still have the neighbours that isLocalCostMinimum
        // requires.
        const float extend = config.extendSegment ? float(config.minimumHalfWindow + 1) : 0.0f;
        const PlaneHomography Hlo = referenceToFrame(R, F, w.lo), Hhi = referenceToFrame(R, F, w.hi);
        for (size_t j = 0; j < R.samples.size(); ++j) {
            SamplePoint& s = R.samples[j];
            // Cleared first so that a sample skipped below does not keep the segment of an earlier
            // frame.
            s.hasSegment = false;
            if (s.isConverged(config.convergedSigma) || !isRayUsable(R, j))
                continue;
            const PixelPoint lo = mapPixel(Hlo, s.position), hi = mapPixel(Hhi, s.position);
            const float dx = hi[0] - lo[0], dy = hi[1] - lo[1];
            const float length = std::sqrt(dx * dx + dy * dy);
            const PixelPoint dir{dx / length, dy / length};
            const PixelPoint start{lo[0] - extend * dir[0], lo[1] - extend * dir[1]};
            const PixelPoint end{hi[0] + extend * dir[0], hi[1] + extend * dir[1]};
            // A segment that leaves the image is dropped whole instead of being clipped, and
            // sweepSample then handles the sample as one without a sweep.
            if (!insideImage(F.image, start) || !insideImage(F.image, end))
                continue;
            const float span = std::hypot(end[0] - start[0], end[1] - start[1]);
            s.hasSegment = true;
            s.segmentStart = start;
            s.segmentDirection = dir;
            // Covers the end point even for a fractional length: a span of 10.3 gives 12 steps,
            // numbered 0 to 11, the last lying 0.7 pixels past the end.
            s.stepCount = int32_t(std::ceil(span) + 1.0f);
        }
    }

    void sweepSample(ReferenceKeyframe& R, const SamplingFrame& F, size_t j) const
    {
        SamplePoint& s = R.samples[j];
        s.sweepResults.clear();
        s.swept = false;
        if (!s.hasSegment) {
            // Without a segment the candidates of an earlier full search can still be refined in
            // this frame. Leaving swept false tells searchReference that the results are not a
            // curve.
            if (!config.dropInvalidSamples)
                refineCandidates(R, F, j);
            return;
        }
        s.swept = true;
        const Pose3f& rp = R.frame->pose;
        const WorldPoint dr = rayDirection(*R.frame, s.position);
        const double cr[3] = {rp.m[9], rp.m[10], rp.m[11]};
        const double cf[3] = {F.pose.m[9], F.pose.m[10], F.pose.m[11]};
        s.sweepResults.resize(size_t(s.stepCount));
        for (int32_t e = 0; e < s.stepCount; ++e) {
            const PixelPoint q{s.segmentStart[0] + float(e) * s.segmentDirection[0],
                               s.segmentStart[1] + float(e) * s.segmentDirection[1]};
            const WorldPoint df = rayDirection(F, q);
            double a = 0, b = 0, c = 0, wr = 0, wf = 0;
            for (int k = 0; k < 3; ++k) {
                const double w0 = cr[k] - cf[k];
                a += double(dr[size_t(k)]) * dr[size_t(k)];
                b += double(dr[size_t(k)]) * df[size_t(k)];
                c += double(df[size_t(k)]) * df[size_t(k)];
                wr += w0 * dr[size_t(k)];
                wf += w0 * df[size_t(k)];
            }
            // Closest points of the reference ray and the ray through q, with w0 the vector
            // between the camera centres. Take centres (0, 0, 0) and (1, 0, 0) and directions (0,
            // 1, 1) and (−1, 1, 1): a = 2, b = 2, c = 3, wr = 0, wf = 1, so D = −2, t = 1 and the
            // height is 1. The point is taken on the reference ray because the height belongs to
            // the reference sample.
            const double D = b * b - a * c;
            const double t = (wr * c - wf * b) / D;
            const float height = float(cr[1] + t * dr[1]);
            // Nearly parallel rays make t meaningless. The NaN cost rules the step out as a
            // minimum, and also any step that has it within its half window.
            const float cost = std::fabs(D) < kParallelRays ? kNaN : patchCostAtHeight(R, F, j, height);
            s.sweepResults[size_t(e)] = {cost, height};
        }
    }

    // The unit perpendicular of the search direction of sample j.
    PixelPoint perpendicular(const ReferenceKeyframe& R, const SamplingFrame& F, size_t j) const
    {
        // Recomputed from the poses instead of reading segmentDirection, because refinement also
        // runs in frames for which no segment was computed. A search direction of (0.6, 0.8) gives
        // (−0.8, 0.6).
        const HeightWindow w = window(R);
        const PixelPoint lo = mapPixel(referenceToFrame(R, F, w.lo), R.samples[j].position);
        const PixelPoint hi = mapPixel(referenceToFrame(R, F, w.hi), R.samples[j].position);
        const float t = hi[0] - lo[0], l = hi[1] - lo[1];
        const float length = std::sqrt(t * t + l * l);
        return {-l / length, t / length};
    }

    // The patch of sample j warped into F through the plane at h and shifted by s along n.
    bool sampleWarpedPatch(const ReferenceKeyframe& R, const SamplingFrame& F, size_t j, float h,
                           float s, PixelPoint n, std::vector<float>& values,
                           std::vector<PixelPoint>* positions) const
    {
        const SamplePoint& p = R.samples[j];
        const PlaneHomography G = referenceToFrame(R, F, h);
        values.resize(p.patchPositions.size());
        if (positions)
            positions->resize(p.patchPositions.size());
        for (size_t i = 0; i < values.size(); ++i) {
            PixelPoint q = mapPixel(G, p.patchPositions[i]);
            q[0] += s * n[0];
            q[1] += s * n[1];
            // One pixel outside fails the whole patch. The outputs are then only partly filled and
            // must not be used.
            if (!insideImage(F.image, q))
                return false;
            values[i] = slam::sampleBilinear(F.image, q[0], q[1]);
            if (positions)
                (*positions)[i] = q;
        }
        return true;
    }

    // The normal equations for the two unknowns, height and sideways shift: M is JᵀJ, g is Jᵀr and
    // cost the sum of squared residuals. Since accumulate adds to them, every update must begin
    // with a fresh Step.
    struct Step {
        double cost = 0;
        double M[4] = {0, 0, 0, 0}; // row by row
        double g[2] = {0, 0};
    };

    void accumulate(Step& step, double r, double jh, double js) const
    {
        step.M[0] += jh * jh;
        step.M[1] += jh * js;
        step.M[2] += js * jh;
        step.M[3] += js * js;
        step.g[0] += r * jh;
        step.g[1] += r * js;
        step.cost += r * r;
    }

    bool refinementStepAnalytic(const ReferenceKeyframe& R, const SamplingFrame& F, size_t j,
                                float h, float s, PixelPoint n, Step& step) const
    {
        const SamplingFrame& gradients = F.hasGradients() ? F : *m.m_current;
        if (!gradients.hasGradients() || gradients.image.width != F.image.width ||
            gradients.image.height != F.image.height)
            return false;
        const SamplePoint& p = R.samples[j];
        std::vector<float> values;
        std::vector<PixelPoint> positions;
        if (!sampleWarpedPatch(R, F, j, h, s, n, values, &positions))
            return false;
        const double A = norm(p.patchValues), C = norm(values);
        if (C < kMinimumPatchNorm)
            return false;
        // Scales the warped patch to the length of the reference patch, so a pure gain difference
        // between the images leaves no residual. The derivatives below treat this factor as
        // constant.
        const double scale = A / C;
        const PlaneHomography up = referenceToFrame(R, F, h + kHeightDerivativeStep);
        const PlaneHomography down = referenceToFrame(R, F, h - kHeightDerivativeStep);
        for (size_t i = 0; i < values.size(); ++i) {
            // The sideways shift is left out of both positions, since it does not depend on the
            // height and would cancel in the difference.
            const PixelPoint a = mapPixel(up, p.patchPositions[i]), b = mapPixel(down, p.patchPositions[i]);
            const double du = (double(a[0]) - b[0]) / (2.0 * kHeightDerivativeStep);
            const double dv = (double(a[1]) - b[1]) / (2.0 * kHeightDerivativeStep);
            const double gx = sampleFloatBilinear(gradients.gradientX, F.image.width, positions[i]);
            const double gy = sampleFloatBilinear(gradients.gradientY, F.image.width, positions[i]);
            const double r = scale * values[i] - p.patchValues[i];
            // Chain rule: the image gradient times the pixel's motion per metre of height, and the
            // gradient projected onto n for the shift.
            accumulate(step, r, scale * (du * gx + dv * gy), scale * (gx * n[0] + gy * n[1]));
        }
        return true;
    }

    bool refinementStepNumeric(const ReferenceKeyframe& R, const SamplingFrame& F, size_t j,
                               float h, float s, PixelPoint n, Step& step) const
    {
        const SamplePoint& p = R.samples[j];
        const double A = norm(p.patchValues);
        // The current state first, then the pairs for central differences in height and in shift.
        // If one of the five patches leaves the image or is nearly black, the step fails.
        const float at[5][2] = {{h, s},
                                {h + kNumericHeightStep, s},
                                {h - kNumericHeightStep, s},
                                {h, s + kNumericShiftStep},
                                {h, s - kNumericShiftStep}};
        std::vector<float> patches[5];
        for (int k = 0; k < 5; ++k) {
            if (!sampleWarpedPatch(R, F, j, at[k][0], at[k][1], n, patches[k], nullptr))
                return false;
            const double C = norm(patches[k]);
            if (C < kMinimumPatchNorm)
                return false;
            // Here each patch is normalised by its own length, so the differences include the
            // change of the gain, unlike in the analytic step.
            for (float& v : patches[k])
                v = float(A / C * v);
        }
        for (size_t i = 0; i < p.patchValues.size(); ++i) {
            const double r = double(patches[0][i]) - p.patchValues[i];
            // Values of 104 and 100 at heights 2 cm apart give a slope of 200 per metre.
            const double jh = (double(patches[1][i]) - patches[2][i]) / (2.0 * kNumericHeightStep);
            const double js = (double(patches[3][i]) - patches[4][i]) / (2.0 * kNumericShiftStep);
            accumulate(step, r, jh, js);
        }
        return true;
    }

    void refineCandidates(ReferenceKeyframe& R, const SamplingFrame& F, size_t j) const
    {
        SamplePoint& s = R.samples[j];
        if (s.candidates.empty() || !isRayUsable(R, j))
            return;
        const PixelPoint n = perpendicular(R, F, j);
        // The stored candidates are only read, so later frames start again from the heights of the
        // last full search. Results are appended to sweepResults, which the callers must have
        // cleared.
        for (const HeightCandidate& candidate : s.candidates) {
            float h = candidate.height, shift = 0.0f, best = FLT_MAX;
            for (int32_t update = 0; update < kMaxRefinementUpdates; ++update) {
                Step step;
                const bool ok = config.analyticGradients
                                    ? refinementStepAnalytic(R, F, j, h, shift, n, step)
                                    : refinementStepNumeric(R, F, j, h, shift, n, step);
                // Iteration goes on only while the cost strictly falls; the negated form also ends
                // it on a NaN cost.
                if (!ok || !(step.cost < double(best)))
                    break;
                const double det = step.M[0] * step.M[3] - step.M[1] * step.M[2];
                // The determinant vanishes when the patch has no texture or when height and shift
                // change it in the same way, so the two cannot be told apart.
                if (!(std::fabs(det) >= kSingularDeterminant))
                    break;
                // Solves M · (dh, ds) = −g by the inverse of a 2 × 2 matrix. M = (2, 0, 0, 4) with
                // g = (2, 4) has determinant 8 and gives dh = −1 and ds = −1.
                const double dh = -(step.M[3] * step.g[0] - step.M[1] * step.g[1]) / det;
                const double ds = -(-step.M[2] * step.g[0] + step.M[0] * step.g[1]) / det;
                if (std::isnan(dh) || std::isnan(ds))
                    break;
                h += float(dh);
                shift += float(ds);
                best = float(step.cost);
            }
            s.sweepResults.push_back(refinedResult(best, h, shift));
        }
    }

    // Mean and sample variance of the height of sample j seen at q in F, over trials with noisy
    // camera positions; NaN with fewer than two valid trials.
    std::pair<float, float> estimateHeightVariance(const ReferenceKeyframe& R, const SamplingFrame& F,
                                                   size_t j, float h) const
    {
        const SamplePoint& s = R.samples[j];
        // The matched pixel is fixed once from the unperturbed poses. Only the camera centres vary
        // in the trials, so the spread shows how strongly the height depends on errors in the
        // camera positions.
        const PixelPoint q = mapPixel(referenceToFrame(R, F, h), s.position);
        std::normal_distribution<double> noise(0.0, kCentreNoise);
        const Pose3d rp = R.frame->pose.toPose3d(), fp = F.pose.toPose3d();
        std::vector<double> heights;
        heights.reserve(kHeightTrials);
        // Each trial draws six numbers from the matcher's shared generator, so the order and
        // number of merged candidates influence later estimates; changing either changes the
        // results.
        for (int32_t trial = 0; trial < kHeightTrials; ++trial) {
            Pose3d a = rp, b = fp;
            for (int k = 0; k < 3; ++k)
                a.m[9 + k] += noise(m.m_random);
            for (int k = 0; k < 3; ++k)
                b.m[9 + k] += noise(m.m_random);
            const TwoViewPoint X = triangulateHeightPair(config.triangulationMethod, a,
                                                         R.frame->image.metadata.intrinsics, s.position,
                                                         b, F.image.metadata.intrinsics, q);
            if (!std::isnan(X[0]) && !std::isnan(X[1]) && !std::isnan(X[2]))
                heights.push_back(X[1]);
        }
        const HeightEstimate estimate = meanAndSampleVariance(heights);
        return {estimate.mean, estimate.variance};
    }

    void mergeCandidates(ReferenceKeyframe& R, const SamplingFrame& F,
                         const std::vector<HeightCandidate>& list, size_t j) const
    {
        SamplePoint& s = R.samples[j];
        ReferenceHeightSamples& S = *s.heights;
        const bool sameFrame = R.frame->key == F.key;
        const float sigma2 = config.observationSigma * config.observationSigma;
        const int32_t count = int32_t(S.bins.size());
        for (const HeightCandidate& candidate : list) {
            // When both images carry the same frame key, the candidate keeps its height and gets
            // the configured variance. Otherwise the mean and variance of the noisy trials replace
            // both.
            float value = candidate.height, variance = sigma2;
            if (!sameFrame)
                std::tie(value, variance) = estimateHeightVariance(R, F, j, candidate.height);
            if (std::isnan(value) || std::isnan(variance) ||
                !(candidate.height >= S.lowest && candidate.height <= S.highest))
                continue;
            // With lowest = −1 and binWidth = 0.05, bounds of 0.16 and 0.24 give first = 23.2 and
            // last = 25.8, so the loop visits bins 23 and 24. The added 1 includes the bin of the
            // upper bound, because the loop end is exclusive.
            const float first = (candidate.lower - S.lowest) / S.binWidth;
            const float last = (candidate.upper - S.lowest) / S.binWidth + 1.0f;
            if (std::isnan(first) || std::isnan(last))
                continue;
            // Limited to the bin count before the conversion, since converting a float outside the
            // integer range is undefined. Candidates reaching past either end are cut to the
            // existing bins.
            const int32_t from = first > 0.0f ? int32_t(std::min(first, float(count))) : 0;
            const int32_t to = last > 0.0f ? int32_t(std::min(last, float(count))) : 0;
            for (int32_t b = from; b < to; ++b) {
                HeightBin& bin = S.bins[size_t(b)];
                // Two candidates of one frame can overlap in a bin. The first offered wins there,
                // which after a sweep is the one with the lower cost.
                if (!bin.offer({R.frame->key, F.key, int32_t(j), value, variance}))
                    continue;
                // Between different frames a bin votes only once its fused variance is below that
                // of a single configured observation; observations within one frame key skip this
                // test.
                if (!sameFrame && !(bin.variance < sigma2 && bin.mean >= global.lowest &&
                                    bin.mean <= global.highest))
                    continue;
                const WorldPoint p = unprojectPixelAtHeight(R.frame->pose,
                                                            R.frame->image.metadata.intrinsics,
                                                            s.position, bin.mean);
                // The global bin follows from the fused mean, not from b. Several bins of a sample
                // can therefore arrive at the same global bin, where the smallest variance stays.
                if (m.m_histogram->insertEntry({R.frame->key, int32_t(j), p[0], p[2], bin.mean, bin.variance}))
                    m.m_histogramChanged = true;
            }
        }
    }

    std::vector<HeightCandidate> candidatesWithFixedBounds(const SamplePoint& s) const
    {
        std::vector<HeightCandidate> list;
        for (const CostAtHeight& r : s.sweepResults)
            if (r.height >= global.lowest && r.height < global.highest)
                list.push_back({r.height, r.height + kRefinedBound, r.height - kRefinedBound, r.cost});
        return list;
    }

    void searchReference(ReferenceKeyframe& R, const SamplingFrame& F) const
    {
        // Must come before the sweep, which reads the segment and step count set here.
        computeSearchSegments(R, F);
        if (!config.skipSweepInFullSearch)
            for (size_t j = 0; j < R.samples.size(); ++j)
                sweepSample(R, F, j);
        for (size_t j = 0; j < R.samples.size(); ++j) {
            SamplePoint& s = R.samples[j];
            if (s.sweepResults.empty())
                continue;
            // Refined results are separate points and not neighbouring steps, so the minimum test
            // does not apply and fixed bounds take the place of neighbour heights.
            if (!s.swept) {
                mergeCandidates(R, F, candidatesWithFixedBounds(s), j);
                continue;
            }
            // NaN costs are left out, as they mark steps without a usable height. If none is
            // usable, u keeps its start value and no step passes the test below.
            float u = FLT_MAX;
            for (const CostAtHeight& r : s.sweepResults)
                if (!std::isnan(r.cost))
                    u = std::min(u, r.cost);
            std::vector<HeightCandidate> list;
            const size_t n = s.sweepResults.size();
            for (size_t k = 0; k < n; ++k) {
                const float h = s.sweepResults[k].height;
                if (std::isnan(h) ||
                    !isLocalCostMinimum(s.sweepResults, k, u, config.minimumHalfWindow, config.costFunction) ||
                    !(h >= global.lowest && h <= global.highest))
                    continue;
                // The heights one pixel before and after bound the candidate. Where a pixel covers
                // a large height range, the observation therefore spreads over more bins.
                const float upper = s.sweepResults[k + 1 < n ? k + 1 : k].height;
                const float lower = s.sweepResults[k > 0 ? k - 1 : k].height;
                list.push_back({h, upper, lower, s.sweepResults[k].cost});
            }
            // Stable, so candidates of equal cost keep their order along the segment and the cut
            // below gives a repeatable choice.
            std::stable_sort(list.begin(), list.end(),
                             [](const HeightCandidate& a, const HeightCandidate& b) { return a.cost < b.cost; });
            if (list.size() > size_t(std::max(config.candidatesPerSample, 0)))
                list.resize(size_t(std::max(config.candidatesPerSample, 0)));
            // Kept for refinement in later frames. A sweep without minima stores an empty list,
            // which leaves refineCandidates nothing to do until another sweep finds some.
            s.candidates = list;
            mergeCandidates(R, F, list, j);
        }
    }

    void refineReference(ReferenceKeyframe& R, const SamplingFrame& F) const
    {
        for (size_t j = 0; j < R.samples.size(); ++j) {
            SamplePoint& s = R.samples[j];
            if (s.isConverged(config.convergedSigma))
                continue;
            // Needed because refineCandidates appends and may return without writing; old results
            // would otherwise be merged again as observations of this frame.
            s.sweepResults.clear();
            refineCandidates(R, F, j);
            mergeCandidates(R, F, candidatesWithFixedBounds(s), j);
        }
    }
};

void ColorSamplingSearch::placeSamples(ReferenceKeyframe& reference) const
{
    const SamplingFrame& frame = *reference.frame;
    const ColorSamplingHeightMatcher::Config& config = m.m_config;
    std::vector<PixelPoint> points;
    switch (config.samplingMode) {
    case 0:
        points = fixedSamplePattern(frame.image.width, frame.image.height, config.samplePointCount);
        break;
    case 1:
        points = gradientGridSamples(frame.image, nullptr, config.samplePointCount);
        break;
    case 2: {
        // A frame without a mask is sampled as in mode 1, since null turns the masking off.
        const bool masked = frame.mask.width > 0 && frame.mask.height > 0;
        points = gradientGridSamples(frame.image, masked ? &frame.mask : nullptr, config.samplePointCount);
        break;
    }
    default:
        break;
    }
    if (config.debugSampleDrawings && (config.samplingMode == 1 || config.samplingMode == 2))
        showSamplingPoints(frame.image, frame.key, points);
    // A sample whose patch would reach past the image (an empty grid cell's (−0.5, −0.5) among
    // them) is dropped.
    const EntryHistogram& global = *m.m_histogram;
    for (const PixelPoint& p : points) {
        SamplePoint s;
        if (!cutPatch(frame.image, p, std::max(config.patchSize, 1), s.patchValues, s.patchPositions))
            continue;
        s.position = p;
        // The bins copy the bounds and width of the global histogram, which must therefore exist
        // before samples are placed. They start empty, so nothing carries over from samples of
        // earlier references.
        s.heights = std::make_shared<ReferenceHeightSamples>(frame.key, global.lowest, global.highest,
                                                             global.binWidth);
        reference.samples.push_back(std::move(s));
    }
}

void ColorSamplingSearch::searchReference(ReferenceKeyframe& R, const SamplingFrame& F) const
{
    // The searcher only holds references and lives for this one call; results remain in the
    // reference's samples and in the matcher.
    ColorSamplingSearcher{m, m.m_config, *m.m_histogram}.searchReference(R, F);
}

void ColorSamplingSearch::refineReference(ReferenceKeyframe& R, const SamplingFrame& F) const
{
    ColorSamplingSearcher{m, m.m_config, *m.m_histogram}.refineReference(R, F);
}

WorldPoint ColorSamplingSearch::unprojectSample(const ReferenceKeyframe& R, size_t j, float h) const
{
    return unprojectPixelAtHeight(R.frame->pose, R.frame->image.metadata.intrinsics,
                                  R.samples[j].position, h);
}

} // namespace planes
} // namespace bv
