/*
 * Turns the state of the World's live and previous slots into named series and a histogram held in
 * the World's metrics, each switched on by configuration flags. The two public functions are
 * independent entry points: one records match ratios and keypoint counts per pyramid level, the
 * other mesh depth comparisons, the found-to-visible histogram and per-frame states. Both append
 * to what earlier calls stored, and without a live frame neither records anything.
 */
#include "slam/frontend/FrameStatistics.h"

#include "slam/records/ImuChainMotion.h"
#include "slam/records/SparseConfig.h"
#include "slam/world/MeshReprojection.h"
#include "slam/world/ReferenceMeshDepths.h"
#include "slam/world/World.h"

#include "base/metrics/Histogram.h"
#include "base/metrics/Median.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

namespace bv {
namespace slam {

// Most of these names serve twice, as the configuration flag that enables a statistic and as the
// key it is stored under. The two switch names are flags only, the two per-level names become key
// suffixes, and the reference update time is a value read here, not written.
const char* const kFrameMatchRatioStatistic = "frameMatchRatio";
const char* const kMapMatchRatioStatistic = "mapMatchRatio";
const char* const kKeypointsPerLevelStatistic = "keypointsAtLevel";
const char* const kMatchedKeypointsPerLevelStatistic = "matchedKeypointsAtLevel";
const char* const kMeshDepthComparisonStatistic = "meshDepthComparison";
const char* const kMeshDepthComparisonSwitch = "meshDepthComparisonSwitch";
const char* const kMeshDepthErrorStatistic = "meshDepthError";
const char* const kMeshDepthErrorSwitch = "meshDepthErrorSwitch";
const char* const kFoundToVisibleStatistic = "foundToVisible";
const char* const kSlotStateStatistic = "slotState";
const char* const kReferenceUpdateStatistic = "referenceUpdate";
const char* const kReferenceUpdateTimeValue =
    "sparseLiveFrameTimestampForLastSuccessfulLucasKanadeReferenceFrameUpdate";

namespace frame_statistics {

// The found-to-visible histogram: ten bins over [0, 1].
constexpr double kRatioBinsPerUnit = 10.0;
// A ratio of exactly 1 scales to 10, one past the end, and is put in this bin.
constexpr int32_t kRatioLastBin = 9;
constexpr double kHistogramScaleFloor = 0.25;

// Both entry points pass through here first, so a null World throws before anything is recorded.
World& worldOf(World* world)
{
    if (!world)
        throw std::invalid_argument("frame statistics: no World");
    return *world;
}

bool holdsFrame(const std::shared_ptr<LiveFrameSlot>& slot) { return slot && slot->frame; }

// live matches / previous matches at the live timestamp; nothing when the previous frame had none.
void appendMatchRatio(World& world, const char* name)
{
    // Both slots are dereferenced unchecked; the caller must have tested them with holdsFrame.
    const size_t previous = world.previousFrameSlot->matchesA.size();
    if (previous == 0)
        return;
    // 80 live matches after 100 previous ones give 0.8; the ratio exceeds 1 when the live list is
    // the longer.
    const double ratio = double(world.liveFrameSlot->matchesA.size()) / double(previous);
    world.metrics.pairSeries(name).emplace_back(frameTimestamp(*world.liveFrameSlot->frame), ratio);
}

// The keypoints of the live frame's selected camera; null when it has none.
const KeypointSet* selectedKeypoints(Frame& live, int32_t& camera)
{
    // Written even when null is returned, since the caller needs the index to pick out this
    // camera's matches.
    camera = live.referenceCameraIndex();
    if (camera == -1)
        return nullptr;
    return &live.detectedKeypointsOfCamera(camera);
}

// Appends count[level] to the series "<level><name>" for every configured level.
void appendPerLevel(World& world, const std::vector<int64_t>& counts, const char* name)
{
    // The level comes first in the key, as in "0keypointsAtLevel". Levels with a count of zero are
    // appended too, so the series of all configured levels grow together.
    for (size_t level = 0; level < counts.size(); ++level)
        world.metrics.doubleSeries(std::to_string(level) + name).push_back(double(counts[level]));
}

// Octaves outside the configured levels are dropped, not moved to the nearest level. The sign is
// tested before the cast, which would turn a negative octave into a huge index.
void countLevel(std::vector<int64_t>& counts, int32_t octave)
{
    if (octave >= 0 && size_t(octave) < counts.size())
        ++counts[size_t(octave)];
}

// The selected record against the reference mesh: the median reprojection error of its stereo
// correspondences placed at the mesh's depth, and the median difference between the mesh's and
// the measured keypoint depths.
void recordMeshComparisons(const SparseConfig& config, World& world, Frame& live)
{
    // Either name of a pair enables its comparison; the result is stored under the statistic's
    // name in both cases.
    const bool comparison =
        config.hasFlag(kMeshDepthComparisonStatistic) || config.hasFlag(kMeshDepthComparisonSwitch);
    const bool error =
        config.hasFlag(kMeshDepthErrorStatistic) || config.hasFlag(kMeshDepthErrorSwitch);
    if (!(comparison || error) || live.cameras.empty() || !world.mesh)
        return;
    const int32_t camera = live.referenceCameraIndex();
    if (camera < 0 || size_t(camera) >= live.cameras.size())
        return;
    const FrameImageData& record = live.cameras[size_t(camera)];
    if (comparison) {
        std::vector<double> reprojection;
        meshReprojectionErrors(config, world.mesh.get(), record, reprojection);
        world.metrics.doubleSeries(kMeshDepthComparisonStatistic).push_back(medianOf(reprojection));
    }
    if (!error)
        return;
    std::vector<double> meshDepths;
    depthsAlongRays(*world.mesh, record, meshDepths);
    const std::vector<double>& measured = record.detectedKeypoints.depths;
    // NaN marks a keypoint without a difference: one whose measured depth is NaN or lies beyond
    // the end of the measured list. Entries pair up by index, so a mesh depth of 2.5 against a
    // measured 2.25 gives 0.25.
    std::vector<double> errors(meshDepths.size(), std::nan(""));
    for (size_t i = 0; i < meshDepths.size() && i < measured.size(); ++i)
        if (!std::isnan(measured[i]))
            errors[i] = std::fabs(meshDepths[i] - measured[i]);
    world.metrics.doubleSeries(kMeshDepthErrorStatistic).push_back(medianOf(errors));
}

// Adds the found / visible bin of the map point each match names.
void binFoundToVisible(World& world, const std::vector<FeatureMatch>& matches, bool onlyMapMatches,
                       Histogram& histogram)
{
    for (const FeatureMatch& match : matches) {
        // With onlyMapMatches set, matches with a non-zero provisional field are left out of the
        // histogram.
        if (onlyMapMatches && match.provisional != 0)
            continue;
        // The shared handle keeps the host frame alive while its point is read. A match whose
        // frame or point is not found adds nothing.
        const std::shared_ptr<Frame> host = world.findFrame(match.feature.frame);
        const PointFeature* point = host ? host->pointFeature(match.feature) : nullptr;
        // A feature never counted visible has no ratio (and must not divide by zero).
        if (!point || point->projectedCount <= 0)
            continue;
        const double ratio = double(point->trackedCount) / double(point->projectedCount);
        // 7 tracked of 9 projected gives 7.78, so bin 7; 12 of 10 gives 12, limited to bin 9. The
        // limits are applied in double, before the conversion to an integer index.
        const double scaled = std::trunc(ratio * kRatioBinsPerUnit);
        const int32_t bin = int32_t(std::min(double(kRatioLastBin), std::max(0.0, scaled)));
        histogram.histogram[size_t(bin)] += 1.0;
    }
}

// The histogram is created on first use and lives in the metrics, so counts accumulate over frames
// and callers must hold the result by reference.
Histogram& foundToVisibleHistogram(World& world)
{
    if (world.metrics.hasStatistics(kFoundToVisibleStatistic))
        return world.metrics.statistics(kFoundToVisibleStatistic);
    Histogram fresh(0.0, 1.0, 1.0 / kRatioBinsPerUnit, kHistogramScaleFloor);
    return world.metrics.insertStatistics(kFoundToVisibleStatistic, fresh);
}

} // namespace frame_statistics

void recordMatchStatistics(const SparseConfig& config, World* world)
{
    World& w = frame_statistics::worldOf(world);
    const bool both = frame_statistics::holdsFrame(w.liveFrameSlot) &&
                      frame_statistics::holdsFrame(w.previousFrameSlot);
    // The previous slot must have tracked frame to frame for either ratio; the live slot's state
    // then chooses which series receives it, so one call appends at most one ratio.
    if (both && w.previousFrameSlot->frameState == LiveFrameSlot::kTrackPreviousFrame) {
        const int32_t liveState = w.liveFrameSlot->frameState;
        if (liveState == LiveFrameSlot::kTrackPreviousFrame &&
            config.hasFlag(kFrameMatchRatioStatistic))
            frame_statistics::appendMatchRatio(w, kFrameMatchRatioStatistic);
        if (liveState == LiveFrameSlot::kMatchAgainstMap && config.hasFlag(kMapMatchRatioStatistic))
            frame_statistics::appendMatchRatio(w, kMapMatchRatioStatistic);
    }

    const bool perLevel = config.hasFlag(kKeypointsPerLevelStatistic);
    const bool matchedPerLevel = config.hasFlag(kMatchedKeypointsPerLevelStatistic);
    if (!(perLevel || matchedPerLevel) || !frame_statistics::holdsFrame(w.liveFrameSlot))
        return;
    int32_t camera = -1;
    const KeypointSet* keypoints =
        frame_statistics::selectedKeypoints(*w.liveFrameSlot->frame, camera);
    if (!keypoints)
        return;
    // A negative level count becomes zero here; converted directly to size_t it would request an
    // enormous vector.
    const size_t levels = size_t(std::max(0, config.primaryExtractor.pyramidLevels));
    if (perLevel) {
        std::vector<int64_t> counts(levels, 0);
        for (const KeyPoint& keypoint : keypoints->keypoints)
            frame_statistics::countLevel(counts, keypoint.octave);
        frame_statistics::appendPerLevel(w, counts, kKeypointsPerLevelStatistic);
    }
    if (matchedPerLevel) {
        std::vector<int64_t> counts(levels, 0);
        // A keypoint index has meaning only within its own camera's set, so matches of other
        // cameras are skipped before the lookup. Matches are counted, not distinct keypoints: two
        // matches naming one keypoint count twice.
        for (const FeatureMatch& match : w.liveFrameSlot->matchesA)
            if (match.cameraIndex == camera && match.keypointIndex >= 0 &&
                size_t(match.keypointIndex) < keypoints->keypoints.size())
                frame_statistics::countLevel(
                    counts, keypoints->keypoints[size_t(match.keypointIndex)].octave);
        frame_statistics::appendPerLevel(w, counts, kMatchedKeypointsPerLevelStatistic);
    }
}

void recordFrameStatistics(const SparseConfig& config, World* world)
{
    World& w = frame_statistics::worldOf(world);
    if (!frame_statistics::holdsFrame(w.liveFrameSlot))
        return;
    LiveFrameSlot& live = *w.liveFrameSlot;
    frame_statistics::recordMeshComparisons(config, w, *live.frame);

    if (config.hasFlag(kFoundToVisibleStatistic)) {
        Histogram& histogram = frame_statistics::foundToVisibleHistogram(w);
        // The first list contributes only its non-provisional matches; the second, when
        // configured, contributes whatever its provisional field says. Both fill the same
        // histogram.
        frame_statistics::binFoundToVisible(w, live.matchesA, true, histogram);
        if (config.statsIncludeSecondMatchList)
            frame_statistics::binFoundToVisible(w, live.matchesB, false, histogram);
    }
    const double t = frameTimestamp(*live.frame);
    if (config.hasFlag(kSlotStateStatistic))
        w.metrics.pairSeries(kSlotStateStatistic).emplace_back(t, double(live.frameState));
    if (config.hasFlag(kReferenceUpdateStatistic)) {
        // Zero is appended as well, also when no update time has been stored yet, so the series
        // gets a sample from every call that reaches this point with the flag set. The comparison
        // is exact: only a stored time identical to the live timestamp gives 1.
        double flag = 0.0;
        if (w.metrics.hasDoubleValue(kReferenceUpdateTimeValue))
            flag = w.metrics.doubleValue(kReferenceUpdateTimeValue) == t ? 1.0 : 0.0;
        w.metrics.pairSeries(kReferenceUpdateStatistic).emplace_back(t, flag);
    }
}

} // namespace slam
} // namespace bv
