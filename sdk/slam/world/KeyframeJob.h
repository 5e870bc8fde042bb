#pragma once

// The background step of the keyframe job and the timing of its line extraction. The keyframe
// insertion stage runs a two-step job on the World's keyframe slot (taskSlot1): this producer
// completes the keyframe candidate (its features when the live path never prepared them, its
// missing descriptor indexes, and its line features when lines are extracted for keyframes only);
// the consumer inserts it into the map and queues its fourteen tasks. The line extraction of
// every World's keyframe jobs is timed by one process-wide monitor, reported every 2 seconds of
// samples on the visual logger's "PontraEngine HUD" window.
//
// Threads: the producer may run on the slot's queue beside the World's queue; it touches only the
// keyframe's slot and frame, which the live path no longer changes, and the World's line detector
// and line-record builder, which only keyframe jobs use. The monitor has a mutex of its own.

#include "slam/records/SparseConfig.h"
#include "slam/world/FrameLineSegments.h"

#include "base/profiling/RunningStatistics.h"

#include <cstdint>
#include <memory>

namespace bv {
namespace slam {

class World;
struct LiveFrameSlot;

// The keyframe job's record: a configuration copy taken at launch, the candidate slot and the
// World's line detector and line-record builder (a LineDetector callable running the World's
// detector, and the World's LineRecordBuilder handle; empty when the World has none). Members are destroyed in
// reverse order: builder, detector, slot, configuration.
struct KeyframeJobState {
    int32_t reserved = 0;
    SparseConfig config;
    std::shared_ptr<LiveFrameSlot> keyframeSlot;
    std::shared_ptr<void> lineDetector;
    std::shared_ptr<void> lineRecordBuilder;
    World* world = nullptr; // not owned
};
using KeyframeInsertionJob = KeyframeJobState;

// The job's record for the candidate slot, with the World's line detector and builder.
std::shared_ptr<KeyframeJobState> makeKeyframeJobState(const SparseConfig& config, World& world,
                                                       const std::shared_ptr<LiveFrameSlot>& slot);

// The HUD window and key of the line-extraction timing.
constexpr const char* kLineExtractHudWindow = "PontraEngine HUD";
constexpr const char* kLineExtractHudKey = "__TrackerSparseLE";
// Seconds of samples after which the monitor reports and starts a new window.
constexpr double kLineExtractReportInterval = 2.0;
// The least console verbosity at which the line extraction is timed.
constexpr int32_t kLineExtractMinVerbosity = -2;

// Whether the keyframe still needs its features prepared: tracked against the reference frame
// only, not the tracking reference itself, and with a reference camera (a frame with camera
// records but no active one has none and is left as it is).
bool needsKeyframeFeaturePreparation(const LiveFrameSlot& slot);
// The producer: completes the slot's keyframe and returns the state for the consumer.
std::shared_ptr<KeyframeJobState> runKeyframeJobStep(std::shared_ptr<KeyframeJobState> state);
// The HUD line "[LineExtract Avg/Max=%.1fms/%.1fms]" of the monitor (seconds turned into
// milliseconds; the maximum 0 before any sample), logged when the visual logger's verbosity is at
// least 1.
void reportLineExtractTiming(const RunningStatistics& monitor);
// The text of that line.
std::string lineExtractTimingText(const RunningStatistics& monitor);
// Adds one line-extraction sample (start and end, seconds) to the process-wide monitor; reports
// and resets it once its samples span more than the report interval. Nothing while the console
// verbosity is below kLineExtractMinVerbosity.
void recordLineExtractSample(double start, double end);
// A copy of the process-wide monitor, read under its mutex.
RunningStatistics lineExtractMonitor();
// Empties the process-wide monitor (no samples, no window begun), as when the process started: for
// test programs, whose cases share one process.
void resetLineExtractMonitor();

} // namespace slam
} // namespace bv
