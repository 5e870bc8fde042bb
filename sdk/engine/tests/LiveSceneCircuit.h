#pragma once

// The scene export's fixture: a live back end over the loop closer's GL scene and one tracker
// that saves its state, mapping a drifting circuit of the test room. The frames are handed to
// the loop closer on its work queue as the back end's frame path would: each keyframe with two
// fused frames, a reprocessed pose per frame and a keyframe record in both pools.

#include "engine/live/LiveEngineBackend.h"

#include "engine/trackers/TrackerSet.h"
#include "frames/color/ColorFrameData.h"
#include "reloc/loop_closure/LoopDetector.h"
#include "reloc/loop_closure/PoseGraph.h"
#include "tracking/tracker/RelocalizationKeyframes.h"
#include "tracking/tracker/Tracker.h"

#include "reloc/tests/loop_closer_scene.h"

#include <cmath>
#include <fstream>
#include <iterator>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace exporttest {

// A tracker whose state file holds "state" in the saved form of a tracker's state (a version
// record, then a record of the state), that takes map corrections and reports the gravity and the
// initial camera pose it was given (none while NaN, unset).
class StateTracker : public bv::Tracker
{
public:
    StateTracker() : bv::Tracker(nullptr, nullptr, nullptr) {}

    bool supportsSerialization() override { return true; }
    static std::string savedState()
    {
        // Tag 0 with one byte (the version), then tag 1 with "state".
        const char form[] = {0, 0, 0, 0, 1, 0, 0, 0, 1, 1, 0, 0, 0, 5, 0, 0, 0, 's', 't', 'a', 't', 'e'};
        return std::string(form, sizeof form);
    }
    bool serializeToFile(const std::string& path) override
    {
        std::ofstream out(path, std::ios::binary);
        out << savedState();
        return bool(out);
    }
    bool deserializeFromFile(const std::string& path) override
    {
        std::ifstream in(path, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return bytes == savedState();
    }
    bool providesWorldTransform() override { return true; }
    void worldTransform(Pose3f& transform) override { corrections.push_back(transform); }
    bool estimatedGravity(float out[3]) override
    {
        for (int k = 0; k < 3; ++k)
            out[k] = gravity[k];
        return !std::isnan(gravity[0]);
    }
    bool refineTrajectory() override
    {
        ++finishCalls;
        return false;
    }
    bv::ReferencedPose initialCameraPose() override { return initial; }
    bool wantsRelocalizationKeyframes() override { return true; }
    void setRelocalizationKeyframes(const std::shared_ptr<bv::RelocalizationKeyframeSet>& set) override
    {
        trainingKeyframes = set;
    }

    float gravity[3] = {NAN, NAN, NAN};
    bv::ReferencedPose initial; // unset: kind −1
    std::vector<Pose3f> corrections;
    int finishCalls = 0;
    std::shared_ptr<bv::RelocalizationKeyframeSet> trainingKeyframes;
};

// Loop-closer options of the circuit: the loop is handed on, not searched for.
inline void configureCircuit(bv::LiveBackendOptions& options)
{
    options.loopCloser.loopCloserMode = 0;
    options.loopCloser.verifyFarLoops = false;
    options.loopCloser.verifyNearLoops = false;
    options.loopCloser.autoLoopDetection = false;
}

// The back end with the engine renderer (null: no scene) and one StateTracker (none when
// withTracker is false).
inline std::unique_ptr<bv::LiveEngineBackend> makeBackend(const bv::LiveBackendOptions& options,
                                                          bv::MeshRendererVboGLES2* renderer, StateTracker** tracker,
                                                          bool withTracker = true)
{
    auto backEnd = std::make_unique<bv::LiveEngineBackend>();
    auto factory = [tracker, withTracker](SharedMapMesh*, bv::MeshRendererVboGLES2*, bv::SceneMeshRenderer*) {
        auto set = std::make_unique<bv::TrackerSet>(bv::TrackerSetConfig());
        if (withTracker) {
            auto made = std::make_unique<StateTracker>();
            *tracker = made.get();
            set->addTracker(std::move(made), "state", 1, nullptr, nullptr, nullptr, true, false);
        }
        return set;
    };
    backEnd->setUp(options, 0, renderer, nullptr, factory, kvloop::tsdfFactory());
    return backEnd;
}

struct CircuitFrame {
    Pose3f truth;   // the depth camera's true pose (room world, y up)
    double time = 0; // seconds
};

constexpr int kCircuitKeyframes = 8;
constexpr double kCircuitStepDegrees = 45.0;
// Drift per keyframe: a turn about the room's vertical axis.
constexpr float kCircuitDriftRadians = 0.02f;
// The colour camera sits 2.5 cm right of the depth camera in the reprocessed poses.
inline Pose3f depthFromColor() { return Pose3f::fromTranslation(0.025f, 0.0f, 0.0f); }

inline Pose3f turnAboutY(float radians)
{
    return Pose3f::fromTranslationAndQuaternion({0, 0, 0}, {0.0f, std::sin(radians / 2), 0.0f, std::cos(radians / 2)});
}

// Maps the circuit (the last keyframe back at the first one's view, the loop between them handed
// to loop detection) and returns every fused frame. Needs the scene (hasScene).
inline std::vector<CircuitFrame> mapCircuit(bv::LiveEngineBackend& backEnd)
{
    bv::LiveBackendState& s = *backEnd.state;
    LoopCloser& closer = *s.loopCloser;
    std::vector<CircuitFrame> frames;
    cxx_dispatch_sync(closer.workQueue(), kDispatchPriorityOrdinary, [&] {
        for (int i = 0; i <= kCircuitKeyframes; ++i) {
            const Pose3f drift = turnAboutY(kCircuitDriftRadians * float(i));
            for (int f = 0; f < 2; ++f) {
                const double degrees = kCircuitStepDegrees * i + 4.0 * f;
                const double t = 100.0 + i + 0.5 * f;
                Pose3f truth;
                std::shared_ptr<CameraImage> grey;
                TrackedFrameResult result = kvloop::roomTurnResult(degrees, t, drift, truth, grey);
                if (f == 0)
                    kvloop::changeKeyframe(closer, result);
                closer.integrateFrame(result);
                LoopClosureKeyframe& keyframe = *closer.currentKeyframe();
                frames.push_back({truth, t});

                ReprocessedPose reprocessed;
                reprocessed.pose.pose = keyframe.pose.inversed() * result.pose.pose;
                reprocessed.pose.frameId = 0;
                reprocessed.pose.frameTransform1 = depthFromColor();
                reprocessed.pose.frameTransform2 = Pose3f::identity();
                reprocessed.keyframeIndex = keyframe.index;
                reprocessed.time = t;
                reprocessed.colorTime = t + 0.001;
                s.poses.push_back(reprocessed);

                if (f != 0)
                    continue;
                RecordedKeyframe record;
                record.timestamp = t;
                record.depthFrame = result.depthFrame;
                record.colorFrame = result.colorFrame;
                record.status = 4;
                // Camera y points down, like the room's gravity.
                record.gravity[0] = 0.0f;
                record.gravity[1] = 1.0f;
                record.gravity[2] = 0.0f;
                record.cameraPose = record.colorPose = result.pose.pose;
                s.mainKeyframePool->add(record);
                s.reprocessingPool->add(record);
                RecordedKeyframe relative = record;
                relative.cameraPose = relative.colorPose = keyframe.pose.inversed() * result.pose.pose;
                keyframe.records.push_back(relative);
            }
        }
    });
    PoseGraph& graph = *closer.poseGraph();
    closer.detector()->addLoopCandidate(
        kvloop::loopCandidate(graph.keyframes().front().get(), graph.keyframes().back().get(), 1.0f));
    return frames;
}

} // namespace exporttest
