// The engine core's mapped-scene export: without a live back end nothing is stopped or written;
// a map without keyframes writes a folder no engine starts from, which is reported; the room
// circuit mapped by a live back end is exported into a folder that passes the scene-folder
// check, and the core's locks are free again afterwards.

#include "xr/engine/PontraEngineCore.h"
#include "xr/engine/SceneFolder.h"

#include "engine/live/LiveEngineBackend.h"
#include "frames/mesh/BigMesh.h"
#include "xr/engine/MappedSceneExport.h"

#include "engine/tests/LiveSceneCircuit.h"

#include "kvtest/ScratchFolder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

namespace {

namespace fs = std::filesystem;
using exporttest::StateTracker;

// Installs a live back end in the core as the live set-up leaves it: active, kind 2.
void installLive(PE::PontraEngineCore& core, std::unique_ptr<bv::LiveEngineBackend> backEnd)
{
    core.state().liveBackend = std::move(backEnd);
    core.state().backendKind = 2;
}

TEST(EngineCoreExport, WithoutAnActiveLiveBackEndNothingIsWritten)
{
    kvtest::ScratchFolder scratch{"engine-core-export-none"};
    const fs::path folder = scratch.path() / "scene";
    // No back end; a live back end that is not the active kind.
    for (bool withLive : {false, true}) {
        SCOPED_TRACE(withLive);
        PE::PontraEngineCore core;
        StateTracker* tracker = nullptr;
        if (withLive) {
            installLive(core, exporttest::makeBackend(bv::LiveBackendOptions(), nullptr, &tracker));
            core.state().backendKind = 1;
        }
        testing::internal::CaptureStderr();
        EXPECT_FALSE(core.stopMappingAndExportScene(folder.string()));
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find("ERROR: There is no live back end whose mapped scene could be exported."),
                  std::string::npos)
            << log;
        EXPECT_FALSE(fs::exists(folder));
        if (tracker) {
            EXPECT_EQ(tracker->finishCalls, 0) << "mapping was not stopped";
        }
    }
}

TEST(EngineCoreExport, AFolderNoEngineStartsFromIsReported)
{
    PE::PontraEngineCore core;
    StateTracker* tracker = nullptr;
    installLive(core, exporttest::makeBackend(bv::LiveBackendOptions(), nullptr, &tracker));
    kvtest::ScratchFolder scratch{"engine-core-export-empty"};
    const fs::path folder = scratch.path() / "a" / "b";
    testing::internal::CaptureStderr();
    EXPECT_FALSE(core.stopMappingAndExportScene(folder.string()));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("lacks the files an engine starts from"), std::string::npos) << log;
    EXPECT_EQ(tracker->finishCalls, 1) << "mapping stopped";
    EXPECT_TRUE(fs::is_directory(folder.parent_path())) << "the missing parents were made";
    EXPECT_FALSE(fs::exists(folder)) << "a scene no engine starts from is not put in place";
    EXPECT_TRUE(fs::is_empty(folder.parent_path())) << "nor left beside it";
}

TEST(EngineCoreExport, TheMappedCircuitPassesTheSceneFolderCheck)
{
    kvloop::EngineRenderer engine;
    if (!engine.ready)
        GTEST_SKIP() << "no OpenGL on this machine";
    bv::LiveBackendOptions options;
    exporttest::configureCircuit(options);
    StateTracker* tracker = nullptr;
    PE::PontraEngineCore core;
    core.setup.int3 = 3; // the mapper kind the public layer sets from the private options
    installLive(core, exporttest::makeBackend(options, &engine.renderer, &tracker));
    bv::LiveEngineBackend& backEnd = *core.liveBackEnd();
    exporttest::mapCircuit(backEnd);

    kvtest::ScratchFolder scratch{"engine-core-export"};
    const fs::path folder = scratch.path() / "scene" / "inner";
    ASSERT_TRUE(core.stopMappingAndExportScene(folder.string()));
    EXPECT_EQ(tracker->finishCalls, 1);
    for (int32_t mode : {0, 2, 7}) {
        SCOPED_TRACE(mode);
        const PE::SceneFolderCheck check = PE::checkSceneFolder(folder.string(), mode);
        EXPECT_TRUE(check.accepted) << check.problem;
        EXPECT_EQ(check.meshPath, folder.string() + "/mesh.ply");
    }
    bv::BigMesh coarse;
    ASSERT_TRUE(coarse.loadPly((folder / "coarseMesh.ply").string()));
    EXPECT_GT(coarse.faces.size(), 0u);
    EXPECT_LE(coarse.faces.size(), size_t(bv::kCoarseMeshTriangles));
    // Both locks are free again.
    std::unique_lock<std::mutex> frame(core.state().frameLock, std::try_to_lock);
    std::unique_lock<std::mutex> state(core.state().stateLock, std::try_to_lock);
    EXPECT_TRUE(frame.owns_lock() && state.owns_lock());
}

} // namespace
