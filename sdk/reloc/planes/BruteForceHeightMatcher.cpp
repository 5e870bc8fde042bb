/*
 * Finds horizontal planes, each a constant world y, by trying many heights for a grid of image
 * patches. Each patch of the current grey frame is warped into the stored keyframes at each
 * candidate height, and the minima of the resulting residual curve vote into a histogram of
 * heights. Votes gather in a global histogram over a time window, and its peaks are taken as
 * planes. Samples with a candidate near a peak become inliers, whose heights are triangulated
 * again and fused into one running estimate per bin. The histogram, the estimates and the
 * keyframes persist between frames, and processFrame runs the steps in the order they depend on.
 */
#include "reloc/planes/BruteForceHeightMatcher.h"

#include "debug/random/MTRand.h"
#include "frames/codecs/ImageFiles.h"
#include "reloc/planes/ColorSamplingViews.h"
#include "reloc/planes/PlaneHeightTriangulation.h"
#include "slam/geometry/CameraProjection.h"
#include "slam/records/ImageSampling.h"
#include "tracking/dense/variants/planes/HistogramDistances.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>

namespace bv {
namespace planes {

namespace {

// Marks a height at which no keyframe holds the whole warped patch; computeResidualCurve leaves
// such heights out of the curve.
constexpr float kUnsetResidual = std::numeric_limits<float>::quiet_NaN();
// The pattern: 60 pixels between columns, 40 between rows.
constexpr int32_t kPatternColumnStep = 60, kPatternRowStep = 40;
// The voting rule of a residual curve: how far above the smallest residual a minimum may lie,
// and how deep its walls must be.
constexpr float kVoteRelativeRise = 1.5f, kVoteAbsoluteRise = 16.0f, kVoteWallRatio = 0.9f;
// Start estimates: heights uniform in [−100, 100) metres, variance 100² (uninformative).
constexpr uint32_t kStartSeed = 7;
constexpr double kStartRange = 100.0;
constexpr float kStartVariance = 10000.0f;
// Debug views: columns per sample in the search view, half side of a height square (metres),
// the full-scale residual, the full bars of the histogram views, the sigma scale of the plane view.
constexpr int32_t kSearchColumns = 10;
constexpr float kSquareHalfSide = 0.1f;
constexpr float kResidualScale = 32.0f;
constexpr float kGlobalFullBar = 800.0f, kFrameFullBar = 10.0f;
constexpr int32_t kStdViewWidth = 20;
constexpr float kConvergedSigmaView = 0.01f;
constexpr DrawColor kWhiteText{255, 255, 255};

// True when the whole patch lies inside the image, which lets processFrame read its pixels without
// further checks.
bool patchFits(int32_t x, int32_t y, int32_t patchSize, int32_t width, int32_t height)
{
    // Truncated, so a patch of 7 covers x - 3 to x + 3, and an even patch of 8 covers x - 4 to x +
    // 3.
    const int32_t half = int32_t(float(patchSize) * 0.5f);
    return patchSize > 0 && x - half >= 0 && y - half >= 0 && x - half + patchSize <= width &&
           y - half + patchSize <= height;
}

// Needs an image with four bytes per pixel and a position inside it; neither is checked here.
void putRgba(CameraImage& image, int32_t x, int32_t y, RampColor c, uint8_t alpha)
{
    uint8_t* p = image.pixels.data() + int64_t(y) * image.stride + int64_t(x) * 4;
    p[0] = c[0], p[1] = c[1], p[2] = c[2], p[3] = alpha;
}

} // namespace

// Lays a square grid around the image centre. Counts other than 1, 9, 16 and 25 give no points,
// and points whose patch would leave the image are dropped, so the result can be shorter than
// count.
std::vector<SamplePixel> bruteForceSamplePattern(int32_t width, int32_t height, int32_t count,
                                                 int32_t patchSize)
{
    int32_t side = 0;
    switch (count) {
    case 1:
        side = 1;
        break;
    case 9:
        side = 3;
        break;
    case 16:
        side = 4;
        break;
    case 25:
        side = 5;
        break;
    default:
        return {};
    }
    const int32_t cx = int32_t(double(width) * 0.5), cy = int32_t(double(height) * 0.5);
    // Centres the grid for odd and even sides alike. In a 640 by 480 image a side of 3 gives
    // columns 260, 320, 380 and rows 200, 240, 280; a side of 4 has middle 1.5 and gives columns
    // 230, 290, 350, 410.
    const double middle = double(side - 1) * 0.5;
    std::vector<SamplePixel> points;
    for (int32_t r = 0; r < side; ++r)
        for (int32_t c = 0; c < side; ++c) {
            const int32_t x = int32_t((double(c) - middle) * kPatternColumnStep + cx);
            const int32_t y = int32_t((double(r) - middle) * kPatternRowStep + cy);
            if (patchFits(x, y, patchSize, width, height))
                points.push_back({x, y});
        }
    return points;
}

std::vector<float> bruteForceCandidateHeights(float ty, const PlaneHeightMatcher::Config& config)
{
    std::vector<float> heights;
    // A zero or negative step would keep the loop below from ending; the negated test also catches
    // NaN.
    if (!(config.searchStep > 0.0f))
        return heights;
    // The range is relative to the camera's y and leaves out its far end: ty 1, offsets 0.5 and 2
    // and step 0.5 give 1.5, 2 and 2.5.
    for (float h = ty + config.searchNearOffset; h < ty + config.searchFarOffset; h += config.searchStep)
        heights.push_back(h);
    return heights;
}

// Turns the distinct minima of a residual curve into weighted votes. Neighbours are taken by
// position in the curve, so where heights were left out they can be more than one search step
// apart.
std::vector<CurveVote> bruteForceCurveVotes(const std::vector<CostAtHeight>& curve, float lowest, float highest)
{
    // The smallest cost is taken over the whole curve, including the two points at each end that
    // cannot vote themselves.
    float least = FLT_MAX;
    for (const CostAtHeight& p : curve)
        least = std::min(least, p.cost);
    std::vector<CurveVote> votes;
    // Two neighbours are needed on both sides, so a curve of fewer than five points casts no vote.
    for (size_t i = 2; i + 2 < curve.size(); ++i) {
        const float r = curve[i].cost, h = curve[i].height;
        float wall = r;
        for (size_t k = i - 2; k <= i + 2; ++k)
            wall = std::max(wall, curve[k].cost);
        // Costs must not fall going outwards on either side, and the wall test rejects a flat run
        // of positive costs. For 20, 12, 8, 10, 18 the middle point passes: it is the least, and 8
        // is below 0.9 · 20 = 18. Were the least elsewhere 6, its limit would be 1.5 · 6 = 9, so
        // it would still pass, with weight 6 / 8 = 0.75. A zero cost gets weight 1 instead of a
        // division by zero.
        if (r <= kVoteRelativeRise * least && r <= least + kVoteAbsoluteRise && r <= curve[i + 1].cost &&
            curve[i + 1].cost <= curve[i + 2].cost && r <= curve[i - 1].cost &&
            curve[i - 1].cost <= curve[i - 2].cost && r <= kVoteWallRatio * wall && h >= lowest && h < highest)
            votes.push_back({r, h, r > 0.0f ? least / r : 1.0f});
    }
    return votes;
}

CandidateMinima bruteForceCandidates(const std::vector<CurveVote>& votes, int32_t candidatesPerSample)
{
    CandidateMinima minima, taken;
    for (const CurveVote& v : votes)
        minima.emplace(v.residual, v.height);
    // Raised to at least 1, so a sample with votes keeps a candidate even when the setting is zero
    // or negative.
    const size_t limit = size_t(std::max(candidatesPerSample, 1));
    for (const auto& entry : minima) {
        taken.insert(entry);
        if (taken.size() >= limit)
            break;
    }
    return taken;
}

std::vector<BinHeightEstimate> bruteForceStartEstimates(size_t bins)
{
    // The fixed seed gives the same start heights on every run.
    MTRand generator(kStartSeed);
    std::vector<BinHeightEstimate> estimates;
    estimates.reserve(bins);
    for (size_t b = 0; b < bins; ++b) {
        const double u = generator.nextDouble();
        // Maps u from [0, 1) to the start range: 0.75 becomes 50 and 0.25 becomes -50. The large
        // variance lets the first measurement in a bin outweigh this value almost entirely.
        estimates.push_back({float((2.0 * u - 1.0) * kStartRange), kStartVariance});
    }
    return estimates;
}

// The generator that refineInlierHeights uses for its jitter also starts from a fixed seed, so its
// sequence is repeatable.
BruteForceHeightMatcher::BruteForceHeightMatcher(const Config& config) : m_random(0), m_config(config) {}

void BruteForceHeightMatcher::processFrame(const CameraImage& image, const Pose3f& pose, const CameraImage&)
{
    // The first accepted frame fixes the histogram's range from its camera height, which a NaN
    // pose could not give.
    if ((!m_globalHistogram && pose.hasNaN()) || !isUsableGreyImage(image))
        return;
    // Shared ownership, because updateKeyframes may keep this frame as a keyframe after the next
    // frame has replaced m_current.
    m_current = std::make_shared<FrameData>(image, pose);
    const float ty = pose.m[10];
    if (!m_globalHistogram) {
        // The range is set once, around the first camera height, and does not follow the camera
        // later.
        m_globalHistogram = std::make_unique<HeightHistogram>(0, ty + m_config.histogramLowOffset,
                                                              ty + m_config.histogramHighOffset,
                                                              m_config.histogramBinWidth);
        // One estimate per histogram bin, so both are indexed alike.
        m_planeEstimates = bruteForceStartEstimates(m_globalHistogram->bins.size());
    }
    // The pattern is laid out for the first image's size and then reused. If no point fitted, the
    // list is still empty and the next frame tries again.
    if (m_samplePoints.empty())
        m_samplePoints = bruteForceSamplePattern(image.width, image.height, m_config.samplePointCount,
                                                 m_config.patchSize);
    const HeightHistogram& global = *m_globalHistogram;

    // The current patches; a sample whose patch leaves this image (of another size) is skipped.
    const int32_t a = m_config.patchSize, half = int32_t(float(a) * 0.5f);
    // Patches keep the index of their sample point. One left empty makes computeResidualCurve
    // return an empty curve.
    m_currentPatches.assign(m_samplePoints.size(), {});
    for (size_t j = 0; j < m_samplePoints.size(); ++j) {
        const auto [x, y] = m_samplePoints[j];
        if (!patchFits(x, y, a, image.width, image.height))
            continue;
        std::vector<float>& patch = m_currentPatches[j];
        patch.reserve(size_t(a) * size_t(a));
        // Stored row by row, the order in which patchResidual fills its warped patch, so the two
        // compare element by element.
        for (int32_t r = 0; r < a; ++r) {
            const uint8_t* row = m_current->image.pixels.data() + int64_t(y + r - half) * m_current->image.stride;
            for (int32_t c = 0; c < a; ++c)
                patch.push_back(float(row[x + c - half]));
        }
    }

    std::shared_ptr<CameraImage> planesView, searchView;
    if (m_config.debugImages) {
        planesView = makeSharedRgbaImage();
        convertGrayToRgba(m_current->image, *planesView);
        searchView = makeSharedRgbaImage();
        fillOpaqueBlack(*searchView, kSearchColumns * int32_t(m_samplePoints.size()), int32_t(global.bins.size()));
    }

    // Uses the global histogram's range and bin width, so bins match one to one when
    // storeFrameVotes adds and later subtracts them.
    HeightHistogram frameVotes(frameTimeMilliseconds(image.metadata), global.lowest, global.highest, global.binWidth);
    std::vector<CandidateMinima> candidates;
    candidates.reserve(m_samplePoints.size());
    for (size_t j = 0; j < m_samplePoints.size(); ++j) {
        const std::vector<CostAtHeight> curve = computeResidualCurve(j, searchView.get());
        const std::vector<CurveVote> votes = bruteForceCurveVotes(curve, global.lowest, global.highest);
        for (const CurveVote& v : votes) {
            const int32_t b = frameVotes.binOf(v.height);
            if (b >= 0)
                frameVotes.bins[size_t(b)] += v.weight;
        }
        // Pushed even when empty, so that index j still means the same sample in
        // extractPlanesAndInliers.
        candidates.push_back(bruteForceCandidates(votes, m_config.candidatesPerSample));
        if (planesView && !candidates.back().empty()) {
            const DrawColor colour = itemColor(int64_t(j) + 2);
            const PixelPoint pixel{float(m_samplePoints[j][0]) + 0.5f, float(m_samplePoints[j][1]) + 0.5f};
            for (const auto& [residual, h] : candidates.back()) {
                // A 0.2 m square on the plane where the sample's ray meets it.
                const WorldPoint centre = unprojectPixelAtHeight(*m_current, pixel, h);
                const float dx[4] = {-1, 1, 1, -1}, dz[4] = {-1, -1, 1, 1};
                DrawPoint corners[4];
                for (int k = 0; k < 4; ++k) {
                    const BVVector3<float> inCamera = m_current->inversePose *
                        BVVector3<float>{centre[0] + dx[k] * kSquareHalfSide, h, centre[2] + dz[k] * kSquareHalfSide};
                    const bv::PixelPoint q = projectPointDistorted(inCamera, image.metadata.intrinsics, true);
                    corners[k] = {q.x, q.y};
                }
                for (int k = 0; k < 4; ++k)
                    drawLine(*planesView, corners[k], corners[(k + 1) % 4], colour, 1, 0.0f, false);
            }
            drawCircle(*planesView, {pixel[0] - 0.5f, pixel[1] - 0.5f}, 3, colour, -1);
        }
    }
    if (planesView && viewVerbosityReaches(1)) {
        showView(planesView, bruteForceViewLabel::kPlanes);
        showView(searchView, bruteForceViewLabel::kSearch);
    }

    // Runs after the residual curves, so those compared the frame with earlier keyframes and not
    // with itself. The votes must then be in the global histogram before its peaks are searched,
    // and the refinement needs the inliers found from those peaks.
    updateKeyframes();
    storeFrameVotes(frameVotes);
    m_lastInliers = extractPlanesAndInliers(candidates);
    refineInlierHeights(m_lastInliers);
}

std::vector<CostAtHeight> BruteForceHeightMatcher::computeResidualCurve(size_t j, CameraImage* searchImage) const
{
    std::vector<CostAtHeight> curve;
    const PixelPoint pixel{float(m_samplePoints[j][0]) + 0.5f, float(m_samplePoints[j][1]) + 0.5f};
    const WorldPoint d = pixelRayDirection(m_current->cameraPose, m_current->image.metadata.intrinsics, pixel);
    const float length = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    // Rays that do not point towards positive y are not searched. The negated test also rejects a
    // NaN direction.
    if (!(d[1] / length > 0.0f) || m_currentPatches[j].empty())
        return curve;
    const HeightHistogram& global = *m_globalHistogram;
    for (float h : bruteForceCandidateHeights(m_current->cameraPose.m[10], m_config)) {
        const float r = patchResidual(j, h);
        if (!std::isnan(r))
            curve.push_back({r, h});
        if (!searchImage)
            continue;
        // Heights outside the histogram's range stay in the curve but have no row in the search
        // view.
        const float row = (h - global.lowest) / global.binWidth;
        if (!(row >= 0.0f && row < float(global.bins.size())))
            continue;
        const RampColor c = rampColor(r, 0.0f, kResidualScale);
        // The last of a sample's columns stays black and separates it from the next sample.
        for (int32_t x = int32_t(j) * kSearchColumns; x < int32_t(j) * kSearchColumns + kSearchColumns - 1; ++x)
            putRgba(*searchImage, x, int32_t(row), c, 255);
    }
    return curve;
}

// Averages the patch difference over the usable keyframes and then over the pixels. With a patch
// size of 7 and two keyframes at 490 and 980, the result is 1470 / 2 / 49 = 15, so residuals stay
// comparable between patch sizes and keyframe counts.
float BruteForceHeightMatcher::patchResidual(size_t j, float h) const
{
    const int32_t a = m_config.patchSize, half = int32_t(float(a) * 0.5f);
    const float x = float(m_samplePoints[j][0]), y = float(m_samplePoints[j][1]);
    const std::vector<float>& values = m_currentPatches[j];
    std::vector<float> warped(values.size());
    const bool meanFree = m_config.costFunction == kHistogramCenteredL1;
    double total = 0;
    int32_t used = 0;
    for (const auto& [key, keyframe] : m_keyframes) {
        // Maps pixels of the current image to the keyframe's image, assuming they show the plane
        // at height h.
        const PlaneHomography H = FramePair{*keyframe, *m_current}.homographyAtHeight(h);
        const CameraImage& target = keyframe->image;
        bool inside = true;
        // The corners are tried first because they rule out most misplaced patches without any
        // sampling.
        for (const PixelPoint corner : {PixelPoint{x - half + 0.5f, y - half + 0.5f}, PixelPoint{x + half + 0.5f, y - half + 0.5f},
                                        PixelPoint{x - half + 0.5f, y + half + 0.5f}, PixelPoint{x + half + 0.5f, y + half + 0.5f}}) {
            const PixelPoint q = mapPixel(H, corner);
            inside = inside && slam::containsSamplePoint(target, q[0], q[1]);
        }
        // Every warped pixel is checked too: a plane seen edge-on folds the patch.
        for (int32_t r = 0; r < a && inside; ++r)
            for (int32_t c = 0; c < a && inside; ++c) {
                const PixelPoint q = mapPixel(H, {x + float(c - half) + 0.5f, y + float(r - half) + 0.5f});
                inside = slam::containsSamplePoint(target, q[0], q[1]);
                if (inside)
                    warped[size_t(r) * size_t(a) + size_t(c)] = slam::sampleBilinear(target, q[0], q[1]);
            }
        // A keyframe counts only with a complete patch. The buffer is reused, so a partly filled
        // one would still hold values from the keyframe before.
        if (!inside)
            continue;
        ++used;
        total += meanFree ? histogramDistanceCenteredL1(values, warped.data())
                          : histogramDistanceL1(values, warped.data());
    }
    // Without a usable keyframe the average would divide by zero.
    if (used == 0)
        return kUnsetResidual;
    return float(total / double(used) / double(a * a));
}

// Drops at most one expired keyframe per call, then stores the current frame if there is no last
// keyframe or the camera has moved far enough from it. Returns the new key, or -1 when the frame
// is not stored.
int64_t BruteForceHeightMatcher::updateKeyframes()
{
    const double now = midExposureSeconds(m_current->image.metadata);
    if (!m_keyframes.empty()) {
        const auto oldest = m_keyframes.begin();
        if (midExposureSeconds(oldest->second->image.metadata) < now - double(m_config.referenceWindowSeconds)) {
            // Worked out before the erase, which invalidates the iterator.
            const bool wasLast = m_hasLastKeyframe && oldest->first == m_lastKeyframe;
            m_keyframes.erase(oldest);
            // m_lastKeyframe must name a stored keyframe, because the at() call below throws for a
            // missing key; it therefore falls back to the newest one left.
            if (wasLast) {
                m_hasLastKeyframe = !m_keyframes.empty();
                if (m_hasLastKeyframe)
                    m_lastKeyframe = std::prev(m_keyframes.end())->first;
            }
        }
    }
    if (m_hasLastKeyframe &&
        !hasMovedBeyond(m_current->inversePose, m_keyframes.at(m_lastKeyframe)->cameraPose,
                        m_config.newReferenceDistance, m_config.newReferenceAngleDegrees))
        return -1;
    // Keys are times in milliseconds; if the key is already stored, emplace keeps the old frame.
    const int64_t key = frameTimeMilliseconds(m_current->image.metadata);
    m_keyframes.emplace(key, m_current);
    m_hasLastKeyframe = true;
    m_lastKeyframe = key;
    return key;
}

void BruteForceHeightMatcher::storeFrameVotes(const HeightHistogram& votes)
{
    std::vector<float>& global = m_globalHistogram->bins;
    // A frame whose key is already present adds its votes to the stored histogram, so that they
    // leave the global one with it.
    const auto [stored, added] = m_frameHistograms.emplace(votes.key, votes);
    if (!added)
        for (size_t b = 0; b < global.size() && b < votes.bins.size(); ++b)
            stored->second.bins[b] += votes.bins[b];
    for (size_t b = 0; b < global.size() && b < votes.bins.size(); ++b)
        global[b] += votes.bins[b];

    const double now = midExposureSeconds(m_current->image.metadata);
    // The emplace above guarantees at least one entry, so begin() can be read. At most one expired
    // histogram leaves per frame.
    const auto oldest = m_frameHistograms.begin();
    if (millisecondsToSeconds(oldest->first) < now - double(m_config.referenceWindowSeconds)) {
        // The votes are taken back out of the global histogram before the erase destroys the
        // record of them.
        for (size_t b = 0; b < global.size() && b < oldest->second.bins.size(); ++b)
            global[b] -= oldest->second.bins[b];
        m_frameHistograms.erase(oldest);
    }
}

std::vector<InlierSample> BruteForceHeightMatcher::extractPlanesAndInliers(
    const std::vector<CandidateMinima>& candidates)
{
    const HeightHistogram& global = *m_globalHistogram;
    // The peaks are bin numbers found on a smoothed result; the stored bins stay unsmoothed so
    // that later subtractions match what was added.
    m_lastPeaks = findLocalMaximumPeaks(smoothHeightBins(global.bins), m_config.peaksPerUpdate,
                                        m_config.minPeakWeight);
    std::vector<float> peakHeights;
    for (int32_t k : m_lastPeaks)
        peakHeights.push_back(global.binHeight(k));
    std::vector<InlierSample> inliers;
    std::vector<int32_t> inlierPeakBins;
    for (size_t j = 0; j < candidates.size(); ++j) {
        std::vector<float> heights;
        for (const auto& entry : candidates[j])
            heights.push_back(entry.second);
        // Gives the index of the matching candidate and of its peak; a negative first index means
        // that no candidate is near a peak.
        const auto [c, peak] = firstInlierCandidate(heights, peakHeights, m_config.inlierDistance);
        if (c < 0)
            continue;
        // The inlier keeps its own candidate height and not the peak's. Its peak bin goes into a
        // parallel list that colours the debug view.
        inliers.push_back({m_samplePoints[j][0], m_samplePoints[j][1], heights[size_t(c)]});
        inlierPeakBins.push_back(m_lastPeaks[size_t(peak)]);
    }
    if (m_config.debugImages)
        showInlierViews(inliers, inlierPeakBins);
    return inliers;
}

void BruteForceHeightMatcher::showInlierViews(const std::vector<InlierSample>& inliers,
                                              const std::vector<int32_t>& peakBins) const
{
    if (!viewVerbosityReaches(2))
        return;
    const HeightHistogram& global = *m_globalHistogram;
    const int32_t n = int32_t(global.bins.size());
    auto inlierView = makeSharedRgbaImage();
    if (convertGrayToRgba(m_current->image, *inlierView)) {
        for (size_t i = 0; i < inliers.size(); ++i) {
            const RampColor c = rampColor(float(peakBins[i]), 0.0f, float(n));
            drawCircle(*inlierView, {float(inliers[i].x), float(inliers[i].y)}, 20, {c[0], c[1], c[2]}, 1);
        }
        showView(inlierView, bruteForceViewLabel::kInliers);
    }
    auto histogramView = makeSharedRgbaImage();
    drawHistogramBars(*histogramView, global, kGlobalFullBar);
    recolourPeakRows(*histogramView, m_lastPeaks, n);
    showView(histogramView, bruteForceViewLabel::kGlobalHistogram);
    if (m_frameHistograms.empty())
        return;
    auto frameView = makeSharedRgbaImage();
    drawHistogramBars(*frameView, std::prev(m_frameHistograms.end())->second, kFrameFullBar);
    showView(frameView, bruteForceViewLabel::kFrameHistogram);
}

// Measures each inlier's height again from its matches in the keyframes and fuses the result into
// the estimate of its bin. The estimates carry over from frame to frame and, unlike the votes, are
// not taken back when a frame expires.
void BruteForceHeightMatcher::refineInlierHeights(const std::vector<InlierSample>& inliers)
{
    const HeightHistogram& global = *m_globalHistogram;
    const KV::Intrinsics& in = m_current->image.metadata.intrinsics;
    std::vector<HeightEstimate> statistics;
    statistics.reserve(inliers.size());
    for (const InlierSample& s : inliers) {
        const PixelPoint pixel{float(s.x) + 0.5f, float(s.y) + 0.5f};
        std::vector<double> heights;
        for (const auto& [key, keyframe] : m_keyframes) {
            // The match is not searched for but predicted by the homography at the inlier's
            // candidate height.
            const PixelPoint match = mapPixel(FramePair{*keyframe, *m_current}.homographyAtHeight(s.height), pixel);
            collectJitteredHeights(m_random, m_current->cameraPose, in, pixel, keyframe->cameraPose,
                                   keyframe->image.metadata.intrinsics, match, heights);
        }
        // One entry per inlier, including unusable ones, so index i is valid in both lists; NaN
        // entries are skipped below.
        statistics.push_back(meanAndSampleVariance(heights));
    }
    const bool views = m_config.debugImages && viewVerbosityReaches(2);
    if (views) {
        auto stdView = makeSharedRgbaImage();
        if (convertGrayToRgba(m_current->image, *stdView)) {
            for (size_t i = 0; i < inliers.size(); ++i) {
                if (std::isnan(statistics[i].variance))
                    continue;
                const DrawPoint at{float(inliers[i].x), float(inliers[i].y)};
                drawCircle(*stdView, at, 3, itemColor(int64_t(i) + 2), -1);
                char text[64];
                std::snprintf(text, sizeof text, "Std(y):%fm", std::sqrt(statistics[i].variance));
                drawText(*stdView, text, at, 0.5f, kWhiteText, 1);
            }
            showView(stdView, bruteForceViewLabel::kInlierStd);
        }
    }
    // Each inlier's height, a Gaussian, multiplies into its bin's estimate.
    for (size_t i = 0; i < inliers.size(); ++i) {
        const float v = statistics[i].variance, mean = statistics[i].mean;
        if (std::isnan(v) || std::isnan(mean))
            continue;
        // The bin comes from the candidate height, not from the triangulated mean. With lowest 0
        // and width 0.5, height 1.3 gives 2.6 and so bin 2.
        const float bin = (inliers[i].height - global.lowest) / global.binWidth;
        if (!(bin >= 0.0f && bin < float(m_planeEstimates.size())))
            continue;
        BinHeightEstimate& e = m_planeEstimates[size_t(bin)];
        // The product of two Gaussians weights each mean by the other's variance. An estimate of 2
        // with variance 3 and a measurement of 6 with variance 1 give mean (3 · 6 + 1 · 2) / 4 = 5
        // and variance 3 · 1 / 4 = 0.75. The mean is updated first because it needs the old
        // variance.
        const double scale = 1.0 / (double(v) + double(e.variance));
        e.mean = float((double(e.variance) * mean + double(v) * e.mean) * scale);
        e.variance = float(double(e.variance) * v * scale);
    }
    if (views) {
        auto planeView = makeSharedRgbaImage();
        planeView->allocate(kStdViewWidth, int32_t(m_planeEstimates.size()), 4);
        for (int32_t b = 0; b < planeView->height; ++b) {
            // Capped at 1, the top of the colour ramp, since untouched bins still have a sigma of
            // 100.
            const float sigma = std::min(std::sqrt(m_planeEstimates[size_t(b)].variance), 1.0f);
            const RampColor ramp = rampColor(sigma, 0.0f, 1.0f);
            // The left half of a row shows the ramp, and the right half turns green once sigma
            // falls below the converged limit.
            const RampColor flag = sigma < kConvergedSigmaView ? RampColor{0, 255, 0} : RampColor{0, 0, 0};
            for (int32_t x = 0; x < kStdViewWidth; ++x)
                putRgba(*planeView, x, b, x < kStdViewWidth / 2 ? ramp : flag, 1);
        }
        showView(planeView, bruteForceViewLabel::kPlaneStd);
    }
}

} // namespace planes
} // namespace bv
