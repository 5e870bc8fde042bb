#pragma once

// The World as its per-frame decision policies see it (keyframe, recovery-reference and status
// policies of the configuration): a short-lived view over one World and one configuration, made
// on the World's queue for one policy call. Frames are handed out as policy records holding the
// World's shared Frame as their opaque handle; the records are built on first request and live
// as long as the view.
//
// What the World's quantities mean to the policies: the status is the live slot's frame state,
// the point matches its first match list (rejected = marked as outlier), the line match count its
// third list, the recovery flag its tracking-restarted flag; keyframing is enabled while the
// World's matching is; the recent frames are the retained frames; the feature mode is the
// World's trackedFeatureKinds; the background task is the keyframe slot (taskSlot1); the inertial
// level is the configuration's inertialMode; recovery is enabled with relocaliseOnLoss; the
// recovery reference is the tracking reference's frame with its reference camera; the status
// policy is active while a status policy is installed; the last good frame is the last keyframe
// (lastKeyframeId, lastKeyframeTimestamp); the hold flag is the live frame's poseLocked; there
// is no external component.

#include "tracking/dense/policies/SparsePolicyContext.h"

#include "slam/records/FrameId.h"

#include <map>
#include <memory>
#include <vector>

namespace bv {

struct SparseConfig;

namespace slam {

class Frame;
class World;

class WorldPolicyContext : public SparsePolicyContext
{
public:
    WorldPolicyContext(const SparseConfig& config, World& world);

    // The policy record of a World frame, and the id conversions (32-bit words; all ones stays
    // all ones).
    static PolicyFrame policyFrameOf(const std::shared_ptr<Frame>& frame);
    static PolicyFrameId policyIdOf(const FrameId& id);
    static FrameId frameIdOf(const PolicyFrameId& id);

    const SparsePolicySettings& settings() const override;
    int32_t status() const override;
    const std::vector<PolicyPointMatch>& pointMatches() const override;
    int32_t lineMatchCount() const override;
    bool recoveryFlag() const override;
    const PolicyFrame* liveFrame() const override;
    bool liveFrameIsKeyframe() const override;
    bool keyframingEnabled() const override;
    PolicyFrameId referenceKeyframeId() const override;
    int32_t keyframeCount() const override;
    const PolicyFrame* findKeyframe(const PolicyFrameId& id) const override;
    const PolicyFrame* latestKeyframe() const override;
    const std::vector<PolicyFrameHandle>& recentFrames() const override;
    std::vector<int32_t> pointObservationCounts(int32_t camera) const override;
    std::vector<int32_t> lineObservationCounts(int32_t camera) const override;
    int32_t referenceKeyframeObservations() const override;
    int32_t covisibleKeyframeCount() const override;
    bool backgroundTaskBusy() const override;
    int32_t inertialLevel() const override;
    bool estimatedBiasUnset() const override;
    int32_t featureMode() const override;
    bool recoveryEnabled() const override;
    PolicyRecoveryReference recoveryReference() const override;
    bool statusPolicyActive() const override;
    uint32_t lastGoodFrameIndex() const override;
    double lastGoodTime() const override;
    bool holdFlag() const override;
    bool hasExternalComponent() const override;
    bool externalComponentReady() const override;

private:
    const PolicyFrame* cached(const std::shared_ptr<Frame>& frame) const;

    const SparseConfig& m_config;
    World& m_world;
    mutable std::map<const Frame*, std::unique_ptr<PolicyFrame>> m_frames;
    mutable std::vector<PolicyPointMatch> m_pointMatches;
    mutable bool m_pointMatchesBuilt = false;
    mutable std::vector<PolicyFrameHandle> m_recentFrames;
    mutable bool m_recentFramesBuilt = false;
};

} // namespace slam
} // namespace bv
