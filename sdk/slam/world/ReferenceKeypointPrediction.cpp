/*
 * Projects the map points matched in the tracking reference frame into one camera of a new frame,
 * and returns the resulting pixels together with the reference keypoints and the points'
 * descriptors. The two public predictors differ only in how they find the camera index and the raw
 * intrinsics; both then run predict. The two hint tests likewise reduce to hintsAsked with a frame
 * id. Prediction and hint test reach the reference through referenceSlot, so a missing slot or
 * frame means no hints in one and an empty prior in the other.
 */
#include "slam/world/ReferenceKeypointPrediction.h"

#include "slam/geometry/CameraProjection.h"

#include "slam/records/Frame.h"
#include "slam/records/SparseConfig.h"
#include "slam/world/LiveFrameSlot.h"
#include "slam/world/TrackingReference.h"
#include "slam/world/World.h"

#include <cmath>
#include <cstring>

namespace bv {
namespace slam {

namespace {

constexpr int32_t kProvisionalMatch = 1;
// Map points farther or nearer than these (metres) give no prior keypoint.
constexpr double kPriorMinDepth = 0.1;
constexpr double kPriorMaxDepth = 10.0;
constexpr double kPriorMaxDistance = 10.0;

// A non-null result guarantees that slot->frame is set, which hintsAsked and predict rely on when
// they dereference it untested. The pointer is borrowed from the World's tracking reference.
const LiveFrameSlot* referenceSlot(const World& world)
{
    const TrackingReference* reference = world.trackingReference.get();
    if (!reference || !reference->slot || !reference->slot->frame)
        return nullptr;
    return reference->slot.get();
}

bool poseHasNaN(const Pose3d& pose)
{
    for (double v : pose.m)
        if (std::isnan(v))
            return true;
    return false;
}

// Compares ids, not addresses, so the record overload can ask with nothing but record.frameId.
bool isLiveFrame(const World& world, const FrameId& id)
{
    return world.liveFrameSlot && world.liveFrameSlot->frame &&
           world.liveFrameSlot->frame->id == id;
}

bool hintsAsked(const SparseConfig& config, const World& world, const FrameId& id)
{
    if (!config.primaryExtractor.usePredictedKeypoints || !isLiveFrame(world, id))
        return false;
    const LiveFrameSlot* slot = referenceSlot(world);
    return slot && !poseHasNaN(slot->frame->pose);
}

// The keypoint a match of the reference frame names, null when its camera or index is not there.
const KeyPoint* matchedKeypoint(const Frame& frame, const FeatureMatch& match)
{
    // Stays null for an index that is neither kFrameCamera nor a position in cameras, such as 2
    // with two records; the test below then returns null.
    const KeypointSet* set = nullptr;
    if (match.cameraIndex == Frame::kFrameCamera)
        set = &frame.detectedKeypoints;
    else if (match.cameraIndex >= 0 && size_t(match.cameraIndex) < frame.cameras.size())
        set = &frame.cameras[size_t(match.cameraIndex)].detectedKeypoints;
    if (!set || match.keypointIndex < 0 || size_t(match.keypointIndex) >= set->keypoints.size())
        return nullptr;
    return &set->keypoints[size_t(match.keypointIndex)];
}

bool insideImage(const PixelPoint& pixel, const KV::Intrinsics& raw)
{
    // The upper bounds are exclusive: at width 640, x = 639.9 passes and 640.0 does not. A NaN
    // coordinate fails every comparison and is rejected.
    return pixel.x >= 0.0f && pixel.y >= 0.0f && pixel.x < float(raw.width) &&
           pixel.y < float(raw.height);
}

// The outputs run in parallel: descriptor row i, keypoints[i] and predictedPositions[i] belong to
// the same map point, so a match must add to all three or to none.
KeypointPrior predict(const World& world, const Frame& frame, int32_t camera,
                      const KV::Intrinsics& raw)
{
    KeypointPrior prior;
    const LiveFrameSlot* slot = referenceSlot(world);
    if (!slot)
        return prior;
    // One descriptor row per candidate match; the accepted ones fill the first rows.
    prior.descriptors.allocate(int32_t(sizeof(Descriptor)), int32_t(slot->matchesA.size()), 1);
    for (const FeatureMatch& match : slot->matchesA) {
        if (match.provisional == kProvisionalMatch)
            continue;
        const KeyPoint* keypoint = matchedKeypoint(*slot->frame, match);
        Vector3 p;
        const PointFeature* landmark = nullptr;
        // The order matters: p and landmark are used only after the lookup succeeded. The ranges
        // are negated so that NaN is rejected too. Depth and distance are separate limits: p = (8,
        // 0, 7) passes on depth but is about 10.6 m away and is dropped.
        if (!keypoint ||
            !world.landmarkPositionInCamera(match.feature, frame, camera, p, &landmark) ||
            !(p[2] >= kPriorMinDepth && p[2] <= kPriorMaxDepth) ||
            !(std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]) <= kPriorMaxDistance))
            continue;
        const PixelPoint pixel =
            projectPointDistorted({float(p[0]), float(p[1]), float(p[2])}, raw, true);
        if (!insideImage(pixel, raw))
            continue;
        // The row number is the count of keypoints accepted so far, so this copy must come before
        // the push_back: with two accepted, the third goes to offset 2 * stride.
        std::memcpy(prior.descriptors.pixels.data() +
                        int64_t(prior.keypoints.size()) * prior.descriptors.stride,
                    landmark->descriptor.data(), sizeof(Descriptor));
        prior.keypoints.push_back(*keypoint);
        prior.predictedPositions.push_back({pixel.x, pixel.y});
    }
    return prior;
}

} // namespace

KeypointPrior predictReferenceKeypoints(const World& world, const Frame& frame, int32_t camera)
{
    // An index beyond cameras makes at() throw std::out_of_range; a negative one wraps to a huge
    // size_t and throws as well.
    const KV::Intrinsics& raw = camera == Frame::kFrameCamera
                                    ? frame.primaryMetadata.intrinsics
                                    : frame.cameras.at(size_t(camera)).primaryMetadata.intrinsics;
    return predict(world, frame, camera, raw);
}

KeypointPrior predictReferenceKeypoints(const World& world, const FrameImageData& record)
{
    const Frame* owner = record.owner;
    // The camera index is the record's offset in the owner's array, so the record must be an
    // element of it. A copy held elsewhere has another address and gets an empty prior; the third
    // element gives index 2.
    if (!owner || owner->cameras.empty() || &record < owner->cameras.data() ||
        &record >= owner->cameras.data() + owner->cameras.size())
        return {};
    return predict(world, *owner, int32_t(&record - owner->cameras.data()),
                   record.primaryMetadata.intrinsics);
}

bool wantsReferenceHints(const SparseConfig& config, const World& world, const Frame& frame)
{
    return hintsAsked(config, world, frame.id);
}

bool wantsReferenceHints(const SparseConfig& config, const World& world,
                         const FrameImageData& record)
{
    return hintsAsked(config, world, record.frameId);
}

} // namespace slam
} // namespace bv
