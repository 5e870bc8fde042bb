// A loop closed through the sparse tracker on rendered frames: one orbit of the box room (covered
// with random patches, so that no two places look alike) and a little beyond, the map's
// keyframes given a yaw drift that grows to 2 degrees over the turn, as a tracker's heading
// drifts. When the camera comes back, the loop detection finds the return, fusion joins the two
// ends of the map and the global adjustment takes the drift out of the loop.

#include "tum_road_config.h"

#include "kvtest/RoomFrames.h"
#include "slam/records/ImuChainMotion.h"
#include "slam/records/LoopConstraint.h"
#include "slam/records/SparseConfig.h"
#include "slam/tracker/SparseTracker.h"
#include "slam/world/World.h"

#include "frames/color/ColorFrameData.h"
#include "frames/depth/DepthFrameData.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <set>
#include <memory>
#include <vector>

namespace room_orbit_loop_closure_test {

using bv::slam::Frame;
using bv::slam::FrameId;
using bv::slam::LoopClosureState;
using bv::slam::LoopConstraint;
using bv::slam::World;

constexpr double kFrameInterval = 1.0 / 30.0; // seconds
constexpr double kFirstFrameTime = 1.0;       // seconds
constexpr double kOrbitStep = 2.0;            // degrees of the orbit a frame
constexpr double kOrbitEnd = 420.0;           // degrees: the return and some way past it
constexpr double kYawDriftPerTurn = 2.0;      // degrees

// The loop error of a pair of keyframes: how far the map's pose of the newer one, seen from the
// older one, lies from the truth.
struct PoseError {
    double millimetres = NAN;
    double degrees = NAN;
};

Pose3d toDouble(const Pose3f& p)
{
    Pose3d out;
    for (int i = 0; i < 12; ++i)
        out.m[i] = p.m[i];
    return out;
}

PoseError sizeOf(const Pose3d& pose)
{
    const double trace = pose.r(0, 0) + pose.r(1, 1) + pose.r(2, 2);
    PoseError e;
    e.degrees = std::acos(std::max(-1.0, std::min(1.0, (trace - 1.0) / 2.0))) * 180.0 / M_PI;
    e.millimetres =
        1000.0 * std::sqrt(pose.m[9] * pose.m[9] + pose.m[10] * pose.m[10] + pose.m[11] * pose.m[11]);
    return e;
}

// Turns about the world's vertical axis through the camera centre of `pose` (in the room's
// coordinates) by `degrees`.
Pose3d yawAboutCentre(const Pose3d& pose, double degrees)
{
    const double a = degrees * M_PI / 180.0;
    Pose3d turn = Pose3d::identity();
    turn.r(0, 0) = std::cos(a);
    turn.r(0, 2) = std::sin(a);
    turn.r(2, 0) = -std::sin(a);
    turn.r(2, 2) = std::cos(a);
    Pose3d toCentre = Pose3d::identity(), fromCentre = Pose3d::identity();
    for (int k = 0; k < 3; ++k) {
        toCentre.m[9 + k] = pose.m[9 + k];
        fromCentre.m[9 + k] = -pose.m[9 + k];
    }
    return toCentre * turn * fromCentre * pose;
}

struct OrbitFrame {
    std::shared_ptr<ColorFrameData> colour;
    std::unique_ptr<DepthFrameData> depth;
};

// The rendered frame as the tracker's RGB-D input: luma and depth of one camera at `time`.
OrbitFrame trackerInput(const kvtest::RoomRgbdFrame& frame, double time)
{
    OrbitFrame input;
    input.colour = ColorFrameData::create();
    input.colour->allocatePlanes(frame.intensity.width, frame.intensity.height);
    input.colour->sharedImage()->copyFrom(frame.intensity);
    ImageMetadata metadata;
    metadata.intrinsics = kvtest::roomCameraIntrinsics();
    metadata.cameraKind = 0;
    metadata.timestamp = time;
    input.colour->setMetadata(metadata);
    input.depth = std::make_unique<DepthFrameData>();
    input.depth->millimeterImage.copyFrom(frame.depth);
    DepthImageMetadata& depthMetadata = input.depth->millimeterImage.metadata;
    depthMetadata.timestamp = depthMetadata.recordedTimestamp = time;
    const float atColour[7] = {0, 0, 0, 0, 0, 0, 1};
    depthMetadata.setReference(0, atColour, true);
    input.depth->metadata = depthMetadata;
    return input;
}

class RoomOrbit
{
public:
    explicit RoomOrbit(const bv::SparseConfig& config) : m_tracker(config, nullptr)
    {
        m_tracker.configure(true, true, 0, true, true); // visual only
        m_options.texture = kvtest::RoomTexture::RandomPatches;
    }

    // Called after every frame with the orbit angle it was taken at.
    std::function<void(World&, double degrees)> afterFrame;

    void run()
    {
        int index = 0;
        for (double degrees = 0.0; degrees <= kOrbitEnd; degrees += kOrbitStep, ++index) {
            m_options.seed = uint32_t(index + 1);
            kvtest::renderRoomFrame(m_rendered, kvtest::roomOrbitPose(degrees), m_options);
            const OrbitFrame input = trackerInput(m_rendered, frameTime(index));
            Pose3f pose;
            ++frames;
            if (m_tracker.trackFrames(input.depth.get(), input.colour, pose) && !pose.hasNaN() &&
                !m_tracker.lostFlag())
                ++posed;
            World& world = *m_tracker.world();
            driftNewKeyframes(world);
            if (afterFrame)
                afterFrame(world, degrees);
        }
    }

    // The orbit angle a keyframe was taken at, from its time.
    double keyframeDegrees(const Frame& frame) const
    {
        return kOrbitStep * std::round((frame.primaryMetadata.timestamp - kFirstFrameTime) / kFrameInterval);
    }
    // The loop error of keyframes a (older) and b in the World's map as it stands.
    PoseError loopError(const World& world, const FrameId& a, const FrameId& b) const
    {
        const std::shared_ptr<Frame> older = world.map.findFrameShared(a);
        const std::shared_ptr<Frame> newer = world.map.findFrameShared(b);
        if (!older || !newer)
            return PoseError();
        const Pose3d truth = toDouble(kvtest::roomOrbitPose(keyframeDegrees(*older))).inversed() *
                             toDouble(kvtest::roomOrbitPose(keyframeDegrees(*newer)));
        return sizeOf(truth.inversed() * (older->pose.inversed() * newer->pose));
    }

    bv::SparseTracker& tracker() { return m_tracker; }
    int frames = 0;
    int posed = 0;

private:
    static double frameTime(int index) { return kFirstFrameTime + index * kFrameInterval; }

    // Every keyframe after the first turns by its share of the drift since the keyframe before
    // it, about the vertical through its own centre; the landmarks it hosts turn with it, and the
    // frames tracked against them inherit the drift.
    void driftNewKeyframes(World& world)
    {
        std::vector<std::shared_ptr<Frame>> fresh;
        world.map.forEachFrame([&](const std::shared_ptr<Frame>& frame) {
            if (frame->keyframeStatus == 2 && m_keyframes.insert(frame->id).second)
                fresh.push_back(frame);
        });
        std::sort(fresh.begin(), fresh.end(),
                  [](const auto& a, const auto& b) { return a->id < b->id; });
        for (const std::shared_ptr<Frame>& frame : fresh) {
            const double degrees = keyframeDegrees(*frame);
            if (std::isnan(m_previousDegrees)) {
                // The first keyframe places the room in the map.
                m_mapFromRoom = frame->pose * toDouble(kvtest::roomOrbitPose(degrees)).inversed();
                m_previousDegrees = degrees;
                continue;
            }
            const double drift = kYawDriftPerTurn * (degrees - m_previousDegrees) / 360.0;
            m_previousDegrees = degrees;
            frame->setPose(m_mapFromRoom *
                           yawAboutCentre(m_mapFromRoom.inversed() * frame->pose, drift));
        }
    }

    bv::SparseTracker m_tracker;
    kvtest::RoomFrameOptions m_options;
    kvtest::RoomRgbdFrame m_rendered;
    std::set<FrameId> m_keyframes; // those seen so far
    Pose3d m_mapFromRoom = Pose3d::identity();
    double m_previousDegrees = NAN;
};

// The road configuration with no keyframe limit and the loop closure on: detection, fusion and
// the global adjustment, every pair of the compared keyframes tried.
bv::SparseConfig orbitConfig(int32_t method)
{
    bv::SparseConfig config = tumroad::maintainedRoadConfig();
    config.maxKeyframes = 10000;
    config.loopDetectionStageEnabled() = true;
    config.loopDetectionMethod() = method;
    config.loopFusionEnabled = true;
    config.loopGlobalAdjustmentEnabled = true;
    config.loopKeepSearching = true;
    return config;
}

// What a run saw of the loop closure, frame by frame.
struct LoopWatch {
    int detections = 0;       // frames on which the state left Idle
    int closures = 0;         // frames on which it came back to Idle
    bool adjustmentEnded = false; // the global adjustment's completion ran, on a closure frame
    std::vector<std::shared_ptr<LoopConstraint>> accepted;
    PoseError before, after;  // the strongest constraint's loop error while detected, once closed
    std::vector<std::pair<double, double>> spans; // orbit angles of the accepted constraints' frames
    size_t matchesOnOneLandmark = 0, matches = 0;
};

const LoopConstraint& strongest(const std::vector<std::shared_ptr<LoopConstraint>>& list)
{
    return **std::max_element(list.begin(), list.end(), [](const auto& a, const auto& b) {
        return a->inlierCount < b->inlierCount;
    });
}

// The landmark keypoint k of a frame observes (unset when none).
bv::slam::FeatureRef landmarkOf(const World& world, const FrameId& frame, uint64_t k)
{
    const auto& frames = world.observationIndex.pointGraph->frames();
    const auto found = frames.find(frame);
    if (found != frames.end())
        for (const auto& entry : found->second)
            if (uint64_t(entry.second.keypointIndex) == k)
                return entry.second.feature;
    return bv::slam::FeatureRef();
}

void watch(RoomOrbit& orbit, LoopWatch& seen)
{
    int32_t state = LoopClosureState::kIdle;
    orbit.afterFrame = [&orbit, &seen, state](World& world, double) mutable {
        const int32_t now = world.loopClosureState.state;
        if (state == LoopClosureState::kIdle && now != state) {
            ++seen.detections;
            if (!world.pendingLoopConstraints.empty()) {
                const LoopConstraint& c = strongest(world.pendingLoopConstraints);
                seen.before = orbit.loopError(world, c.frameA, c.frameB);
            }
        }
        if (state != LoopClosureState::kIdle && now == LoopClosureState::kIdle) {
            ++seen.closures;
            seen.adjustmentEnded = world.loopClosureState.sweepArmedOnce;
            seen.accepted = world.acceptedLoopConstraints;
            if (!seen.accepted.empty()) {
                const LoopConstraint& c = strongest(seen.accepted);
                seen.after = orbit.loopError(world, c.frameA, c.frameB);
            }
            for (const auto& c : seen.accepted) {
                const auto a = world.map.findFrameShared(c->frameA);
                const auto b = world.map.findFrameShared(c->frameB);
                if (a && b)
                    seen.spans.emplace_back(orbit.keyframeDegrees(*a), orbit.keyframeDegrees(*b));
                // Fused: the two keypoints of a match observe one landmark.
                for (const auto& m : c->matches) {
                    ++seen.matches;
                    const bv::slam::FeatureRef la = landmarkOf(world, c->frameA, m.first);
                    if (la.isValid() && la == landmarkOf(world, c->frameB, m.second))
                        ++seen.matchesOnOneLandmark;
                }
            }
        }
        state = now;
    };
}

void expectClosed(const RoomOrbit& orbit, const LoopWatch& seen)
{
    EXPECT_EQ(orbit.posed, orbit.frames) << "every frame tracked";
    EXPECT_EQ(seen.detections, 1) << "one loop";
    EXPECT_EQ(seen.closures, 1);
    EXPECT_TRUE(seen.adjustmentEnded) << "the global adjustment ran to its end";
    ASSERT_FALSE(seen.accepted.empty());
    for (const auto& [a, b] : seen.spans)
        EXPECT_GT(b - a, 270.0) << "a constraint across the return, " << a << " to " << b;
    // Fusion leaves most matched keypoints of the two ends on one landmark (a merge that the
    // map declines, or a later culling, leaves the rest apart).
    EXPECT_GT(double(seen.matchesOnOneLandmark), 0.6 * double(seen.matches));
    // The drift the loop reveals, and what is left of it.
    EXPECT_GT(seen.before.millimetres, 20.0);
    EXPECT_GT(seen.before.degrees, 1.0);
    EXPECT_LT(seen.after.millimetres, 10.0);
    EXPECT_LT(seen.after.degrees, 0.5);
    std::printf("loop error %.1f mm, %.2f deg before closure; %.1f mm, %.2f deg after\n",
                seen.before.millimetres, seen.before.degrees, seen.after.millimetres,
                seen.after.degrees);
    ::testing::Test::RecordProperty("loop error mm before", int(std::lround(seen.before.millimetres)));
    ::testing::Test::RecordProperty("loop error um after", int(std::lround(seen.after.millimetres * 1000)));
}

// Method 1 compares the oldest keyframes with the newest: at the return, the verified pairs
// agree on one correction and go on as a group.
TEST(RoomOrbitLoopClosure, TheOldestAndNewestKeyframesCloseTheDriftedOrbit)
{
    RoomOrbit orbit(orbitConfig(1));
    LoopWatch seen;
    watch(orbit, seen);
    orbit.run();
    expectClosed(orbit, seen);
    EXPECT_GE(seen.accepted.size(), 3u) << "a group of the default size";
    EXPECT_EQ(orbit.tracker().world()->loopClosureState.state, LoopClosureState::kIdle);
}

// Method 2 compares the moments a loop hint names: a hint between the first keyframe and the
// first one past 340 degrees closes the same loop, and is used up.
TEST(RoomOrbitLoopClosure, AHintBetweenTheTwoEndsClosesTheDriftedOrbit)
{
    RoomOrbit orbit(orbitConfig(2));
    LoopWatch seen;
    watch(orbit, seen);
    const auto watching = orbit.afterFrame;
    double firstTime = NAN;
    bool hinted = false;
    orbit.afterFrame = [&](World& world, double degrees) {
        world.map.forEachFrame([&](const std::shared_ptr<Frame>& frame) {
            if (frame->keyframeStatus != 2)
                return;
            const double time = bv::slam::frameTimestamp(*frame);
            if (std::isnan(firstTime) || time < firstTime)
                firstTime = time;
            if (!hinted && orbit.keyframeDegrees(*frame) > 340.0) {
                world.loopHints.push_back({firstTime, time});
                hinted = true;
            }
        });
        watching(world, degrees);
    };
    orbit.run();
    ASSERT_TRUE(hinted);
    expectClosed(orbit, seen);
    EXPECT_TRUE(orbit.tracker().world()->loopHints.empty()) << "the hint was used";
}

} // namespace room_orbit_loop_closure_test
