#pragma once

// The sparse tracker's implementation record: its configuration copy and its World, the state the
// frame road carries from frame to frame and the buffers other threads fill. Built in declaration
// order (a step that throws destroys what was built before it); the destructor first waits for
// every task queued on the World's queue, then the members go in reverse order. The tracker's
// saved form is the implementation's: the tracker's serialisation forwards to it.

#include "base/serialization/Serializable.h"
#include "slam/tracker/SparseTracker.h"
#include "slam/tracker/TrackingQualityClassifier.h"
#include "slam/world/PosePredictionHistory.h"
#include "slam/world/StereoEpipolarResiduals.h"
#include "slam/world/World.h"

#include <array>
#include <atomic>
#include <cmath>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace bv {

// Where a tracked frame lay in the keyframe it was tracked against, when it was tracked.
struct SparseFrameAnchor {
    // The frame's mid-exposure time and its input frames' own times (the depth frame's, the
    // colour frame's), by which others name it; NaN when absent.
    std::array<double, 3> times{{NAN, NAN, NAN}};
    slam::FrameId keyframe;
    Pose3d keyframeFromFrame; // the frame's body in the keyframe's body
};

// The map frame that stands for time t and where the camera of that time lay in it: a map frame
// of that time itself, or else the keyframe the anchored frame of that time (within the pose-time
// tolerance) was tracked against. False when neither is in the map.
bool sparseFrameStandingFor(const slam::World& world, const std::vector<SparseFrameAnchor>& anchors, double t,
                            slam::FrameId& id, Pose3d& keyframeFromFrame);

struct SparseTracker::Impl : public Serializable {
    Impl(SparseTracker& owner, const SparseConfig& configuration, std::shared_ptr<void> sharedObject);
    ~Impl() override;
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    SparseTracker& owner;
    // Every World task receives this copy; run-time options change it.
    SparseConfig config;
    std::shared_ptr<slam::World> world;
    // Raised by a keyframe request, consumed by the next processed frame.
    bool keyframeRequested = false;
    // Rebuilt for every processed frame; `trackingReport` copies it out.
    TrackingReport statusReport;
    double lastProcessingMs = NAN;
    slam::ImuInputBuffer imuInput;
    std::mutex externalPoseMutex;
    std::vector<std::shared_ptr<slam::ExternalPoseRecord>> externalPoses;
    std::mutex inputMutex;
    std::vector<std::shared_ptr<slam::TrackerInputEvent>> pendingInputs;
    // Loop constraints handed in from outside and the on-demand optimisation request, both taken
    // by the next processed frame (SparseTrackerLoopInputs.cpp).
    std::mutex loopInputMutex;
    std::vector<std::shared_ptr<slam::LoopConstraint>> queuedLoopConstraints;
    std::atomic<bool> optimizationRequest{false};
    // Where each tracked frame lay in the keyframe it was tracked against, when it was tracked
    // (World queue only): a loop handed in at the time of a frame that did not become a keyframe
    // is carried to that keyframe. Once the list has grown past a bound, at the next frame the
    // entries of keyframes the map has dropped go, and of the others those older than the newest
    // kRecentFrameAnchors that no loop can name (releaseFrameAnchors).
    std::vector<SparseFrameAnchor> frameAnchors;
    size_t frameAnchorBound = kLeastFrameAnchorBound;
    static constexpr size_t kLeastFrameAnchorBound = 1024;
    static constexpr size_t kRecentFrameAnchors = 300;
    // The times loops may name, as the caller that hands them in names them (any thread, under
    // the mutex): whether it names them at all, the named times not yet matched to a released
    // anchor, and the newest time named.
    std::mutex namedLoopFramesMutex;
    bool loopFramesNamed = false;
    std::vector<double> namedLoopFrameTimes;
    double newestNamedLoopFrame = -INFINITY;
    // The newest anchored frame's mid-exposure time (any thread reads it), and the form of the
    // poses the tracker reports (the frame kind with its transforms, and the camera-to-body
    // pose rigC whose inverse turns the World's body pose into the reported one), as the last
    // frame set them up (World queue only).
    std::atomic<double> newestAnchorTime{NAN};
    ReferencedPose reportForm;
    Pose3f reportRig;
    // Updated after every frame; the state queries between frames ask it.
    std::unique_ptr<slam::PosePredictionHistory> recentStates;
    std::atomic<TrackerObserver*> observer{nullptr};
    std::unique_ptr<TrackingQualityClassifier> quality;
    // The last frame's result and state line, and the lost flag of the status fields.
    FrameTrackingResult lastResult;
    std::string stateText;
    std::atomic<bool> lostFlag{false};
    std::atomic<bool> usageFlag{true};
    // What the tracker factory shares with the tracker, and the bias priors it was given.
    std::shared_ptr<void> shared;
    // Where the renderer publishes the model depths it draws, while the World takes the renderer
    // (both scene-depth switches on and a shared object given); null otherwise.
    std::shared_ptr<slam::ModelDepthSource> modelDepth;
    std::optional<BiasPrior> firstBiasPrior;
    std::optional<BiasPrior> secondBiasPrior;
    bool biasPriorMode = false;
    SparseFrameSteps frameSteps;
    // Updated with each tracked frame while the configuration's stereoRotationCheck is set (World
    // queue only); kept for the tracker's life.
    slam::StereoConsistencyMonitor stereoRotationMonitor;

    // The saved form (see SparseTracker::serialize); SparseTrackerPersistence.cpp.
    uint64_t serialize(SerializationBuffer& buffer) const override;
    uint64_t deserialize(const ByteBuffer& source, uint64_t offset) override;
    uint64_t serializedSize() const override;

    // Links a World the tracker takes (at construction, from a load or a snapshot) to the tracker:
    // its context pointer, its weak reference to itself, the ground-truth description and, when
    // both scene-depth switches are on, the renderer or scene object and the model-depth source.
    void linkWorld(const std::shared_ptr<slam::World>& taken);
};

} // namespace bv
