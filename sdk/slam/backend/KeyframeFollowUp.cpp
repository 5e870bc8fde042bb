/*
 * Starts the triangulation of a new keyframe, refreshes the live slot's match lists from the
 * observation index, and finds or makes the point landmark behind a keypoint. The refresh and the
 * landmark search both read the observation graphs. pointLandmarkForKeypoint registers what it
 * makes there, so a repeated request for the same keypoint gets the same landmark;
 * crossLinkMatchedKeypoints relies on this and leaves its link observations to the caller.
 */
#include "slam/backend/KeyframeFollowUp.h"

#include "slam/backend/NewPointTriangulation.h"
#include "slam/records/SparseConfig.h"
#include "slam/world/LiveFrameSlot.h"
#include "slam/world/World.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace bv {
namespace slam {

namespace {

constexpr int32_t kRejected = 1;
constexpr int32_t kOriginLoop = 1;
constexpr int32_t kOriginOther = 2;
constexpr int32_t kCreatedForLink = 1;

// A rejected observation goes out whatever the config says; the origin tags count only while
// refreshKeepsAllOrigins is off. An observation tagged 2 that is not rejected therefore stays with
// the option on and goes with it off.
bool keptByRefresh(const SparseConfig& config, const FeatureMatch& observation)
{
    if (observation.outlier == kRejected)
        return false;
    return config.refreshKeepsAllOrigins ||
           (observation.matchTag != kOriginLoop && observation.matchTag != kOriginOther);
}

// The frame's observations in one graph, empty when it has none.
void frameObservations(const ObservationGraph& graph, const FrameId& frame,
                       std::vector<FeatureMatch>& out)
{
    out.clear();
    const auto found = graph.frames().find(frame);
    if (found == graph.frames().end())
        return;
    for (const auto& entry : found->second)
        out.push_back(entry.second);
}

FeatureMatch linkObservation(const FrameId& observer, const FeatureRef& landmark, uint32_t keypoint)
{
    return FeatureMatch::make(
        observer, FeatureMatch::locationOf(FeatureRef::kFrameCamera, int32_t(keypoint)), landmark,
        0, 0, 0);
}

} // namespace

void triangulateKeyframePoints(const SparseConfig& config, World& world, const FrameId& keyframe)
{
    if (world.loopClosureState.state != 0)
        return;
    const std::shared_ptr<Frame> frame = world.map.findFrameShared(keyframe);
    if (!frame || !(config.triangulatePoints || config.triangulateLines) || !world.taskSlot0)
        return;
    std::vector<int32_t> cameras;
    if (frame->cameras.empty())
        cameras.push_back(FeatureRef::kFrameCamera);
    for (size_t i = 0; i < frame->cameras.size(); ++i)
        if (frame->cameras[i].cameraRole == FrameImageData::kReferenceRole)
            cameras.push_back(int32_t(i));
    triangulateKeyframe(config, world, frame, cameras, kKeyframeTriangulationDelay,
                        *world.taskSlot0);
}

void updatePointObservations(const SparseConfig& config, World& world,
                                    const FrameId& keyframe)
{
    const std::shared_ptr<LiveFrameSlot> slot = world.liveFrameSlot;
    // The ids are compared, so a refresh that arrives after the live slot has moved on to another
    // frame leaves the new frame's matches alone.
    if (!slot || !slot->frame || slot->frame->id != keyframe)
        return;
    std::vector<FeatureMatch> observations;
    frameObservations(*world.observationIndex.pointGraph, keyframe, observations);
    // The list is rebuilt, not merged: a match that did not become an observation of the keyframe
    // is lost here.
    slot->matchesA.clear();
    for (const FeatureMatch& observation : observations)
        if (keptByRefresh(config, observation))
            slot->matchesA.push_back(observation);
    if (!config.linesEnabled())
        return;
    // The buffer is reused; frameObservations clears it first, so no point observation gets into
    // the line list, and a frame absent from the line graph ends with an empty list.
    frameObservations(*world.observationIndex.lineGraph, keyframe, observations);
    slot->matchesC.clear();
    for (const FeatureMatch& observation : observations)
        if (keptByRefresh(config, observation))
            slot->matchesC.push_back(observation);
}

FeatureRef pointLandmarkForKeypoint(World& world, const std::shared_ptr<Frame>& frame,
                                    uint32_t keypoint)
{
    if (!frame)
        throw std::invalid_argument("point landmark for keypoint: no frame");
    Frame& f = *frame;
    const ObservationGraph& graph = *world.observationIndex.pointGraph;
    const auto found = graph.frames().find(f.id);
    // Only frame-level observations count, since the same index in a camera record refers to
    // another keypoint set. The landmark returned may be hosted by another frame.
    if (found != graph.frames().end())
        for (const auto& entry : found->second)
            if (entry.second.keypointIndex == int32_t(keypoint) &&
                entry.second.cameraIndex == FeatureRef::kFrameCamera)
                return entry.second.feature;

    const KeypointSet& set = f.detectedKeypoints;
    if (keypoint >= set.keypoints.size())
        throw std::out_of_range("point landmark for keypoint: keypoint " +
                                std::to_string(keypoint) + " outside " +
                                std::to_string(set.keypoints.size()));
    const KeyPoint& k = set.keypoints[keypoint];
    const KV::Intrinsics& in = f.primaryIntrinsics;
    // Pixel to normalized camera coordinates: with fx 500 and cx 320, a keypoint at x 420 gives
    // 0.2.
    const double x = double(float((k.x - in.cx) / in.fx));
    const double y = double(float((k.y - in.cy) / in.fy));
    const BVVector3<double> onRay = f.pose * BVVector3<double>{x, y, 1.0};
    const BVVector3<double> centre = f.pose.translation();
    const Vector3 position{onRay.x, onRay.y, onRay.z};
    // The ray runs from the camera centre in world axes. The point has depth 1, so under a rigid
    // pose the length is at least 1 and the divisions by it below are well defined.
    const Vector3 ray{onRay.x - centre.x, onRay.y - centre.y, onRay.z - centre.z};
    const double distance = std::sqrt(ray[0] * ray[0] + ray[1] * ray[1] + ray[2] * ray[2]);
    const std::vector<double>& scales = f.levelScales;
    // A negative octave counts as level 0, and a level beyond the table gets scale 1.
    const size_t level = size_t(std::max(0, k.octave));
    const double levelScale = level < scales.size() ? scales[level] : 1.0;
    const double lastScale = scales.empty() ? 1.0 : scales.back();
    // With scales {1, 2, 4}, octave 1 and a distance of 1.1, the range runs from 0.55 to 2.2.
    const double maxDistance = distance * levelScale;
    const double minDistance = maxDistance / lastScale;
    const Vector3 unitRay{ray[0] / distance, ray[1] / distance, ray[2] / distance};
    const std::array<uint8_t, 32> descriptor =
        keypoint < set.descriptors.size() ? set.descriptors[keypoint] : std::array<uint8_t, 32>{};
    const FeatureRef ref = f.addPointFeature(FeatureRef::kFrameCamera, int32_t(keypoint),
                                             kCreatedForLink, position, descriptor, unitRay,
                                             minDistance, maxDistance);
    // Without this entry the search above would miss the new landmark, and the next call for this
    // keypoint would make another.
    world.observationIndex.addPointObservation(linkObservation(f.id, ref, keypoint));
    return ref;
}

void crossLinkMatchedKeypoints(const SparseConfig&, World& world,
                               const KeyframeKeypointMatches& matches,
                               std::vector<FeatureMatch>& out)
{
    if (matches.pairs.empty())
        return;
    const std::shared_ptr<Frame> first = world.map.findFrameShared(matches.first);
    const std::shared_ptr<Frame> second = world.map.findFrameShared(matches.second);
    if (!first || !second)
        return;
    // Results are appended, so earlier content of out stays. Landmarks made on the way enter their
    // frame and the index at once, while the links themselves are only returned.
    for (const std::pair<uint32_t, uint32_t>& pair : matches.pairs) {
        const FeatureRef ofSecond = pointLandmarkForKeypoint(world, second, pair.second);
        out.push_back(linkObservation(first->id, ofSecond, pair.first));
        const FeatureRef ofFirst = pointLandmarkForKeypoint(world, first, pair.first);
        out.push_back(linkObservation(second->id, ofFirst, pair.second));
    }
}

} // namespace slam
} // namespace bv
