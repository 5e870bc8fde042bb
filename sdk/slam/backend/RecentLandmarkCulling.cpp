#include "slam/backend/RecentLandmarkCulling.h"

#include "slam/records/SparseConfig.h"

#include "base/profiling/SteadyClock.h"
#include "slam/records/SparseConfig.h"
#include "slam/world/World.h"

#include <list>
#include <memory>
#include <utility>
#include <vector>

namespace bv {
namespace slam {

namespace landmark_probation {

constexpr float kMinFoundRatio = 0.25f;
constexpr int32_t kMonocularCameraKind = 3;
// Weighted observations at or below which a landmark of an older keyframe goes.
constexpr int32_t kMonocularObservationLimit = 2;
constexpr int32_t kObservationLimit = 3;
// Landmarks of the newest keyframes stay on probation while at least this many keyframes are
// recent.
constexpr int32_t kProbationPositions = 2;
constexpr size_t kMinRecentKeyframes = 2;

enum class Verdict { Remove, KeepOnProbation, Release };

// found / visible below the threshold; a zero visible count never fails (the ratio is infinite or
// undefined).
bool foundRatioFails(int32_t found, int32_t visible)
{
    if (visible == 0)
        return false;
    return static_cast<float>(found) / static_cast<float>(visible) < kMinFoundRatio;
}

Verdict judge(bool ratioFails, int32_t position, int32_t observations, int32_t cameraKind,
              size_t recentKeyframes)
{
    if (ratioFails)
        return Verdict::Remove;
    const int32_t limit =
        cameraKind == kMonocularCameraKind ? kMonocularObservationLimit : kObservationLimit;
    if (position >= kProbationPositions && observations <= limit)
        return Verdict::Remove;
    if (position >= 0 && position < kProbationPositions && recentKeyframes >= kMinRecentKeyframes)
        return Verdict::KeepOnProbation;
    return Verdict::Release;
}

// The weighted observations of a landmark in a graph; 0 when the graph does not hold it.
int32_t observationWeight(const ObservationGraph& graph, const FeatureRef& landmark)
{
    const auto found = graph.landmarks().find(landmark);
    return found == graph.landmarks().end() ? 0 : weightedObservationCount(found->second);
}

// The recent keyframes with their frames, taken once per run when a host has camera records.
class RecentKeyframeSnapshot
{
public:
    explicit RecentKeyframeSnapshot(const World& world) : m_world(world) {}

    // The host's position among the recent keyframes, 0 the newest, -1 when absent. A host
    // without camera records counts every recent keyframe; one with camera records skips the
    // keyframes whose record at the landmark's camera is not a reference record.
    int32_t positionOf(const Frame& host, int32_t camera)
    {
        const FrameId& id = host.frameId();
        int32_t position = 0;
        if (host.cameras.empty()) {
            for (const FrameId& recent : m_world.recentKeyframes) {
                if (recent == id)
                    return position;
                ++position;
            }
            return -1;
        }
        take();
        for (const auto& entry : m_entries) {
            if (entry.second && camera != Frame::kFrameCamera &&
                entry.second->cameras.at(size_t(camera)).cameraRole ==
                    FrameImageData::kDefaultRole)
                continue;
            if (entry.first == id)
                return position;
            ++position;
        }
        return -1;
    }

private:
    void take()
    {
        if (m_taken)
            return;
        m_taken = true;
        for (const FrameId& recent : m_world.recentKeyframes)
            m_entries.emplace_back(recent, m_world.map.findFrameShared(recent));
    }

    const World& m_world;
    bool m_taken = false;
    std::vector<std::pair<FrameId, std::shared_ptr<Frame>>> m_entries;
};

int32_t cameraKindOf(const Frame& host, int32_t camera)
{
    if (camera == Frame::kFrameCamera)
        return host.cameraKind;
    return host.cameras.at(size_t(camera)).cameraKind;
}

// The walk over one recent list. counts(host, entry, visible, found) reads the slot's visible and
// found counts and is false when the entry no longer designates a live landmark; ratioApplies
// (entry) tells whether the found-ratio test applies; remove(entry) takes the landmark out of the
// observation index and the map.
// An entry listed twice is judged at its first place; once its landmark is removed the later
// entries no longer resolve and are dropped.
template <typename Counts, typename RatioApplies, typename Remove>
void walkRecentLandmarks(World& world, std::list<FeatureRef>& recent,
                         const ObservationGraph& graph, Counts counts, RatioApplies ratioApplies,
                         Remove remove)
{
    RecentKeyframeSnapshot snapshot(world);
    for (auto it = recent.begin(); it != recent.end();) {
        const FeatureRef entry = *it;
        const std::shared_ptr<Frame> host = world.map.findFrameShared(entry.frame);
        if (!host) {
            it = recent.erase(it);
            continue;
        }
        const int32_t cameraKind = cameraKindOf(*host, entry.camera);
        int32_t visible = 0, found = 0;
        if (!counts(*host, entry, visible, found)) {
            it = recent.erase(it);
            continue;
        }
        const int32_t position = snapshot.positionOf(*host, entry.camera);
        const bool ratioFails = ratioApplies(entry) && foundRatioFails(found, visible);
        switch (judge(ratioFails, position, observationWeight(graph, entry), cameraKind,
                      world.recentKeyframes.size())) {
        case Verdict::Remove:
            remove(entry);
            it = recent.erase(it);
            break;
        case Verdict::KeepOnProbation:
            ++it;
            break;
        case Verdict::Release:
            it = recent.erase(it);
            break;
        }
    }
}

// Whether the new keyframe lets the restricted ratio test apply: its reference record has the
// reference role, or, without records, it is a keyframe or keyframe candidate.
bool keyframeQualifies(const Frame* keyframe)
{
    if (!keyframe)
        return false;
    if (keyframe->cameras.empty())
        return keyframe->keyframeStatus == 1 || keyframe->keyframeStatus == 2;
    return keyframe->cameras.front().cameraRole == FrameImageData::kReferenceRole;
}

} // namespace landmark_probation

void cullRecentPoints(const SparseConfig& config, World& world, const FrameId& keyframe)
{
    if (!config.pointCullingEnabled())
        return;
    const double start = nowInMilliseconds();
    const bool restricted = config.restrictPointRatioTest;
    const std::shared_ptr<Frame> newKeyframe = world.map.findFrameShared(keyframe);
    const bool qualifies = landmark_probation::keyframeQualifies(newKeyframe.get());
    landmark_probation::walkRecentLandmarks(
        world, world.recentPointFeatures, *world.observationIndex.pointGraph,
        [](Frame& host, const FeatureRef& ref, int32_t& visible, int32_t& found) {
            const PointFeature* slot = host.pointFeature(ref);
            if (!slot)
                return false;
            visible = slot->projectedCount;
            found = slot->trackedCount;
            return true;
        },
        [restricted, qualifies](const FeatureRef& ref) {
            return !restricted ||
                   (qualifies && (ref.camera == Frame::kFrameCamera || ref.camera == 0));
        },
        [&world](const FeatureRef& ref) {
            world.observationIndex.removePointLandmark(ref);
            world.map.removePointFeature(ref);
        });
    const double elapsed = nowInMilliseconds() - start;
    if (config.hasFlag(kRecentPointCullingTimeMetric))
        world.metrics.doubleSeries(kRecentPointCullingTimeMetric).push_back(elapsed);
}

void cullRecentLines(const SparseConfig& config, World& world)
{
    if (!config.linesEnabled() || !config.lineCullingEnabled())
        return;
    const bool tracked = config.trackLines;
    landmark_probation::walkRecentLandmarks(
        world, world.recentLineFeatures, *world.observationIndex.lineGraph,
        [&world](Frame&, const FeatureRef& ref, int32_t& visible, int32_t& found) {
            const LineFeature* slot = world.map.findLineFeature(ref);
            if (!slot)
                return false;
            visible = slot->valueA; // times projected into a live frame
            found = slot->valueB;   // times matched there
            return true;
        },
        [tracked](const FeatureRef&) { return tracked; },
        [&world](const FeatureRef& ref) {
            world.observationIndex.removeLineLandmark(ref);
            world.map.removeLineFeature(ref);
        });
}

} // namespace slam
} // namespace bv
