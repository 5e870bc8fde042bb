#pragma once

// The World's preparation of a frame held in a frame slot before it is tracked: a frame without
// camera records is detected, gridded, given its depths and matched against the map here
// (prepareSingleCameraFrame); a frame with camera records goes through the per-camera
// preparation (prepareLiveFeatures). Then, by the configured trackingMethod, the World's
// tracking step runs. The stages are a table, so a World set up for tests can record or script
// them. World queue only.

#include <cstdint>
#include <functional>
#include <memory>

namespace bv {

struct SparseConfig;

namespace slam {

class Frame;
class World;
struct LiveFrameSlot;

// Results of the preparation: nothing prepared (the slot was prepared before), the preparation
// failed, features prepared.
constexpr int32_t kFrameNotPrepared = 0;
constexpr int32_t kFramePreparationFailed = 1;
constexpr int32_t kFramePrepared = 2;

struct FramePreparationStages {
    using FrameTest = std::function<bool(const SparseConfig&, World&, Frame&)>;
    using Step = std::function<void(const SparseConfig&, World&)>;
    using SlotStep =
        std::function<int32_t(const SparseConfig&, World&, const std::shared_ptr<LiveFrameSlot>&)>;

    // Detection, grid and depths of a frame without camera records (prepareFrameFeatures);
    // false for a camera kind it does not prepare.
    FrameTest prepareFeatures;
    // The live frame's passes against the map: the first search (searchLiveMatches), the
    // reprojection gate of the frame's own camera (gateLiveMatches), the local keyframes chosen
    // from the matches (selectLocalKeyframes, with an unset query pose), and the refinement
    // (associateLiveObservations with associateThroughObservations, else refineLiveMatches).
    Step searchMap;
    Step gateMatches;
    Step selectLocalKeyframes;
    Step associateObservations;
    Step refineMatches;
    // The preparation of a frame with camera records (prepareLiveFeatures).
    SlotStep prepareCameras;
    // The World's tracking step after the preparation, its result returned by prepareFrame.
    // Empty in the library's table: no tracking runs there yet, and prepareFrame returns the
    // preparation's result in its place.
    SlotStep track;
};

// The library's stages.
const FramePreparationStages& defaultFramePreparationStages();

// The preparation of a frame without camera records held in `slot`: the frame's two keypoint
// sets are swapped out (released when the call ends) and the slot's four match lists emptied;
// a camera kind other than 1, 2 or 3 gives kFramePreparationFailed (the sets stay empty).
// Otherwise the features are prepared and the frame is matched against the map (search, gate,
// local keyframes, refinement, gate again); the slot's counts after search and refinement get
// the sizes of its point and line lists; kFramePrepared. Throws std::logic_error for a slot
// without a frame.
int32_t prepareSingleCameraFrame(const SparseConfig& config, World& world,
                                 const std::shared_ptr<LiveFrameSlot>& slot,
                                 const FramePreparationStages& stages =
                                     defaultFramePreparationStages());

// The preparation and tracking of the frame held in `slot`. A slot whose frameState is not 1
// (LiveFrameSlot::kTrackPreviousFrame) is prepared (single camera, or per camera record) and
// marked prepared; the World's recent-slot list (windowSlots) is put back as it was before the
// preparation. A failed preparation drops the World's tracking reference and returns
// kFramePreparationFailed; a successful one first copies the list as the preparation left it into
// windowSlotsAux. Then by trackingMethod: 0 runs the tracking step and returns its result; 1 and
// 2 run it only when nothing was prepared (else the preparation's result); other methods return
// kFramePreparationFailed. Without a tracking step the preparation's result stands in for its
// result. A per-camera preparation that was deferred to the feature job (kLiveFeaturesDeferred)
// is returned at once: its frame has no features to track yet. Throws std::logic_error for a
// slot without a frame.
int32_t prepareFrame(const SparseConfig& config, World& world,
                     const std::shared_ptr<LiveFrameSlot>& slot,
                     const FramePreparationStages& stages = defaultFramePreparationStages());

} // namespace slam
} // namespace bv
