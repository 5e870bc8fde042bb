#include "slam/backend/CameraByCameraTracking.h"

#include "slam/backend/CameraMatchMerge.h"
#include "slam/backend/KeyframeSearch.h"
#include "slam/backend/LivePoseSolving.h"
#include "slam/backend/LiveReferenceTracking.h"
#include "slam/backend/LocalKeyframeSelection.h"
#include "slam/matching/LiveFrameSearch.h"
#include "slam/matching/LocalMapAssociation.h"
#include "slam/records/SparseConfig.h"
#include "slam/world/FramePreparation.h"
#include "slam/world/KeyframeTasks.h"
#include "slam/world/LiveFrameSlot.h"
#include "slam/world/World.h"

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <vector>

namespace bv {
namespace slam {

namespace {

constexpr int kAttempts = 2;
constexpr int32_t kSearchFromPrevious = 1;
constexpr int32_t kSearchAgainstHints = 2;
constexpr int32_t kSearchFromKeyframe = 0;
constexpr int32_t kAnyCamera = -1;
// A keyframe whose first camera record has this role was tracked through it by another route.
constexpr int32_t kTrackedElsewhereRole = 2;
// The anchor goes back to camera 0 once the switch keyframe has more observations there.
constexpr uint64_t kAnchorSwitchObservations = 49;

LiveFrameSlot& liveSlotOf(World& world)
{
    if (!world.liveFrameSlot || !world.liveFrameSlot->frame)
        throw std::logic_error("camera tracking: the World holds no live frame");
    return *world.liveFrameSlot;
}

Frame* previousFrameOf(const World& world)
{
    return world.previousFrameSlot ? world.previousFrameSlot->frame.get() : nullptr;
}

// The live camera record, or null when the live frame has no record with that index.
Frame::ImageData* liveCamera(World& world, int32_t camera)
{
    Frame& live = *liveSlotOf(world).frame;
    if (camera < 0 || size_t(camera) >= live.cameras.size())
        return nullptr;
    return &live.cameras[size_t(camera)];
}

bool previousCameraTracked(const World& world, int32_t camera)
{
    const Frame* previous = previousFrameOf(world);
    return previous && camera >= 0 && size_t(camera) < previous->cameras.size() &&
           previous->cameras[size_t(camera)].isPoseTracked();
}

void prepareIfNeeded(const SparseConfig& config, World& world, Frame::ImageData& record)
{
    if (record.detectedKeypoints.keypoints.empty() && record.primaryImage)
        prepareFrameFeatures(config, world, record);
}

void clearLists(const LiveMatchLists& lists)
{
    lists.points->clear();
    lists.rejectedPoints->clear();
    lists.lines->clear();
    lists.rejectedLines->clear();
}

bool enoughPoints(const SparseConfig& config, const LiveMatchLists& lists)
{
    return lists.points->size() >= config.minTrackedPoints;
}

// Runs `search` with the World's reference keyframe set to `keyframe` and puts the old one back,
// also when the search throws.
template <typename Search>
void searchFromKeyframe(const SparseConfig& config, World& world, const FrameId& keyframe,
                        Search&& search)
{
    struct Restore {
        const SparseConfig& config;
        World& world;
        WorldTask restore;
        ~Restore() { restore(config, &world); }
    } restore{config, world, restoreReferenceKeyframeId(world.referenceKeyframeId)};
    world.referenceKeyframeId = keyframe;
    search();
}

// How a camera's search starts: from the previous frame, against the hints, or from a keyframe
// camera near its pose. Returns false when the last is asked for and none is found (the camera
// is then neither searched nor refined).
template <typename Search>
bool searchCamera(const SparseConfig& config, World& world, int32_t camera, bool previousTracked,
                  Search&& search)
{
    SparseConfig copy(config);
    if (previousTracked) {
        copy.liveSearchMode() = kSearchFromPrevious;
        search(copy, camera);
        return true;
    }
    if (copy.liveSearchMode() == kSearchAgainstHints) {
        search(copy, kAnyCamera);
        return true;
    }
    const Frame::ImageData& record = *liveCamera(world, camera);
    const KeyframeCameraRef near =
        findKeyframeNearPose(world, record.cameraPose, kCameraSearchAngleLimit, kAnyCamera);
    if (!near.keyframe.isValid())
        return false;
    copy.liveSearchMode() = kSearchFromKeyframe;
    searchFromKeyframe(config, world, near.keyframe, [&] { search(copy, near.camera); });
    return true;
}

// What the frame takes from a tracked camera, copied before any frame pose is set (setting the
// frame pose moves every camera record with it).
struct TrackedCameraState {
    Pose3d cameraPose;
    Pose3d bodyFromCamera;
    Vector3 velocity;
    int32_t cameraIndex;

    explicit TrackedCameraState(const Frame::ImageData& record)
        : cameraPose(record.cameraPose), bodyFromCamera(record.bodyFromCamera),
          velocity(record.linearVelocity), cameraIndex(record.cameraIndex)
    {
    }
};

// The frame pose from a tracked camera (its world pose through the inverse of its extrinsics),
// the frame velocity from the camera's and, when there is a previous frame, its velocity from
// its own record of the same camera.
void takePoseFromCamera(World& world, const TrackedCameraState& camera)
{
    Frame& live = *liveSlotOf(world).frame;
    live.setPose(camera.cameraPose * camera.bodyFromCamera.inversed());
    live.setLinearVelocityFromCamera(camera.velocity, world.inertialState.imuFromColor);
    Frame* previous = previousFrameOf(world);
    if (!previous)
        return;
    for (const Frame::ImageData& earlier : previous->cameras) {
        if (earlier.cameraIndex == camera.cameraIndex) {
            previous->setLinearVelocityFromCamera(earlier.linearVelocity,
                                                  world.inertialState.imuFromColor);
            break;
        }
    }
}

// Tracks one more camera with pose solving; true when it counts as tracked. A camera the live
// frame lacks counts as not tracked.
bool tryCamera(const SparseConfig& config, World& world, int32_t camera,
               const CameraTrackStep& trackOne)
{
    Frame::ImageData* record = liveCamera(world, camera);
    if (!record)
        return false;
    trackOne(config, world, camera, previousCameraTracked(world, camera));
    return record->updatePoseUnset(config);
}

// The camera other than the anchor whose predicted pose sees the most point observations of the
// keyframe cameras near it; -1 when none sees any.
int32_t bestSecondCamera(const SparseConfig& config, World& world, int32_t anchor)
{
    Frame& live = *liveSlotOf(world).frame;
    int32_t best = -1;
    uint64_t bestSum = 0;
    for (size_t j = 0; j < live.cameras.size(); ++j) {
        const Frame::ImageData& record = live.cameras[j];
        if (int32_t(j) == anchor || !record.primaryImage)
            continue;
        const Pose3d predicted = live.pose * record.bodyFromCamera;
        std::vector<KeyframeCameraRef> near;
        collectKeyframeCamerasNearPose(config, world, config.localMapMaxDistance,
                                       config.localMapMaxAngle, predicted, kAnyCamera, near);
        uint64_t sum = 0;
        for (const KeyframeCameraRef& ref : near)
            sum += world.observationIndex.pointGraph->cameraObservationCount(ref.keyframe,
                                                                              ref.camera);
        if (sum > bestSum) {
            bestSum = sum;
            best = int32_t(j);
        }
    }
    return best;
}

} // namespace

int32_t previousTrackedCamera(const World& world)
{
    const Frame* previous = previousFrameOf(world);
    if (!previous)
        return -1;
    for (size_t i = 0; i < previous->cameras.size(); ++i)
        if (previous->cameras[i].isPoseTracked())
            return int32_t(i);
    return -1;
}

void trackLiveCamerasAgainstMap(const SparseConfig& config, World& world)
{
    liveSlotOf(world);
    const int32_t previous = previousTrackedCamera(world);
    const int32_t camera = std::max(previous, 0);
    if (Frame::ImageData* record = liveCamera(world, camera)) {
        prepareIfNeeded(config, world, *record);
        const bool searched = searchCamera(
            config, world, camera, previous >= 0,
            [&](const SparseConfig& copy, int32_t reference) {
                searchLiveMatchesWithRetry(copy, world, camera, reference);
            });
        if (searched)
            refineLiveMatchesWithRetry(config, world, camera);
        record->cameraRole =
            record->cameraPose.hasNaN() ? Frame::ImageData::kDefaultRole : Frame::ImageData::kReferenceRole;
    }
    mergeCameraMatches(config, world);
}

int32_t chooseAnchorCamera(const SparseConfig& config, World& world, bool& previousTracked,
                           int32_t& secondCamera)
{
    const int32_t previous = previousTrackedCamera(world);
    previousTracked = previous >= 0;
    int32_t anchor = std::max(previous, 0);
    if (!config.preferCameraZero || previous <= 0 || !world.anchorSwitchKeyframeId.isValid())
        return anchor;
    const std::shared_ptr<Frame> keyframe = world.map.findFrameShared(world.anchorSwitchKeyframeId);
    if (!keyframe)
        return anchor;
    const int32_t role = keyframe->cameras.at(0).cameraRole;
    const bool usable = role == Frame::ImageData::kReferenceRole || role == kTrackedElsewhereRole;
    if (usable && world.observationIndex.pointGraph->cameraObservationCount(keyframe->id, 0) >
                      kAnchorSwitchObservations) {
        previousTracked = previousCameraTracked(world, 0);
        world.anchorSwitchKeyframeId = FrameId();
        secondCamera = previous;
        anchor = 0;
    }
    return anchor;
}

void trackAndSolveLiveCameras(const SparseConfig& config, World& world,
                              const LiveMatchStep& referenceMatch)
{
    trackAndSolveLiveCameras(config, world, referenceMatch, trackAndSolveCamera);
}

void trackAndSolveLiveCameras(const SparseConfig& config, World& world,
                              const LiveMatchStep& referenceMatch, const CameraTrackStep& trackOne)
{
    LiveFrameSlot& slot = liveSlotOf(world);
    bool previousTracked = false;
    int32_t second = -1;
    const int32_t anchor = chooseAnchorCamera(config, world, previousTracked, second);

    if (slot.frameState == kTrackAgainstReference) {
        if (previousTracked && liveCamera(world, anchor)) {
            if (solveCameraAgainstReference(config, world, anchor, referenceMatch))
                return;
            slot.referenceTrackingFailed = 1;
        }
        if (!world.mappingEnabled)
            return;
        slot.frameState = kTrackAgainstMap;
    }

    bool tracked = false;
    if (Frame::ImageData* record = liveCamera(world, anchor)) {
        trackOne(config, world, anchor, previousTracked);
        tracked = record->updatePoseUnset(config);
    }
    if (!tracked && !config.anchorCameraOnly) {
        const int32_t secondChoice = second == -1 ? bestSecondCamera(config, world, anchor) : second;
        if (secondChoice != -1)
            tracked = tryCamera(config, world, secondChoice, trackOne);
        Frame& live = *slot.frame;
        for (size_t k = 0; !tracked && k < live.cameras.size(); ++k) {
            if (int32_t(k) == anchor || int32_t(k) == secondChoice || !live.cameras[k].primaryImage)
                continue;
            tracked = tryCamera(config, world, int32_t(k), trackOne);
        }
    }

    Frame& live = *slot.frame;
    if (tracked) {
        // In camera order: the last tracked camera gives the frame its pose.
        std::vector<TrackedCameraState> states;
        for (const Frame::ImageData& record : live.cameras)
            if (record.isPoseTracked())
                states.emplace_back(record);
        for (const TrackedCameraState& state : states)
            takePoseFromCamera(world, state);
    } else {
        live.setPose(Pose3d());
        live.setLinearVelocityFromCamera(kNaNVector3, world.inertialState.imuFromColor);
    }
    mergeCameraMatches(config, world);
}

void trackAndSolveCamera(const SparseConfig& config, World& world, int32_t camera,
                         bool previousTracked)
{
    Frame::ImageData* record = liveCamera(world, camera);
    if (!record)
        return;
    prepareIfNeeded(config, world, *record);
    const bool searched = searchCamera(config, world, camera, previousTracked,
                                       [&](const SparseConfig& copy, int32_t reference) {
                                           searchAndSolveCameraPose(copy, world, camera, reference);
                                       });
    if (searched)
        refineAndSolveCameraPose(config, world, camera);
}

bool searchAndSolveCameraPose(const SparseConfig& config, World& world, int32_t camera,
                              int32_t referenceCamera)
{
    SparseConfig copy(config);
    copy.resetPoseOnSolveFailure = false;
    copy.livePoseMultiPass() = false;
    const LiveMatchLists lists = liveMatchListsFor(world, camera);
    const bool priorRetryRule =
        config.liveSearchMode() == kSearchAgainstHints && config.liveSearchVariant == 1;
    bool ok = false;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        clearLists(lists);
        searchLiveMatches(copy, world, size_t(camera), referenceCamera);
        const size_t found = lists.points->size();
        ok = solveCameraPoses(copy, world, {camera}, camera);
        if (enoughPoints(copy, lists) || attempt + 1 == kAttempts)
            break;
        if (priorRetryRule) {
            if (!copy.retrySearchWithoutPrior || found < copy.minTrackedPoints)
                break;
            copy.livePoseSolver() = 0;
        }
        copy.liveSearchRadius() *= 2.0;
    }
    Frame& live = *liveSlotOf(world).frame;
    if (live.keyframeStatus == kKeyframeWithdrawn && !ok) {
        lists.points->clear();
        lists.lines->clear();
        Frame::ImageData& record = live.cameras.at(size_t(camera));
        record.cameraPose = Pose3d();
        record.inverseCameraPose = Pose3d();
    }
    *lists.pointsAfterSearch = int32_t(lists.points->size());
    *lists.linesAfterSearch = int32_t(lists.lines->size());
    return ok;
}

bool refineAndSolveCameraPose(const SparseConfig& config, World& world, int32_t camera)
{
    SparseConfig copy(config);
    Pose3d query; // NaN: the selection takes the camera's own pose
    selectLocalKeyframes(copy, world, camera, nullptr, nullptr, query);
    const LiveMatchLists lists = liveMatchListsFor(world, camera);
    const std::vector<FeatureMatch> points = *lists.points, rejectedPoints = *lists.rejectedPoints,
                                    lines = *lists.lines, rejectedLines = *lists.rejectedLines;
    Frame::ImageData& record = liveSlotOf(world).frame->cameras.at(size_t(camera));
    const Pose3d savedPose = record.cameraPose, savedInverse = record.inverseCameraPose;
    bool ok = false;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        matchLiveImageToLocalMap(copy, world, size_t(camera));
        ok = solveCameraPoses(copy, world, {camera}, camera);
        if (enoughPoints(copy, lists) || attempt + 1 == kAttempts)
            break;
        copy.firstSearchRadius *= 2.0;
        copy.secondSearchRadius *= 2.0;
        *lists.points = points;
        *lists.rejectedPoints = rejectedPoints;
        *lists.lines = lines;
        *lists.rejectedLines = rejectedLines;
        record.cameraPose = savedPose;
        record.inverseCameraPose = savedInverse;
    }
    *lists.pointsAfterRefinement = int32_t(lists.points->size());
    *lists.linesAfterRefinement = int32_t(lists.lines->size());
    return ok;
}

bool solveCameraAgainstReference(const SparseConfig& config, World& world, int32_t camera,
                                 const LiveMatchStep& referenceMatch)
{
    LiveFrameSlot& slot = liveSlotOf(world);
    Frame::ImageData& record = slot.frame->cameras.at(size_t(camera));
    const Pose3d savedPose = record.cameraPose, savedInverse = record.inverseCameraPose;
    const Vector3 savedVelocity = record.linearVelocity;
    SparseConfig copy(config);
    copy.livePoseMultiPass() = true;
    if (referenceMatch)
        referenceMatch(copy, world);
    else
        matchAgainstReference(copy, world, record, camera);
    const bool ok = solveCameraPoses(copy, world, {camera}, camera);
    const LiveMatchLists lists = liveMatchListsFor(world, camera);
    if (ok && enoughPoints(copy, lists)) {
        takePoseFromCamera(world, TrackedCameraState(record));
        slot.matchesA = *lists.points;
        slot.matchesB = *lists.rejectedPoints;
        slot.matchesC = *lists.lines;
        slot.matchesD = *lists.rejectedLines;
        slot.countA = slot.countB = int32_t(lists.points->size());
        slot.countC = slot.countD = int32_t(lists.lines->size());
        record.cameraRole = Frame::ImageData::kReferenceRole;
        return true;
    }
    record.cameraPose = savedPose;
    record.inverseCameraPose = savedInverse;
    record.linearVelocity = savedVelocity;
    clearLists(lists);
    record.detectedKeypoints = KeypointSet();
    record.griddedKeypoints = KeypointSet();
    return false;
}

} // namespace slam
} // namespace bv
