/*
 * Copying, resetting and thinning out the slot that carries a frame through the pipeline. The
 * assignment operator does the main work: reset assigns a freshly constructed slot, and
 * copyLiveFrameSlot assigns into a new one. A field added to the struct must therefore be added to
 * that operator too, or copies lose it and resets keep its old value.
 */
#include "slam/world/LiveFrameSlot.h"

#include <stdexcept>

namespace bv {
namespace slam {

LiveFrameSlot::LiveFrameSlot() : preintegration(std::make_unique<ImuPreintegration>()) {}

LiveFrameSlot& LiveFrameSlot::operator=(const LiveFrameSlot& other)
{
    if (this == &other)
        return *this;
    // Everything that can fail is built first, so a failure leaves this slot as it was.
    std::unique_ptr<ImuPreintegration> integration;
    // A slot that went through releaseData has no pre-integration, and its copy then has none
    // either.
    if (other.preintegration) {
        integration = std::make_unique<ImuPreintegration>();
        integration->assign(*other.preintegration);
    }
    std::shared_ptr<Frame> frameCopy = other.frame ? std::make_shared<Frame>(*other.frame) : nullptr;
    std::vector<FeatureMatch> a = other.matchesA, b = other.matchesB, c = other.matchesC,
                              d = other.matchesD;

    preintegration = std::move(integration);
    // The swaps cannot throw, and they leave the old lists in the locals, which free them on
    // return.
    matchesA.swap(a);
    matchesB.swap(b);
    countA = other.countA;
    countB = other.countB;
    matchesC.swap(c);
    matchesD.swap(d);
    countC = other.countC;
    countD = other.countD;
    referenceMatches = other.referenceMatches;
    depthCheckedInliers = other.depthCheckedInliers;
    takenAsKeyframe = other.takenAsKeyframe;
    // Unlike the frame, the handle's target is shared between both slots.
    handle = other.handle;
    isTrackingReference = other.isTrackingReference;
    featuresPrepared = other.featuresPrepared;
    dataReleased = other.dataReleased;
    frameState = other.frameState;
    poseSource = other.poseSource;
    trackingRestarted = other.trackingRestarted;
    priorSource = other.priorSource;
    priorTimestamp = other.priorTimestamp;
    imuPoseApplied = other.imuPoseApplied;
    relocalised = other.relocalised;
    priorRejected = other.priorRejected;
    referenceTrackingFailed = other.referenceTrackingFailed;
    imuReferenceId = other.imuReferenceId;
    imuReferencePose = other.imuReferencePose;
    imuReferenceIntegrated = other.imuReferenceIntegrated;
    frame = std::move(frameCopy);
    keyframeCandidate = other.keyframeCandidate;
    return *this;
}

void LiveFrameSlot::reset()
{
    const LiveFrameSlot fresh;
    *this = fresh;
}

void LiveFrameSlot::releaseData(bool dropImageData, bool keepKeypoints)
{
    // Checked before anything is freed, so a throw leaves the slot unchanged.
    if (!frame)
        throw std::logic_error("LiveFrameSlot::releaseData: the slot holds no frame");
    frame->releaseData(dropImageData, keepKeypoints);
    preintegration.reset();
    // Keeping the keypoints also keeps these two lists. Swapping with an empty vector gives the
    // memory back, which clear() would not.
    if (dropImageData && !keepKeypoints) {
        std::vector<FeatureMatch>().swap(matchesA);
        std::vector<FeatureMatch>().swap(matchesB);
    }
    std::vector<FeatureMatch>().swap(matchesC);
    std::vector<FeatureMatch>().swap(matchesD);
    dataReleased = true;
}

std::shared_ptr<LiveFrameSlot> copyLiveFrameSlot(const std::shared_ptr<LiveFrameSlot>& source)
{
    if (!source)
        return nullptr;
    auto copy = std::make_shared<LiveFrameSlot>();
    *copy = *source;
    return copy;
}

} // namespace slam
} // namespace bv
