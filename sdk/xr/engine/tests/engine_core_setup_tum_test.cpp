// The engine core's default documents on both recorded TUM stretches, each recorded into a BVR
// file and played back by KV::CaptureSession: public mode 7 builds the tracking back end with the
// rgbd-a tracker, public mode 4 the live back end through its factory, and each tracks the
// stretch from its first true pose. Public mode 0, given the stretch's mesh (fused at its true
// poses) as scene, builds a sparse tracker whose keypoints without a measured depth take the
// scene's model depths. Skipped when the shared data or OpenGL are absent.

#include "CoreSetUpFixtures.h"
#include "engine/tests/StretchMapping.h"

#include "base/options/JsonOptions.h"
#include "base/options/TextTable.h"
#include "engine/backend/TrackingEngineBackend.h"
#include "engine/live/LiveEngineBackend.h"
#include "engine/tests/ScopedFusionFilters.h"
#include "engine/trackers/TrackerSet.h"
#include "render/gl/GLContext.h"
#include "render/renderer/MeshRendererVboGLES2.h"
#include "render/scene/SceneAccess.h"
#include "render/scene/SharedMapMesh.h"
#include "slam/world/ModelDepthFill.h"
#include "slam/tests/tum_capture_playback.h"
#include "tracking/records/ReferencedPose.h"

#include "kvgl/OffscreenGL.h"

#include <KV/Scene.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace core_tum_test {

using kvjson::Json;
using PE::PontraEngineSetup;

using coretest::key;

// The set-up record of a public mode with the settings flag of a visual-only run (the recordings
// carry no inertial samples); no user or override options: the default documents as they are.
PontraEngineSetup setUpForPublicMode(int publicMode)
{
    PontraEngineSetup s = coretest::setUpForPublicMode(publicMode);
    s.flag7 = true;
    return s;
}

// Tracks the played sets with track(depth, colour, pose) from the first frame's true pose (given
// to start); false when a set lacks a frame.
template <typename Start, typename Track>
bool trackSets(const std::vector<KV::CaptureSessionSample>& sets, const kvtest::TumStretch& stretch, Start start,
               Track track, tumpreset::RunRecord& run)
{
    const float atColour[7] = {0, 0, 0, 0, 0, 0, 1};
    bool first = true;
    for (const KV::CaptureSessionSample& s : sets) {
        if (!s.depthFrame.that() || !s.visibleFrame.that())
            return false;
        const std::shared_ptr<ColorFrameData> colour = s.visibleFrame.that()->payload;
        const std::shared_ptr<DepthFrameData> depth = s.depthFrame.that()->payload;
        depth->metadata.setReference(colour->metadata.cameraKind, atColour, true);
        tumpreset::FrameRecord record;
        record.time = colour->metadata.timestamp;
        Pose3f truth;
        if (stretch.groundTruthPose(record.time, truth)) {
            record.truth = tumpreset::isometryOf(truth);
            record.hasTruth = true;
        }
        if (first && record.hasTruth) {
            start(truth);
            first = false;
        }
        Pose3f pose;
        record.posed = track(depth, colour, pose) && !pose.hasNaN();
        if (record.posed)
            record.estimated = tumpreset::isometryOf(pose);
        run.frames.push_back(record);
    }
    return true;
}

struct StretchCase {
    const char* name;
    bool fast;
    double maxTrackingAteMetres;
    double maxLiveAteMetres;
    double maxSceneAteMetres;
};

class CoreTum : public ::testing::TestWithParam<StretchCase>
{
protected:
    void SetUp() override
    {
        const StretchCase& c = GetParam();
        if (!stretch.open(c.fast ? kvtest::TumStretch::fastStretchPath() : kvtest::TumStretch::slowStretchPath()) ||
            !stretch.hasGroundTruth())
            GTEST_SKIP() << "the TUM stretches are not in the shared data";
        if (!m_gl.ready())
            GTEST_SKIP() << "no OpenGL on this machine";
        caller = bv::createSharedGLContext(m_gl.context());
        ASSERT_NE(caller, nullptr);
        sets = tumplayback::playStretch(stretch, tumplayback::scratchPath(std::string("engine_core_") + c.name + ".bvr"));
        ASSERT_EQ(sets.size(), stretch.size());
    }
    void TearDown() override
    {
        core.reset();
        renderer.reset();
        if (caller)
            bv::destroyGLContext(caller);
    }

    // The played sets through the tracking back end from the first true pose.
    bool trackWithTrackingBackEnd(bv::TrackingEngineBackend& backEnd, tumpreset::RunRecord& run)
    {
        return trackSets(
            sets, stretch, [&](const Pose3f& pose) { backEnd.setInitialCameraPose(pose); },
            [&](const std::shared_ptr<DepthFrameData>& depth, const std::shared_ptr<ColorFrameData>& colour,
                Pose3f& pose) { return backEnd.processRgbdFrame(depth, colour, pose); },
            run);
    }

    kvtest::TumStretch stretch;
    std::vector<KV::CaptureSessionSample> sets;
    kvgltest::OffscreenGL m_gl{8, 8};
    settest::ScopedFusionFilters m_filters; // rgbd-a asks for the pose filter
    bv::OpenGLContextWrapper* caller = nullptr;
    std::unique_ptr<PE::PontraEngineCore> core = std::make_unique<PE::PontraEngineCore>();
    std::unique_ptr<bv::MeshRendererVboGLES2> renderer = std::make_unique<bv::MeshRendererVboGLES2>();
    SharedMapMesh liveMesh;
};

TEST_P(CoreTum, TrackingModeSevenTracksWithRgbdA)
{
    core->initializeTracking(setUpForPublicMode(7), caller, nullptr, nullptr, true);
    ASSERT_TRUE(core->isInitialized());
    bv::TrackingEngineBackend& backEnd = *core->trackingBackEnd();
    EXPECT_EQ(core->activeTracker(), backEnd.activeTracker());

    tumpreset::RunRecord run;
    ASSERT_TRUE(trackWithTrackingBackEnd(backEnd, run));
    const tumpreset::RunFigures f =
        tumplayback::reportPlayedRun(std::string(GetParam().name) + " core mode 7 rgbd-a", run);
    EXPECT_GE(f.posed + 1, stretch.size());
    EXPECT_LE(f.ateMetres, GetParam().maxTrackingAteMetres);
}

TEST_P(CoreTum, LiveModeFourTracks)
{
    ASSERT_TRUE(bv::makeGLContextCurrent(caller));
    ASSERT_TRUE(renderer->initialize(caller));
    ASSERT_TRUE(bv::makeGLContextCurrent(m_gl.context()));
    core->initializeLive(setUpForPublicMode(4), caller, &liveMesh, renderer.get(), nullptr);
    ASSERT_TRUE(core->isInitialized());
    bv::LiveEngineBackend& backEnd = *core->liveBackEnd();
    ASSERT_NE(backEnd.state->trackers, nullptr);
    bv::TrackerSet& trackers = *backEnd.state->trackers->set;

    tumpreset::RunRecord run;
    ASSERT_TRUE(trackSets(
        sets, stretch, [&](const Pose3f& pose) { trackers.setInitialPose(pose); },
        [&](const std::shared_ptr<DepthFrameData>& depth, const std::shared_ptr<ColorFrameData>& colour,
            Pose3f& pose) {
            bv::ReferencedPose state;
            const bool tracked = trackers.track(depth, colour, state);
            pose = state.resolved();
            return tracked;
        },
        run));
    const tumpreset::RunFigures f = tumplayback::reportPlayedRun(std::string(GetParam().name) + " core mode 4 live", run);
    EXPECT_GE(f.posed + 1, stretch.size());
    EXPECT_LE(f.ateMetres, GetParam().maxLiveAteMetres);
}

TEST_P(CoreTum, SceneModeGivesTheSparseTrackerModelDepths)
{
    // The stretch's mesh at 2 cm voxels, as the scene the public layer hands over.
    auto scene = std::make_shared<KV::Scene>(nullptr);
    {
        KV::DenseMapperOptions options = enginetest::centimetreMapperOptions();
        options.voxelSizeInMeters = 0.02f;
        KV::DenseMapper mapper(scene, options);
        ASSERT_FALSE(enginetest::integrateAtTruePoses(stretch, mapper).empty());
        mapper.finalizeTriangleMesh();
    }
    const std::shared_ptr<SharedMapMesh> sceneMesh = bv::sceneMeshOf(*scene);
    ASSERT_NE(sceneMesh, nullptr);
    {
        std::lock_guard<std::recursive_mutex> lock(sceneMesh->lock);
        ASSERT_FALSE(sceneMesh->faces.empty());
    }

    core->initializeTracking(setUpForPublicMode(0), caller, sceneMesh.get(), nullptr, false);
    ASSERT_TRUE(core->isInitialized());
    bv::TrackingEngineBackend& backEnd = *core->trackingBackEnd();
    ASSERT_NE(backEnd.sparseTrackerOrMember(), nullptr);
    const std::shared_ptr<bv::slam::ModelDepthSource> source = backEnd.modelDepthSource();
    ASSERT_NE(source, nullptr) << "a sparse tracker over a given scene takes its depth";
    EXPECT_EQ(backEnd.sparseTrackerOrMember()->modelDepthSource(), source);

    tumpreset::RunRecord run;
    ASSERT_TRUE(trackWithTrackingBackEnd(backEnd, run));
    const tumpreset::RunFigures f =
        tumplayback::reportPlayedRun(std::string(GetParam().name) + " core mode 0 over the scene", run);
    std::printf("%s core mode 0: %llu keypoint depths from the model\n", GetParam().name,
                static_cast<unsigned long long>(source->filledDepths()));
    // The renderer published the scene's depth where the camera was, and keypoints the depth
    // frames left without a depth took it.
    const std::shared_ptr<const DepthImage> image = source->latestImage();
    ASSERT_NE(image, nullptr);
    EXPECT_GT(image->width, 0);
    EXPECT_FALSE(source->latestPose().hasNaN());
    EXPECT_GT(source->filledDepths(), 0u);
    EXPECT_GE(f.posed + 1, stretch.size());
    EXPECT_LE(f.ateMetres, GetParam().maxSceneAteMetres);
    // The back end borrows the scene mesh: it goes first.
    core.reset();
}

// Bounds: the figures measured here with a quarter to spare (tracking back end 43.2 mm slow,
// 11.0 mm fast, as the rgbd-a tracker alone; live back end's tracker set 26.6 and 13.4 mm; the
// sparse tracker over the scene 26.3 and 19.7 mm, taking about 18,800 and 10,000 model depths).
INSTANTIATE_TEST_SUITE_P(Stretches, CoreTum,
                         ::testing::Values(StretchCase{"slow", false, 0.054, 0.034, 0.033},
                                           StretchCase{"fast", true, 0.014, 0.017, 0.025}),
                         [](const ::testing::TestParamInfo<StretchCase>& info) {
                             return std::string(info.param.name);
                         });

} // namespace core_tum_test
