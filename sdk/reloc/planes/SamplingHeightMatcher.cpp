/*
 * Turns grey frames with poses into horizontal planes at fixed world heights. Each processed frame
 * first updates the reference set, then is matched against the references with another key, and
 * only if that changed the global histogram are bins selected and committed as planes. A height
 * passes two stages: addCandidateHeight fuses it into the sample's own profile, and a converged
 * profile bin then enters the global histogram as an entry keyed by reference and sample. Profiles
 * and histogram share one bin layout, so an index found in one is used directly in the other. The
 * histogram must therefore be anchored before a reference is made.
 */
#include "reloc/planes/SamplingHeightMatcher.h"

#include "base/geometry/PoseHelpers.h"
#include "reloc/planes/ColorSamplingHeightMatcher.h"
#include "reloc/planes/ColorSamplingViews.h"
#include "reloc/planes/ReferencePatchViews.h"

#include <algorithm>
#include <cmath>

namespace bv {
namespace planes {

namespace {

// NaN marks an extent that is not known. Test it with isnan, since NaN compares unequal even to
// itself.
constexpr float kUnknownExtent = std::numeric_limits<float>::quiet_NaN();
// A profile bin below this variance (m², 2 cm standard deviation) makes its sample converged.
constexpr float kConvergedBinVariance = 4e-4f;
// A candidate height also informs this many profile bins on each side.
constexpr int32_t kObservationRadius = 1;
// A plane within this of a known one is the known one; a plane claims the samples within this
// of its height (metres).
constexpr float kKnownPlaneDistance = 0.02f;
constexpr float kPlaneSampleBand = 0.02f;
// The weights view: a full bar at this smoothed support.
constexpr float kFullSupportBar = 50.0f;

} // namespace

// The fixed seed gives the generator the same sequence in each run. m_sweep is built from the
// parameter because m_config is declared after it and does not exist yet at that point.
SamplingHeightMatcher::SamplingHeightMatcher(const Config& config)
    : m_random(0), m_sweep(config), m_config(config)
{
}

// Replaces any histogram already there, entries included. Profiles copy the range and bin width
// when their reference is made, so anchoring again at another height would leave older profiles
// with different bins. With ty 1.0 and offsets 0.5 and 2.0 the range is 1.5 to 3.0.
void SamplingHeightMatcher::anchorHistogram(float ty)
{
    m_histogram = std::make_unique<EntryHistogram>(ty + m_config.histogramLowOffset, ty + m_config.histogramHighOffset,
                                                   m_config.histogramBinWidth);
}

void SamplingHeightMatcher::processFrame(const CameraImage& image, const Pose3f& pose, const CameraImage&)
{
    // The camera height sets the range of the histogram, so the frame that anchors it must not
    // carry NaN.
    if ((!m_histogram && pose.hasNaN()) || !isUsableGreyImage(image))
        return;
    if (!m_histogram)
        anchorHistogram(pose.m[10]);
    m_current = std::make_shared<FrameData>(image, pose);
    bool changed = false;
    // Runs before the matching so that entries of an expired reference are gone first. It may also
    // turn this very frame into a reference, which the loop below skips by its key: a frame has no
    // baseline to itself.
    updateReferences(changed);
    const int64_t key = frameTimeMilliseconds(image.metadata);
    for (auto& [referenceKey, reference] : m_references)
        if (referenceKey != key)
            matchReference(*reference, *m_current, changed);
    // Dropping a reference sets the flag too, because the support of the bins may have moved.
    if (changed)
        commitPlanes(selectPlaneBins());
}

// Drops at most one expired reference per call, then adds the current frame if one is due. The
// flag is only ever raised here, never reset.
void SamplingHeightMatcher::updateReferences(bool& changed)
{
    const double now = midExposureSeconds(m_current->image.metadata);
    if (!m_references.empty()) {
        const auto oldest = m_references.begin();
        if (oldest->second->midExposure < now - double(m_config.referenceWindowSeconds)) {
            // The entries go before the reference does: the loop reads the key through the
            // iterator, which the erase below invalidates. Entries left behind would still count
            // in the mean of their bin.
            for (EntryBin& bin : m_histogram->bins)
                for (auto it = bin.begin(); it != bin.end();)
                    it = it->first.referenceKey == oldest->first ? bin.erase(it) : std::next(it);
            m_references.erase(oldest);
            changed = true;
        }
    }
    if (!isNewReferenceDue(m_references, m_current->inversePose, m_config))
        return;
    std::shared_ptr<PatchReference> reference = m_sweep.makeReference(*m_current, m_config.samplingMode);
    // Each profile takes the range and width of the global histogram, which is what lets
    // selectPlaneBins and assignSamplesToPlane use one bin index for both.
    for (PatchSample& s : reference->samples)
        s.profile = std::make_shared<ReferenceHeightSamples>(reference->key, m_histogram->lowest, m_histogram->highest,
                                                             m_histogram->binWidth);
    if (m_config.debugImages && m_config.samplingMode == 1) {
        std::vector<PixelPoint> points;
        for (const PatchSample& s : reference->samples)
            points.push_back(s.position);
        showSamplingPoints(reference->frame->image, reference->key, points);
    }
    // A second frame with the key of a reference leaves the reference as it is.
    m_references.emplace(reference->key, std::move(reference));
}

void SamplingHeightMatcher::matchReference(PatchReference& reference, const FrameData& current, bool& changed)
{
    const EntryHistogram& h = *m_histogram;
    const float ty = reference.frame->cameraPose.m[10];
    // The sweep covers the configured offsets from the reference camera, cut to the histogram.
    // With ty 1.2, a near offset of 0.5 and lowest 1.5 it starts at 1.7.
    const float start = std::max(h.lowest, ty + m_config.searchNearOffset);
    const float stop = std::min(h.highest, ty + m_config.searchFarOffset);
    const bool views = m_config.debugImages;
    // Both stay empty without debug views, so they may be indexed only where views is true.
    std::vector<std::vector<CostAtHeight>> curves(views ? reference.samples.size() : 0);
    std::vector<std::vector<CostAtHeight>> taken(curves.size());
    for (size_t i = 0; i < reference.samples.size(); ++i) {
        if (reference.samples[i].isSettled())
            continue;
        std::vector<CostAtHeight> curve =
            m_sweep.sweepCosts(reference, i, current, start, stop, m_config.dropInvalidSamples);
        if (curve.empty())
            continue;
        const std::vector<CostAtHeight> candidates =
            m_sweep.takeCandidates(m_sweep.candidateMinima(curve, h.lowest, h.highest));
        // There is no early exit: each candidate has to reach the profile, even after one has
        // raised the flag.
        for (const CostAtHeight& c : candidates)
            if (addCandidateHeight(reference, i, current, c.height,
                                   m_sweep.estimateHeight(reference, i, current, c.height, m_random)))
                changed = true;
        // The curve is moved away here, so this has to stay after the search for its minima.
        if (views) {
            curves[i] = std::move(curve);
            taken[i] = candidates;
        }
    }
    if (views)
        showReferenceViews(reference, current, curves, taken);
}

bool SamplingHeightMatcher::addCandidateHeight(PatchReference& reference, size_t i, const FrameData& current,
                                               float h, HeightEstimate estimate)
{
    // The result tells whether the global histogram changed. An observation that only altered the
    // sample's own profile returns false, as planes are selected from the converged entries.
    PatchSample& s = reference.samples[i];
    ReferenceHeightSamples& profile = *s.profile;
    // Written as a negated range so that a NaN height is rejected as well, before it is converted
    // to an integer.
    if (!(h >= profile.lowest && h <= profile.highest))
        return false;
    const HeightObservation observation{reference.key, frameTimeMilliseconds(current.image.metadata), int32_t(i), h,
                                        estimate.variance};
    const int32_t count = int32_t(profile.bins.size());
    // With lowest 1.0, width 0.02 and h 1.05 the quotient is 2.5, so e is 2 and bins 2, 1 and 3
    // get the observation. A height at the upper end may give an index past the last bin, which
    // the bounds test leaves out.
    const int32_t e = int32_t((h - profile.lowest) / profile.binWidth);
    // In the loop, offer stands left of the ||, so it runs for each bin even when an earlier one
    // has taken the observation.
    bool took = false;
    // Its own bin first, then the neighbours below and above.
    for (int32_t b : {e, e - kObservationRadius, e + kObservationRadius})
        if (b >= 0 && b < count)
            took = profile.bins[size_t(b)].offer(observation, estimate.mean, estimate.variance) || took;
    if (!took)
        return false;
    const EntryHistogram& global = *m_histogram;
    bool changed = false;
    // Looks at bins e - 1 and e, clamped to the profile: for e = 0 that is bin 0 alone.
    for (int32_t b = std::max(e - 1, 0); b <= std::min(e, count - 1); ++b) {
        const HeightBin& bin = profile.bins[size_t(b)];
        // A NaN mean or variance fails the comparisons and skips the bin.
        if (!(bin.variance < kConvergedBinVariance && bin.mean >= global.lowest && bin.mean < global.highest))
            continue;
        // The entry needs x and z where the sample's viewing ray meets the fused height; the
        // height itself comes from the bin.
        const WorldPoint p = unprojectPixelAtHeight(*reference.frame, s.position, bin.mean);
        changed = insertConvergedSample({reference.key, int32_t(i), p[0], p[2], bin.mean, bin.variance}) || changed;
    }
    return changed;
}

bool SamplingHeightMatcher::insertConvergedSample(const HistogramEntry& entry)
{
    return m_histogram->insertEntry(entry);
}

std::vector<int32_t> SamplingHeightMatcher::selectPlaneBins() const
{
    const EntryHistogram& h = *m_histogram;
    const int32_t n = int32_t(h.bins.size());
    // The support of a bin: its samples whose own estimate for the bin lies tightly about it.
    std::vector<float> support(size_t(n), 0.0f);
    // The first and last bins are left out and keep a support of zero.
    for (int32_t j = 1; j + 1 < n; ++j) {
        // For j = 2, width 0.02 and lowest 1.0 the centre is 1.05.
        const float centre = (float(j) + 0.5f) * h.binWidth + h.lowest;
        for (const auto& [key, entry] : h.bins[size_t(j)]) {
            // Entries can also arrive through the public insertConvergedSample, so a key that
            // names no present reference or sample is passed over.
            const auto reference = m_references.find(key.referenceKey);
            if (reference == m_references.end() || size_t(key.sample) >= reference->second->samples.size())
                continue;
            const PatchSample& s = reference->second->samples[size_t(key.sample)];
            if (s.profile && size_t(j) < s.profile->bins.size() && isTightEstimate(s.profile->bins[size_t(j)], centre))
                support[size_t(j)] += 1.0f;
        }
    }
    const std::vector<float> smoothed = smoothHeightBins(support);
    const std::vector<int32_t> bins = selectPeakBins(smoothed, m_config.peaksPerUpdate, m_config.minPeakWeight);
    if (m_config.debugImages)
        showHistogramViews(h, smoothed, bins, kFullSupportBar);
    return bins;
}

void SamplingHeightMatcher::commitPlanes(const std::vector<int32_t>& bins)
{
    for (int32_t j : bins) {
        // The indices may come from outside, hence the range test. An empty bin has no mean to
        // build a plane from.
        if (j < 0 || size_t(j) >= m_histogram->bins.size() || m_histogram->bins[size_t(j)].empty())
            continue;
        const WeightedBinMean mean = weightedBinMean(m_histogram->bins[size_t(j)]);
        // Planes added earlier in this call are compared too, so two neighbouring bins do not
        // yield the same plane twice. Against a plane at 1.50, a mean of 1.515 is known and 1.53
        // is new. A known plane keeps its first height.
        const auto known = std::find_if(m_planes.begin(), m_planes.end(), [&](const DetectedPlane& p) {
            return std::fabs(p.height - mean.height) < kKnownPlaneDistance;
        });
        if (known != m_planes.end())
            continue;
        DetectedPlane plane;
        plane.height = mean.height;
        plane.variance = mean.variance;
        // Origin at the mean point, z along world +y; the look-at's up is the mean point one
        // metre further along z, so x is (z̄ + 1, 0, −x̄) normalised.
        plane.frame = lookAtPose({mean.x, mean.height, mean.z}, {mean.x, mean.height + 1.0f, mean.z},
                                 {mean.x, mean.height, mean.z + 1.0f})
                          .inversed();
        plane.extentX = plane.extentZ = kUnknownExtent;
        // Counts from -1 and also without a sink, so the first plane has id 0 and each id equals
        // the plane's index in m_planes.
        ++m_planeCounter;
        m_planes.push_back(plane);
        // Done whether or not there is a sink. Later bins of this call see the histogram and
        // profiles as this step leaves them.
        assignSamplesToPlane(j, plane);
        if (!m_sink)
            continue;
        PlaneRecord record;
        record.id = uint64_t(m_planeCounter);
        // Read as ax + by + cz + d = 0 with the normal pointing up, since y points down. At height
        // 1.5 a point with y 1.5 gives 0 and one above it with y 1.0 gives +0.5.
        record.plane = {0.0, -1.0, 0.0, double(plane.height)};
        record.pose = plane.frame;
        record.extent1 = record.extent2 = kUnknownExtent;
        m_sink->add(record);
    }
}

void SamplingHeightMatcher::assignSamplesToPlane(int32_t j, const DetectedPlane& plane)
{
    for (const EntryKey& key : keepPlaneEntries(*m_histogram, j, plane.height, kPlaneSampleBand)) {
        const auto reference = m_references.find(key.referenceKey);
        if (reference == m_references.end() || size_t(key.sample) >= reference->second->samples.size())
            continue;
        PatchSample& s = reference->second->samples[size_t(key.sample)];
        // The sample keeps only the bin of its plane. Clearing the others stops it from supporting
        // a second plane with estimates gathered earlier.
        for (size_t i = 0; i < s.profile->bins.size(); ++i) {
            HeightBin& bin = s.profile->bins[i];
            if (i == size_t(j)) {
                s.height = bin.mean;
                s.heightVariance = bin.variance;
            } else {
                bin.clear();
            }
        }
    }
}

void SamplingHeightMatcher::showReferenceViews(const PatchReference& reference, const FrameData& current,
                                               const std::vector<std::vector<CostAtHeight>>& curves,
                                               const std::vector<std::vector<CostAtHeight>>& taken) const
{
    const EntryHistogram& h = *m_histogram;
    const float ty = reference.frame->cameraPose.m[10];
    // Must match the range in matchReference, or the view would show other heights than those
    // swept.
    const float start = std::max(h.lowest, ty + m_config.searchNearOffset);
    const float stop = std::min(h.highest, ty + m_config.searchFarOffset);
    showPossibleSampleMatches(m_config, reference, current, start, stop);
    // A negative setting lets each reference through; otherwise only the one with this key gets
    // the match and cost views. The view above is drawn before this filter.
    if (m_config.debugReferenceKeyMs >= 0 && int64_t(m_config.debugReferenceKeyMs) != reference.key)
        return;
    const int64_t firstColour = reference.key + 1;
    showReferenceMatches(planeViewLabel::kCandidateMatches, reference, current, curves, taken, firstColour,
                         kCandidateSquareSide, true);
    showReferenceCosts(m_config, h.lowest, h.binWidth, int32_t(h.bins.size()), reference, curves);
}

} // namespace planes
} // namespace bv
