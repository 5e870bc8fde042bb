#pragma once

// The small records the sparse SLAM world holds by value: the input of the frame being processed,
// the pose prior, the live-frame snapshot other threads read, the slow-path monitor, the viewpoint
// set, the map-maintenance status, the track index of the mapping stages, the loop-closure state,
// the per-session inertial entry and the frame context the map's keyframes refer to. Their roles
// belong to the stages that use them; here are their layouts, fresh values and copies. Every hash
// table starts with maximum load factor 1.0 and 8 buckets.

#include "slam/records/FrameContext.h"
#include "slam/records/FrameId.h"
#include "slam/records/FrameParts.h"
#include "slam/records/TimeOffsetRecords.h"

#include "base/ByteBuffer.h"
#include "base/geometry/Pose3.h"
#include "frames/images/ImageMetadata.h"

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

class ColorFrameData;
class DepthFrameData;

namespace bv {

class MultiCameraColorFrame;

namespace slam {

// A search hint: a keyframe and the camera whose observations count (-1 every camera,
// Frame::kFrameCamera the keyframe's own keypoint set).
struct SearchHint {
    static constexpr int32_t kAllCameras = -1;

    FrameId keyframe;
    int32_t camera = kAllCameras;
};

inline constexpr size_t kWorldTableBuckets = 8;
inline constexpr float kWorldTableLoadFactor = 1.0f;
// Timestamp of an unset pose prior: the lowest finite double.
inline constexpr double kUnsetPriorTime = std::numeric_limits<double>::lowest();

// Gives a hash table of the World its starting shape.
template <typename Table>
void prepareWorldTable(Table& table)
{
    table.max_load_factor(kWorldTableLoadFactor);
    table.rehash(kWorldTableBuckets);
}

// The input of the frame being processed, overwritten by the sparse tracker for every frame.
struct FrameInput {
    std::shared_ptr<DepthFrameData> primaryFrame; // the depth frame, registered to the colour camera
    std::shared_ptr<ColorFrameData> colorFrame; // empty: the multi-camera frame is used
    std::shared_ptr<MultiCameraColorFrame> multiCameraColorFrame;
    std::array<float, 3> gravity{}; // written by the tracker before any read
    Pose3f posePrior;               // the pose P
    int32_t poseSelector = -1;      // its kind; -1 none
    Pose3f poseB;                   // transform A
    Pose3f poseC;                   // transform B
    bool hasImages = false; // true: the image path of the front end; false: window refinement
};

// The last pose sample given to the sparse tracker. Usable when its time is above the lowest
// double and its kind is not -1.
struct PosePrior {
    Pose3f pose;
    int32_t kind = -1;
    Pose3f transformA;
    Pose3f transformB;
    double timestamp = kUnsetPriorTime; // seconds
    bool flag = false;
    bool consumed = false;

    bool isUsable() const { return timestamp > kUnsetPriorTime && kind != -1; }
};

// Timing of one frame kept by the slow-path monitor.
struct FrameTiming {
    double startTime = std::numeric_limits<double>::quiet_NaN(); // seconds
    double durationMs = std::numeric_limits<double>::quiet_NaN();
    // What made the frame heavier than its time says (taken from the live slot and the
    // configuration when it is recorded): the slot tracked against the previous frame, its
    // features were prepared inline (featureJobMode 0), a sample filter (status policy) is
    // installed, the slot was taken for keyframe insertion.
    bool trackedPreviousFrame = false;
    bool preparedInline = false;
    bool sampleFilterInstalled = false;
    bool insertionQueued = false;
};

// The monitor of consecutive slow-path frames. A World copy starts a fresh one.
struct SlowPathMonitor {
    static constexpr int32_t kDefaultCapacity = 5;

    FrameId lastLowPriorityRunFrameId;
    int32_t consecutiveSlowFrames = 0;
    std::map<FrameId, FrameTiming> timings;
    int32_t capacity = kDefaultCapacity;
};

// The live frame as published for other threads: rewritten on the World's queue after each frame
// under its own mutex; readers take the mutex and accept it only for the time they ask for.
struct LiveFrameSnapshot {
    mutable std::mutex mutex;
    double timestamp = std::numeric_limits<double>::quiet_NaN();
    FrameId frameId;
    Pose3f pose;
    ImageMetadata metadata;
    std::vector<std::array<float, 3>> points;
    uint64_t value = 0; // written before use
    ByteBuffer descriptorImage;
    uint64_t countA = 0;
    uint64_t countB = 0;
    std::function<void()> callbackA;
    std::function<void()> callbackB;
};

// One distinct camera viewpoint.
struct Viewpoint {
    Pose3d pose;
    int32_t score = 0;
};

// The bounded memory of distinct camera viewpoints the mapping back end fills
// (ViewpointMemory.cpp). Two viewpoints are near when their camera centres are less than
// distanceThreshold apart (world units) and their optical axes less than angleThreshold apart
// (degrees). On the World's queue; no lock.
struct ViewpointSet {
    int32_t capacity = 150;
    float distanceThreshold = 0.2f;
    float angleThreshold = 10.0f;
    float parameterC = 0.7f;
    float parameterD = 60.0f;
    std::vector<Viewpoint> entries; // in insertion order, evictions refilled from the end

    // Offers a camera pose with its score. A pose near no entry is appended; otherwise the near
    // entry with the smallest axis angle (the first on ties) takes the pose and score when the
    // score is at least its own, else nothing changes. Then, when the memory holds at least
    // `capacity` entries, the entry that was farthest from the pose before the offer (largest
    // positive centre distance, the first on ties) is swapped with the last and dropped; when no
    // entry was at a positive distance none is dropped. A pose with a NaN is refused.
    void update(const Pose3d& pose, int32_t score);
    // Forgets every entry; the capacity and thresholds stay.
    void clear() { entries.clear(); }
};

// Period and map-initialisation record of the map-maintenance stage.
struct MapMaintenanceStatus {
    double periodStart = std::numeric_limits<double>::quiet_NaN(); // seconds
    int32_t countA = 0;
    int32_t countB = 0;
    double referenceTimestamp = std::numeric_limits<double>::quiet_NaN();
    double liveTimestamp = std::numeric_limits<double>::quiet_NaN();
    Pose3d referencePose; // all zero when fresh
    Pose3d livePose;

    int32_t periodElapsed = 0;

    MapMaintenanceStatus();
};

// The track bookkeeping containers of the mapping stages. A copy copies every container whole
// (hash tables keep their bucket count and load factor).
struct TrackIndex {
    struct Entry {
        std::deque<FrameId> frames;
        uint16_t valueA = 0;
        uint16_t valueB = 0;
    };
    struct Record {
        FrameId a;
        FrameId b;
        std::vector<FrameId> listA;
        FrameId c;
        FrameId d;
        std::vector<FrameId> listB;
        uint64_t value = 0;
    };
    using EntryTable = std::unordered_map<std::string, Entry>;

    std::map<std::string, Entry> byName;
    EntryTable tableA;
    EntryTable tableB;
    std::unordered_map<FrameId, int64_t, FrameIdHash> tableC;
    std::vector<Record> records;
    std::vector<FrameId> listA;
    std::vector<FrameId> listB;
    uint64_t count = 0;
    std::array<FrameId, 6> keys; // written by the stages before they are read

    TrackIndex();
    void clear();
};

// The loop-closure state block (slam/backend LoopClosure.h, HeadingSweep.h): the phase of a
// loop being closed and the heading sweep that detects a full turn about the vertical axis.
// Made with the World; a World reset only returns the phase to idle.
struct LoopClosureState {
    // The phases: a loop is searched only while idle; detection raises loopDetected, fusion
    // loopFused, the launch of the global adjustment adjustmentRunning, its completion idle.
    static constexpr int32_t kIdle = 0;
    static constexpr int32_t kLoopDetected = 1;
    static constexpr int32_t kLoopFused = 2;
    static constexpr int32_t kGlobalAdjustmentRunning = 3;
    // The sweep: idle, armed (anchors chosen, waiting for the camera to face the target), closed
    // (a loop it produced is being closed).
    static constexpr int32_t kSweepIdle = 0;
    static constexpr int32_t kSweepArmed = 1;
    static constexpr int32_t kSweepClosed = 2;

    int32_t state = kIdle;
    int32_t sweepState = kSweepIdle;
    // Set when the sweep arms and when a global adjustment ends: the extremes stop following the
    // camera, so a World arms at most once.
    bool sweepArmedOnce = false;
    // Set once the two extremes were more than 120 degrees apart.
    bool sweepOpened = false;
    // The two extreme horizontal headings reached: unit vectors in the x-z plane tilted by -+
    // atan(0.1) from the z axis at first.
    std::array<float, 3> sweepExtremeA;
    std::array<float, 3> sweepExtremeB;
    // The direction whose return closes the sweep (NaN until armed).
    std::array<float, 3> sweepTarget;
    // The anchor keyframes chosen when the sweep armed (culling-protected while listed).
    std::vector<FrameId> sweepAnchors;

    LoopClosureState();
    // A closed sweep goes back to idle (the loop it produced is over).
    void endSweepLoop()
    {
        if (sweepState == kSweepClosed)
            sweepState = kSweepIdle;
    }
};

// The uncertainty terms stored with a session's biases: nine values and a 6x6 block (row-major,
// as the inertial code keeps it). NaN when not estimated.
struct ImuUncertainty {
    std::array<double, 9> values;
    std::array<double, 36> block;

    ImuUncertainty();
};

// The per-session inertial entry of the World's session table. While biasesPerFrame is false the
// session's biases live here; once it is true every keyframe carries its own.
struct SessionState {
    bool biasesPerFrame = false;
    ImuBiases biases;
    ImuUncertainty uncertainty;
    TimeOffsetState timeOffset;
    ImuCalibrationReport timeOffsetEstimate;
};

// A new context with copies of the source's three listener lists and an empty self handle; empty
// for an empty source.
std::shared_ptr<FrameContext> copyFrameContext(const std::shared_ptr<FrameContext>& source);

} // namespace slam
} // namespace bv
