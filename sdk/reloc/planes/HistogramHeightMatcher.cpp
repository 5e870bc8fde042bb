/*
 * Finds horizontal planes by letting patch samples vote for heights over many frames. For each
 * usable grey frame, processFrame refreshes the references, sweeps their samples against the
 * frame, adds the votes to one global height histogram and takes its peaks. Samples with a
 * candidate near a peak get their height refined, and those that settle go into m_converged, which
 * clusterPlanes groups into m_planes by mean shift. The order matters: findInlierSamples reads the
 * candidates that voteReference wrote for the same frame, and the helpers that expire old data
 * take the current time from m_current.
 */
#include "reloc/planes/HistogramHeightMatcher.h"

#include "frames/codecs/ImageFiles.h"
#include "reloc/planes/ColorSamplingViews.h"
#include "reloc/planes/ReferencePatchViews.h"
#include "slam/geometry/CameraProjection.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace bv {
namespace planes {

namespace {

// The mean-shift kernel: its reach (metres) and exp(−kKernelSharpness · d²) within it.
constexpr float kKernelReach = 0.03f;
// At 0.01 m the weight is exp(−0.5), about 0.61; at the reach of 0.03 m it is exp(−4.5), about
// 0.011, so little weight is lost at the cut-off.
constexpr float kKernelSharpness = 5000.0f;
constexpr int32_t kMeanShiftStarts = 10;
constexpr int32_t kMeanShiftSteps = 100;
// A climb ends early once its centre comes within this of height 0.
constexpr float kMeanShiftStop = 0.001f;
// Two modes of equal support are one when their squared distance is below this (m²).
constexpr float kSameModeSquared = 1.1920929e-6f;
// A cluster of fewer converged samples is no plane.
constexpr size_t kMinPlaneMembers = 10;
// The global histogram view: a full bar at this vote sum.
constexpr float kFullVoteBar = 800.0f;
constexpr int32_t kInlierCircleRadius = 20;

float kernel(float d)
{
    return std::fabs(d) > kKernelReach ? 0.0f : std::exp(-kKernelSharpness * d * d);
}

} // namespace

// Each climb starts at one of the given heights and repeatedly moves its centre to the
// kernel-weighted mean of the heights in reach. Its support is the count from the last pass, taken
// around the centre before the final move. The result is sorted by ascending support, then by
// centre, and is empty when there are no heights.
std::vector<HeightMode> meanShiftModes(const std::vector<float>& heights)
{
    std::vector<HeightMode> modes;
    if (heights.empty())
        return modes;
    // A fresh generator with a fixed seed makes the result depend on the heights alone. Starts may
    // repeat; such climbs end in the same mode and are dropped as known below.
    std::mt19937 generator(0);
    for (int32_t start = 0; start < kMeanShiftStarts; ++start) {
        float g = heights[size_t(generator() % uint32_t(heights.size()))];
        int32_t support = 0;
        for (int32_t step = 0; step < kMeanShiftSteps; ++step) {
            double sw = 0, swh = 0;
            support = 0;
            for (float h : heights) {
                const float w = kernel(h - g);
                if (w > 0.0f) {
                    ++support;
                    sw += w;
                    swh += double(w) * h;
                }
            }
            if (!(sw > 0.0))
                break;
            g = float(swh / sw);
            if (std::fabs(g) <= kMeanShiftStop)
                break;
        }
        const HeightMode mode{support, g};
        const bool known = std::any_of(modes.begin(), modes.end(), [&](const HeightMode& m) {
            return m.support == mode.support && (m.centre - mode.centre) * (m.centre - mode.centre) < kSameModeSquared;
        });
        if (!known)
            modes.insert(std::upper_bound(modes.begin(), modes.end(), mode,
                                          [](const HeightMode& a, const HeightMode& b) {
                                              return a.support != b.support ? a.support < b.support
                                                                            : a.centre < b.centre;
                                          }),
                         mode);
    }
    return modes;
}

// Gives one list per mode, in the order of modes, holding indices into heights. Lists may overlap,
// since a height within reach of two modes joins both. With a centre of 1.00, heights 0.98 and
// 1.02 belong and 1.04 does not.
std::vector<std::vector<int32_t>> collectModeMembers(const std::vector<HeightMode>& modes,
                                                     const std::vector<float>& heights)
{
    std::vector<std::vector<int32_t>> clusters;
    for (const HeightMode& mode : modes) {
        std::vector<int32_t> members;
        for (size_t k = 0; k < heights.size(); ++k)
            if (kernel(heights[k] - mode.centre) > 0.0f)
                members.push_back(int32_t(k));
        clusters.push_back(std::move(members));
    }
    return clusters;
}

HistogramHeightMatcher::HistogramHeightMatcher(const Config& config)
    : m_random(0), m_sweep(config), m_config(config)
{
}

void HistogramHeightMatcher::processFrame(const CameraImage& image, const Pose3f& pose, const CameraImage&)
{
    if ((!m_histogram && pose.hasNaN()) || !isUsableGreyImage(image))
        return;
    // The range is set once, around m[10] of the first accepted pose, and does not move with later
    // frames. Each pair histogram copies it, so that bins can be added and subtracted by index.
    if (!m_histogram)
        m_histogram = std::make_unique<HeightHistogram>(0, pose.m[10] + m_config.histogramLowOffset,
                                                        pose.m[10] + m_config.histogramHighOffset,
                                                        m_config.histogramBinWidth);
    m_current = std::make_shared<FrameData>(image, pose);
    // References are updated before the loops, so a new one is already in the map; the key tests
    // below then keep a reference with this frame's key from being matched against the frame.
    updateReferences();
    const int64_t key = frameTimeMilliseconds(image.metadata);
    const HeightHistogram& global = *m_histogram;
    for (auto& [referenceKey, reference] : m_references) {
        if (referenceKey == key)
            continue;
        HeightHistogram votes(key, global.lowest, global.highest, global.binWidth);
        voteReference(*reference, votes, *m_current);
        storePairVotes(votes, referenceKey);
    }
    // Peaks are taken once the votes of all matched references are in, so each reference is
    // checked against the same set.
    m_lastPeaks = findPeaks();
    std::vector<EntryKey> newlyConverged;
    for (auto& [referenceKey, reference] : m_references)
        if (referenceKey != key)
            refineInlierSamples(*reference, *m_current, findInlierSamples(*reference, m_lastPeaks), newlyConverged);
    clusterPlanes(newlyConverged);
}

void HistogramHeightMatcher::updateReferences()
{
    // The map is sorted by key, so begin() has the smallest key. At most one reference leaves per
    // frame, before the check for a new one, which then sees the reduced set.
    const double now = midExposureSeconds(m_current->image.metadata);
    // An expired reference leaves; its pair histograms and converged samples stay.
    if (!m_references.empty() &&
        m_references.begin()->second->midExposure < now - double(m_config.referenceWindowSeconds))
        m_references.erase(m_references.begin());
    if (!isNewReferenceDue(m_references, m_current->inversePose, m_config))
        return;
    // The fixed pattern, whatever the sampling mode.
    std::shared_ptr<PatchReference> reference = m_sweep.makeReference(*m_current, 0);
    m_references.emplace(reference->key, std::move(reference));
}

// Sweeps each sample over heights relative to m[10] of the reference's pose and turns the cost
// minima into weighted votes. It also rewrites reference.candidates in full, one list per sample,
// so both share their indices.
void HistogramHeightMatcher::voteReference(PatchReference& reference, HeightHistogram& votes,
                                           const FrameData& current)
{
    const float ty = reference.frame->cameraPose.m[10];
    const bool views = m_config.debugImages;
    // With debug images off this stays empty, so curves may be indexed only when views is set.
    std::vector<std::vector<CostAtHeight>> curves(views ? reference.samples.size() : 0);
    reference.candidates.assign(reference.samples.size(), {});
    for (size_t i = 0; i < reference.samples.size(); ++i) {
        std::vector<CostAtHeight> curve = m_sweep.sweepCosts(reference, i, current, ty + m_config.searchNearOffset,
                                                             ty + m_config.searchFarOffset, false);
        const std::vector<CurveVote> minima = m_sweep.curveVotes(curve, votes.lowest, votes.highest);
        for (const CurveVote& v : minima) {
            // A height with a negative bin index casts no vote, though its minimum can still
            // become a candidate.
            const int32_t b = votes.binOf(v.height);
            if (b >= 0)
                votes.bins[size_t(b)] += v.weight;
        }
        reference.candidates[i] = m_sweep.takeCandidates(ReferencePatchSweep::byAscendingCost(minima));
        if (views)
            curves[i] = std::move(curve);
    }
    if (!views)
        return;
    constexpr int64_t kFirstItemColour = 2;
    showReferenceMatches(patchViewLabel::kHorizontalPlanes, reference, current, curves, reference.candidates,
                         kFirstItemColour, kVoteSquareSide, false);
    showReferenceCosts(m_config, votes.lowest, votes.binWidth, int32_t(votes.bins.size()), reference, curves);
}

// Keeps the global histogram equal to the sum of the stored pair histograms, apart from float
// rounding: a pair's votes are added to both, and an expiring pair is subtracted as stored. A bin
// at 5 that gains 2 from a new pair and loses 1.5 from an old one ends at 5.5.
void HistogramHeightMatcher::storePairVotes(const HeightHistogram& votes, int64_t referenceKey)
{
    std::vector<float>& global = m_histogram->bins;
    // A pair seen again (a frame with the key of an earlier one) adds its votes to the stored
    // histogram too, so that they leave the global one with it.
    const auto [stored, added] = m_pairHistograms.emplace(std::make_pair(votes.key, referenceKey), votes);
    // For a new pair emplace has already stored the votes; it leaves an existing entry untouched,
    // so only then are they added here.
    if (!added)
        for (size_t b = 0; b < global.size() && b < votes.bins.size(); ++b)
            stored->second.bins[b] += votes.bins[b];
    for (size_t b = 0; b < global.size() && b < votes.bins.size(); ++b)
        global[b] += votes.bins[b];
    // Pairs sort by frame key first, so begin() belongs to the earliest frame. One call removes at
    // most one pair.
    const auto oldest = m_pairHistograms.begin();
    const double now = midExposureSeconds(m_current->image.metadata);
    if (now - double(m_config.referenceWindowSeconds) > millisecondsToSeconds(oldest->first.first)) {
        for (size_t b = 0; b < global.size() && b < oldest->second.bins.size(); ++b)
            global[b] -= oldest->second.bins[b];
        m_pairHistograms.erase(oldest);
    }
}

std::map<int32_t, float> HistogramHeightMatcher::findPeaks() const
{
    const HeightHistogram& h = *m_histogram;
    // Smoothing serves only the choice of peaks; the stored votes stay raw, so that a later
    // subtraction still matches what was added.
    const std::vector<int32_t> bins =
        findLocalMaximumPeaks(smoothHeightBins(h.bins), m_config.peaksPerUpdate, m_config.minPeakWeight);
    std::map<int32_t, float> peaks;
    // A peak's height is the centre of its bin: with lowest −2 and width 0.05, bin 12 gives 12.5 ·
    // 0.05 − 2 = −1.375.
    for (int32_t j : bins)
        peaks[j] = (float(j) + 0.5f) * h.binWidth + h.lowest;
    if (m_config.debugImages && viewVerbosityReaches(2)) {
        auto view = makeSharedRgbaImage();
        drawHistogramBars(*view, h, kFullVoteBar);
        recolourPeakRows(*view, bins, int32_t(h.bins.size()));
        showView(view, patchViewLabel::kGlobalHistogram);
    }
    return peaks;
}

// Returns at most one entry per sample: its index and the height of the candidate that matched,
// not the height of the peak. Refinement starts from that height.
std::vector<std::pair<int32_t, float>> HistogramHeightMatcher::findInlierSamples(
    const PatchReference& reference, const std::map<int32_t, float>& peaks) const
{
    std::vector<float> peakHeights;
    std::vector<int32_t> peakBins;
    // The two lists are filled in step, so the peak index from firstInlierCandidate can be turned
    // back into a bin for the colours of the view.
    for (const auto& [bin, height] : peaks) {
        peakBins.push_back(bin);
        peakHeights.push_back(height);
    }
    std::vector<std::pair<int32_t, float>> inliers;
    std::vector<int32_t> inlierPeaks;
    for (size_t i = 0; i < reference.candidates.size(); ++i) {
        std::vector<float> heights;
        for (const CostAtHeight& c : reference.candidates[i])
            heights.push_back(c.height);
        const auto [c, peak] = firstInlierCandidate(heights, peakHeights, m_config.inlierDistance);
        if (c < 0)
            continue;
        inliers.emplace_back(int32_t(i), heights[size_t(c)]);
        inlierPeaks.push_back(peakBins[size_t(peak)]);
    }
    if (m_config.debugImages && viewVerbosityReaches(2)) {
        auto view = makeSharedRgbaImage();
        if (convertGrayToRgba(reference.frame->image, *view)) {
            const float bins = float(m_histogram->bins.size());
            for (size_t k = 0; k < inliers.size(); ++k) {
                const PixelPoint p = reference.samples[size_t(inliers[k].first)].position;
                const RampColor c = rampColor(float(inlierPeaks[k]), 0.0f, bins);
                drawCircle(*view, {p[0], p[1]}, kInlierCircleRadius, {c[0], c[1], c[2]}, 1);
            }
            showView(view, bracketedLabel(patchViewLabel::kInlierSamples, reference.key));
        }
    }
    return inliers;
}

// Adds one estimate from this frame to each inlier sample not yet in m_converged. A sample that
// settles is stored there by value, so its entry outlives the reference, and its key joins
// newlyConverged, which gathers over all references of the frame.
void HistogramHeightMatcher::refineInlierSamples(PatchReference& reference, const FrameData& current,
                                                 const std::vector<std::pair<int32_t, float>>& inliers,
                                                 std::vector<EntryKey>& newlyConverged)
{
    for (const auto& [i, h] : inliers) {
        const EntryKey key{reference.key, i};
        if (m_converged.count(key) != 0)
            continue;
        PatchSample& s = reference.samples[size_t(i)];
        const HeightEstimate estimate = m_sweep.estimateHeight(reference, size_t(i), current, h, m_random);
        // A NaN must not reach the sample: it would spread through the fusion, and in s.height it
        // means that there is no estimate yet.
        if (std::isnan(estimate.mean) || std::isnan(estimate.variance))
            continue;
        if (std::isnan(s.height)) {
            s.height = estimate.mean;
            s.heightVariance = estimate.variance;
        } else {
            fuseScalarEstimate(s.height, s.heightVariance, estimate.mean, estimate.variance);
        }
        if (!s.isSettled())
            continue;
        const WorldPoint p = unprojectPixelAtHeight(*reference.frame, s.position, s.height);
        m_converged[key] = {reference.key, i, p[0], p[2], s.height, s.heightVariance};
        newlyConverged.push_back(key);
    }
    if (!m_config.debugImages || !viewVerbosityReaches(2))
        return;
    // Each converged sample's patch outline, mapped into the current image through its plane.
    auto view = makeSharedRgbaImage();
    if (!convertGrayToRgba(current.image, *view))
        return;
    // The half side is cut to whole pixels: a patch size of 15 gives 7.
    const float half = float(int32_t(float(m_config.patchSize) * 0.5f));
    for (const auto& [key, entry] : m_converged) {
        if (key.referenceKey != reference.key || size_t(key.sample) >= reference.samples.size())
            continue;
        const PixelPoint p = reference.samples[size_t(key.sample)].position;
        const PixelPoint corners[4] = {
            {p[0] - half, p[1] - half}, {p[0] + half, p[1] - half}, {p[0] + half, p[1] + half}, {p[0] - half, p[1] + half}};
        DrawPoint mapped[4];
        for (int k = 0; k < 4; ++k) {
            const WorldPoint w = unprojectPixelAtHeight(*reference.frame, corners[k], entry.height);
            const bv::PixelPoint q = projectPointDistorted(current.inversePose * BVVector3<float>{w[0], w[1], w[2]},
                                                           current.image.metadata.intrinsics, true);
            mapped[k] = {q.x, q.y};
        }
        const DrawColor colour = itemColor(int64_t(key.sample) + 2);
        for (int k = 0; k < 4; ++k)
            drawLine(*view, mapped[k], mapped[(k + 1) % 4], colour, 1, 0.0f, false);
    }
    showView(view, patchViewLabel::kConvergedPrefix + std::to_string(reference.key) + patchViewLabel::kConvergedSuffix);
}

// Regroups all converged samples, not only the new ones, and rebuilds m_planes from scratch. With
// fewer than two new ones it returns early and the previous planes stay.
void HistogramHeightMatcher::clusterPlanes(const std::vector<EntryKey>& newlyConverged)
{
    if (newlyConverged.size() < 2)
        return;
    std::vector<float> heights;
    std::vector<const HistogramEntry*> entries;
    // Index k means the same sample in heights, entries and the cluster lists. The pointers lead
    // into m_converged, which must not lose entries while they are in use.
    for (const auto& [key, entry] : m_converged) {
        heights.push_back(entry.height);
        entries.push_back(&entry);
    }
    const std::vector<HeightMode> modes = meanShiftModes(heights);
    const std::vector<std::vector<int32_t>> clusters = collectModeMembers(modes, heights);
    m_planes.clear();
    for (const std::vector<int32_t>& members : clusters) {
        if (members.size() < kMinPlaneMembers)
            continue;
        PlaneCluster plane;
        std::vector<const HistogramEntry*> chosen;
        for (int32_t k : members) {
            chosen.push_back(entries[size_t(k)]);
            plane.members.push_back({chosen.back()->referenceKey, chosen.back()->sample});
        }
        // The plane's height comes from the weighted mean of its members; the mode's centre served
        // only to pick them.
        const WeightedBinMean mean = weightedEntryMean(chosen);
        plane.height = mean.height;
        plane.heightVariance = mean.variance;
        plane.x = mean.x;
        plane.z = mean.z;
        m_planes.push_back(std::move(plane));
    }
}

} // namespace planes
} // namespace bv
