/*
 * Turns the World's pending input into a new live frame. createLiveFrame settles the session and
 * frame id, installs a fresh slot as the live one, lets the stationary reset adjust the
 * extrinsics, and then has the frame assembled into that slot. The intensity table comes last
 * because it reads the metadata of the assembled frame.
 */
#include "slam/frontend/LiveFrameCreation.h"

#include "slam/records/SparseConfig.h"
#include "slam/world/LiveFrameAssembly.h"
#include "slam/world/World.h"

#include "base/pools/ObjectPool.h"
#include "base/pools/PoolRegistry.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <stdexcept>

namespace bv {
namespace slam {

namespace live_frame_creation {

constexpr int32_t kSetupWithMapKeyframes = 1;
constexpr size_t kIntensityEntries = 256;

bool anyNaN(const Vector3& v) { return std::isnan(v[0]) || std::isnan(v[1]) || std::isnan(v[2]); }

// A live slot from the World's pool, reset and returned to it when its last holder lets go.
std::shared_ptr<LiveFrameSlot> acquireLiveSlot(World& world)
{
    // A World without pools gets an ordinary heap slot, freed with its last holder.
    if (!world.scratchPools)
        return std::make_shared<LiveFrameSlot>();
    return world.scratchPools->acquire<LiveFrameSlot>().share();
}

// While the device rests, the filter's pose becomes the camera-to-IMU extrinsics.
void applyStationaryReset(const SparseConfig& config, World& world)
{
    if (!config.stationaryReset())
        return;
    Pose3d pose;
    World::FilterState state;
    {
        // Pose and state are copied under one lock so that a writer holding the same mutex cannot
        // change one between the two reads; the tests below then run without it.
        std::lock_guard<std::mutex> lock(world.filterStateMutexB);
        pose = world.filterPoseA;
        state = world.filterStateB;
    }
    if (pose.hasNaN() || anyNaN(state.vectorA) || anyNaN(state.vectorB))
        return;
    const Vector3& b = state.vectorB;
    const double distance = std::sqrt(b[0] * b[0] + b[1] * b[1] + b[2] * b[2]);
    // Written as a negated comparison so that a NaN limit also stops the reset. A vectorB of (3,
    // 4, 0) has length 5 and passes with a limit of 5 or more.
    if (!(distance <= config.stationaryResetDistance()))
        return;
    world.inertialState.imuFromColor = pose;
    world.inertialState.sensorPoseMode = int8_t(state.flag ? 1 : 0);
}

// The BT.709 and sRGB inverse transfer functions of v in [0, 1].
float linearValue(int32_t kind, float v)
{
    // Any kind other than BT.709 is treated as sRGB, so the caller must have ruled out the rest.
    // Near zero both curves are straight lines, not powers.
    if (kind == kIntensityTransferBt709)
        return v < 0.081f ? v / 4.5f : std::pow((v + 0.099f) / 1.099f, 2.2222223f);
    return v < 0.04045f ? v / 12.92f : std::pow((v + 0.055f) / 1.055f, 2.4f);
}

} // namespace live_frame_creation

bool buildIntensityTable(int32_t transferKind, int32_t blackLevel, std::vector<uint8_t>& table)
{
    if (transferKind != kIntensityTransferBt709 && transferKind != kIntensityTransferSrgb)
        return false;
    table.assign(live_frame_creation::kIntensityEntries, 0);
    const float level = float(blackLevel);
    for (size_t i = 0; i < live_frame_creation::kIntensityEntries; ++i) {
        const float v = live_frame_creation::linearValue(transferKind, float(i) / 255.0f);
        // Squeezes the linear value into the range from the black level to 255. For sRGB and level
        // 16, entry 0 is 16, entry 128 is about 0.216 · 239 + 16, rounded to 68, and entry 255 is
        // 255.
        float entry = v * 255.0f * (255.0f - level) / 255.0f + level;
        // A black level outside 0..255 can push the entry out of range, and converting such a
        // float to uint8_t is undefined.
        entry = entry >= 255.0f ? 255.0f : std::max(0.0f, entry);
        table[i] = uint8_t(std::round(entry));
    }
    return true;
}

void initialiseIntensityTable(const SparseConfig& config, World* world)
{
    if (!world)
        throw std::invalid_argument("initialiseIntensityTable: no World");
    if (config.intensityMode != kIntensityModeLinearTable || world->intensityTransferKind != -1)
        return;
    // Nothing is stored on this exit, so the next frame tries again.
    if (!world->liveFrameSlot || !world->liveFrameSlot->frame)
        return;
    const Frame& live = *world->liveFrameSlot->frame;
    const ImageMetadata& metadata =
        live.cameras.empty() ? live.primaryMetadata : live.cameras.front().primaryMetadata;
    world->intensityTransferKind = metadata.toneCurveKind();
    world->intensityBlackLevel = metadata.blackLevel();
    // A table that already has 256 entries is kept, even though the kind and black level above are
    // replaced.
    if (world->intensityTable.size() != live_frame_creation::kIntensityEntries)
        buildIntensityTable(world->intensityTransferKind, world->intensityBlackLevel,
                            world->intensityTable);
}

void createLiveFrame(const SparseConfig& config, World* world)
{
    if (!world)
        throw std::invalid_argument("createLiveFrame: no World");
    World& w = *world;
    // Only set-up 1 adapts the configuration to the World; every later step uses this copy, not
    // config.
    const SparseConfig resolved =
        config.cameraSetup() == live_frame_creation::kSetupWithMapKeyframes
            ? config.resolveForWorld(w)
            : config;

    if (w.sessionId == World::kNoSession) {
        w.sessionId = World::SessionId(w.sessionCount());
        w.clearBiasesPerFrame(w.sessionId);
    }
    if (w.imuChains.count(w.sessionId) == 0)
        w.imuChains.emplace(w.sessionId, std::make_shared<ImuIntervalChain>());

    const int32_t previousStatus = w.previousFrameSlot && w.previousFrameSlot->frame
                                       ? w.previousFrameSlot->frame->trackingStatus
                                       : 0;
    // The index is taken and advanced before assembly, so a frame whose assembly throws still uses
    // up its number.
    const FrameId id{w.sessionId, w.nextFrameIndex};
    ++w.nextFrameIndex;

    std::shared_ptr<LiveFrameSlot> slot = live_frame_creation::acquireLiveSlot(w);
    slot->frameState = resolved.trackingStateInit;
    // The per-frame step has made the last live slot the previous one; a slot still here is let go.
    w.liveFrameSlot = slot;
    // Runs before assembly, so the World passed to it already carries the updated extrinsics.
    live_frame_creation::applyStationaryReset(resolved, w);
    assembleLiveFrame(w.frameInput, id, slot->frameState, previousStatus, resolved, w,
                      slot->frame);
    initialiseIntensityTable(resolved, world);
}

} // namespace slam
} // namespace bv
