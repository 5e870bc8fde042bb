#include "slam/world/ReferenceKeypointPrediction.h"

#include "slam/records/Frame.h"
#include "slam/records/SparseConfig.h"
#include "slam/world/LiveFrameSlot.h"
#include "slam/world/TrackingReference.h"
#include "slam/world/World.h"

#include <cmath>

namespace bv {
namespace slam {

namespace {

constexpr int32_t kProvisionalMatch = 1;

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

std::vector<PixelPoint> predict(const World& world, const Frame& frame, int32_t camera,
                                const KV::Intrinsics& raw)
{
    std::vector<PixelPoint> out;
    const LiveFrameSlot* slot = referenceSlot(world);
    if (!slot)
        return out;
    for (const FeatureMatch& match : slot->matchesA) {
        if (match.provisional == kProvisionalMatch)
            continue;
        Vector3 p;
        if (!world.landmarkPositionInCamera(match.feature, frame, camera, p) || !(p[2] > 0.0))
            continue;
        out.push_back(
            projectPointDistorted({float(p[0]), float(p[1]), float(p[2])}, raw, true));
    }
    return out;
}

} // namespace

std::vector<PixelPoint> predictReferenceKeypoints(const World& world, const Frame& frame,
                                                  int32_t camera)
{
    const KV::Intrinsics& raw = camera == Frame::kFrameCamera
                                    ? frame.primaryMetadata.intrinsics
                                    : frame.cameras.at(size_t(camera)).primaryMetadata.intrinsics;
    return predict(world, frame, camera, raw);
}

std::vector<PixelPoint> predictReferenceKeypoints(const World& world,
                                                  const FrameImageData& record)
{
    const Frame* owner = record.owner;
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
