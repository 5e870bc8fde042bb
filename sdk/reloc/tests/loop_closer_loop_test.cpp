// One turn of the room's orbit through the loop closer with a drift that grows to 0.5 m and
// 5 degrees: the return is recognised and closed, and the keyframes fall back onto the truth.
#include "loop_closer_scene.h"

#include "frames/images/CameraImage.h"
#include "reloc/keyframes/KeyframeIndex.h"
#include "reloc/loop_closure/PoseGraph.h"

#include <gtest/gtest.h>
#include <scenemath/TrajectoryError.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr double kDriftMetres = 0.5;
constexpr double kDriftDegrees = 5.0;

// A turn's drift: its translation's direction (world frame), the loop closer's active set, and
// the bound on the corrected keyframe ATE.
struct TurnCase {
    const char* name;
    BVVector3<float> direction;
    int32_t neighbourhoodHops;
    // Metres; NaN: within half a centimetre of what an exact loop edge gives the pose graph.
    double maxAte;
};

// The drift reached `degrees` along the turn: a heading error and a shift along direction,
// growing evenly, at their end values past the turn.
Pose3f driftAt(double degrees, const BVVector3<float>& direction)
{
    const double share = std::min(degrees / 360.0, 1.0);
    const float angle = float(kDriftDegrees * share * M_PI / 180.0);
    const float shift = float(kDriftMetres * share);
    return Pose3f::fromTranslationAndQuaternion({direction.x * shift, direction.y * shift, direction.z * shift},
                                                {0.0f, std::sin(angle / 2), 0.0f, std::cos(angle / 2)});
}

std::vector<Eigen::Vector3d> positions(const std::vector<Pose3f>& poses)
{
    std::vector<Eigen::Vector3d> out;
    for (const Pose3f& pose : poses) {
        const BVVector3<float> p = pose.translation();
        out.emplace_back(p.x, p.y, p.z);
    }
    return out;
}

std::vector<Pose3f> keyframePoses(const PoseGraph& graph)
{
    std::vector<Pose3f> out;
    for (const auto& keyframe : graph.keyframes())
        out.push_back(keyframe->pose);
    return out;
}

// The keyframe ATE the pose graph reaches when the turn's drifted chain is closed by an exact
// loop edge from its last keyframe at the turn's end back to keyframe 0: what a perfect
// measurement of the return gives.
double exactLoopAte(const std::vector<Pose3f>& drifted, const std::vector<Pose3f>& truths, size_t last)
{
    PoseGraph graph;
    for (const Pose3f& pose : drifted) {
        LoopClosureKeyframe* keyframe = graph.addKeyframe();
        keyframe->pose = pose;
        graph.addNode(keyframe->index);
    }
    for (size_t i = 0; i + 1 < drifted.size(); ++i)
        graph.addEdge(PoseGraph::kConsecutiveEdge, *graph.keyframes()[i], *graph.keyframes()[i + 1],
                      drifted[i].inversed() * drifted[i + 1], 0);
    graph.addEdge(PoseGraph::kLoopClosureEdge, *graph.keyframes()[last], *graph.keyframes()[0],
                  truths[last].inversed() * truths[0], 0);
    graph.optimize();
    return scenemath::absoluteTrajectoryError(positions(keyframePoses(graph)), positions(truths));
}

} // namespace

class LoopCloserLoop : public ::testing::TestWithParam<TurnCase>
{
};

// Up the orbit's axis the walls slide along themselves and the submaps of the active set still
// fit one another: the default loop closer measures the return. Sideways, the submaps four hops
// apart differ in drift by 11 cm and the live view, rendered from their merge, shows doubled
// surfaces that neither the relocalisation nor the dense confirmation can measure from; with
// the active set kept to the current keyframe and its neighbours the return is measured as well
// as an exact edge would give it, and the rest of the error is the pose graph's spreading of a
// world-frame drift.
INSTANTIATE_TEST_SUITE_P(Drifts, LoopCloserLoop,
                         ::testing::Values(TurnCase{"Upwards", {0.0f, 1.0f, 0.0f}, 4, 0.03},
                                           TurnCase{"Sideways", {1.0f, 0.0f, 0.0f}, 1, NAN}),
                         [](const ::testing::TestParamInfo<TurnCase>& info) { return std::string(info.param.name); });

TEST_P(LoopCloserLoop, OneTurnOfTheRoomIsClosed)
{
    const TurnCase& c = GetParam();
    const std::filesystem::path directory =
        std::filesystem::temp_directory_path() / ("kv_loop_closer_loop_" + std::to_string(::getpid()));
    std::filesystem::remove_all(directory);
    std::filesystem::create_directories(directory);
    kvloop::SceneCloser f(0, true, [&](LoopCloserOptions& o) {
        o.registrationLogDirectory = directory.string();
        o.neighbourhoodHops = c.neighbourhoodHops;
    });
    KVLOOP_REQUIRE_SCENE(f);
    LoopCloser& closer = *f.closer;
    std::vector<Pose3f> keyframeTruths;
    std::vector<Pose3f> keyframeDrifted;
    std::vector<double> keyframeDegrees;
    // Each training image's key, its keyframe and its pose relative to that keyframe.
    struct Indexed {
        int64_t key;
        int32_t keyframe;
        Pose3f relative;
    };
    std::vector<Indexed> indexed;
    int32_t frame = 0;
    // The turn and a few frames past its start, where the drift stays at its end value.
    for (double degrees = 0.0; degrees <= 390.0; degrees += 5.0) {
        Pose3f truth;
        std::shared_ptr<CameraImage> grey;
        const TrackedFrameResult result = kvloop::roomTurnResult(degrees, 100.0 + degrees / 10.0, driftAt(degrees, c.direction), truth, grey);
        f.host.frames = ++frame;
        const size_t before = closer.poseGraph()->keyframes().size();
        ASSERT_TRUE(closer.addResult(result, false));
        if (closer.poseGraph()->keyframes().size() > before) {
            keyframeTruths.push_back(truth);
            keyframeDrifted.push_back(result.depthPose());
            keyframeDegrees.push_back(degrees);
            // The keyframe's first view goes into the place-recognition index, as the live
            // relocaliser's collection puts it there.
            LoopClosureKeyframe& keyframe = *closer.poseGraph()->keyframes().back();
            ASSERT_TRUE(result.depthFrame->prepareMillimeters());
            const int64_t key = int64_t(1000 + keyframe.index);
            const BVVector3<float> down{0.0f, 1.0f, 0.0f};
            ASSERT_TRUE(closer.keyframeIndex()->insertKeyframe(key, result.depthFrame->millimeterImage, grey, down,
                                                               result.depthPose(), nullptr, true));
            ASSERT_EQ(closer.currentKeyframe(), &keyframe);
            ASSERT_TRUE(closer.addRelocalizerTrainingImage(key, result.depthPose()));
            indexed.push_back({key, keyframe.index, keyframe.pose.inversed() * result.depthPose()});
        }
    }
    closer.waitForTasks(2);
    const PoseGraph& graph = *closer.poseGraph();
    ASSERT_EQ(graph.keyframes().size(), keyframeTruths.size());
    size_t last = 0;
    while (last + 1 < keyframeDegrees.size() && keyframeDegrees[last + 1] <= 360.0)
        ++last;

    const double before = scenemath::absoluteTrajectoryError(positions(keyframeDrifted), positions(keyframeTruths));
    const double after = scenemath::absoluteTrajectoryError(positions(keyframePoses(graph)), positions(keyframeTruths));
    const double exact = exactLoopAte(keyframeDrifted, keyframeTruths, last);
    size_t loopEdges = 0;
    for (const auto& edge : graph.edges())
        loopEdges += edge.type == PoseGraph::kLoopClosureEdge;
    std::ifstream log(directory / "log.txt");
    std::stringstream text;
    text << log.rdbuf();
    std::printf("room turn %s: %zu keyframes, %zu loop edges, %d graph updates; keyframe ATE %.2f cm -> %.2f cm "
                "(an exact loop edge: %.2f cm)\n",
                c.name, graph.keyframes().size(), loopEdges, f.host.graphUpdates, before * 100.0, after * 100.0,
                exact * 100.0);
    EXPECT_GE(loopEdges, 1u);
    EXPECT_NE(text.str().find("Register #"), std::string::npos);
    EXPECT_EQ(f.host.graphUpdates, 1);
    EXPECT_LT(after, before);
    EXPECT_LT(after, std::isnan(c.maxAte) ? exact + 0.005 : c.maxAte);

    // The place-recognition index's poses follow the corrected keyframes.
    bv::KeyframeIndex* index = closer.keyframeIndex();
    ASSERT_NE(index, nullptr);
    size_t entries = 0;
    for (const Indexed& image : indexed) {
        bv::KeyframeIndex::KeyframeRecord record;
        if (!index->keyframe(image.key, record))
            continue;
        ++entries;
        const Pose3f expected = graph.keyframes()[size_t(image.keyframe)]->pose * image.relative;
        for (int i = 0; i < 12; ++i)
            EXPECT_NEAR(record.pose.m[i], expected.m[i], 1e-3f) << "keyframe " << image.keyframe;
    }
    EXPECT_EQ(entries, graph.keyframes().size());
    std::filesystem::remove_all(directory);
}
