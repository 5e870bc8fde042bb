// The live back end with the depth-and-sparse tracker set on both recorded TUM stretches back to
// back (328 frames), visual-only with the Kinect's accelerometer log: the loop closer's loops reach
// the sparse tracker, whose own map (its keyframes, as the tracker reports camera poses) is scored
// against the truth, at the slow stretch's return to its start view too. Skipped when the shared
// data or OpenGL are absent.
//
// Measured here (loop closing on / off): the set 41.2 / 42.3 mm ATE (its depth tracker, which
// tracks against the loop closer's map and takes the sparse tracker's pose at each choice, 48.6 /
// 49.4 mm, the sparse tracker 25.4 / 23.1 mm), 16 / 14 submaps, 8 / 0 loop edges, one of them to
// the first submap. Each loop names two frames the sparse tracker tracked; it carries the loop to
// the keyframes those frames were tracked against, and its map's pose graph takes it (7 of the 8;
// the other's two frames were tracked against the same keyframe): the sparse map 24 / 21
// keyframes, 25.2 / 20.5 mm after the alignment. The tracker's pose of the return frame, which it
// answers from its map, 1.15 cm / 1.49 degrees from the truth (0.98 cm / 1.41 degrees without the
// loops; its motion model alone answered 56.8 degrees off, the last frame's motion carried back
// 10 s).

#include "LiveTumRun.h"
#include "PlayedStretchFeed.h"

#include "engine/live/LiveEngineBackend.h"
#include "engine/trackers/TrackerSet.h"

#include "frames/session/CaptureSessionSample.h"
#include "frames/session/ImuEventValues.h"
#include "reloc/loop_closure/PoseGraph.h"
#include "render/renderer/MeshRendererVboGLES2.h"
#include "slam/records/ImuChainMotion.h"
#include "slam/records/LoopConstraint.h"
#include "slam/records/Map.h"
#include "slam/tracker/SparseTracker.h"
#include "slam/tests/tum_capture_playback.h"
#include "slam/world/World.h"
#include "tracking/composite/TrackerWrapper.h"

#include "kvgl/OffscreenGL.h"
#include "kvtest/CalibrationRegistryScope.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace {
namespace livesparseloop {

using kvjson::Json;
using livetumrun::k;
using livetumrun::word;

// The engine's settings of the TUM runs, visual-only: the accelerometer gives keyframes their
// gravity, no tracker waits for a gyroscope.
Json visualOnlyEngineSettings()
{
    Json engine = livetumrun::engineSettings();
    Json::object items = engine.objectItems();
    items[k(bv::trackersettext::kEngineImuDisabled)] = Json(true);
    return Json(std::move(items));
}

// The depth-and-sparse set preset as the tracker section.
Json depthAndSparseOptions()
{
    Json::object items = livetumrun::backEndOptions().objectItems();
    items.erase(k(670));
    items[k(677)] = Json(Json::object{{k(bv::trackersettext::kSetPreset),
                                       word(bv::trackersettext::kSetPresetDepthAndSparse)}});
    return Json(std::move(items));
}

bv::SparseTracker* sparseTrackerOf(bv::LiveEngineBackend& backEnd)
{
    bv::LiveBackendState& s = *backEnd.state;
    if (!s.trackers || !s.trackers->set)
        return nullptr;
    for (const auto& entry : s.trackers->set->entries()) {
        bv::Tracker* tracker = entry->tracker.get();
        while (auto* wrapper = dynamic_cast<bv::TrackerWrapper*>(tracker))
            tracker = wrapper->innerTracker();
        if (auto* sparse = dynamic_cast<bv::SparseTracker*>(tracker))
            return sparse;
    }
    return nullptr;
}

struct MapPose {
    double time = NAN;
    Eigen::Isometry3d estimated, truth;
};

struct Outcome {
    tumpreset::RunFigures set;          // the set's reported poses
    size_t loopEdges = 0, loopEdgesToStart = 0, keyframes = 0;
    size_t sparseMapFrames = 0;
    size_t worldLoops = 0;    // loop constraints the sparse World holds, pending or accepted
    size_t rejectedLoops = 0; // those it set aside
    // Of those, the ones that name no frame of its map, or two different ones: a loop whose two
    // times the map stands for by one keyframe (both frames were tracked against it) is set aside
    // too, the map already holding the two together.
    size_t rejectedBetweenFrames = 0;
    double sparseMapAteMetres = NAN;
    // The sparse map's frame nearest the return, after the rigid alignment of the whole map, and
    // as it stands (the run starts from the true pose, so the map's frame is the truth's).
    double returnMetres = NAN, returnDegrees = NAN, returnTime = NAN;
    double returnMetresUnaligned = NAN, returnDegreesUnaligned = NAN;
    // The tracker's answer to a state query at the return, against the truth there.
    double queryMetres = NAN, queryDegrees = NAN;
    // The mean of how far the set's step strays from the truth's on the frames a new primary
    // reported.
    double strayAtChangeMetres = NAN;
};

double degreesBetween(const Eigen::Matrix3d& a, const Eigen::Matrix3d& b)
{
    return tumpreset::angleDegrees(a.transpose() * b);
}

Outcome run(const kvtest::TumStretch& slow, const kvtest::TumStretch& fast, bv::MeshRendererVboGLES2& renderer,
            bool loopClosing, size_t returnFrame)
{
    std::unique_ptr<bv::LiveEngineBackend> backEnd = bv::LiveBackendFactory::createFromOptions(
        visualOnlyEngineSettings(), depthAndSparseOptions(), 0, &renderer, nullptr);
    bv::LiveBackendState& s = *backEnd->state;
    s.options.loopCloser.loopCloserMode = 0; // every result taken, whatever the machine's load
    s.options.loopCloser.keyframeTestDisabled = false;
    s.options.loopCloser.keyframeAngleDegrees = 10.0f;
    s.options.loopCloser.loopClosureDisabled = !loopClosing;
    bv::SparseTracker* sparse = sparseTrackerOf(*backEnd);
    EXPECT_NE(sparse, nullptr) << "the preset's set holds the sparse tracker";
    Outcome outcome;
    if (!sparse)
        return outcome;

    tumpreset::RunRecord record;
    std::vector<tumpreset::RunRecord> own(s.trackers->set->entries().size());
    std::vector<size_t> primaryFrames(own.size(), 0); // frames after which each tracker is the primary
    std::vector<const void*> primaryAfter;              // the primary after each frame
    bool first = true;
    Pose3f rig = Pose3f::identity();
    for (const kvtest::TumStretch* stretch : {&slow, &fast}) {
        const enginetest::PlayedFrames played = enginetest::playRegistered(
            *stretch, tumplayback::scratchPath(std::string("live_sparse_loop_") + (stretch == &slow ? "slow" : "fast") +
                                               ".bvr"));
        EXPECT_EQ(played.depth.size(), stretch->size());
        if (!played.depth.empty() && !played.depth[0]->metadata.referencePose(1).hasNaN())
            rig = played.depth[0]->metadata.referencePose(1);
        size_t next = 0;
        for (size_t i = 0; i < played.depth.size(); ++i) {
            const tumpreset::FrameRecord frame = enginetest::feedPlayedSet(*backEnd, *stretch, played, i, next, first);
            record.frames.push_back(frame);
            // Each tracker's own pose of the frame, in its own world (the window is empty right
            // after a choice of the primary).
            const auto& entries = s.trackers->set->entries();
            for (size_t e = 0; e < entries.size(); ++e)
                primaryFrames[e] += s.trackers->set->primary() == entries[e];
            primaryAfter.push_back(s.trackers->set->primary().get());
            for (size_t e = 0; e < entries.size(); ++e) {
                const auto& results = entries[e]->history.results();
                tumpreset::FrameRecord mine = frame;
                mine.posed = !results.empty() && results.back().tracked && !results.back().pose.resolved().hasNaN();
                if (mine.posed)
                    mine.estimated = tumpreset::isometryOf(results.back().pose.resolved());
                own[e].frames.push_back(mine);
            }
        }
    }
    s.loopCloser->waitForTasks(2);
    outcome.set = tumplayback::reportPlayedRun(std::string("depth-and-sparse set, loop closing ") +
                                                   (loopClosing ? "on" : "off"),
                                               record);
    // How far the set's step from one frame to the next strays from the truth's, on the frames a
    // new primary reported and on the others (the step between the stretches left out).
    double strayAtChange = 0, largestAtChange = 0, strayElsewhere = 0, largestElsewhere = 0;
    size_t changes = 0, others = 0;
    for (size_t i = 2; i < record.frames.size(); ++i) {
        if (i == slow.size())
            continue;
        const tumpreset::FrameRecord& a = record.frames[i - 1];
        const tumpreset::FrameRecord& b = record.frames[i];
        if (!a.posed || !b.posed || !a.hasTruth || !b.hasTruth)
            continue;
        const double stray = ((b.estimated.translation() - a.estimated.translation()) -
                              (b.truth.translation() - a.truth.translation()))
                                 .norm();
        if (primaryAfter[i - 1] != primaryAfter[i - 2]) {
            ++changes;
            strayAtChange += stray;
            largestAtChange = std::max(largestAtChange, stray);
        } else {
            ++others;
            strayElsewhere += stray;
            largestElsewhere = std::max(largestElsewhere, stray);
        }
    }
    if (changes)
        outcome.strayAtChangeMetres = strayAtChange / double(changes);
    std::printf("  the set's step off the truth's: %zu changes of primary, %.1f mm mean, %.1f mm largest; "
                "%zu other frames, %.1f mm mean, %.1f mm largest\n",
                changes, changes ? strayAtChange / double(changes) * 1000 : 0.0, largestAtChange * 1000, others,
                others ? strayElsewhere / double(others) * 1000 : 0.0, largestElsewhere * 1000);
    for (size_t e = 0; e < own.size(); ++e) {
        tumplayback::reportPlayedRun("  tracker " + s.trackers->set->entries()[e]->label + " in its own world", own[e]);
        std::printf("  tracker %s the primary after %zu frames\n", s.trackers->set->entries()[e]->label.c_str(),
                    primaryFrames[e]);
    }
    std::printf("  loop closer: %d results taken, %d frames fused, %zu poses kept\n", s.resultCount,
                s.loopCloser->integratedFrameCount(), s.poses.size());
    if (const PoseGraph* graph = s.loopCloser->poseGraph()) {
        outcome.keyframes = graph->keyframes().size();
        for (const PoseGraph::Edge& edge : graph->edges())
            if (edge.type == PoseGraph::kLoopClosureEdge) {
                std::printf("  loop edge %d -> %d (%.3f s -> %.3f s)\n", edge.from, edge.to,
                            graph->keyframes().at(size_t(edge.from))->timestamp,
                            graph->keyframes().at(size_t(edge.to))->timestamp);
                ++outcome.loopEdges;
                outcome.loopEdgesToStart += edge.from == 0 || edge.to == 0;
            }
    }
    // One more frame lets the sparse tracker take the loops queued after the last one.
    bv::SparseTracker::waitForWorldQueue(sparse->config(), sparse->world());

    // The sparse map's frames (its keyframes) as the tracker reports a camera pose: world from
    // body times the inverse of the rig it takes from the depth frame's calibration (the colour
    // camera's extrinsic, kind 1 for the visible camera).
    std::vector<bv::slam::TimedPose> frames;
    bv::SparseTracker::runOnWorldQueueReadOnly(
        sparse->config(), sparse->world(), 0, "map frames", [&](const bv::SparseConfig&, const bv::slam::World* w) {
            w->map.forEachFrame([&](const std::shared_ptr<bv::slam::Frame>& f) {
                frames.push_back({f->pose.toFloat() * rig.inversed(), bv::slam::frameTimestamp(*f)});
            });
        });
    bv::SparseTracker::runOnWorldQueueReadOnly(
        sparse->config(), sparse->world(), 0, "loop lists", [&](const bv::SparseConfig&, const bv::slam::World* w) {
            outcome.worldLoops = w->pendingLoopConstraints.size() + w->acceptedLoopConstraints.size();
            outcome.rejectedLoops = w->rejectedLoopConstraints.size();
            for (const auto& c : w->rejectedLoopConstraints)
                outcome.rejectedBetweenFrames += !(c->frameA.isValid() && c->frameA == c->frameB);
            std::printf("  sparse World: %zu pending, %zu accepted, %zu rejected loop constraints\n",
                        w->pendingLoopConstraints.size(), w->acceptedLoopConstraints.size(),
                        w->rejectedLoopConstraints.size());
        });
    std::sort(frames.begin(), frames.end(),
              [](const bv::slam::TimedPose& a, const bv::slam::TimedPose& b) { return a.timestamp < b.timestamp; });
    std::vector<MapPose> map;
    for (const bv::slam::TimedPose& p : frames) {
        if (p.pose.hasNaN())
            continue;
        const bool ofSlow = p.timestamp <= slow.frame(slow.size() - 1).colourTime + 0.05;
        Pose3f truth;
        if (!(ofSlow ? slow : fast).groundTruthPose(p.timestamp, truth))
            continue;
        map.push_back({p.timestamp, tumpreset::isometryOf(p.pose), tumpreset::isometryOf(truth)});
    }
    outcome.sparseMapFrames = map.size();
    if (map.size() < 3)
        return outcome;
    Eigen::Matrix3Xd est(3, map.size()), gt(3, map.size());
    Eigen::Matrix3d sumRotations = Eigen::Matrix3d::Zero();
    for (size_t i = 0; i < map.size(); ++i) {
        est.col(Eigen::Index(i)) = map[i].estimated.translation();
        gt.col(Eigen::Index(i)) = map[i].truth.translation();
        sumRotations += map[i].truth.linear() * map[i].estimated.linear().transpose();
    }
    Eigen::Isometry3d align;
    align.matrix() = Eigen::umeyama(est, gt, false);
    const Eigen::JacobiSVD<Eigen::Matrix3d> svd(sumRotations, Eigen::ComputeFullU | Eigen::ComputeFullV);
    Eigen::Matrix3d flip = Eigen::Matrix3d::Identity();
    flip(2, 2) = (svd.matrixU() * svd.matrixV().transpose()).determinant() < 0 ? -1 : 1;
    const Eigen::Matrix3d rotationAlign = svd.matrixU() * flip * svd.matrixV().transpose();
    double sum = 0;
    const double returnTime = slow.frame(returnFrame).colourTime;
    double nearest = 1e9;
    for (const MapPose& p : map) {
        const double e = ((align * p.estimated).translation() - p.truth.translation()).norm();
        const double angle = degreesBetween(rotationAlign * p.estimated.linear(), p.truth.linear());
        sum += e * e;
        if (std::fabs(p.time - returnTime) < nearest) {
            nearest = std::fabs(p.time - returnTime);
            outcome.returnMetres = e;
            outcome.returnDegrees = angle;
            outcome.returnTime = p.time;
            outcome.returnMetresUnaligned = (p.estimated.translation() - p.truth.translation()).norm();
            outcome.returnDegreesUnaligned = degreesBetween(p.estimated.linear(), p.truth.linear());
        }
    }
    outcome.sparseMapAteMetres = std::sqrt(sum / double(map.size()));
    // The tracker's state query at the return, against the truth there: the frame of that time
    // as the map holds it now.
    bv::ReferencedPose state;
    Pose3f returnTruth;
    if (sparse->stateAtTime(state, returnTime, false, nullptr) && slow.groundTruthPose(returnTime, returnTruth)) {
        const Eigen::Isometry3d q = tumpreset::isometryOf(state.resolved());
        const Eigen::Isometry3d t = tumpreset::isometryOf(returnTruth);
        outcome.queryMetres = (q.translation() - t.translation()).norm();
        outcome.queryDegrees = degreesBetween(q.linear(), t.linear());
        std::printf("  state query at the return: kind %d, %.2f cm, %.2f deg unaligned\n", state.frameId,
                    outcome.queryMetres * 100, outcome.queryDegrees);
    } else {
        std::printf("  state query at the return: no answer\n");
    }
    return outcome;
}

class LiveBackendSparseLoopTum : public enginetest::LiveTumStretchesTest
{
};

TEST_P(LiveBackendSparseLoopTum, TheLoopReachesTheSparseTrackersMap)
{
    const bool loopClosing = GetParam();

    // Frame 235 of the slow stretch comes back within a few centimetres and degrees of frame 0.
    const size_t returnFrame = 235;
    const Outcome o = run(slow, fast, renderer, loopClosing, returnFrame);
    std::printf("depth-and-sparse set, loop closing %s: %zu posed, set ATE %.1f mm; %zu submaps, %zu loop edges (%zu "
                "to the first); sparse map %zu frames, ATE %.1f mm; at the return (%.3f s) %.2f cm, %.2f deg aligned, "
                "%.2f cm, %.2f deg as it stands; %zu loops rejected\n",
                loopClosing ? "on" : "off", o.set.posed, o.set.ateMetres * 1000, o.keyframes, o.loopEdges,
                o.loopEdgesToStart, o.sparseMapFrames, o.sparseMapAteMetres * 1000, o.returnTime,
                o.returnMetres * 100, o.returnDegrees, o.returnMetresUnaligned * 100, o.returnDegreesUnaligned,
                o.rejectedLoops);
    EXPECT_GE(o.set.posed + 1, slow.size() + fast.size());
    // The set follows its primary through the hand-overs: 41.2 / 42.3 mm. The depth tracker is
    // the primary for about 200 frames, in windows that start from the sparse tracker's pose,
    // which it takes at every choice; the sparse tracker keeps its own world, the set's. At the
    // 17 / 15 changes of primary the set's step strays from the truth's by 18.0 / 16.8 mm on
    // average (60.7 / 57.6 mm at most: the depth tracker's drift over its window), 3.7 mm when
    // the set carried its pose on from the old primary's at every change; but then the error
    // added up over the changes (64.8 or 43.3 / 44.8 mm from run to run, 150 to 215 mm from frame
    // 230 on with the loops).
    EXPECT_LT(o.set.ateMetres, 0.05);
    EXPECT_LT(o.strayAtChangeMetres, 0.03);
    // The sparse tracker's own map: 23 keyframes, 25 mm after the alignment.
    EXPECT_GE(o.sparseMapFrames, 10u);
    EXPECT_LT(o.sparseMapAteMetres, 0.04);
    if (loopClosing) {
        EXPECT_GT(o.loopEdges, 0u);
        // Every loop reaches the sparse tracker, which hands it to its World before its next
        // frame (a loop closed after the last frame stays queued in the tracker), and each names
        // two keyframes of the sparse map or, set aside, one keyframe for both its times.
        EXPECT_GE(o.worldLoops, 1u);
        EXPECT_LE(o.worldLoops + o.rejectedLoops, o.loopEdges);
        EXPECT_EQ(o.rejectedBetweenFrames, 0u);
        // The loops bend the sparse map: asked for its pose at the return, the tracker answers
        // from that map (1.15 cm / 1.49 degrees, 0.98 cm / 1.41 degrees without the loops; 2.32
        // or 0.63 cm from run to run while the set carried its pose on from the old primary's,
        // whose loop closer then closed 3 loops, none to the first submap).
        EXPECT_LE(o.queryMetres, 0.02);
        EXPECT_LE(o.queryDegrees, 2.0);
    } else {
        EXPECT_EQ(o.loopEdges, 0u);
        EXPECT_EQ(o.worldLoops, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(LoopClosing, LiveBackendSparseLoopTum, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return std::string(info.param ? "on" : "off"); });

} // namespace livesparseloop
} // namespace
