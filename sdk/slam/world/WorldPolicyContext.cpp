#include "slam/world/WorldPolicyContext.h"

#include "slam/records/ImuChainMotion.h"
#include "slam/records/SparseConfig.h"
#include "slam/world/World.h"

#include <limits>
#include <stdexcept>

namespace bv {
namespace slam {

namespace {

constexpr uint32_t kUnsetPolicyWord = std::numeric_limits<uint32_t>::max();
// The camera kind of a single image without depth (a World without depth sets its frames up so).
constexpr int32_t kMonocularKind = 3;

uint32_t policyWord(uint64_t word)
{
    return word == FrameId::kUnsetWord ? kUnsetPolicyWord : static_cast<uint32_t>(word);
}

uint64_t frameWord(uint32_t word)
{
    return word == kUnsetPolicyWord ? FrameId::kUnsetWord : word;
}

std::vector<PolicyKeypoint> policyKeypoints(const KeypointSet& set)
{
    std::vector<PolicyKeypoint> out;
    out.reserve(set.keypoints.size());
    for (const KeyPoint& keypoint : set.keypoints)
        out.push_back({keypoint.x, keypoint.y});
    return out;
}

PolicyCamera policyCamera(int32_t kind, const KV::Intrinsics& intrinsics, const KeypointSet& set,
                          size_t lineSegments)
{
    PolicyCamera camera;
    camera.kind = kind;
    camera.skip = kind == 0;
    camera.width = intrinsics.width;
    camera.height = intrinsics.height;
    camera.intrinsics = {intrinsics.fx, intrinsics.fy, intrinsics.cx, intrinsics.cy};
    camera.keypoints = policyKeypoints(set);
    camera.detectedKeypoints = static_cast<int32_t>(set.keypoints.size());
    camera.detectedLineSegments = static_cast<int32_t>(lineSegments);
    camera.keypointDepths.reserve(set.depths.size());
    for (double depth : set.depths)
        camera.keypointDepths.push_back(static_cast<float>(depth));
    return camera;
}

// For each observation of the lists made in camera (-1: any), its landmark's observation count
// (0 for a landmark the index does not hold). With `frameCamera` the observations made in the
// frame's own camera (camera index kFrameCamera) count as made in `camera` too.
template <typename Count>
std::vector<int32_t> observationCounts(const std::vector<FeatureMatch>& matches, int32_t camera,
                                       bool frameCamera, Count count)
{
    std::vector<int32_t> out;
    for (const FeatureMatch& match : matches) {
        const bool inCamera = match.cameraIndex == camera ||
                              (frameCamera && match.cameraIndex == FeatureRef::kFrameCamera);
        if (camera != -1 && !inCamera)
            continue;
        try {
            out.push_back(count(match.feature));
        } catch (const std::out_of_range&) {
            out.push_back(0);
        }
    }
    return out;
}

// A frame without camera records is offered to the policies as one record of its own camera.
// For a monocular one the keyframe criterion has no keypoint depths to go by: it weighs the live
// matches against the landmarks of the reference keyframe, so that record's observation counts
// are those of the reference keyframe's observations. (Counted over the live matches themselves
// they could never exceed the matches, and a monocular frame would never become a keyframe.)
// Frames of the other kinds count the live observations made in the given camera.
bool countsReferenceObservations(const World& world, int32_t camera)
{
    const LiveFrameSlot* slot = world.liveFrameSlot.get();
    return camera == 0 && slot && slot->frame && slot->frame->imageData().empty() &&
           slot->frame->cameraKind == kMonocularKind;
}

// The observation counts of the policy's camera record `camera` of the live frame: over the live
// matches made in that camera, or, where the reference keyframe's count (above), over the
// observations `referenceObservations` looks up (none when the index does not know the frame).
// A frame without camera records is offered as record 0 while its matches name its own camera
// (kFrameCamera): those count as record 0's, so that the criterion's tracked and well-observed
// counts of such a frame are its matches, not none.
template <typename ReferenceObservations, typename Count>
std::vector<int32_t> cameraObservationCounts(const World& world,
                                             const std::vector<FeatureMatch>& liveMatches,
                                             int32_t camera,
                                             ReferenceObservations referenceObservations,
                                             Count count)
{
    if (!countsReferenceObservations(world, camera)) {
        const LiveFrameSlot* slot = world.liveFrameSlot.get();
        const bool ownRecord =
            camera == 0 && slot && slot->frame && slot->frame->imageData().empty();
        return observationCounts(liveMatches, camera, ownRecord, count);
    }
    std::vector<int32_t> out;
    try {
        for (const auto& entry : referenceObservations()) {
            try {
                out.push_back(count(entry.second.feature));
            } catch (const std::out_of_range&) {
                out.push_back(0);
            }
        }
    } catch (const std::out_of_range&) {
    }
    return out;
}

} // namespace

WorldPolicyContext::WorldPolicyContext(const SparseConfig& config, World& world)
    : m_config(config), m_world(world)
{
}

PolicyFrameId WorldPolicyContext::policyIdOf(const FrameId& id)
{
    return {policyWord(id.w0), policyWord(id.w1)};
}

FrameId WorldPolicyContext::frameIdOf(const PolicyFrameId& id)
{
    FrameId out;
    out.w0 = frameWord(id.run);
    out.w1 = frameWord(id.index);
    return out;
}

PolicyFrame WorldPolicyContext::policyFrameOf(const std::shared_ptr<Frame>& frame)
{
    PolicyFrame out;
    if (!frame)
        return out;
    out.handle = frame;
    out.id = policyIdOf(frame->frameId());
    out.timestamp = frameTimestamp(*frame);
    out.midExposureTime = out.timestamp;
    out.pose = frame->worldFromBody();
    out.inversePose = frame->bodyFromWorld();
    out.keypoints = policyKeypoints(frame->keypoints());
    if (frame->imageData().empty()) {
        out.cameras.push_back(policyCamera(frame->cameraKind, frame->primaryIntrinsics,
                                           frame->keypoints(), frame->lineSegments.size()));
    } else {
        for (const Frame::ImageData& record : frame->imageData())
            out.cameras.push_back(policyCamera(record.cameraKind, record.primaryIntrinsics,
                                               record.detectedKeypoints,
                                               record.lineSegments.size()));
    }
    return out;
}

const PolicyFrame* WorldPolicyContext::cached(const std::shared_ptr<Frame>& frame) const
{
    if (!frame)
        return nullptr;
    std::unique_ptr<PolicyFrame>& entry = m_frames[frame.get()];
    if (!entry)
        entry = std::make_unique<PolicyFrame>(policyFrameOf(frame));
    return entry.get();
}

const SparsePolicySettings& WorldPolicyContext::settings() const { return m_config.policySettings; }

int32_t WorldPolicyContext::status() const
{
    return m_world.liveFrameSlot ? m_world.liveFrameSlot->frameState : 0;
}

const std::vector<PolicyPointMatch>& WorldPolicyContext::pointMatches() const
{
    if (!m_pointMatchesBuilt && m_world.liveFrameSlot) {
        for (const FeatureMatch& match : m_world.liveFrameSlot->matchesA)
            m_pointMatches.push_back({match.outlier == 1, match.keypointIndex});
    }
    m_pointMatchesBuilt = true;
    return m_pointMatches;
}

int32_t WorldPolicyContext::lineMatchCount() const
{
    return m_world.liveFrameSlot ? static_cast<int32_t>(m_world.liveFrameSlot->matchesC.size())
                                 : 0;
}

bool WorldPolicyContext::recoveryFlag() const
{
    return m_world.liveFrameSlot && m_world.liveFrameSlot->trackingRestarted;
}

const PolicyFrame* WorldPolicyContext::liveFrame() const
{
    return m_world.liveFrameSlot ? cached(m_world.liveFrameSlot->frame) : nullptr;
}

bool WorldPolicyContext::liveFrameIsKeyframe() const
{
    const LiveFrameSlot* slot = m_world.liveFrameSlot.get();
    return slot && slot->frame && m_world.map.findFrameShared(slot->frame->frameId()) != nullptr;
}

bool WorldPolicyContext::keyframingEnabled() const { return m_world.matchingEnabled; }

PolicyFrameId WorldPolicyContext::referenceKeyframeId() const
{
    return policyIdOf(m_world.referenceKeyframeId);
}

int32_t WorldPolicyContext::keyframeCount() const
{
    return static_cast<int32_t>(m_world.map.frameCount());
}

const PolicyFrame* WorldPolicyContext::findKeyframe(const PolicyFrameId& id) const
{
    return cached(m_world.map.findFrameShared(frameIdOf(id)));
}

const PolicyFrame* WorldPolicyContext::latestKeyframe() const
{
    if (m_world.recentKeyframes.empty())
        return nullptr;
    return cached(m_world.map.findFrameShared(m_world.recentKeyframes.front()));
}

const std::vector<PolicyFrameHandle>& WorldPolicyContext::recentFrames() const
{
    if (!m_recentFramesBuilt)
        m_recentFrames.assign(m_world.retainedFrames.begin(), m_world.retainedFrames.end());
    m_recentFramesBuilt = true;
    return m_recentFrames;
}

std::vector<int32_t> WorldPolicyContext::pointObservationCounts(int32_t camera) const
{
    if (!m_world.liveFrameSlot)
        return {};
    const ObservationIndex& index = m_world.observationIndex;
    return cameraObservationCounts(
        m_world, m_world.liveFrameSlot->matchesA, camera,
        [&]() -> const auto& { return index.pointFrameObservations(m_world.referenceKeyframeId); },
        [this](const FeatureRef& ref) { return m_world.pointLandmarkObservationCount(ref); });
}

std::vector<int32_t> WorldPolicyContext::lineObservationCounts(int32_t camera) const
{
    if (!m_world.liveFrameSlot)
        return {};
    const ObservationIndex& index = m_world.observationIndex;
    return cameraObservationCounts(
        m_world, m_world.liveFrameSlot->matchesC, camera,
        [&]() -> const auto& { return index.lineFrameObservations(m_world.referenceKeyframeId); },
        [this](const FeatureRef& ref) { return m_world.lineLandmarkObservationCount(ref); });
}

int32_t WorldPolicyContext::referenceKeyframeObservations() const
{
    try {
        return static_cast<int32_t>(
            m_world.observationIndex.pointFrameObservations(m_world.referenceKeyframeId).size());
    } catch (const std::out_of_range&) {
        return 0;
    }
}

int32_t WorldPolicyContext::covisibleKeyframeCount() const
{
    return static_cast<int32_t>(
        m_world.framesObservingSameLandmarks(m_world.referenceKeyframeId).size());
}

bool WorldPolicyContext::backgroundTaskBusy() const
{
    return m_world.taskSlot1 && m_world.taskSlot1->isBusy();
}

int32_t WorldPolicyContext::inertialLevel() const { return m_config.inertialMode; }

bool WorldPolicyContext::estimatedBiasUnset() const
{
    if (m_world.sessionStates.count(m_world.sessionId) == 0)
        return true;
    return m_world.liveImuBiasUnset(m_config);
}

int32_t WorldPolicyContext::featureMode() const { return m_world.trackedFeatureKinds; }

bool WorldPolicyContext::recoveryEnabled() const { return m_config.relocaliseOnLoss; }

PolicyRecoveryReference WorldPolicyContext::recoveryReference() const
{
    PolicyRecoveryReference reference;
    const TrackingReference* tracking = m_world.trackingReference.get();
    if (!tracking || !tracking->slot || !tracking->slot->frame)
        return reference;
    const std::shared_ptr<Frame>& frame = tracking->slot->frame;
    reference.frame = cached(frame);
    const int32_t camera = frame->referenceCameraIndex();
    reference.cameraIndex = camera == Frame::kFrameCamera || camera < 0 ? 0 : camera;
    return reference;
}

bool WorldPolicyContext::statusPolicyActive() const
{
    return static_cast<bool>(m_config.statusPolicy);
}

uint32_t WorldPolicyContext::lastGoodFrameIndex() const
{
    return policyWord(m_world.lastKeyframeId.w1);
}

double WorldPolicyContext::lastGoodTime() const { return m_world.lastKeyframeTimestamp; }

bool WorldPolicyContext::holdFlag() const
{
    const LiveFrameSlot* slot = m_world.liveFrameSlot.get();
    return slot && slot->frame && slot->frame->poseLocked;
}

bool WorldPolicyContext::hasExternalComponent() const { return false; }

bool WorldPolicyContext::externalComponentReady() const { return false; }

} // namespace slam
} // namespace bv
