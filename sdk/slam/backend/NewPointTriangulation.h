#pragma once

// The driver of new-point triangulation. After a keyframe has entered the map it chooses the
// keyframe's strongest covisible neighbours, takes a self-contained snapshot (TriangulationJob),
// holds the frames the job needs and runs the job on a task slot: inline on the World's queue, or
// on the slot's own queue with the result delivered back to the World's queue (parked in the slot
// for a deterministic collection, posted on the World's queue, or appended to its low-priority
// task list). The insertion continuation turns the result into landmarks and releases the holds.
// Everything here runs on the World's queue; only the job body runs elsewhere.

#include "slam/backend/TriangulationJob.h"
#include "slam/records/SparseConfig.h"
#include "slam/world/BackgroundTaskSlot.h"
#include "slam/world/World.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace bv {
namespace slam {

// The label of triangulation work on its slot.
constexpr const char* kTriangulationLabel = "triangulate";

using TriangulationJobFunction = std::function<std::shared_ptr<TriangulationResult>()>;
using TriangulationContinuation =
    std::function<void(const SparseConfig&, World&, std::shared_ptr<TriangulationResult>)>;

// Triangulates a keyframe that has just entered the map against its best covisible keyframes
// (nothing when the map holds fewer than two keyframes). `cameras` lists the camera records to
// pair (FeatureRef::kFrameCamera for a frame without records); `timeOffset` (seconds) is added to
// the keyframe's mid-exposure time to give the time at which a parked result is collected.
void triangulateKeyframe(const SparseConfig& config, World& world, std::shared_ptr<Frame> keyframe,
                         const std::vector<int32_t>& cameras, double timeOffset,
                         BackgroundTaskSlot& slot);

// The neighbour ids triangulateKeyframe requests: at most N (20 for a monocular keyframe, else 10,
// from the configuration) covisible keyframes with at least the configured shared observations,
// strongest first; topped up from the keyframe's IMU interval chain while fewer than N / 4 are
// listed (when enabled); reversed on request.
std::vector<FrameId> triangulationNeighbours(const SparseConfig& config, const World& world,
                                             const Frame& keyframe);

// The median depth of the point landmarks the keyframe observes, in its camera; NaN when it
// observes none.
double medianLandmarkDepth(const World& world, const Frame& keyframe);

// Takes the snapshot and runs the job on the slot. When the configuration asks for the slot to be
// idle (deterministic asynchronous runs, or triangulateEvenIfSlotBusy off) and it is busy,
// nothing happens. Neighbour ids no longer in the map, or without a usable camera, are not
// copied. `elapsedMs`, when given, receives the milliseconds spent here on every return path.
void launchTriangulationJob(const SparseConfig& config, World& world,
                            std::shared_ptr<Frame> keyframe, const std::vector<FrameId>& neighbours,
                            const std::vector<int32_t>& cameras, double timeOffset,
                            double medianDepth, BackgroundTaskSlot& slot, double* elapsedMs);

// Runs one job on the slot. Not asynchronous: the job and the continuation run at once on the
// calling thread. Asynchronous: the job is queued on the slot's queue (created when missing); its
// result is parked in the slot as a completion due at `dueTime` (deterministic mode), posted on
// the World's queue (postResultsToWorldQueue) or appended to the World's low-priority tasks.
// A job that throws delivers the exception instead: `onFailure` runs on the World's queue, then
// the exception passes on there (a block posted on the World's queue logs it instead).
void runTriangulationOnSlot(const SparseConfig& config, World& world, BackgroundTaskSlot& slot,
                            double dueTime, bool asynchronous, TriangulationJobFunction job,
                            TriangulationContinuation continuation, WorldTask onFailure);

} // namespace slam
} // namespace bv
