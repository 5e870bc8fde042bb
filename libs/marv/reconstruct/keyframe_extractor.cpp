/*
 * Picks keyframes by passing the posed colour frames through a pool that thins them out by pose,
 * then loads the chosen ones by name. The choice is cached in the scan as names only, so later
 * extractions skip the selection.
 */
#include "keyframe_extractor.h"

#include <marv/reconstruct/frame_pool.h>
#include <marv/scan/rgbd_sequence.h>
#include <marv/scan/scan.h>

namespace marv {

KeyframeExtractor::KeyframeExtractor() = default;
KeyframeExtractor::~KeyframeExtractor() = default;

ntk::Ptr<RgbdSequenceSubset> KeyframeExtractor::computeKeyframes(const RgbdSequence& sequence) const
{
    auto subset = ntk::makePtr<RgbdSequenceSubset>();
    EuclidianFramePool pool;
    pool.setLimits(kMaxKeyframes, 1);
    pool.setCellSizes(minDistance, minAngle);

    for (int i = 0; i < sequence.size(); ++i) {
        const RgbdSequenceEntry entry = sequence.infoAt(i);
        const ntk::RGBDImageInfo& info = entry.info;
        if (!info.estimatedPose.hasCameraParams() || !info.colorImageFromSensor)
            continue;
        // An image with only its info record is enough here: the pool gets the pose beside it, and
        // the name is read back afterwards.
        auto frame = ntk::makePtr<ntk::RGBDImage>();
        frame->infoRef() = info;
        pool.addFrame(FrameWithPose(frame, info.estimatedPose));
    }

    std::vector<FrameWithPose> kept;
    pool.frames(kept);
    for (const FrameWithPose& frame : kept)
        subset->frameNames.push_back(frame.frame->frameName());
    return subset;
}

void KeyframeExtractor::extractKeyframes(Scan& scan, std::vector<FrameWithPose>& out) const
{
    const ntk::Ptr<RgbdSequence> sequence = scan.sequence();
    if (!sequence)
        return;
    ntk::Ptr<RgbdSequenceSubset> subset = scan.keyframeCache();
    // A cached subset is used as it is; minDistance and minAngle matter only when the choice is
    // computed.
    if (!subset) {
        subset = computeKeyframes(*sequence);
        if (!subset->frameNames.empty())
            scan.setKeyframeCache(subset);
    }
    for (const std::string& name : subset->frameNames) {
        const ntk::Ptr<ntk::RGBDImage> frame = sequence->frameByName(name);
        // The pose comes from the frame as loaded now, not from the time the subset was chosen.
        if (frame)
            out.emplace_back(frame, frame->info().estimatedPose);
    }
}

} // namespace marv
