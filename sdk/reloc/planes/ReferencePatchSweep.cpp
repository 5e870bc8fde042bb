/*
 * Finds the height of reference samples by sweeping a horizontal plane and comparing warped
 * patches. makeReference stores a frame with its samples and patches; sweepCosts then builds a
 * cost curve for one sample, candidateMinima and takeCandidates reduce it to the best heights, and
 * estimateHeight measures the spread of a chosen one. The methods are const and keep no results,
 * so the caller stores candidates and heights in the reference. Samples are addressed by index,
 * which must be below the reference's sample count.
 */
#include "reloc/planes/ReferencePatchSweep.h"

#include "base/Exception.h"
#include "reloc/planes/ColorSamplingHeightMatcher.h"
#include "reloc/planes/PlanePatches.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace bv {
namespace planes {

namespace {

// The local-minimum test looks this many curve steps to each side.
constexpr int32_t kMinimumHalfWindow = 3;

} // namespace

ReferencePatchSweep::ReferencePatchSweep(const Config& config) : m_config(config)
{
    if (config.costFunction >= kHistogramL1 && config.costFunction <= kHistogramCosine)
        m_distance = histogramDistanceOfKind(config.costFunction);
    // Catches both a kind outside the range, for which the lookup was skipped, and a lookup that
    // returned null, so the sweeps can call the distance without checking.
    if (!m_distance)
        throwNamedException("PlaneHeightMatcher", "costFunction " + std::to_string(config.costFunction) +
                                                      " of mode " + std::to_string(config.mode) +
                                                      " is not a patch distance (0 to 2)");
}

std::shared_ptr<PatchReference> ReferencePatchSweep::makeReference(const FrameData& frame, int32_t samplingMode) const
{
    auto reference = std::make_shared<PatchReference>();
    reference->frame = std::make_shared<FrameData>(frame.image, frame.cameraPose);
    reference->key = frameTimeMilliseconds(frame.image.metadata);
    reference->midExposure = midExposureSeconds(frame.image.metadata);
    // Stays empty for any other sampling mode, which yields a valid reference without samples.
    std::vector<PixelPoint> points;
    if (samplingMode == 0)
        points = fixedSamplePattern(frame.image.width, frame.image.height, m_config.samplePointCount);
    else if (samplingMode == 1)
        points = gradientGridSamples(frame.image, nullptr, m_config.samplePointCount);
    for (const PixelPoint& p : points) {
        PatchSample s;
        // Dropped points leave no gap, so a sample's index may differ from its index in the point
        // pattern.
        if (!cutPatch(frame.image, p, m_config.patchSize, s.intensities, s.positions))
            continue;
        s.position = p;
        reference->samples.push_back(std::move(s));
    }
    // Keeps candidates parallel to samples, with an empty list for each until a sweep fills it.
    reference->candidates.resize(reference->samples.size());
    return reference;
}

// World y grows downwards, so a positive y component means down. A horizontal ray gives false, as
// does a zero-length direction, whose NaN quotient fails the comparison.
bool ReferencePatchSweep::rayPointsDown(const PatchReference& reference, size_t i) const
{
    const WorldPoint d = pixelRayDirection(reference.frame->cameraPose, reference.frame->image.metadata.intrinsics,
                                           reference.samples[i].position);
    const float length = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    return d[1] / length > 0.0f;
}

std::vector<CostAtHeight> ReferencePatchSweep::sweepCosts(const PatchReference& reference, size_t i,
                                                          const FrameData& current, float start, float stop,
                                                          bool stopOnInvalid) const
{
    std::vector<CostAtHeight> curve;
    // A zero or negative step would keep the loop below from reaching stop; the negated test also
    // refuses NaN.
    if (!rayPointsDown(reference, i) || !(m_config.searchStep > 0.0f))
        return curve;
    // The end is exclusive: from 1.0 to 2.0 in steps of 0.25 the heights are 1.0, 1.25, 1.5 and
    // 1.75.
    for (float h = start; h < stop; h += m_config.searchStep) {
        const float cost = patchCostAtHeight(reference, i, current, h);
        if (stopOnInvalid && std::isnan(cost)) {
            curve.clear();
            break;
        }
        curve.push_back({cost, h});
    }
    return curve;
}

float ReferencePatchSweep::patchCostAtHeight(const PatchReference& reference, size_t i, const FrameData& current,
                                             float h) const
{
    const PatchSample& s = reference.samples[i];
    // The current frame comes first and the reference second, giving the homography that takes
    // reference pixels into the current image. It depends on h, so it is rebuilt for each height.
    const PlaneHomography H = FramePair{current, *reference.frame}.homographyAtHeight(h);
    return warpedPatchCost(current.image, H, s.position, m_config.patchSize, s.positions, s.intensities, m_distance,
                           m_config.costFunction);
}

std::vector<CurveVote> ReferencePatchSweep::curveVotes(const std::vector<CostAtHeight>& curve, float lowest,
                                                       float highest) const
{
    // The smallest cost is taken over the whole curve, even outside [lowest, highest), so a vote
    // inside the range can weigh less than 1 although it is the best one there.
    float best = std::numeric_limits<float>::max();
    for (const CostAtHeight& p : curve)
        if (!std::isnan(p.cost))
            best = std::min(best, p.cost);
    std::vector<CurveVote> votes;
    for (size_t l = 0; l < curve.size(); ++l) {
        const float c = curve[l].cost, h = curve[l].height;
        // The range is applied to the minimum only; its neighbours outside the range still take
        // part in the test.
        if (isLocalCostMinimum(curve, l, best, kMinimumHalfWindow, m_config.costFunction, true) && h >= lowest &&
            h < highest)
            votes.push_back({c, h, c == 0.0f ? 1.0f : best / c});
    }
    return votes;
}

std::vector<CostAtHeight> ReferencePatchSweep::byAscendingCost(const std::vector<CurveVote>& votes)
{
    // The map does the sorting, and emplace leaves an existing key alone, so among equal costs the
    // earliest vote keeps its height.
    std::map<float, float> minima; // cost → height, the first of equal costs
    for (const CurveVote& v : votes)
        minima.emplace(v.residual, v.height);
    std::vector<CostAtHeight> out;
    for (const auto& [cost, h] : minima)
        out.push_back({cost, h});
    return out;
}

std::vector<CostAtHeight> ReferencePatchSweep::candidateMinima(const std::vector<CostAtHeight>& curve,
                                                               float lowest, float highest) const
{
    return byAscendingCost(curveVotes(curve, lowest, highest));
}

std::vector<CostAtHeight> ReferencePatchSweep::takeCandidates(const std::vector<CostAtHeight>& minima) const
{
    // The clamp to 1 precedes the cast, since a negative setting would otherwise become a huge
    // count. An empty list still gives an empty result.
    const size_t count = std::min(minima.size(), size_t(std::max(m_config.candidatesPerSample, 1)));
    return {minima.begin(), minima.begin() + std::ptrdiff_t(count)};
}

// The match is computed once from the unjittered poses and then held fixed while the camera
// centres move. The variance therefore shows how strongly the height reacts to position errors.
// Each call advances the generator, so results depend on the order of calls.
HeightEstimate ReferencePatchSweep::estimateHeight(const PatchReference& reference, size_t i,
                                                   const FrameData& current, float h, std::mt19937& generator) const
{
    const PixelPoint pixel = reference.samples[i].position;
    const PixelPoint match = mapPixel(FramePair{current, *reference.frame}.homographyAtHeight(h), pixel);
    std::vector<double> heights;
    collectJitteredHeights(generator, reference.frame->cameraPose, reference.frame->image.metadata.intrinsics, pixel,
                           current.cameraPose, current.image.metadata.intrinsics, match, heights);
    return meanAndSampleVariance(heights);
}

bool isNewReferenceDue(const PatchReferences& references, const Pose3f& currentInverse,
                       const PlaneHeightMatcher::Config& config)
{
    if (references.empty())
        return true;
    // The map is ordered by frame time, so its last entry is the newest reference. Stepping back
    // from end() is valid only because the empty case returned above.
    return hasMovedBeyond(currentInverse, std::prev(references.end())->second->frame->cameraPose,
                          config.newReferenceDistance, config.newReferenceAngleDegrees);
}

} // namespace planes
} // namespace bv
