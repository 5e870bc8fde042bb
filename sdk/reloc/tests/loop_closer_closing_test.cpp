// The loop check after each fused frame and the closing of verified loops.
#include "loop_closer_scene.h"

#include "base/visual/VisualLogger.h"
#include "reloc/loop_closure/LoopDetector.h"
#include "reloc/loop_closure/PoseGraph.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace {

using Candidate = LoopDetector::LoopCandidate;
using kvloop::loopCandidate;

// Keeps what the visual logger shows; the fixture puts the logger back as it was.
struct CapturingSink : bv::VisualLogSink {
    void logValue(const std::string& value, const std::string& key, const std::string& window) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        values.push_back(window + "/" + key + "=" + value);
    }
    std::vector<std::string> taken()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return values;
    }
    std::mutex mutex;
    std::vector<std::string> values;
};

class LoopDetectorLogging : public ::testing::Test
{
protected:
    void SetUp() override
    {
        bv::VisualLogger& logger = bv::VisualLogger::instance();
        previousVerbosity = logger.verbosity();
        previousSink = logger.sink();
        logger.setSink(&sink);
    }
    void TearDown() override
    {
        bv::VisualLogger& logger = bv::VisualLogger::instance();
        logger.setSink(previousSink);
        logger.setVerbosity(previousVerbosity);
    }
    CapturingSink sink;
    int previousVerbosity = 0;
    bv::VisualLogSink* previousSink = nullptr;
};

// keyframes plain keyframes (no volume) in the graph, at 1 m steps, timestamps 10, 11, ...
void addGraphKeyframes(kvloop::SceneCloser& f, int count)
{
    f.onWorkQueue([&] {
        PoseGraph& graph = *f.closer->poseGraph();
        for (int i = 0; i < count; ++i) {
            LoopClosureKeyframe* k = graph.addKeyframe();
            k->pose = Pose3f::fromTranslation(float(k->index), 0.0f, 0.0f);
            k->timestamp = 10.0 + k->index;
            graph.addNode(k->index);
            if (k->index > 0)
                graph.addEdge(PoseGraph::kConsecutiveEdge, *graph.keyframes()[size_t(k->index - 1)], *k,
                              Pose3f::fromTranslation(1.0f, 0.0f, 0.0f), 0);
        }
    });
}

// The integrated-frame counts at which a loop check started, over `frames` fused frames.
std::vector<int32_t> checkCounts(kvloop::SceneCloser& f, int frames)
{
    std::vector<int32_t> counts;
    const TrackedFrameResult result; // adds 1 to the count
    f.onWorkQueue([&] {
        int32_t last = f.closer->lastLoopCheckCount();
        for (int i = 0; i < frames; ++i) {
            f.closer->afterIntegration(result);
            if (f.closer->lastLoopCheckCount() != last) {
                last = f.closer->lastLoopCheckCount();
                counts.push_back(last);
            }
        }
    });
    return counts;
}

} // namespace

// Checks start once the graph holds more than minLoopKeyframes keyframes: first when the count
// reaches 5, then every sixth fused frame; never with automatic detection off.
TEST(LoopDetectorCheck, ChecksStartByKeyframeCountAndPeriod)
{
    {
        kvloop::SceneCloser f(0);
        KVLOOP_REQUIRE_SCENE(f);
        addGraphKeyframes(f, 8);
        EXPECT_TRUE(checkCounts(f, 20).empty()) << "8 keyframes, minLoopKeyframes 8";
        addGraphKeyframes(f, 1);
        EXPECT_EQ(checkCounts(f, 1), (std::vector<int32_t>{21}));
    }
    {
        kvloop::SceneCloser f(0, true, [](LoopCloserOptions& o) { o.minLoopKeyframes = 0; });
        KVLOOP_REQUIRE_SCENE(f);
        addGraphKeyframes(f, 1);
        EXPECT_EQ(checkCounts(f, 18), (std::vector<int32_t>{5, 11, 17}));
    }
    for (auto configure : {+[](LoopCloserOptions& o) { o.autoLoopDetection = false; },
                           +[](LoopCloserOptions& o) { o.loopClosureDisabled = true; }}) {
        kvloop::SceneCloser f(0, true, [&](LoopCloserOptions& o) {
            o.minLoopKeyframes = 0;
            configure(o);
        });
        KVLOOP_REQUIRE_SCENE(f);
        addGraphKeyframes(f, 2);
        EXPECT_TRUE(checkCounts(f, 12).empty());
    }
}

// Near loops alone wait; once a far loop is verified both are closed, the far one first: loop
// edges, the trackers told, the graph optimised and the back end told once.
TEST_F(LoopDetectorLogging, NearLoopsWaitForAFarOneThenBothClose)
{
    kvloop::SceneCloser f(0, true, [](LoopCloserOptions& o) { o.minLoopKeyframes = 100; });
    KVLOOP_REQUIRE_SCENE(f);
    bv::VisualLogger::instance().setVerbosity(1);
    addGraphKeyframes(f, 4);
    LoopCloser& closer = *f.closer;
    PoseGraph& graph = *closer.poseGraph();
    const size_t edges = graph.edges().size();
    LoopClosureKeyframe* k0 = graph.keyframes()[0].get();
    LoopClosureKeyframe* k2 = graph.keyframes()[2].get();
    LoopClosureKeyframe* k3 = graph.keyframes()[3].get();
    Candidate near = loopCandidate(k3, k2, 0.0f);
    near.relativePose = Pose3f::fromTranslation(-1.0f, 0.0f, 0.0f);
    closer.detector()->addNearLoop(near);
    checkCounts(f, 3);
    EXPECT_EQ(graph.edges().size(), edges);
    EXPECT_EQ(f.host.graphUpdates, 0);
    EXPECT_EQ(closer.detector()->nearLoops().size(), 1u);
    EXPECT_TRUE(sink.taken().empty());

    Candidate far = loopCandidate(k3, k0, 7.0f);
    far.relativePose = Pose3f::fromTranslation(-3.0f, 0.0f, 0.0f);
    closer.detector()->addLoopCandidate(far);
    checkCounts(f, 1);
    ASSERT_EQ(graph.edges().size(), edges + 2);
    EXPECT_EQ(graph.edges()[edges].type, int32_t(PoseGraph::kLoopClosureEdge));
    EXPECT_EQ(f.host.loopConstraints,
              (std::vector<std::pair<double, double>>{{k3->timestamp, k0->timestamp}, {k3->timestamp, k2->timestamp}}));
    EXPECT_EQ(f.host.graphUpdates, 1);
    EXPECT_TRUE(closer.detector()->nearLoops().empty());
    EXPECT_TRUE(closer.detector()->loopCandidates().empty());
    EXPECT_FALSE(closer.closing());
    EXPECT_EQ(sink.taken(), (std::vector<std::string>{"uplinkFeedback/uplinkFeedback=Closing the loop...",
                                                       "uplinkFeedback/uplinkFeedback="}));
    // Taken loops are closed once.
    checkCounts(f, 2);
    EXPECT_EQ(f.host.graphUpdates, 1);
}

// With automatic closing off, verified loops stay in their lists.
TEST(LoopDetectorCheck, AutomaticClosingOffLeavesTheLoops)
{
    kvloop::SceneCloser f(0, true, [](LoopCloserOptions& o) { o.autoLoopClosing = false; });
    KVLOOP_REQUIRE_SCENE(f);
    addGraphKeyframes(f, 2);
    LoopClosureKeyframe* k0 = f.closer->poseGraph()->keyframes()[0].get();
    LoopClosureKeyframe* k1 = f.closer->poseGraph()->keyframes()[1].get();
    f.closer->detector()->addLoopCandidate(loopCandidate(k1, k0, 1.0f));
    checkCounts(f, 2);
    EXPECT_EQ(f.closer->detector()->loopCandidates().size(), 1u);
    EXPECT_EQ(f.host.graphUpdates, 0);
}

// The texts need verbosity 1 for closing and 2 for the integrated-frame count.
TEST_F(LoopDetectorLogging, TextsFollowTheVerbosity)
{
    kvloop::SceneCloser f(0, true, [](LoopCloserOptions& o) { o.autoLoopDetection = false; });
    KVLOOP_REQUIRE_SCENE(f);
    addGraphKeyframes(f, 2);
    LoopClosureKeyframe* k0 = f.closer->poseGraph()->keyframes()[0].get();
    LoopClosureKeyframe* k1 = f.closer->poseGraph()->keyframes()[1].get();
    bv::VisualLogger::instance().setVerbosity(0);
    f.closer->detector()->addLoopCandidate(loopCandidate(k1, k0, 1.0f));
    checkCounts(f, 1);
    EXPECT_EQ(f.host.graphUpdates, 1);
    EXPECT_TRUE(sink.taken().empty());
    bv::VisualLogger::instance().setVerbosity(2);
    checkCounts(f, 1);
    EXPECT_EQ(sink.taken(), (std::vector<std::string>{"LSS/#IntegratedFrames=#IntegratedFrame: 2"}));
}
