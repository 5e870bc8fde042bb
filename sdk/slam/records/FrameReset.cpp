/*
 * A reset overwrites plain values, clears vectors and drops shared pointers, so a waiting frame
 * holds on to no images. acquireLeasedFrame takes a frame from the pool and leaseFrame wraps it in
 * a second shared pointer, whose deleter starts the reset. A field added to either record needs
 * its own line in the matching reset, or its value carries over into the next use.
 */
#include "slam/records/Frame.h"
#include "slam/records/FrameLease.h"

#include "base/pools/ControlBlockAllocator.h"
#include "base/pools/ObjectPool.h"
#include "base/pools/PoolRegistry.h"

#include <stdexcept>
#include <utility>

// Recycling of frames: the reset that empties a frame and its camera records while keeping the
// storage of their vectors, and the lease that runs it when the World lets go of a pooled frame.

namespace bv {
namespace slam {

// cameraKind, bodyFromCamera and inverseCameraPose are not touched here and keep their last
// values.
void FrameImageData::reset()
{
    cameraRole = kDefaultRole;
    owner = nullptr;
    primaryMetadata = ImageMetadata();
    secondaryMetadata = ImageMetadata();
    primaryIntrinsics = unsetIntrinsics();
    secondaryIntrinsics = unsetIntrinsics();
    secondaryExtrinsics = kNaNExtrinsics;
    secondaryFromPrimary = Pose3d();
    gravityDirection = kNaNVector3;
    photometricValue = kNaN;
    matchListA.clear();
    matchListB.clear();
    matchListC.clear();
    matchListD.clear();
    matchCountersAB[0] = matchCountersAB[1] = 0;
    matchCountersCD[0] = matchCountersCD[1] = 0;
    detectedKeypoints.clear();
    griddedKeypoints.clear();
    lineSegments.clear();
    lineSegmentDepths.clear();
    featureGrid.clear();
    primaryImage.reset();
    secondaryImage.reset();
    auxImageA.reset();
    auxImageB.reset();
    depthFrame.reset();
    primaryDetectorCache.reset();
    secondaryDetectorCache.reset();
    auxHandle.reset();
    primarySourceImage.reset();
    secondarySourceImage.reset();
}

void Frame::reset()
{
    id = FrameId();
    cameraKind = 0;
    keyframeStatus = 0;
    auxValues.clear();
    primaryMetadata = ImageMetadata();
    secondaryMetadata = ImageMetadata();
    depthMetadata = DepthImageMetadata();
    primaryIntrinsics = unsetIntrinsics();
    secondaryIntrinsics = unsetIntrinsics();
    auxRecord = AuxRecord();
    secondaryExtrinsics = kNaNExtrinsics;
    secondaryFromPrimary = Pose3d();
    pose = Pose3d();
    inversePose = Pose3d();
    linearVelocity = kNaNVector3;
    angularVelocity = kNaNVector3;
    imuBiases = ImuBiases();
    gravityDirection = kNaNVector3;
    photometricValue = kNaN;
    estimateBlock = EstimateBlock();
    pointFeatureCount = 0;
    lineFeatureCount = 0;
    stateFlagA = false;
    stateFlagB = false;
    windowFactorCount = 0;

    levelScales.clear();
    pointFeatures.clear();
    lineFeatures.clear();
    freePointSlots.clear();
    freeLineSlots.clear();
    lineSegments.clear();
    lineSegmentDepths.clear();
    detectedKeypoints.clear();
    griddedKeypoints.clear();
    featureGrid.clear();

    // Only this frame's shares are given up; objects that others still hold live on.
    poseListeners.reset();
    context.reset();
    depthFrame.reset();
    primaryImage.reset();
    secondaryImage.reset();
    auxImageA.reset();
    auxImageB.reset();
    primaryDetectorCache.reset();
    secondaryDetectorCache.reset();
    primarySourceImage.reset();
    secondarySourceImage.reset();
    auxHandle.reset();

    // The World's per-frame stage state starts over as in a new frame.
    trackingStatus = 0;
    poseBeforeRefinement = Pose3d();
    poseAfterRefinement = Pose3d();
    hasPosePrior = false;
    poseLocked = false;
    cullingProtected = false;
    frontEndPoseSet = false;
    cameraExtrinsics.clear();
    selectedCamera = -1;

    // The vector itself is not cleared: a frame used with three camera records comes back with
    // three reset ones, whose own vectors can be filled again without allocating.
    for (FrameImageData& record : cameras)
        record.reset();
    // inputMotion, auxiliaryPoseA and auxiliaryPoseB keep the values of the previous use.
}

std::shared_ptr<Frame> leaseFrame(std::shared_ptr<Frame> pooled)
{
    if (!pooled)
        return {};
    // Read before the move below, which leaves pooled empty.
    Frame* frame = pooled.get();
    // The lease has its own reference count, and the deleter keeps pooled alive, so the frame
    // cannot return to the pool while a lease copy exists. Other copies of pooled do not delay the
    // reset, so a caller should not go on using one.
    return std::shared_ptr<Frame>(frame, ClearingDeleter<Frame>(std::move(pooled)),
                                  ControlBlockAllocator<Frame>());
}

std::shared_ptr<Frame> acquireLeasedFrame(PoolRegistry& pools)
{
    return leaseFrame(pools.poolFor<Frame>()->acquire());
}

} // namespace slam
} // namespace bv
