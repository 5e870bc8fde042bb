#pragma once

// What the sparse SLAM world's per-frame decision policies may read: a narrow view of the
// World, its live-frame slot and the configuration. The World implements SparsePolicyContext;
// the policies (KeyframePolicies.h, RecoveryPolicies.h, StatusPolicies.h) need nothing above this
// target. Frames appear as plain records carrying an opaque shared handle of the World's frame,
// which is what the keyframe and recovery policies hand back.

#include "base/geometry/Pose3.h"

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <vector>

namespace bv {

// A frame of the World, opaque here; the World casts it back to its own frame type.
using PolicyFrameHandle = std::shared_ptr<void>;

// The World's frame id: mapping run and frame index.
struct PolicyFrameId {
    uint32_t run = 0;
    uint32_t index = 0;

    bool operator==(const PolicyFrameId& other) const
    {
        return run == other.run && index == other.index;
    }
};

struct PolicyKeypoint {
    float x = 0.0f;  // pixels
    float y = 0.0f;
};

// Pinhole intrinsics of a camera, pixels.
struct PolicyIntrinsics {
    double fx = 0.0;
    double fy = 0.0;
    double cx = 0.0;
    double cy = 0.0;
};

// One camera record of a frame.
struct PolicyCamera {
    static constexpr int32_t kDepthCameraKind = 3;

    bool skip = false;
    int32_t kind = 1;  // camera kind 1 to 3; 3 is a depth camera
    int32_t width = 0;
    int32_t height = 0;
    PolicyIntrinsics intrinsics;
    std::vector<PolicyKeypoint> keypoints;
    int32_t detectedKeypoints = 0;
    int32_t detectedLineSegments = 0;
    // Depth at each keypoint of this camera (metres; NaN or 0 when none).
    std::vector<float> keypointDepths;
    // Mean of the image's pixel values above its black level.
    float meanIntensity = std::numeric_limits<float>::quiet_NaN();
};

// One frame of the World as the policies see it.
struct PolicyFrame {
    PolicyFrameHandle handle;
    PolicyFrameId id;
    double timestamp = 0.0;          // seconds
    double midExposureTime = 0.0;    // seconds
    Pose3d pose;                     // world from camera
    Pose3d inversePose;              // camera from world
    std::vector<PolicyKeypoint> keypoints;
    std::vector<PolicyCamera> cameras;
};

// One point match of the live frame.
struct PolicyPointMatch {
    bool rejected = false;
    int32_t keypointIndex = -1;  // into the live frame's keypoints and per-camera keypoint depths
};

// The recovery reference: a frame and one of its camera indices.
struct PolicyRecoveryReference {
    const PolicyFrame* frame = nullptr;
    int32_t cameraIndex = 0;
};

class SparsePolicyContext;
struct SparsePolicySettings;

// The three policy kinds. Keyframe and recovery policies answer a frame handle or an empty one;
// status policies answer a status code.
using KeyframePolicy = std::function<PolicyFrameHandle(const SparsePolicyContext&)>;
using RecoveryPolicy = std::function<PolicyFrameHandle(const SparsePolicyContext&)>;
using StatusPolicy = std::function<int32_t(const SparsePolicyContext&)>;

// One of the two ten-value sections of the keyframe criterion (points or lines).
struct KeyframeCriterionSection {
    int32_t minMatches = 20;
    int32_t matchSplit = 100;
    float ratioBelowSplit = 0.25f;
    float ratioAboveSplit = 0.25f;
    float shareLimit = 0.25f;
    float factorLarge = 0.9f;
    float factorSmallMap = 0.9f;
    float factorDepth = 0.9f;
    float factorDepthCriterion = 0.9f;
    float wellObservedFactor = 0.9f;
};

// The configuration values the policies read. The sparse configuration holds one instance; the
// tracker builder fills the frame gap, the window match-count mode and the tracked-count limit
// from the tracker configuration, the other values keep these starting values until the
// configuration sets them.
struct SparsePolicySettings {
    static constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

    // Ratio keyframe policy.
    float trackedRatioLimit = 0.9f;
    int32_t trackedCountLimit = 100;
    // Interval keyframe policy: frames between keyframes.
    int32_t keyframeFrameGap = 15;
    // Window keyframe policy: 1 counts all point matches, other values the ones not rejected.
    int32_t windowMatchCountMode = 0;

    // Keyframe criterion.
    bool criterionInRecoveryStatus = false;        // allowed in status 3
    bool criterionWithRecoveryFlag = false;        // allowed in status 3 when the slot says so
    bool everyCameraIsDepthCamera = false;
    bool proximityGate = false;
    int32_t observationCountMode = 0;              // 2: lenient on an almost empty map
    double colourKeyframeInterval = 1.0;           // seconds
    double depthKeyframeInterval = 1.0;            // seconds
    double biasUnsetKeyframeInterval1 = kNaN;      // seconds; NaN: off
    double biasUnsetKeyframeInterval2 = kNaN;      // seconds; NaN: off
    int32_t minFramesBetweenKeyframes = 0;
    bool ignoreBackgroundTask = false;
    double maxFeatureDepth = 10.0;                 // metres
    KeyframeCriterionSection pointSection;
    KeyframeCriterionSection lineSection;
    int32_t lineFloor = 0;
    bool countGate = false;
    bool depthCameraCriterion = false;

    // Timestamp policies (seconds).
    std::vector<double> forcedKeyframeTimestamps;
    std::vector<double> forcedReferenceTimestamps;

    // Recovery-reference policies.
    int32_t referenceFrameGap = 15;
    int32_t minPointMatches = 20;
    float minPointShare = 0.5f;
    double brightnessChangeLimit = 0.3;
    double motionAngleLimitDeg = 30.0;
    double motionDistanceLimit = 0.5;
    bool motionOverlapTest = false;

    // Status policies.
    bool keyframeRelease = false;
    bool releaseFlag = false;
    bool externalReadinessCheck = false;
    int32_t statusFrameWindow = 10;
    // A point on the frames' clock (seconds, compared with the live frame's mid-exposure time, not
    // a duration): from then on the time policy no longer answers status 1. NaN: none.
    double statusTimeLimit = kNaN;
    double holdTime = 1.0;                         // seconds after the last good time
    int32_t statusMatchLimit = 50;
    int32_t lowMatchCount = 20;
    float pointShareLimit = 0.5f;

    // Members of the composite policies, in order; empty entries are skipped.
    std::vector<KeyframePolicy> keyframePolicyMembers;
    std::vector<RecoveryPolicy> recoveryPolicyMembers;
    std::vector<StatusPolicy> statusPolicyMembers;
};

// The quantities of the World and its live slot that the policies read. Implemented by the World;
// the policies only call these getters, on the World's queues, without locking.
class SparsePolicyContext
{
public:
    // Status codes the policies test and answer.
    static constexpr int32_t kStatusTracking = 1;
    static constexpr int32_t kStatusRecovering = 3;
    // Feature modes.
    static constexpr int32_t kFeaturePoints = 1;
    static constexpr int32_t kFeatureLines = 2;
    static constexpr int32_t kFeatureBoth = 3;

    virtual ~SparsePolicyContext() = default;

    virtual const SparsePolicySettings& settings() const = 0;

    // Live slot.
    virtual int32_t status() const = 0;
    virtual const std::vector<PolicyPointMatch>& pointMatches() const = 0;
    virtual int32_t lineMatchCount() const = 0;
    virtual bool recoveryFlag() const = 0;
    // The live frame; null when the slot holds none.
    virtual const PolicyFrame* liveFrame() const = 0;
    virtual bool liveFrameIsKeyframe() const = 0;

    // World.
    virtual bool keyframingEnabled() const = 0;
    virtual PolicyFrameId referenceKeyframeId() const = 0;
    virtual int32_t keyframeCount() const = 0;
    // The keyframe of that id in the map; null when the map holds none.
    virtual const PolicyFrame* findKeyframe(const PolicyFrameId& id) const = 0;
    // Head of the World's keyframe history; null when none.
    virtual const PolicyFrame* latestKeyframe() const = 0;
    virtual const std::vector<PolicyFrameHandle>& recentFrames() const = 0;

    // Observation index. For each point (line) observation of the live frame made in the camera
    // (-1: in any camera), the number of observations of its landmark.
    virtual std::vector<int32_t> pointObservationCounts(int32_t camera) const = 0;
    virtual std::vector<int32_t> lineObservationCounts(int32_t camera) const = 0;
    virtual int32_t referenceKeyframeObservations() const = 0;
    virtual int32_t covisibleKeyframeCount() const = 0;

    virtual bool backgroundTaskBusy() const = 0;
    virtual int32_t inertialLevel() const = 0;
    virtual bool estimatedBiasUnset() const = 0;
    virtual int32_t featureMode() const = 0;
    virtual bool recoveryEnabled() const = 0;
    // The frame is null when there is no recovery reference.
    virtual PolicyRecoveryReference recoveryReference() const = 0;
    virtual bool statusPolicyActive() const = 0;
    virtual uint32_t lastGoodFrameIndex() const = 0;
    virtual double lastGoodTime() const = 0;  // seconds; NaN when none
    virtual bool holdFlag() const = 0;
    virtual bool hasExternalComponent() const = 0;
    virtual bool externalComponentReady() const = 0;
};

} // namespace bv
