/*
 * Carries the line observations of the reference keyframe over to the live frame. Each usable
 * observation's landmark is placed in reference camera coordinates and searched for in the live
 * image; a hit is appended as a new live segment together with a match that points at it. One
 * template serves both whole frames and single camera records, and the callers choose the match
 * list and the profile length. Segments and matches are only ever appended here, so earlier
 * indices stay valid.
 */
#include "slam/matching/LineTracking.h"

#include "slam/matching/SearchRecordAccess.h"
#include "slam/records/SparseConfig.h"
#include "slam/world/World.h"

#include <cmath>
#include <vector>

namespace bv {
namespace slam {

namespace {

constexpr int32_t kFrameProfileLength = 5;
constexpr int32_t kRecordProfileLength = 7;
constexpr double kDegenerateLandmark = 1e-4; // metres between the endpoints

// Transfers the reference's observed segments into the live target; `holderPose` gives, for the
// holding frame of a landmark, reference camera coordinates from the holder's coordinates.
template <typename Target, typename Reference>
void transferObservations(World& world, const FrameId& referenceId, const Reference& reference,
                          Target& live, std::vector<FeatureMatch>& out, int32_t profileLength)
{
    const ObservationGraph& lines = *world.observationIndex.lineGraph;
    if (lines.frameObservationCount(referenceId) == 0)
        return;
    if (!reference.primaryImage || !live.primaryImage)
        return;
    std::vector<FeatureMatch> observations;
    for (const auto& entry : lines.frameObservations(referenceId))
        observations.push_back(entry.second);
    // Takes reference camera coordinates to live camera coordinates by way of the world. It is the
    // same for each line, so it is computed once before the loop.
    const Pose3d relative =
        search_access::cameraFromWorld(live) * search_access::worldFromCamera(reference);
    LineProfileMatcher matcher(lineTrackingMatcherConfig(profileLength));
    for (const FeatureMatch& observation : observations) {
        if (observation.outlier == 1)
            continue;
        const LineFeature* line = world.map.findLineFeature(observation.feature);
        if (!line)
            continue;
        // The landmark's endpoints are stored in its holder's coordinates, so without the holder's
        // pose they cannot be placed.
        const std::shared_ptr<Frame> holder = world.map.findFrameShared(line->ref.frame);
        if (!holder)
            continue;
        // Going through uint32_t turns an index of -1 into 4294967295, so the one bound check
        // below rejects negative indices too.
        const size_t segmentIndex = size_t(uint32_t(observation.keypointIndex));
        if (segmentIndex >= reference.lineSegments.size())
            continue;
        const BVVector3<double> a0 = search_access::toBV(line->start());
        const BVVector3<double> b0 = search_access::toBV(line->end());
        const double dx = b0.x - a0.x;
        const double dy = b0.y - a0.y;
        const double dz = b0.z - a0.z;
        if (std::sqrt(dx * dx + dy * dy + dz * dz) < kDegenerateLandmark)
            continue;
        const Pose3d toReference = search_access::cameraFromWorld(reference) * holder->pose;
        ImageLineSegment segment;
        const int result = matcher.transferSegment(
            segment, reference.lineSegments[segmentIndex], toReference * a0, toReference * b0,
            reference.primaryImage, live.primaryImage, relative, line->ref, nullptr, nullptr);
        if (result != LineProfileMatcher::kTransferred)
            continue;
        // The segment goes in first because the match stores its index and lineDepthState is asked
        // about that index; with 40 segments already present, the new one gets 40.
        live.lineSegments.push_back(std::move(segment));
        const size_t s = live.lineSegments.size() - 1;
        FeatureMatch match;
        match.frameId = search_access::frameId(live);
        match.feature = line->ref;
        match.cameraIndex = search_access::cameraIndex(live);
        match.keypointIndex = int32_t(s);
        match.provisional = 0;
        match.outlier = 0;
        match.matchTag = 0;
        match.depthState = live.lineDepthState(s);
        out.push_back(match);
    }
}

} // namespace

LineProfileMatcherConfig lineTrackingMatcherConfig(int32_t profileLength)
{
    // With these two minimums, a segment sampled 4 times needs 3 matched samples and one sampled
    // 10 times needs 5.
    LineProfileMatcherConfig config;
    config.sampleStep = 10;
    config.searchBegin = -10;
    config.searchEnd = 10;
    config.profileLength = profileLength;
    config.minMatchedFraction = 0.5f;
    config.minMatchedCount = 3;
    config.lineInlierThreshold = 2.0f;
    config.scoreKind = 0;
    config.debugDraw = false;
    return config;
}

void trackReferenceLinesIntoLiveFrame(const SparseConfig& /*config*/, World& world)
{
    const std::shared_ptr<LiveFrameSlot> slot = world.liveFrameSlot;
    if (!slot || !slot->frame || !world.referenceKeyframeId.isValid())
        return;
    const std::shared_ptr<Frame> reference = world.map.findFrameShared(world.referenceKeyframeId);
    if (!reference)
        return;
    const std::shared_ptr<Frame> live = slot->frame; // held for the call
    transferObservations(world, reference->id, *reference, *live, slot->matchesC,
                         kFrameProfileLength);
}

void trackReferenceLinesIntoLiveImage(const SparseConfig& /*config*/, World& world,
                                      int32_t camera)
{
    if (camera != 0)
        return;
    const std::shared_ptr<LiveFrameSlot> slot = world.liveFrameSlot;
    if (!slot || !slot->frame || !world.referenceKeyframeId.isValid())
        return;
    const std::shared_ptr<Frame> reference = world.map.findFrameShared(world.referenceKeyframeId);
    const std::shared_ptr<Frame> live = slot->frame;
    // Both camera lists must be non-empty before front() is called on them below.
    if (!reference || reference->cameras.empty() || live->cameras.empty())
        return;
    // Bound by reference so that the new segments and matches land in the live frame's own record
    // and not in a copy.
    Frame::ImageData& record = live->cameras.front();
    transferObservations(world, reference->id, reference->cameras.front(), record,
                         record.matchListC, kRecordProfileLength);
}

} // namespace slam
} // namespace bv
