#pragma once

// The live back end's trackers run side by side: every tracker of a TrackerSet gets every frame
// and every inertial sample and keeps a window of its results. One tracker is the primary; its
// latest result is the back end's camera pose. The set chooses the primary again when every
// tracker failed, when the primary's keyframe models ask for a handover, or on every frame when
// the primary has none; the chooser picks from the windows' results (the first tracker, or votes
// over good, weak and failed results refined by gyroscope disagreement or by agreement between
// the trackers). At each choice the primary's window becomes the set's output, the other trackers
// align themselves to the primary and a new window starts. The set hands its poses out in one
// world of its own. A tracker that aligns by taking the primary's pose (the depth tracker) tracks
// on in that world; one that keeps its own world (the sparse tracker, whose map fixes it) is the
// set's world when the others follow it. The set's pose is then the primary's own: at a change of
// primary it moves by the two trackers' disagreement over the last window, and no window's drift
// stays in it. When no tracker follows, each keeps its own world and a tracker that becomes
// primary takes over from the old primary's pose of the frame of the choice, so that the set's
// pose does not jump where the worlds have drifted apart (the drift of every window then stays in
// the set's pose).
//
// Threads: track, takeResults and setInitialPose run on the back end's frame thread. With
// concurrent tracking each tracker runs its frame on a worker of the global concurrent queue
// while the frame thread waits for all of them; no tracker or window is shared between those
// tasks. Inertial samples arrive on the sensor threads: the pose history carries its own lock and
// every tracker guards its own inertial input. Every tracker receives every sample as it comes, so
// the alignment at a choice replays none (a tracker would integrate it twice).

#include "engine/keyframes/KeyframeModelPair.h"
#include "tracking/tracker/Tracker.h"
#include "tracking/tracker/TrackerRecords.h"

#include <KV/CaptureSessionSample.h>

#include "frames/session/DeviceMotionEvent.h"

#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class ColorFrameData;
class DepthFrameData;

namespace bv {

class MeshRendererVboGLES2;
class PoseHistory;
class SceneMeshRenderer;

// How the voting chooser weighs the windows.
struct TrackerChooserParameters {
    bool rotationHistoryMode = false; // rank by disagreement with the gyroscope's rotation
    bool agreementMode = false;       // rank by agreement between the trackers (three or more)
    double rotationWeight = 1.0;      // per degree
    double translationWeight = 0.5;   // per unit of the poses' translation
    bool priorityStickiness = false;  // keep a higher-priority tracker unless mostly weak
};

// One tracker of the set with its window of results.
struct TrackerSetEntry {
    int32_t index = 0; // position in the set when added
    std::string label;
    int32_t priority = 0;
    std::unique_ptr<Tracker> tracker;
    bool keyframeModels = false; // the tracker's own keyframe-model switch
    // The tracker's keyframe models, when its switch and the set's keyframe models are on.
    std::unique_ptr<KeyframeModelPair> models;
    // The tracker's own diagnostic object of the current window (null when it makes none).
    std::unique_ptr<TrackerDiagnostics> diagnostics;
    TrackerResultSet history;
    // The set's world from this tracker's world: its poses are handed out as world · pose. Set
    // when the tracker becomes primary in a set where no tracker follows the primary, so that the
    // set's pose goes on from the last primary's pose of the same frame instead of jumping to
    // where this tracker's own world puts it; dropped when the tracker takes the primary's pose,
    // since it then tracks in the set's world.
    Pose3f world;
    bool worldMoved = false; // world differs from the identity
    bool adopts = false;     // the tracker has taken the primary's pose at a choice
};

using TrackerSetEntries = std::vector<std::shared_ptr<TrackerSetEntry>>;
using TrackerChooser = std::function<std::shared_ptr<TrackerSetEntry>(
    const TrackerSetEntries& entries, const TrackerChooserParameters& parameters)>;

struct TrackerSetConfig {
    TrackerSetConfig();

    bool keyframeModels = false;
    // What every tracker's keyframe models are made with.
    KeyframeModelPairConfig keyframeModel;
    bool setFlagA = false; // kept for the back end; the set does not read it
    bool concurrentTracking = false;
    TrackerChooser chooser; // TrackerSet::chooseFirst by default
    TrackerChooserParameters chooserParameters;
};

class TrackerSet
{
public:
    using Entry = TrackerSetEntry;

    // Result statuses as the chooser counts them.
    static constexpr int32_t kGoodStatus = 4; // at least
    static constexpr int32_t kWeakStatus = 3; // below
    static constexpr int32_t kFailedStatus = 0; // below

    static constexpr const char* kBestTrackerKey = "BestTracker";
    static constexpr const char* kTrackerWindow = "Tracker";
    // The visual logger's verbosity from which the choice is logged.
    static constexpr int kChoiceLogVerbosity = 2;

    // Copies the configuration; in the rotation-history mode the set keeps a pose history of the
    // gyroscope and accelerometer samples it is given.
    explicit TrackerSet(const TrackerSetConfig& config);
    ~TrackerSet();
    TrackerSet(const TrackerSet&) = delete;
    TrackerSet& operator=(const TrackerSet&) = delete;

    // Adds a tracker (owned from then on). The first tracker, and later one of higher priority
    // than the primary, becomes the primary; ties keep the earlier one. `single` keeps only the
    // first and latest results of a window (a set of one tracker). With the set's keyframe models
    // on and the tracker's switch on, the tracker gets a keyframe model pair, which refreshes
    // the context's keyframe images from the map mesh when the settings share them.
    void addTracker(std::unique_ptr<Tracker> tracker, const std::string& label, int32_t priority,
                    SharedMapMesh* mesh, MeshRendererVboGLES2* renderer, SceneMeshRenderer* context,
                    bool single, bool keyframeModels);

    // Tracks one frame with every tracker (either frame may be null) and chooses the primary
    // again when due. True when the primary produced a pose, which is then written to `state`
    // (in the set's world, as are the output's poses).
    bool track(const std::shared_ptr<const DepthFrameData>& depth,
               const std::shared_ptr<ColorFrameData>& colour, ReferencedPose& state);
    // Moves the output (the primary's window at the last choice) to the caller. Its posed frame
    // is the primary's keyframe snapshot of that choice (the converted keyframe, frame count and
    // pose), when the primary has keyframe models.
    TrackerResultSet takeResults();
    // Moves the whole keyframe snapshot of the last choice to the caller (null when none).
    std::unique_ptr<KeyframeSnapshot> takeKeyframeSnapshot();
    // Every tracker starts from pose.
    void setInitialPose(const Pose3f& pose);
    // Hands the argument to every tracker's forwarded operation, in the order they were added.
    void forwardToTrackers(const void* argument);
    // The primary tracker's report value.
    int32_t primaryReport();
    // The primary's report value after the last frame it did not fail; -2 before any.
    int32_t lastPrimaryReport() const { return m_lastPrimaryReport; }

    // Inertial input, handed to every tracker; with two or more trackers in the rotation-history
    // mode also kept for the gyroscope rotation of a window.
    void handleGyroscopeEvent(const KV::GyroscopeEvent& event);
    void handleAccelerometerEvent(const KV::AccelerometerEvent& event);
    void handleDeviceMotionEvent(const DeviceMotionEvent& event);

    const TrackerSetConfig& config() const { return m_config; }
    const TrackerSetEntries& entries() const { return m_entries; }
    std::shared_ptr<const Entry> primary() const { return m_primary; }
    const PoseHistory* poseHistory() const { return m_poseHistory.get(); }

    // The choosers: the first entry; or by votes (see TrackerSetChoice.cpp).
    static std::shared_ptr<Entry> chooseFirst(const TrackerSetEntries& entries,
                                              const TrackerChooserParameters& parameters);
    static std::shared_ptr<Entry> chooseByVotes(const TrackerSetEntries& entries,
                                                const TrackerChooserParameters& parameters);
    // The sum over the windows' positions of the translation and rotation (degrees) distances
    // of the two trackers' poses, weighted; the largest double when the windows differ in length,
    // are empty, or hold a position without a pose.
    static double trajectoryDistance(const Entry& a, const Entry& b, double rotationWeight,
                                     double translationWeight);

private:
    void trackOne(Entry& entry, const std::shared_ptr<const DepthFrameData>& depth,
                  const std::shared_ptr<ColorFrameData>& colour,
                  const std::shared_ptr<CameraImage>& colourImage, const float q1[4], double time);
    void trackAllConcurrently(const std::shared_ptr<const DepthFrameData>& depth,
                              const std::shared_ptr<ColorFrameData>& colour,
                              const std::shared_ptr<CameraImage>& colourImage, const float q1[4],
                              double time);
    void rotationBetween(double t0, double t1, float q[4]) const;
    bool allFailed() const;
    void selectPrimary();
    // Some tracker of the set has taken the primary's pose at a choice.
    bool anyAdopts() const;
    // Moves the pose into the set's world by the entry's world transform.
    static void intoSetWorld(const Entry& entry, Pose3f& pose);
    bool multiple() const { return m_entries.size() >= 2; }

    TrackerSetConfig m_config;
    std::unique_ptr<PoseHistory> m_poseHistory;
    mutable std::mutex m_deviceMotionMutex;
    std::vector<DeviceMotionEvent> m_deviceMotion; // rotation-history mode
    TrackerSetEntries m_entries;
    double m_firstFrameTime = NAN;
    bool m_started = false;
    double m_veryFirstFrameTime = NAN;
    double m_previousFrameTime = NAN;
    TrackerResultSet m_output;
    std::unique_ptr<KeyframeSnapshot> m_outputSnapshot;
    std::shared_ptr<Entry> m_primary;
    int32_t m_lastPrimaryReport = -2;
};

} // namespace bv
