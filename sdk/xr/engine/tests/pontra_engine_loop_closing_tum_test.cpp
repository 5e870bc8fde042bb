// The live modes' loop closer through the public engine on both recorded TUM stretches back to
// back (the slower 240 sets, then the faster 88 that directly follow it), each recorded with its
// accelerometer log into a BVR file and played back by KV::CaptureSession, with the overlay an
// application gives to have loops closed as they are found ({"text1464": {"autoLoopClosing":
// true}} and resetTracking(false)). Mode 1 closes loops; mode 4, whose set-up turns the loop
// closer's keyframe test off, keeps one submap and closes none, unless the same overlay turns
// the test on again ("keyframeTestDisabled": false). Counted: the loop closer's lines ("Loop
// closer: N loops closed, M loop edges among K keyframes") and the loop edges of the last.
// Skipped when the shared data or OpenGL are absent.

#include "engine/tests/ScopedFusionFilters.h"
#include "frames/color/ColorFrameThat.h"
#include "frames/depth/DepthFrameThat.h"
#include "slam/tests/tum_capture_playback.h"
#include "VisualOnlyEngine.h"
#include "xr/engine/PontraEngineFacadeResults.h"

#include "kvtest/CalibrationRegistryScope.h"

#include <KV/CaptureSessionSample.h>
#include <KV/OpenGLContext.h>
#include <KV/PontraEngine.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace pontra_engine_loop_closing_tum_test {

using tumplayback::PlayedSet;

// The loop closer's lines in a log, and the loop edges the last one counts.
struct LoopLines {
    size_t lines = 0;
    size_t loopEdges = 0;
};

LoopLines loopLinesOf(const std::string& log)
{
    LoopLines loops;
    const std::string word = "Loop closer: ";
    for (size_t at = log.find(word); at != std::string::npos; at = log.find(word, at + 1)) {
        size_t closed = 0, edges = 0, keyframes = 0;
        if (std::sscanf(log.c_str() + at, "Loop closer: %zu loops closed, %zu loop edges among %zu keyframes", &closed,
                        &edges, &keyframes) == 3) {
            ++loops.lines;
            loops.loopEdges = edges;
        }
    }
    return loops;
}

class PontraEngineLoopClosingTum : public ::testing::Test
{
protected:
    void SetUp() override
    {
        for (const std::string& path : {kvtest::TumStretch::slowStretchPath(), kvtest::TumStretch::fastStretchPath()}) {
            kvtest::TumStretch stretch;
            if (!stretch.open(path) || !stretch.hasGroundTruth() || stretch.accelerometerSamples().empty())
                GTEST_SKIP() << "the TUM stretches are not in the shared data";
            const bool first = sets.empty();
            const std::vector<KV::CaptureSessionSample> samples = tumplayback::playStretchWithAccelerometer(
                stretch, tumplayback::scratchPath("pontra_engine_loops_" + std::to_string(sets.size()) + ".bvr"));
            for (tumplayback::PlayedSet& set : tumplayback::playedSetsOf(samples))
                sets.push_back(std::move(set));
            if (first) {
                Pose3f truth;
                ASSERT_TRUE(stretch.groundTruthPose(stretch.frame(0).colourTime, truth));
                firstTruth = PE::matrixOfPose(truth);
            }
        }
        context = KV::CreateOpenGLContext();
        if (!context)
            GTEST_SKIP() << "no OpenGL on this machine";
    }

    // Both stretches in the mode with the overlay; the log of the run.
    std::string run(int mode, const std::string& overlay, size_t& tracked)
    {
        const std::unique_ptr<KV::PontraEngine> made = xrenginetest::makeVisualOnlyEngine(mode, context.get(), 1);
        if (!made) {
            ADD_FAILURE() << "the engine does not initialise in mode " << mode;
            return std::string();
        }
        KV::PontraEngine& engine = *made;
        EXPECT_TRUE(engine.privateAPI()->setDynamicOptions(("{\"text1464\": {" + overlay + "}}").c_str()));
        engine.privateAPI()->resetTracking(false);
        engine.setInitialPose(firstTruth);
        tracked = 0;
        testing::internal::CaptureStderr();
        for (const PlayedSet& set : sets) {
            for (const KV::AccelerometerEvent& event : set.accelerometer)
                engine.provideAccelData(event);
            KV::Matrix4 pose;
            tracked += engine.provideRgbdFrame(set.frames.depthFrame, set.frames.visibleFrame, pose) ? 1 : 0;
        }
        return testing::internal::GetCapturedStderr();
    }

    std::vector<PlayedSet> sets;
    KV::Matrix4 firstTruth;
    std::unique_ptr<KV::OpenGLContext> context;
    settest::ScopedFusionFilters m_filters;
    kvtest::CalibrationRegistryScope m_registry;
};

TEST_F(PontraEngineLoopClosingTum, ModeOneClosesLoopsAndModeFourOnlyWithItsKeyframeTestOn)
{
    struct Case {
        const char* name;
        int mode;
        const char* overlay;
        bool closes;
    };
    const Case cases[] = {
        {"mode 1", 1, "\"autoLoopClosing\": true", true},
        {"mode 4", 4, "\"autoLoopClosing\": true", false},
        {"mode 4, keyframe test on", 4, "\"autoLoopClosing\": true, \"keyframeTestDisabled\": false", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        size_t tracked = 0;
        const std::string log = run(c.mode, c.overlay, tracked);
        const LoopLines loops = loopLinesOf(log);
        std::printf("%s: %zu of %zu sets tracked, %zu loop-closer lines, %zu loop edges\n", c.name, tracked,
                    sets.size(), loops.lines, loops.loopEdges);
        EXPECT_GE(tracked * 10, sets.size() * 9);
        if (c.closes) {
            EXPECT_GT(loops.lines, 0u);
            EXPECT_GT(loops.loopEdges, 0u);
        } else {
            EXPECT_EQ(loops.lines, 0u);
        }
    }
}

} // namespace pontra_engine_loop_closing_tum_test
