// The live back end behind the engine core's scene export and chunk list: a drifting room circuit
// stopped and exported through stopMappingAndExportScene (the folder, the coarse mesh, the pool
// copies, the trained relocaliser), nothing written without keyframes, and the chunk list keeping
// the loop closer's current keyframe out of its views.

#include "xr/engine/LiveBackendAdapters.h"

#include "base/options/TextTable.h"
#include "recording/KeyframeRecording.h"
#include "reloc/keyframes/KeyframeIndex.h"
#include "reloc/loop_closure/PoseGraph.h"

#include "engine/tests/LiveSceneCircuit.h"

#include "kvtest/ScratchFolder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using exporttest::StateTracker;

// The core queue's label.
constexpr int kCoreQueueText = 1296;

std::vector<int32_t> listedIds(const bv::MapChunkList& list)
{
    std::vector<int32_t> ids;
    for (const auto& view : list.views())
        ids.push_back(view->chunkId);
    return ids;
}

// A live back end set up for the room circuit on the engine renderer.
std::unique_ptr<bv::LiveEngineBackend> circuitBackEnd(kvloop::EngineRenderer& engine, StateTracker** tracker)
{
    bv::LiveBackendOptions options;
    exporttest::configureCircuit(options);
    return exporttest::makeBackend(options, &engine.renderer, tracker);
}

TEST(LiveBackendAdapters, TheCoresExportWritesTheCircuitScene)
{
    kvloop::EngineRenderer engine;
    if (!engine.ready)
        GTEST_SKIP() << "no OpenGL on this machine";
    StateTracker* tracker = nullptr;
    auto backEnd = circuitBackEnd(engine, &tracker);
    ASSERT_TRUE(backEnd->hasScene());
    exporttest::mapCircuit(*backEnd);

    bv::LiveSceneBackendAdapter adapter(*backEnd);
    kvtest::ScratchFolder scratch{"live-backend-adapters"};
    const fs::path folder = scratch.path() / "scene" / "inner";
    ASSERT_TRUE(bv::stopMappingAndExportScene(&adapter, 0, folder.string(), nullptr));
    EXPECT_EQ(tracker->finishCalls, 1);

    // The final mesh and both pools as the back end holds them.
    EXPECT_EQ(adapter.finalMeshCopy().faces.size(), backEnd->finalMesh().faces.size());
    std::vector<RecordedKeyframe> first, second, none = {RecordedKeyframe()};
    adapter.copyKeyframes(0, first);
    adapter.copyKeyframes(1, second);
    adapter.copyKeyframes(2, none);
    EXPECT_EQ(first.size(), size_t(exporttest::kCircuitKeyframes + 1));
    EXPECT_EQ(second.size(), first.size());
    EXPECT_TRUE(none.empty());

    for (const char* name : {"mesh.ply", "coarseMesh.ply", "coarseMesh.obj", "keyframes.bvr",
                             "relocalizer_training_keyframes.bvr", "relocalizer.dat", "tracker.dat",
                             "ReprocessedMesh.worldFromDepth.csv", "ReprocessedMesh.worldFromColor.csv"})
        EXPECT_TRUE(fs::exists(folder / name)) << name;
    EXPECT_FALSE(fs::exists(folder / "colorizedMesh.ply")) << "the core's colorised mesh is empty";
    EXPECT_FALSE(fs::exists(folder / "result.json"));
    bv::BigMesh coarse;
    ASSERT_TRUE(coarse.loadPly((folder / "coarseMesh.ply").string()));
    EXPECT_GT(coarse.faces.size(), 0u);
    EXPECT_LE(coarse.faces.size(), size_t(bv::kCoarseMeshTriangles));
    EXPECT_LT(coarse.faces.size(), backEnd->finalMesh().faces.size());

    // The relocaliser was trained from the second pool and written.
    auto* index = dynamic_cast<bv::KeyframeIndex*>(adapter.relocalizer());
    ASSERT_NE(index, nullptr);
    EXPECT_GT(index->keyframeCount(), 0u);
    KeyframeRecordingReader reader;
    ASSERT_TRUE(reader.loadKeyframes((folder / "relocalizer_training_keyframes.bvr").string()));
    EXPECT_EQ(reader.keyframes().size(), second.size());
}

TEST(LiveBackendAdapters, NoKeyframesNoSceneFiles)
{
    StateTracker* tracker = nullptr;
    auto backEnd = exporttest::makeBackend(bv::LiveBackendOptions(), nullptr, &tracker);
    bv::LiveSceneBackendAdapter adapter(*backEnd);
    kvtest::ScratchFolder scratch{"live-backend-adapters-empty"};
    const fs::path folder = scratch.path() / "scene";
    ASSERT_TRUE(bv::stopMappingAndExportScene(&adapter, 3, folder.string(), nullptr));
    ASSERT_TRUE(fs::is_directory(folder));
    EXPECT_TRUE(fs::is_empty(folder));
    EXPECT_NE(adapter.relocalizer(), nullptr) << "made for the export all the same";
    EXPECT_TRUE(adapter.finalMeshCopy().vertices.empty());
}

TEST(LiveBackendAdapters, TheChunkListLeavesTheCurrentKeyframeOut)
{
    kvloop::EngineRenderer engine;
    if (!engine.ready)
        GTEST_SKIP() << "no OpenGL on this machine";
    StateTracker* tracker = nullptr;
    auto backEnd = circuitBackEnd(engine, &tracker);
    ASSERT_TRUE(backEnd->hasScene());
    bv::LiveMapChunkSource source(*backEnd);
    EXPECT_TRUE(source.openChunkIds().empty()) << "no keyframe yet";

    bv::MapChunkList list(bv::textTableEntry(kCoreQueueText));
    list.setLiveBackend(&source);
    const bv::MapChunkList::Relays relays = list.relaysFor(&source);
    backEnd->onLoopCloserRecord = [relays](LoopClosureKeyframe& keyframe) { relays.chunkRefreshed(&keyframe); };
    exporttest::mapCircuit(*backEnd);

    const int32_t last = exporttest::kCircuitKeyframes;
    EXPECT_EQ(source.openChunkIds(), std::vector<int32_t>{last});
    std::vector<int32_t> finished(static_cast<size_t>(last));
    for (int32_t i = 0; i < last; ++i)
        finished[size_t(i)] = i;
    EXPECT_EQ(listedIds(list), finished) << "every finished keyframe is listed";
    // The current keyframe's mesh published again (as a loop closure does): stored, not listed.
    LoopClosureKeyframe* current = backEnd->state->loopCloser->currentKeyframe();
    ASSERT_NE(current, nullptr);
    relays.chunkRefreshed(current);
    EXPECT_EQ(list.storedChunks().count(last), 1u);
    EXPECT_EQ(listedIds(list), finished);
    backEnd->onLoopCloserRecord = nullptr;
    list.resetLiveBackend(nullptr);
}

} // namespace
