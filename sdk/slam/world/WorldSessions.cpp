// The World's per-session inertial entries and their queries, the plausibility limits of what
// may be stored in them, the frame reference counts, the inputs other threads supply and the
// one-time set-up of the camera-to-IMU extrinsics.

#include "slam/world/World.h"

#include "slam/records/ImuBiasChecks.h"
#include "slam/records/SparseConfig.h"

#include "base/geometry/BVVector.h"
#include "frames/calibration/DeviceCalibrationRegistry.h"
#include "frames/color/ColorFrameData.h"
#include "frames/color/ColorFrameTiming.h"
#include "frames/color/MultiCameraColorFrame.h"
#include "frames/mesh/BigMesh.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace bv {
namespace slam {

namespace {

// Plausibility limits of a stored estimate.
constexpr double kMaxGyroBiasNorm = 0.2617993877991494; // rad/s, 15 degrees per second
// Applied to the length of the vector, not to its components: (2, 2, 2) has length 3.46 and is
// refused, although each component is below 3.
constexpr double kMaxAccelBiasNorm = 3.0;               // m/s²
constexpr double kStandardGravity = 9.81;               // m/s²
// The accepted gravity length lies strictly between 8.81 and 10.81 m/s².
constexpr double kMaxGravityNormError = 1.0;            // m/s²

// Calibration slot of a camera kind without one: the device model's defaults apply.
constexpr int32_t kNoCalibrationSlot = -1;

// The session table's lookup; a missing key raises the standard message of a hash table's
// lookup by key.
template <typename Table>
auto& entryOf(Table& table, World::SessionId session)
{
    // Works for const and non-const tables and hands back a reference into the table. Unlike
    // operator[], it never creates an entry for an unknown session.
    const auto found = table.find(session);
    if (found == table.end())
        throw std::out_of_range("invalid unordered_map<K, T> key");
    return found->second;
}

double norm3(const Vector3& v) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }

// NaN is the mark of a vector that has not been estimated, so this test decides between a known
// and an unset value throughout the World's queries.
bool hasNaN(const Vector3& v) { return bv::hasNaN3d(v.data()); }

// The frame's pose relative to the rig (translation, unit quaternion) as a rigid pose.
Pose3f rigPoseOf(const ColorFrameData& camera)
{
    const float* p = camera.metadata.cameraPose;
    return Pose3f::fromTranslationAndQuaternion(BVVector3<float>{p[0], p[1], p[2]},
                                                BVVector4<float>{p[3], p[4], p[5], p[6]});
}

} // namespace

// Returns a reference, so the caller can change the biases in place. With per-frame biases that is
// the live frame's own set; when there is no live frame, the session's entry stands in, which
// propagateLiveBiasesToKeyframes leaves blank.
ImuBiases& World::liveImuBiases()
{
    SessionState& state = entryOf(sessionStates, sessionId);
    if (state.biasesPerFrame && liveFrameSlot && liveFrameSlot->frame)
        return liveFrameSlot->frame->imuBiases;
    return state.biases;
}

ImuBiases& World::imuBiasesOf(const FrameId& id)
{
    // The first word of a frame id is its session, which selects the entry.
    SessionState& state = entryOf(sessionStates, id.w0);
    if (!state.biasesPerFrame)
        return state.biases;
    // With per-frame biases there is no fallback to the session's entry: an id that is not in the
    // map, or has a null frame, throws.
    const auto found = map.frames().find(id);
    if (found == map.frames().end() || !found->second)
        throw std::out_of_range("imuBiasesOf: the frame is not a keyframe of the map");
    return found->second->imuBiases;
}

// Gives the biases stored for the session itself, even when biasesPerFrame says that the frames
// carry their own.
ImuBiases& World::sessionStateById(SessionId session) { return entryOf(sessionStates, session).biases; }

// The time offset stays with the session in either bias mode, so no frame is consulted. Throws
// std::out_of_range when the current session has no entry.
TimeOffsetState& World::liveTimeOffset() { return entryOf(sessionStates, sessionId).timeOffset; }

ImuCalibrationReport& World::liveTimeOffsetEstimate()
{
    return entryOf(sessionStates, sessionId).timeOffsetEstimate;
}

// Averages the keyframes' gravity directions in world coordinates, or gives NaN when no keyframe
// has one. The result is not stored in the cache, so without a cached value each call walks the
// whole map.
Vector3 World::referenceDirection() const
{
    if (!hasNaN(referenceDirectionCache))
        return referenceDirectionCache;
    Vector3 sum = {0.0, 0.0, 0.0};
    size_t count = 0;
    for (const auto& entry : map.frames()) {
        const std::shared_ptr<Frame>& keyframe = entry.second;
        if (!keyframe || hasNaN(keyframe->gravityDirection))
            continue;
        // Works on a copy, so the keyframe's own pose keeps its values. Orthonormalising first
        // stops drift in the rotation from stretching the direction.
        Pose3d pose = keyframe->pose;
        pose.orthonormalize();
        const Vector3& d = keyframe->gravityDirection;
        Vector3 inWorld;
        // The rotation is stored by columns: world x uses m[0], m[3] and m[6]. The translation is
        // left out, because a direction does not move with the origin.
        for (int r = 0; r < 3; ++r)
            inWorld[r] = pose.m[r] * d[0] + pose.m[r + 3] * d[1] + pose.m[r + 6] * d[2];
        if (hasNaN(inWorld))
            continue;
        for (int r = 0; r < 3; ++r)
            sum[r] += inWorld[r];
        ++count;
    }
    if (count == 0)
        return kNaNVector3;
    // The mean is not scaled back to unit length: (0, 0, 1) and (0, 1, 0) give (0, 0.5, 0.5),
    // whose length is about 0.71.
    for (int r = 0; r < 3; ++r)
        sum[r] /= double(count);
    return sum;
}

// Prefers the live biases and otherwise searches the sessions that have an IMU chain. Gives NaN
// when none has an estimate, and throws if the current session has no state entry.
Vector3 World::gravityEstimate()
{
    const Vector3 live = liveImuBiases().gravity;
    if (!hasNaN(live))
        return live;
    std::vector<SessionId> sessions;
    sessions.reserve(imuChains.size());
    for (const auto& entry : imuChains)
        sessions.push_back(entry.first);
    std::sort(sessions.begin(), sessions.end());
    // The highest session id is tried first: chains for 3, 7 and 5 are visited as 7, 5, 3, and the
    // first known gravity ends the search.
    for (auto it = sessions.rbegin(); it != sessions.rend(); ++it) {
        const std::shared_ptr<ImuIntervalChain>& chain = entryOf(imuChains, *it);
        if (!chain)
            continue;
        // A chain without a valid first frame is passed over, since that frame is where per-frame
        // gravity would be looked up.
        const FrameId first = chain->firstFrameId();
        if (!first.isValid())
            continue;
        // A session with a chain must have a state entry as well, and with per-frame biases the
        // chain's first frame must be a keyframe of the map; otherwise the lookups throw.
        const SessionState& state = entryOf(sessionStates, *it);
        const Vector3 gravity = state.biasesPerFrame ? imuBiasesOf(first).gravity
                                                     : state.biases.gravity;
        if (!std::isnan(gravity[0]))
            return gravity;
    }
    return kNaNVector3;
}

bool World::biasesPerFrame(SessionId session) const
{
    return entryOf(sessionStates, session).biasesPerFrame;
}

bool World::liveBiasesPerFrame() const { return biasesPerFrame(sessionId); }

// Uses operator[], so an unknown session gets a new default entry here, where the other queries
// would throw.
void World::clearBiasesPerFrame(SessionId session) { sessionStates[session].biasesPerFrame = false; }

// Counts the IMU chains and not the state entries, so a session without a chain is not included.
int32_t World::sessionCount() const { return static_cast<int32_t>(imuChains.size()); }

bool World::liveImuBiasUnset(const SparseConfig& config)
{
    return hasMissingEstimate(liveImuBiases(), config);
}

// An unset vector passes, so a partly estimated state can be stored. The limits themselves are
// excluded: gravity of length 10.5 is 0.69 off and passes, while 8.7 is 1.11 off and fails.
bool World::isImuStateWithinLimits(const ImuBiases& biases)
{
    const bool gyroOk = hasNaN(biases.gyroBias) || norm3(biases.gyroBias) < kMaxGyroBiasNorm;
    const bool accelOk = hasNaN(biases.accelBias) || norm3(biases.accelBias) < kMaxAccelBiasNorm;
    const bool gravityOk = hasNaN(biases.gravity) ||
                           std::fabs(norm3(biases.gravity) - kStandardGravity) <
                               kMaxGravityNormError;
    return gyroOk && accelOk && gravityOk;
}

// Returns false and changes nothing when the biases are implausible. The uncertainty is stored
// without a check of its own.
bool World::storeSessionImuState(SessionId session, const ImuBiases& biases,
                                 const ImuUncertainty& uncertainty)
{
    if (!isImuStateWithinLimits(biases))
        return false;
    // The lookup comes after the limits, so an unknown session throws only for biases that passed
    // them.
    SessionState& state = entryOf(sessionStates, session);
    state.biases = biases;
    state.uncertainty = uncertainty;
    return true;
}

// Moves the session's biases into the frames and switches the session to per-frame biases. It is
// meant for a session that still holds its own: on a second call the entry is already blank, and
// the blank set would overwrite the frames' values.
void World::propagateLiveBiasesToKeyframes(const SparseConfig& /*config*/)
{
    // The ids are gathered first and the frames looked up afterwards, so no frame is changed while
    // the map is being walked. The keyframes are not filtered by session.
    std::vector<FrameId> keyframes;
    keyframes.reserve(map.frameCount());
    map.forEachFrame([&](const std::shared_ptr<Frame>& frame) { keyframes.push_back(frame->id); });
    SessionState& state = entryOf(sessionStates, sessionId);
    // Has to be a copy, because the session's entry is blanked at the end.
    const ImuBiases biases = state.biases;
    for (const FrameId& id : keyframes)
        if (const std::shared_ptr<Frame> frame = map.findFrameShared(id))
            frame->imuBiases = biases;
    // Frames in the window or in the two slots below may not be keyframes yet, so the map alone
    // would not reach them. A frame met twice just receives the same values again.
    for (const std::shared_ptr<LiveFrameSlot>& slot : windowSlots)
        if (slot && slot->frame)
            slot->frame->imuBiases = biases;
    for (const std::shared_ptr<LiveFrameSlot>* slot : {&previousFrameSlot, &liveFrameSlot})
        if (*slot && (*slot)->frame)
            (*slot)->frame->imuBiases = biases;
    // From here on liveImuBiases and imuBiasesOf read from the frames. The flag is set after the
    // frames are filled, and the session's own values are dropped so that no outdated second set
    // remains.
    state.biasesPerFrame = true;
    state.biases = ImuBiases{};
    state.uncertainty = ImuUncertainty{};
}

void World::setFilterState(const Pose3d& pose, bool flag, const Vector3& vectorA,
                           const Vector3& vectorB)
{
    std::lock_guard<std::mutex> lock(filterStateMutexB);
    filterPoseA = pose;
    filterStateB.flag = flag;
    filterStateB.vectorA = vectorA;
    filterStateB.vectorB = vectorB;
}

void World::setExternalBiases(const ImuBiases& biases, double time)
{
    // The biases and their time change under one lock, so a reader holding the same mutex gets a
    // pair that belongs together.
    std::lock_guard<std::mutex> lock(externalBiasesMutex);
    externalBiases = biases;
    externalBiasesTime = time;
}

// Does its work once for each time the pending flag is set. The registry's calibration comes
// first, and the device model's defaults serve when the camera has no slot or the registry has no
// record for it.
void World::refreshExtrinsicsFromCalibration(const SparseConfig& config)
{
    if (!extrinsicsRefreshPending)
        return;
    // The colour frame that names the camera: the input's own, else the rig's first camera. With
    // neither the kind is unknown (the slot of other kinds) and there is no time.
    const ColorFrameData* colour = frameInput.colorFrame.get();
    if (!colour && frameInput.multiCameraColorFrame)
        colour = frameInput.multiCameraColorFrame->cameraAt(0).get();
    const int32_t kind = colour ? colour->metadata.cameraKind : ImageMetadata::kUnknownCameraKind;
    const int32_t slot = calibrationSlotForImageSource(kind);

    DeviceCalibrationRecord record;
    if (slot != kNoCalibrationSlot &&
        DeviceCalibrationRegistry::instance().extrinsicsForSlot(slot, &record)) {
        const MultiCameraColorFrame* rig = frameInput.multiCameraColorFrame.get();
        const int32_t rigCamera = config.multiCameraIndex();
        // The stored pose is used unchanged for rig camera 0. For another configured camera, the
        // camera's pose in the rig is multiplied on the right, which chains the two transforms.
        if (rig && config.cameraSetup() == 1 && rigCamera != 0)
            record.firstPose = record.firstPose * rigPoseOf(*rig->cameraAt(rigCamera));
        inertialState.imuFromColor = record.firstPose.toPose3d();
        // A calibration containing NaN is still copied, but mode 0 records that no usable sensor
        // pose came with it.
        inertialState.sensorPoseMode = record.firstPose.hasNaN() ? 0 : 1;
    } else {
        // The model index comes from the single colour frame only; with just a rig as input it is
        // -1.
        const int32_t model =
            frameInput.colorFrame ? frameInput.colorFrame->metadata.deviceModelIndex : -1;
        Pose3d defaults;
        const bool known = defaultImuExtrinsicsForDevice(model, defaults);
        inertialState.imuFromColor = defaults;
        inertialState.sensorPoseMode = known ? 1 : 0;
    }
    // The extrinsics priors share their fields with the pre-integration's noise settings: the
    // configuration's sigmas squared, three rotation then three translation variances per block,
    // and the online-extrinsics flag.
    inertialState.applyNoiseSettings(config);

    extrinsicsTimestamp = colour ? computeColorFrameTiming(colour->metadata).midExposure
                                 : std::numeric_limits<double>::quiet_NaN();

    if (!config.referenceMeshPath().empty()) {
        mesh = std::make_unique<BigMesh>();
        // By extension, PLY or OBJ in any letter case; a failed load leaves the mesh empty.
        mesh->load(config.referenceMeshPath());
    }
    // Cleared last, so an exception in any step above leaves the refresh pending for the next
    // call.
    extrinsicsRefreshPending = false;
}

// An id without an entry counts as unreferenced, just like one whose three counters are zero or
// below.
bool World::isFrameReferenced(const FrameId& id) const
{
    const auto found = frameReferenceCounts.find(id);
    if (found == frameReferenceCounts.end())
        return false;
    const std::array<int32_t, 3>& counts = found->second;
    return counts[0] > 0 || counts[1] > 0 || counts[2] > 0;
}

// Lists only ids that have an entry; it erases nothing, so the same ids are reported again until
// their entries are removed. Whatever out held before is discarded.
void World::collectUnreferencedFrames(std::vector<FrameId>& out) const
{
    out.clear();
    out.reserve(frameReferenceCounts.size());
    for (const auto& entry : frameReferenceCounts) {
        const std::array<int32_t, 3>& counts = entry.second;
        // Tests for zero or below, because releasing does not stop a counter at zero.
        if (counts[0] <= 0 && counts[1] <= 0 && counts[2] <= 0)
            out.push_back(entry.first);
    }
}

namespace {

// The values index the three-element counter array, so they have to stay within 0 to 2.
enum ReferenceCounter { kTriangulation = 0, kOptimisation = 1, kKeyframeTask = 2 };

void addReference(World& world, const FrameId& id, ReferenceCounter counter)
{
    // A new entry starts at zero.
    ++world.frameReferenceCounts[id][counter];
}

void releaseReference(World& world, const FrameId& id, ReferenceCounter counter)
{
    // An unknown id is ignored; operator[] would create an entry and leave it at -1. A counter
    // that reaches zero keeps its entry, which is how collectUnreferencedFrames can find the
    // frame.
    const auto found = world.frameReferenceCounts.find(id);
    if (found != world.frameReferenceCounts.end())
        --found->second[counter];
}

} // namespace

void World::addTriangulationRef(const FrameId& id) { addReference(*this, id, kTriangulation); }
void World::addOptimisationRef(const FrameId& id) { addReference(*this, id, kOptimisation); }

void World::addKeyframeTaskRef(const FrameId& id)
{
    frameReferenceCounts.emplace(id, std::array<int32_t, 3>{0, 0, 1});
}

// The counters are independent: with one triangulation and one optimisation reference, this call
// leaves {0, 1, 0} and the frame stays referenced until the optimisation reference is released
// too.
void World::releaseTriangulationRef(const FrameId& id)
{
    releaseReference(*this, id, kTriangulation);
}
void World::releaseOptimisationRef(const FrameId& id) { releaseReference(*this, id, kOptimisation); }
void World::releaseKeyframeTaskRef(const FrameId& id) { releaseReference(*this, id, kKeyframeTask); }

} // namespace slam
} // namespace bv
