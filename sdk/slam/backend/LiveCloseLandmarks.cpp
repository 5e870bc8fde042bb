/*
 * Turns measured depth in the live frame into new point and line landmarks. Each path starts from
 * a mask with one set bit per keypoint or segment, clears the bits that matches claim, then clears
 * those too far away once the nearest have been kept, and hands the remaining bits to a creation
 * step. A frame without camera records needs one mask. With records there is one mask per record,
 * while the distance ranking runs over the considered records together. The frame and its match
 * lists are both read from the World's live slot.
 */
#include "slam/backend/LiveCloseLandmarks.h"

#include "frames/mesh/BigMesh.h"
#include "slam/backend/LiveTrackingSteps.h"
#include "slam/backend/MapPointHelpers.h"
#include "slam/records/SparseConfig.h"
#include "slam/world/LiveFrameSlot.h"
#include "slam/world/World.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

namespace bv {
namespace slam {

namespace {

constexpr int32_t kNoDepthWorld = 1;
constexpr int32_t kMonocularCamera = 3;
constexpr int32_t kStereoCamera = 2;
constexpr size_t kWordBits = 32;

// One bit per keypoint, all set; the bits past the count in the last word clear.
std::vector<uint32_t> fullMask(size_t count)
{
    // The division rounds up: 70 keypoints give (70 + 31) / 32 = 3 words. A count of zero gives an
    // empty mask, and since its remainder is zero as well, back() is not called on it.
    std::vector<uint32_t> mask((count + kWordBits - 1) / kWordBits, ~0u);
    // For 70 keypoints the remainder is 6, so the last word becomes (1 << 6) - 1 = 63, bits 0 to
    // 5. A multiple of 32 keeps its last word full, because there are no spare bits to clear.
    if (count % kWordBits != 0)
        mask.back() = (1u << (count % kWordBits)) - 1u;
    return mask;
}

void clearBit(std::vector<uint32_t>& mask, size_t count, int32_t index)
{
    // The test is against the keypoint count, not the mask size: an index in the spare bits of the
    // last word would still address valid memory and go unnoticed.
    if (index < 0 || size_t(index) >= count)
        throw std::out_of_range("close landmarks: keypoint index " + std::to_string(index) +
                                " outside " + std::to_string(count) + " keypoints");
    mask[size_t(index) / kWordBits] &= ~(1u << (size_t(index) % kWordBits));
}

bool bitSet(const std::vector<uint32_t>& mask, size_t index)
{
    return (mask[index / kWordBits] >> (index % kWordBits)) & 1u;
}

// With skipSourceFlaggedMatches on, a provisional match does not hold its keypoint, so that
// keypoint can still get a landmark of its own.
bool claims(const SparseConfig& config, const FeatureMatch& match)
{
    return !config.skipSourceFlaggedMatches || match.provisional == 0;
}

// The landmarks are chosen by the mask alone: the depth limit has been applied to it.
MapPointSettings unlimitedDepth(const SparseConfig& config)
{
    MapPointSettings settings = MapPointSettings::fromConfig(config);
    settings.maxKeypointDepth = std::numeric_limits<double>::infinity();
    return settings;
}

// One free keypoint with a depth. The camera number selects the mask its bit lives in, and is 0
// for a frame without camera records.
struct Candidate {
    double depth;
    size_t camera;
    size_t keypoint;
};

// After the `keep` nearest, a candidate farther than the limit loses its bit.
void applyDepthLimit(std::vector<Candidate>& candidates, size_t keep, double depthLimit,
                     std::vector<std::vector<uint32_t>>& masks)
{
    // The comparison needs real numbers, since a NaN would break the ordering the sort relies on;
    // collect has already left those out. Equal depths stay in the order of collection, which
    // makes the choice at the cut repeatable.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) { return a.depth < b.depth; });
    // With keep 100 and a limit of 3, the first 100 candidates hold their bits even at depth 8.
    // The next one stays at 2.5 and loses its bit at 3.5. With no more than `keep` candidates the
    // loop does not run.
    for (size_t i = keep; i < candidates.size(); ++i)
        if (candidates[i].depth > depthLimit) {
            std::vector<uint32_t>& mask = masks[candidates[i].camera];
            mask[candidates[i].keypoint / kWordBits] &=
                ~(1u << (candidates[i].keypoint % kWordBits));
        }
}

// Free keypoints with a depth become candidates; those without lose their bit.
void collect(const KeypointSet& set, size_t camera, std::vector<uint32_t>& mask,
             std::vector<Candidate>& candidates)
{
    const size_t count = set.keypoints.size();
    for (size_t i = 0; i < count; ++i) {
        if (!bitSet(mask, i))
            continue;
        // The depth list may be shorter than the keypoint list; a missing entry counts as no
        // reading.
        const double depth = i < set.depths.size() ? set.depths[i] : std::nan("");
        // The bit has to go here because applyDepthLimit visits candidates only. A keypoint
        // without depth would otherwise reach the creation step with its bit still set.
        if (std::isnan(depth))
            mask[i / kWordBits] &= ~(1u << (i % kWordBits));
        else
            candidates.push_back({depth, camera, i});
    }
}

} // namespace

void runCloseLandmarkStage(const SparseConfig& config, World& world)
{
    if (config.worldMode == kNoDepthWorld)
        return;
    createLivePointsFromCloseFeatures(config, world);
    if (config.trackLines)
        createLiveLinesFromCloseFeatures(config, world);
}

void createLiveLinesFromCloseFeatures(const SparseConfig& config, World& world)
{
    const std::shared_ptr<LiveFrameSlot> slot = world.liveFrameSlot;
    if (!slot || !slot->frame)
        return;
    Frame& live = *slot->frame;
    if (world.map.findFrameShared(live.id) || !live.cameras.empty() ||
        live.cameraKind == kStereoCamera || live.cameraKind == kMonocularCamera)
        return;
    const size_t count = live.lineSegments.size();
    std::vector<std::vector<uint32_t>> masks{fullMask(count)};
    // The rejected list claims as well as the kept one, so a segment whose match failed the gate
    // does not become a second landmark at once.
    for (const std::vector<FeatureMatch>* list : {&slot->matchesC, &slot->matchesD})
        for (const FeatureMatch& match : *list)
            if (claims(config, match))
                clearBit(masks[0], count, match.keypointIndex);
    // The nearest segments (by their nearer end) count over all segments, matched or not.
    const auto nearerEnd = [&live](size_t i) {
        if (i >= live.lineSegmentDepths.size())
            return std::nan("");
        return std::min(live.lineSegmentDepths[i].start, live.lineSegmentDepths[i].end);
    };
    std::vector<size_t> order(count);
    for (size_t i = 0; i < count; ++i)
        order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        const double da = nearerEnd(a), db = nearerEnd(b);
        // Segments without a depth sort behind all others, and two of them count as equal, so the
        // comparison stays a valid ordering despite the NaN values.
        return !std::isnan(da) && (std::isnan(db) || da < db);
    });
    const double limit = config.newPointDepthLimit;
    // The first places also go to segments that are already matched. If 40 of the 100 nearest are
    // claimed, at most 60 of them yield new lines.
    for (size_t position = kCloseLandmarksKept; position < count; ++position) {
        const size_t i = order[position];
        // Both ends must lie beyond the limit: with a limit of 3, ends at 2 and 5 keep the bit. A
        // NaN end makes the test false, and createLineLandmarksFromDepth later skips that segment.
        if (i < live.lineSegmentDepths.size() && live.lineSegmentDepths[i].start > limit &&
            live.lineSegmentDepths[i].end > limit)
            masks[0][i / kWordBits] &= ~(1u << (i % kWordBits));
    }
    std::vector<FeatureRef> created;
    createLineLandmarksFromDepth(world, live, masks[0], live.lineSegmentDepths, created);
}

size_t fillKeypointDepthsFromMesh(const World& world, Frame& frame)
{
    const KV::Intrinsics& k = frame.primaryIntrinsics;
    if (!world.mesh || !world.mesh->hasFaces() || frame.pose.hasNaN() ||
        !std::isfinite(k.fx) || !std::isfinite(k.fy) || k.fx == 0.0f || k.fy == 0.0f)
        return 0;
    KeypointSet& set = frame.detectedKeypoints;
    // The resize leaves readings already present in place, and the loop below skips them, so a
    // measured depth wins over the mesh.
    set.depths.resize(set.keypoints.size(), std::nan(""));
    const BVVector3<double> centre = frame.pose.translation();
    size_t filled = 0;
    for (size_t i = 0; i < set.keypoints.size(); ++i) {
        if (!std::isnan(set.depths[i]))
            continue;
        const KeyPoint& keypoint = set.keypoints[i];
        // The ray ends on the plane at kMeshDepthFar, so faces beyond it are not hit. For fx 500,
        // cx 320 and x 420 the far point has camera x = 100 / 500 * 4 = 0.8.
        const BVVector3<double> farPoint =
            frame.pose * BVVector3<double>{(keypoint.x - k.cx) / k.fx * kMeshDepthFar,
                                           (keypoint.y - k.cy) / k.fy * kMeshDepthFar,
                                           kMeshDepthFar};
        BigMesh::Point3 hit{};
        if (!world.mesh->intersectSegment({float(centre.x), float(centre.y), float(centre.z)},
                                          {float(farPoint.x), float(farPoint.y),
                                           float(farPoint.z)},
                                          hit))
            continue;
        // The hit is in world coordinates. Carrying it back into the camera and taking z gives the
        // depth along the optical axis, which is shorter than the ray length for pixels away from
        // the centre.
        const double depth = (frame.inversePose * BVVector3<double>{hit.x, hit.y, hit.z}).z;
        if (depth >= kMeshDepthNear && depth <= kMeshDepthFar) {
            set.depths[i] = depth;
            ++filled;
        }
    }
    return filled;
}

void createLineLandmarksFromDepth(const World&, Frame& frame, const std::vector<uint32_t>& mask,
                                  const std::vector<DepthPair>& depths,
                                  std::vector<FeatureRef>& created)
{
    const KV::Intrinsics& k = frame.primaryIntrinsics;
    const auto toWorld = [&](const LineSegment2D::Point& p, double depth) {
        const BVVector3<double> camera{(double(p.x) - k.cx) * depth / k.fx,
                                       (double(p.y) - k.cy) * depth / k.fy, depth};
        const BVVector3<double> w = frame.pose * camera;
        return Vector3{w.x, w.y, w.z};
    };
    // Segments past the end of the depth list have no endpoints to project and are left out.
    const size_t count = std::min(frame.lineSegments.size(), depths.size());
    for (size_t i = 0; i < count; ++i) {
        if (((mask.at(i / kWordBits) >> (i % kWordBits)) & 1u) == 0)
            continue;
        const DepthPair& d = depths[i];
        // Written as a negated comparison so that NaN fails it too, along with zero and negative
        // depths.
        if (!(d.start > 0.0) || !(d.end > 0.0) || std::isinf(d.start) || std::isinf(d.end))
            continue;
        const LineSegment2D& segment = frame.lineSegments[i];
        created.push_back(frame.addLineFeature(Frame::kFrameCamera, int32_t(i), 0,
                                               toWorld(segment.start, d.start),
                                               toWorld(segment.end, d.end), nullptr));
    }
}

void createLivePointsFromCloseFeatures(const SparseConfig& config, World& world)
{
    const std::shared_ptr<LiveFrameSlot> slot = world.liveFrameSlot;
    if (!slot || !slot->frame)
        return;
    Frame& live = *slot->frame;
    if (world.map.findFrameShared(live.id) || slot->takenAsKeyframe)
        return;
    // A frame tracked against its reference keeps to the reference's landmarks unless the switch
    // for its reference flag asks for landmarks of its own.
    if (slot->frameState == kTrackAgainstReference &&
        !(slot->isTrackingReference ? config.liveLandmarksWhenReferenceFlagSet
                                    : config.liveLandmarksWhenReferenceFlagClear))
        return;
    if (!live.cameras.empty()) {
        createLivePointsPerCamera(config, world, kCloseLandmarksKept, config.newPointDepthLimit,
                                  false);
        return;
    }
    // This check comes after the branch for camera records because there each record is tested by
    // its own camera kind.
    if (live.cameraKind == kMonocularCamera)
        return;
    const size_t count = live.detectedKeypoints.keypoints.size();
    std::vector<std::vector<uint32_t>> masks{fullMask(count)};
    for (const std::vector<FeatureMatch>* list : {&slot->matchesA, &slot->matchesB})
        for (const FeatureMatch& match : *list)
            if (claims(config, match))
                clearBit(masks[0], count, match.keypointIndex);
    // The mesh depths must be filled before collect runs, which drops keypoints without a reading.
    // They are written into the live frame's own depth list, so they remain there after this
    // stage.
    if (config.meshDepthForKeyframes[0] && config.meshDepthForKeyframes[1])
        fillKeypointDepthsFromMesh(world, live);
    std::vector<Candidate> candidates;
    collect(live.detectedKeypoints, 0, masks[0], candidates);
    applyDepthLimit(candidates, kCloseLandmarksKept, config.newPointDepthLimit, masks);
    std::vector<FeatureRef> created;
    createPointLandmarksFromDepth(unlimitedDepth(config), world, live, live, nullptr, masks[0],
                                  created);
}

void createLivePointsPerCamera(const SparseConfig& config, World& world, size_t keep,
                               double depthLimit, bool firstCameraOnly)
{
    const std::shared_ptr<LiveFrameSlot> slot = world.liveFrameSlot;
    if (!slot || !slot->frame)
        return;
    Frame& live = *slot->frame;
    std::vector<std::vector<uint32_t>> masks;
    // Records that are not considered get a mask as well, since a match may name any record of the
    // frame.
    for (const Frame::ImageData& record : live.cameras)
        masks.push_back(fullMask(record.detectedKeypoints.keypoints.size()));
    for (const std::vector<FeatureMatch>* list : {&slot->matchesA, &slot->matchesB})
        for (const FeatureMatch& match : *list) {
            if (!claims(config, match))
                continue;
            // An index outside the records, a negative one included, makes at() throw.
            const size_t camera = size_t(match.cameraIndex);
            clearBit(masks.at(camera), live.cameras.at(camera).detectedKeypoints.keypoints.size(),
                     match.keypointIndex);
        }
    const size_t considered = firstCameraOnly ? std::min<size_t>(1, live.cameras.size())
                                              : live.cameras.size();
    std::vector<Candidate> candidates;
    for (size_t c = 0; c < considered; ++c)
        if (live.cameras[c].cameraKind != kMonocularCamera)
            collect(live.cameras[c].detectedKeypoints, c, masks[c], candidates);
    // The ranking is shared: with keep 100 and two records, a record facing a near wall can take
    // all 100 places, and the other then keeps only keypoints within the limit.
    applyDepthLimit(candidates, keep, depthLimit, masks);
    const MapPointSettings settings = unlimitedDepth(config);
    std::vector<FeatureRef> created;
    for (size_t c = 0; c < considered; ++c) {
        const Frame::ImageData& record = live.cameras[c];
        // Monocular records were not collected, so their masks were never thinned and must not
        // reach the creation step.
        if (record.cameraKind == kMonocularCamera || record.detectedKeypoints.keypoints.empty())
            continue;
        createPointLandmarksFromDepth(settings, world, live, record, nullptr, masks[c], created);
    }
}

} // namespace slam
} // namespace bv
