/*
 * Stands in for a running tracker: a test writes fields, and the policy under test reads them back
 * through the SparsePolicyContext overrides. The fields are independent, so a case may describe a
 * state that contradicts itself, and nothing keeps them consistent. The free functions build the
 * frames, poses and cameras that go into those fields.
 */
#pragma once

// A policy context whose every quantity is a public field, for the sparse frame decision policy
// tests: each case sets the few fields it is about on top of a plain starting state.

#include "tracking/dense/policies/SparsePolicyContext.h"

#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <vector>

namespace policytest {

using namespace bv;

// A frame with its own handle, index and times; identity pose.
inline PolicyFrame makeFrame(uint32_t index, double time, uint32_t run = 0)
{
    PolicyFrame frame;
    // Each call allocates a new handle, so two frames made with the same index and run have equal
    // ids but different handle pointers.
    frame.handle = std::make_shared<uint32_t>(index);
    frame.id = {run, index};
    frame.timestamp = time;
    frame.midExposureTime = time;
    frame.pose = Pose3d::identity();
    frame.inversePose = Pose3d::identity();
    return frame;
}

// A pose turned by `degrees` about the axis (x, y, z), then moved by (tx, ty, tz).
inline Pose3d turnedPose(double degrees, double x, double y, double z, double tx = 0.0,
                         double ty = 0.0, double tz = 0.0)
{
    const double angle = degrees * M_PI / 180.0;
    // The axis must have unit length, or the matrix is no rotation: (0, 0, 2) at 90 degrees would
    // give r(2, 2) = 4. With (0, 0, 1) at 90 degrees, c = 0 and s = t = 1, so r(1, 0) = 1 and r(0,
    // 1) = -1, which turns x onto y.
    const double c = std::cos(angle), s = std::sin(angle), t = 1.0 - c;
    Pose3d pose;
    pose.r(0, 0) = t * x * x + c;
    pose.r(0, 1) = t * x * y - s * z;
    pose.r(0, 2) = t * x * z + s * y;
    pose.r(1, 0) = t * x * y + s * z;
    pose.r(1, 1) = t * y * y + c;
    pose.r(1, 2) = t * y * z - s * x;
    pose.r(2, 0) = t * x * z - s * y;
    pose.r(2, 1) = t * y * z + s * x;
    pose.r(2, 2) = t * z * z + c;
    pose.m[9] = tx;
    pose.m[10] = ty;
    pose.m[11] = tz;
    return pose;
}

// Keeps the pose and its stored inverse in step; assigning frame.pose alone would leave
// inversePose stale.
inline void setPose(PolicyFrame& frame, const Pose3d& pose)
{
    frame.pose = pose;
    frame.inversePose = pose.inversed();
}

// A 640 x 480 colour camera with focal length 500 and centred principal point.
inline PolicyCamera vgaCamera(int32_t kind = 1)
{
    PolicyCamera camera;
    camera.kind = kind;
    camera.width = 640;
    camera.height = 480;
    // At this focal length a point 1 m away that moves 0.1 m sideways shifts by 50 pixels.
    camera.intrinsics = {500.0, 500.0, 320.0, 240.0};
    return camera;
}

// Several getters return pointers or references into the fields. Growing keyframes can reallocate
// it, and setLive destroys the previous live frame, so pointers obtained earlier must not be used
// afterwards.
class ScriptedPolicyContext : public SparsePolicyContext
{
public:
    SparsePolicySettings config;
    int32_t statusCode = kStatusTracking;
    std::vector<PolicyPointMatch> matches;
    int32_t lines = 0;
    bool recovery = false;
    // Null until setLive is called, so the starting state has no live frame.
    std::unique_ptr<PolicyFrame> live;
    bool liveKeyframe = false;
    bool keyframing = true;
    // Not tied to keyframes: with the map empty, looking up this default id yields null.
    PolicyFrameId referenceId{0, 100};
    std::vector<PolicyFrame> keyframes;   // the map; the last one is the latest keyframe
    // Affects the count alone: with 5 here and an empty map, keyframeCount() is 5 while
    // latestKeyframe() is still null.
    int32_t keyframeCountOverride = -1;   // reported instead of keyframes.size() when >= 0
    std::vector<PolicyFrameHandle> recent;
    // The -1 entry is not derived from the others; a case that needs it must fill it in itself.
    std::map<int32_t, std::vector<int32_t>> pointObservations;  // by camera (-1: any)
    std::map<int32_t, std::vector<int32_t>> lineObservations;
    int32_t referenceObservations = 0;
    int32_t covisible = 0;
    bool busy = false;
    int32_t inertial = 0;
    bool biasUnset = false;
    int32_t features = kFeaturePoints;
    bool recoveryOn = true;
    std::unique_ptr<PolicyFrame> recoveryFrame;
    int32_t recoveryCamera = 0;
    bool statusActive = true;
    uint32_t lastGoodIndex = 0;
    // NaN makes every ordered comparison with this time false until a case sets a real one.
    double lastGood = std::numeric_limits<double>::quiet_NaN();
    bool hold = false;
    bool external = false;
    bool externalReady = false;

    // Stores a copy, so later changes to the caller's frame do not reach the context; call setPose
    // first, or apply it to *live.
    void setLive(const PolicyFrame& frame) { live = std::make_unique<PolicyFrame>(frame); }
    // Appends `count` point matches whose keypoint indices continue the list.
    void addMatches(int32_t count, bool rejected = false)
    {
        // Read before the loop because the list grows inside it. With 3 matches present,
        // addMatches(2, true) appends rejected matches with indices 3 and 4.
        const int32_t first = static_cast<int32_t>(matches.size());
        for (int32_t i = 0; i < count; ++i)
            matches.push_back({rejected, first + i});
    }

    const SparsePolicySettings& settings() const override { return config; }
    int32_t status() const override { return statusCode; }
    const std::vector<PolicyPointMatch>& pointMatches() const override { return matches; }
    int32_t lineMatchCount() const override { return lines; }
    bool recoveryFlag() const override { return recovery; }
    const PolicyFrame* liveFrame() const override { return live.get(); }
    bool liveFrameIsKeyframe() const override { return liveKeyframe; }
    bool keyframingEnabled() const override { return keyframing; }
    PolicyFrameId referenceKeyframeId() const override { return referenceId; }
    int32_t keyframeCount() const override
    {
        // Zero is a valid override, hence the test for >= 0: it reports an empty map even when
        // keyframes has entries.
        return keyframeCountOverride >= 0 ? keyframeCountOverride
                                          : static_cast<int32_t>(keyframes.size());
    }
    const PolicyFrame* findKeyframe(const PolicyFrameId& id) const override
    {
        // Matches on id, not on handle; if two keyframes share an id, the earlier one is returned.
        for (const PolicyFrame& frame : keyframes)
            if (frame.id == id)
                return &frame;
        return nullptr;
    }
    const PolicyFrame* latestKeyframe() const override
    {
        // Calling back() on an empty vector is undefined, so an empty map gives null.
        return keyframes.empty() ? nullptr : &keyframes.back();
    }
    const std::vector<PolicyFrameHandle>& recentFrames() const override { return recent; }
    std::vector<int32_t> pointObservationCounts(int32_t camera) const override
    {
        // find() works in a const method and adds no entry. A camera without an entry gives an
        // empty list, with no fallback to the -1 entry.
        const auto it = pointObservations.find(camera);
        return it == pointObservations.end() ? std::vector<int32_t>() : it->second;
    }
    std::vector<int32_t> lineObservationCounts(int32_t camera) const override
    {
        const auto it = lineObservations.find(camera);
        return it == lineObservations.end() ? std::vector<int32_t>() : it->second;
    }
    int32_t referenceKeyframeObservations() const override { return referenceObservations; }
    int32_t covisibleKeyframeCount() const override { return covisible; }
    bool backgroundTaskBusy() const override { return busy; }
    int32_t inertialLevel() const override { return inertial; }
    bool estimatedBiasUnset() const override { return biasUnset; }
    int32_t featureMode() const override { return features; }
    bool recoveryEnabled() const override { return recoveryOn; }
    PolicyRecoveryReference recoveryReference() const override
    {
        // The context keeps ownership of the frame; the pointer is null until a case sets
        // recoveryFrame, while the camera number is reported either way.
        return {recoveryFrame.get(), recoveryCamera};
    }
    bool statusPolicyActive() const override { return statusActive; }
    uint32_t lastGoodFrameIndex() const override { return lastGoodIndex; }
    double lastGoodTime() const override { return lastGood; }
    bool holdFlag() const override { return hold; }
    bool hasExternalComponent() const override { return external; }
    bool externalComponentReady() const override { return externalReady; }
};

} // namespace policytest
