// Loading an exported scene folder for tracking: which mesh file is taken, what an unreadable or
// empty mesh leaves, when the scene counts as loaded (a tracker state or a relocaliser file), what
// the tracker and the relocaliser are told, and a reset that reloads the scene or forgets it.

#include "engine/backend/TrackingSceneLoader.h"

#include "base/ByteBuffer.h"
#include "base/serialization/SerializationBuffer.h"
#include "frames/mesh/BigMesh.h"
#include "mapping/places/PlaceRecognizer.h"
#include "render/scene/SharedMapMesh.h"
#include "tracking/tracker/RelocalizationKeyframes.h"
#include "tracking/tracker/Tracker.h"

#include "kvtest/ScratchFolder.h"

#include "SceneStateFile.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

// A tracker whose state file is any file holding "state"; it counts what a scene load tells it.
class SceneTracker : public bv::Tracker
{
public:
    bool serializable = true;
    bool wantsKeyframes = false;
    int32_t mode = 0;
    int statesLoaded = 0;
    int statusClears = 0;
    std::shared_ptr<bv::RelocalizationKeyframeSet> keyframes;

    bool supportsSerialization() override { return serializable; }
    bool deserializeFromFile(const std::string& path) override
    {
        if (!scenetest::isStateFile(path))
            return false;
        ++statesLoaded;
        return true;
    }
    bool wantsRelocalizationKeyframes() override { return wantsKeyframes; }
    void setRelocalizationKeyframes(const std::shared_ptr<bv::RelocalizationKeyframeSet>& set) override
    {
        keyframes = set;
    }
    int32_t optionModeB() override { return mode; }
    void clearStatus() override { ++statusClears; }
};

// A relocaliser that takes any non-empty file whole and remembers the renderer it was given.
class SceneRelocalizer : public bv::PlaceRecognizer
{
public:
    uint64_t loadedBytes = 0;
    int renderContexts = 0;
    bv::MeshRendererVboGLES2* renderer = nullptr;

    uint64_t serialize(bv::SerializationBuffer&) const override { return 0; }
    uint64_t deserialize(const ByteBuffer& source, uint64_t offset) override
    {
        loadedBytes = source.size() - offset;
        return loadedBytes;
    }
    uint64_t serializedSize() const override { return 0; }
    void reset() override {}
    void setRenderContext(bv::MeshRendererVboGLES2* sceneRenderer) override
    {
        ++renderContexts;
        renderer = sceneRenderer;
    }
};

// A mesh of `triangles` separate triangles, the first vertex at x = offset.
bv::BigMesh triangles(int count, float offset)
{
    bv::BigMesh mesh;
    for (int t = 0; t < count; ++t) {
        const int32_t first = mesh.vertexCount();
        mesh.vertices.push_back({offset + t, 0, 0});
        mesh.vertices.push_back({offset + t + 1, 0, 0});
        mesh.vertices.push_back({offset + t, 1, 0});
        mesh.faces.push_back({first, first + 1, first + 2});
    }
    return mesh;
}

class TrackingSceneLoaderTest : public ::testing::Test
{
protected:
    bv::TrackingSceneLoader loader(bool withRelocalizer = true)
    {
        bv::TrackingSceneLoader::Parts parts;
        parts.sceneMesh = &sceneMesh;
        parts.tracker = &tracker;
        parts.relocalizer = withRelocalizer ? &relocalizer : nullptr;
        parts.renderer = fakeRenderer;
        parts.keyframeReader = [this](const std::string& path) -> std::shared_ptr<bv::RelocalizationKeyframeSet> {
            keyframePath = path;
            return fs::exists(path) ? std::make_shared<bv::RelocalizationKeyframeSet>() : nullptr;
        };
        parts.sceneInPlace = [this] { ++scenesInPlace; };
        return bv::TrackingSceneLoader(parts);
    }

    void writeMesh(const char* name, const bv::BigMesh& mesh)
    {
        std::string error;
        ASSERT_TRUE(mesh.writePly((folder / name).string(), false, &error)) << error;
    }
    void writeText(const char* name, const std::string& text) { std::ofstream(folder / name) << text; }

    kvtest::ScratchFolder scratch{"scene-folder"};
    const fs::path folder = scratch.path();
    SharedMapMesh sceneMesh;
    SceneTracker tracker;
    SceneRelocalizer relocalizer;
    bv::MeshRendererVboGLES2* fakeRenderer = reinterpret_cast<bv::MeshRendererVboGLES2*>(0x1000); // never used
    int scenesInPlace = 0;
    std::string keyframePath;
};

} // namespace

TEST_F(TrackingSceneLoaderTest, AFolderWithOnlyTheMeshLoadsTheMeshButNoScene)
{
    writeMesh("mesh.ply", triangles(2, 0));
    bv::TrackingSceneLoader scene = loader();
    const bv::SceneLoadResult result = scene.load(folder.string());
    EXPECT_TRUE(result.mesh);
    EXPECT_FALSE(result.trainingKeyframes);
    EXPECT_FALSE(result.trackerState);
    EXPECT_FALSE(result.relocalizer);
    EXPECT_EQ(sceneMesh.faceCount(), 2);
    EXPECT_TRUE(sceneMesh.patches().empty());
    // Not a scene to track against: mapping stays on, nothing is remembered.
    EXPECT_EQ(scenesInPlace, 0);
    EXPECT_FALSE(scene.sceneLoaded());
    EXPECT_TRUE(scene.scenePath().empty());
    EXPECT_EQ(tracker.statusClears, 0);
}

TEST_F(TrackingSceneLoaderTest, TheColorizedMeshIsPreferred)
{
    writeMesh("mesh.ply", triangles(1, 0));
    writeMesh("colorizedMesh.ply", triangles(3, 10));
    bv::TrackingSceneLoader scene = loader();
    EXPECT_TRUE(scene.load(folder.string()).mesh);
    ASSERT_EQ(sceneMesh.faceCount(), 3);
    EXPECT_EQ(sceneMesh.vertices[0].x, 10.0f);
}

TEST_F(TrackingSceneLoaderTest, AnUnreadableOrEmptyMeshLeavesTheSceneMeshAndTheOtherFilesStillLoad)
{
    sceneMesh.BigMesh::operator=(triangles(4, 0));
    writeText("colorizedMesh.ply", "ply\nformat nonsense\n");
    scenetest::writeStateFile((folder / "tracker.dat").string());
    bv::TrackingSceneLoader scene = loader();

    testing::internal::CaptureStderr();
    const bv::SceneLoadResult result = scene.load(folder.string());
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(result.mesh);
    EXPECT_NE(log.find("The scene file " + (folder / "colorizedMesh.ply").string() +
                       " is refused: colorizedMesh.ply is damaged: its header does not end."),
              std::string::npos)
        << log;
    EXPECT_EQ(sceneMesh.faceCount(), 4);
    EXPECT_TRUE(result.trackerState);
    EXPECT_TRUE(scene.sceneLoaded());
    // The scene is in use, but not reported as loaded whole: its mesh failed.
    EXPECT_FALSE(scene.sceneLoadedWhole());
    EXPECT_EQ(scene.failedParts(), std::vector<std::string>{(folder / "colorizedMesh.ply").string()});
    EXPECT_NE(log.find("The scene is not loaded whole."), std::string::npos) << log;

    // A mesh file without triangles is read but changes nothing.
    fs::remove(folder / "colorizedMesh.ply");
    bv::BigMesh points;
    points.vertices.push_back({1, 2, 3});
    writeMesh("mesh.ply", points);
    EXPECT_FALSE(scene.load(folder.string()).mesh);
    EXPECT_EQ(sceneMesh.faceCount(), 4);
    EXPECT_TRUE(scene.sceneLoadedWhole()) << "a mesh without triangles is no failed part";
}

// Scene files that are links (here into another folder) are not read, and the parts they stand
// for count as failed.
TEST_F(TrackingSceneLoaderTest, LinkedSceneFilesAreNotRead)
{
    writeMesh("mesh.ply", triangles(1, 0));
    const fs::path elsewhere = folder / "elsewhere";
    fs::create_directories(elsewhere);
    scenetest::writeStateFile((elsewhere / "tracker.dat").string());
    fs::create_symlink(elsewhere / "tracker.dat", folder / "tracker.dat");
    bv::TrackingSceneLoader scene = loader();
    testing::internal::CaptureStderr();
    const bv::SceneLoadResult result = scene.load(folder.string());
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(result.mesh);
    EXPECT_FALSE(result.trackerState);
    EXPECT_EQ(tracker.statesLoaded, 0);
    EXPECT_FALSE(scene.sceneLoadedWhole());
    EXPECT_NE(log.find("tracker.dat is refused: tracker.dat is a link, not a file of the folder"), std::string::npos)
        << log;
}

TEST_F(TrackingSceneLoaderTest, ATrackerStateOrARelocaliserMakesItAScene)
{
    writeMesh("mesh.ply", triangles(1, 0));
    scenetest::writeRelocalizerFile((folder / "relocalizer.dat").string());
    tracker.serializable = false; // a tracker without a state file is not asked for one
    scenetest::writeStateFile((folder / "tracker.dat").string());
    bv::TrackingSceneLoader scene = loader();
    const bv::SceneLoadResult result = scene.load(folder.string());
    EXPECT_TRUE(result.relocalizer);
    EXPECT_FALSE(result.trackerState);
    EXPECT_EQ(tracker.statesLoaded, 0);
    EXPECT_EQ(relocalizer.loadedBytes, fs::file_size(folder / "relocalizer.dat"));
    EXPECT_EQ(relocalizer.renderContexts, 1);
    EXPECT_EQ(relocalizer.renderer, fakeRenderer);
    EXPECT_EQ(scenesInPlace, 1);
    EXPECT_TRUE(scene.sceneLoaded());
    EXPECT_EQ(scene.scenePath(), folder.string());
    EXPECT_EQ(tracker.statusClears, 0); // mode 0, not a sparse tracker

    // A relocaliser file that is empty does not load; the tracker state alone then suffices, and
    // in tracking mode 1 the tracker's status restarts.
    writeText("relocalizer.dat", "");
    tracker.serializable = true;
    tracker.mode = 1;
    relocalizer.renderContexts = 0;
    const bv::SceneLoadResult second = scene.load(folder.string());
    EXPECT_FALSE(second.relocalizer);
    EXPECT_EQ(relocalizer.renderContexts, 0);
    EXPECT_TRUE(second.trackerState);
    EXPECT_EQ(tracker.statusClears, 1);
    EXPECT_TRUE(scene.sceneLoaded());

    // Neither: no scene, whatever was loaded before.
    fs::remove(folder / "tracker.dat");
    const bv::SceneLoadResult third = loader(false).load(folder.string());
    EXPECT_FALSE(third.trackerState || third.relocalizer);
    EXPECT_FALSE(scene.load(folder.string()).trackerState);
    EXPECT_FALSE(scene.sceneLoaded());
}

TEST_F(TrackingSceneLoaderTest, TrainingKeyframesGoOnlyToATrackerThatWantsThem)
{
    scenetest::writeKeyframeRecording((folder / "relocalizer_training_keyframes.bvr").string());
    bv::TrackingSceneLoader scene = loader();
    EXPECT_FALSE(scene.load(folder.string()).trainingKeyframes);
    EXPECT_TRUE(keyframePath.empty());

    tracker.wantsKeyframes = true;
    EXPECT_TRUE(scene.load(folder.string()).trainingKeyframes);
    EXPECT_EQ(keyframePath, folder.string() + "/relocalizer_training_keyframes.bvr");
    EXPECT_NE(tracker.keyframes, nullptr);

    fs::remove(folder / "relocalizer_training_keyframes.bvr");
    EXPECT_FALSE(scene.load(folder.string()).trainingKeyframes);
}

TEST_F(TrackingSceneLoaderTest, ResetReloadsALoadedSceneOrForgetsIt)
{
    writeMesh("mesh.ply", triangles(2, 0));
    scenetest::writeStateFile((folder / "tracker.dat").string());
    bv::TrackingSceneLoader scene = loader();
    ASSERT_TRUE(scene.load(folder.string()).trackerState);

    // The scene mesh was changed meanwhile: a reloading reset puts the scene's back.
    sceneMesh.BigMesh::operator=(triangles(5, 0));
    scene.reset(true);
    EXPECT_EQ(sceneMesh.faceCount(), 2);
    EXPECT_EQ(tracker.statesLoaded, 2);
    EXPECT_TRUE(scene.sceneLoaded());
    EXPECT_EQ(scene.scenePath(), folder.string());

    scene.reset(false);
    EXPECT_FALSE(scene.sceneLoaded());
    EXPECT_TRUE(scene.scenePath().empty());
    // Forgotten: a reloading reset has nothing to reload.
    sceneMesh.BigMesh::operator=(triangles(5, 0));
    scene.reset(true);
    EXPECT_EQ(sceneMesh.faceCount(), 5);
    EXPECT_EQ(tracker.statesLoaded, 2);
}

// Every load checks each file before it reads it, the reload of a reset too: a training-keyframe
// recording cut after the first load is refused at the reload, naming it and why, rather than read
// in part; a tracker that starts from its saved state says when the folder has none.
TEST_F(TrackingSceneLoaderTest, EveryLoadChecksTheFilesAndAReloadRefusesOneCutSince)
{
    writeMesh("mesh.ply", triangles(1, 0));
    scenetest::writeStateFile((folder / "tracker.dat").string());
    const std::string recording = (folder / "relocalizer_training_keyframes.bvr").string();
    scenetest::writeKeyframeRecording(recording);
    tracker.wantsKeyframes = true;
    bv::TrackingSceneLoader scene = loader();
    ASSERT_TRUE(scene.load(folder.string()).trainingKeyframes);
    ASSERT_TRUE(scene.sceneLoadedWhole());
    ASSERT_EQ(keyframePath, recording);

    keyframePath.clear();
    fs::resize_file(recording, fs::file_size(recording) - 16);
    testing::internal::CaptureStderr();
    scene.reset(true);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(keyframePath.empty()) << "a cut recording is not read";
    EXPECT_NE(log.find("The scene file " + recording +
                       " is refused: relocalizer_training_keyframes.bvr is damaged: it ends at byte"),
              std::string::npos)
        << log;
    EXPECT_TRUE(scene.sceneLoaded()) << "the tracker state still loads";
    EXPECT_FALSE(scene.sceneLoadedWhole());
    EXPECT_EQ(scene.failedParts(), std::vector<std::string>{recording});

    scenetest::writeKeyframeRecording(recording);
    fs::remove(folder / "tracker.dat");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(scene.load(folder.string()).trackerState);
    log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("The scene file " + (folder / "tracker.dat").string() +
                       " is refused: tracker.dat is missing, and the tracker starts from its saved state."),
              std::string::npos)
        << log;
    EXPECT_FALSE(scene.sceneLoaded());
    // A tracker without a state file does not miss one.
    tracker.serializable = false;
    testing::internal::CaptureStderr();
    scene.load(folder.string());
    log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(log.find("tracker.dat"), std::string::npos) << log;
}
