#include "slam/backend/KeyframeCandidates.h"

#include "slam/records/KeypointSet.h"
#include "slam/records/SparseConfig.h"
#include "slam/world/KeyframeJob.h"
#include "slam/world/LiveFrameSlot.h"
#include "slam/world/World.h"

namespace bv {
namespace slam {

void indexMissingDescriptors(const SparseConfig& config, KeypointSet& set)
{
    if (!set.descriptorIndex && !set.descriptors.empty())
        set.buildDescriptorIndex(config.lshTableNumber, config.lshKeySize,
                                 config.lshMultiProbeLevel, config.lshUseBitset);
}

void computeMissingDescriptors(const SparseConfig& config, World&,
                               const std::shared_ptr<LiveFrameSlot>& slot)
{
    if (!slot || !slot->frame)
        return;
    Frame& frame = *slot->frame;
    if (frame.cameras.empty())
        indexMissingDescriptors(config, frame.detectedKeypoints);
    for (FrameImageData& record : frame.cameras)
        if (!record.detectedKeypoints.keypoints.empty())
            indexMissingDescriptors(config, record.detectedKeypoints);
}

void prepareKeyframeCandidate(const SparseConfig& config, World& world,
                              const std::shared_ptr<LiveFrameSlot>& slot)
{
    if (slot && slot->frame)
        runKeyframeJobStep(makeKeyframeJobState(config, world, slot));
}

void registerKeyframeCandidate(const SparseConfig&, World&, const FrameId&) {}

} // namespace slam
} // namespace bv
