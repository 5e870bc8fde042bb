/*
 * Tests the live frame's matches against the current pose and divides each list into those that
 * fit and those that do not. Points compare a squared pixel distance with a limit for their
 * pyramid level; lines compare a reprojection cost with one limit. Both compact the fitting
 * matches to the front of the same list in their old order, and empty and refill the rejected list
 * beside it. The results depend on the pose held at that moment, so a new pose has to be stored
 * before gating. A separate step reads the line matches to record where their landmarks were seen
 * from.
 */
#include "slam/backend/LiveMatchGate.h"

#include "slam/backend/LineReprojectionCost.h"
#include "slam/matching/SearchRecordAccess.h"
#include "slam/records/SparseConfig.h"
#include "slam/world/LiveFrameSlot.h"
#include "slam/world/World.h"

#include <cmath>
#include <stdexcept>
#include <string>

namespace bv {
namespace slam {

namespace {

constexpr int32_t kStereoCameraKind = 2;

// The rejected flag of a match moved to a rejected list.
void reject(FeatureMatch& match, std::vector<FeatureMatch>& rejected)
{
    // The flag is set on the caller's working copy before it is pushed, so the entry in the
    // rejected list carries it.
    match.outlier = 1;
    rejected.push_back(match);
}

template <typename View>
void gatePoints(const SparseConfig& config, const World& world, const View& view,
                std::vector<FeatureMatch>& matches, std::vector<FeatureMatch>& rejected)
{
    const Pose3d& cameraFromWorld = search_access::cameraFromWorld(view);
    // Leaving here, before the rejected list is cleared, keeps both lists as they were.
    if (cameraFromWorld.hasNaN() || search_access::worldFromCamera(view).hasNaN())
        return;
    // Built before either list is touched, so a level count that makes it throw leaves the matches
    // intact.
    const ReprojectionGateTable gates = buildReprojectionGates(config);
    const std::array<float, kMaxGateLevels>& table =
        view.cameraKind == kStereoCameraKind ? gates.stereo : gates.mono;
    const KV::Intrinsics& k = view.primaryIntrinsics;
    const std::vector<KeyPoint>& keypoints = view.detectedKeypoints.keypoints;
    rejected.clear();
    // The write position never passes the read position, so compacting in place cannot overwrite a
    // match that is still to be read.
    size_t kept = 0;
    for (size_t i = 0; i < matches.size(); ++i) {
        FeatureMatch match = matches[i];
        const std::shared_ptr<Frame> host = world.findFrame(match.feature.frame);
        const PointFeature* point = host ? host->pointFeature(match.feature) : nullptr;
        if (!point)
            continue; // the landmark has gone: the match goes to neither list
        // The landmark's position is stored relative to its host frame. Joining both transforms
        // first takes it straight from host to camera, and a corrected host pose takes effect at
        // once.
        const Pose3d cameraFromHost = cameraFromWorld * host->pose;
        const BVVector3<double> x = cameraFromHost * search_access::toBV(point->position());
        if (x.z < 0.0) {
            reject(match, rejected);
            continue;
        }
        const float u = float(double(k.fx) * x.x / x.z + double(k.cx));
        const float v = float(double(k.fy) * x.y / x.z + double(k.cy));
        if (!view.featureGrid.contains(u, v)) {
            reject(match, rejected);
            continue;
        }
        if (match.keypointIndex < 0 || size_t(match.keypointIndex) >= keypoints.size())
            throw std::out_of_range("gatePointMatches: keypoint index " +
                                    std::to_string(match.keypointIndex) + " outside " +
                                    std::to_string(keypoints.size()) + " keypoints");
        const KeyPoint& keypoint = keypoints[size_t(match.keypointIndex)];
        if (keypoint.octave < 0 || keypoint.octave >= kMaxGateLevels)
            throw std::out_of_range("gatePointMatches: keypoint level " +
                                    std::to_string(keypoint.octave) + " outside the gate table");
        const float dx = keypoint.x - u;
        const float dy = keypoint.y - v;
        // Squares are compared, so no root is needed: with a gate of 5 pixels the entry is 25, and
        // an offset of 3 and 4 just passes. A NaN distance fails and is rejected.
        if (dx * dx + dy * dy <= table[size_t(keypoint.octave)])
            matches[kept++] = match;
        else
            reject(match, rejected);
    }
    matches.resize(kept);
}

} // namespace

ReprojectionGateTable buildReprojectionGates(const SparseConfig& config)
{
    const int32_t levels = config.primaryExtractor.pyramidLevels;
    if (levels < 1 || levels > kMaxGateLevels)
        throw std::invalid_argument("reprojection gates: " + std::to_string(levels) +
                                    " pyramid levels, the gates know 1 to " +
                                    std::to_string(kMaxGateLevels));
    ReprojectionGateTable table;
    table.levels = levels;
    const double mono = config.monoReprojectionGate() * config.monoReprojectionGate();
    const double stereo = config.stereoReprojectionGate() * config.stereoReprojectionGate();
    const double s = double(config.primaryExtractor.scaleFactor);
    // The whole table is filled, not just the configured levels, because gatePoints accepts any
    // keypoint level below kMaxGateLevels.
    for (int32_t i = 0; i < kMaxGateLevels; ++i) {
        // w(i) = 1 / s^(2i) on the levels above the base when the gates scale with the level.
        const double w = config.levelScaledGates && i > 0 ? 1.0 / std::pow(s, 2.0 * i) : 1.0;
        // Dividing by w widens the gate on coarser levels. With s = 1.2 and a gate of 5, level 2
        // gets 25 * 1.2^4 = 51.84, while the base level stays at 25.
        table.mono[size_t(i)] = float(mono / w);
        table.stereo[size_t(i)] = float(stereo / w);
    }
    return table;
}

void gatePointMatches(const SparseConfig& config, const World& world,
                      const Frame::ImageData& view, std::vector<FeatureMatch>& matches,
                      std::vector<FeatureMatch>& rejected)
{
    gatePoints(config, world, view, matches, rejected);
}

void gateLivePointMatches(const SparseConfig& config, const World& world, int32_t camera,
                          LiveFrameSlot& slot)
{
    if (!slot.frame)
        return;
    Frame& live = *slot.frame;
    if (camera == Frame::kFrameCamera) {
        gatePoints(config, world, live, slot.matchesA, slot.matchesB);
        return;
    }
    Frame::ImageData& record = live.cameras.at(size_t(camera));
    gatePoints(config, world, record, record.matchListA, record.matchListB);
}

void gateLineMatches(const SparseConfig& config, const World& world, LiveFrameSlot& slot)
{
    if (!slot.frame || slot.frame->pose.hasNaN())
        return;
    const Frame& live = *slot.frame;
    const float bound = float(config.lineReprojectionGate * config.lineReprojectionGate);
    std::vector<FeatureMatch>& matches = slot.matchesC;
    std::vector<FeatureMatch>& rejected = slot.matchesD;
    rejected.clear();
    size_t kept = 0;
    for (size_t i = 0; i < matches.size(); ++i) {
        FeatureMatch match = matches[i];
        const std::shared_ptr<Frame> host = world.findFrame(match.feature.frame);
        const LineFeature* line = host ? host->lineFeature(match.feature) : nullptr;
        if (!line)
            continue;
        const Vector3 a = search_access::toArray(host->pose * search_access::toBV(line->start()));
        const Vector3 b = search_access::toArray(host->pose * search_access::toBV(line->end()));
        const ImageLineSegment& segment = live.lineSegments.at(size_t(match.keypointIndex));
        // The endpoints went into the world first because the cost takes the live frame itself and
        // applies the camera side. A cost equal to the bound passes.
        if (float(lineReprojectionCost(a, b, live, segment)) <= bound)
            matches[kept++] = match;
        else
            reject(match, rejected);
    }
    matches.resize(kept);
}

void gateLiveMatches(const SparseConfig& config, World& world, int32_t camera)
{
    const std::shared_ptr<LiveFrameSlot> slot = world.liveFrameSlot;
    if (!slot || !slot->frame)
        return;
    gateLivePointMatches(config, world, camera, *slot);
    // The line gate works on the slot's lists and the frame's pose whichever camera was named, so
    // a step for one camera record gates these lines too.
    if (config.linesEnabled())
        gateLineMatches(config, world, *slot);
}

void recordLineViewpoints(const SparseConfig& config, World& world)
{
    if (!config.lineRefinementEnabled || !config.lineViewpointRecording)
        return;
    const std::shared_ptr<LiveFrameSlot> slot = world.liveFrameSlot;
    if (!slot || !slot->frame)
        return;
    const Pose3d& pose = slot->frame->pose;
    const Vector3 centre{pose.m[9], pose.m[10], pose.m[11]};
    for (const FeatureMatch& match : slot->matchesC) {
        // The lookup goes to the map alone, so a match whose landmark the map does not hold adds
        // no viewpoint.
        LineFeature* line = world.map.findLineFeature(match.feature);
        if (line && line->isNewSamplePoint(centre))
            line->addSamplePoint(centre);
    }
}

} // namespace slam
} // namespace bv
