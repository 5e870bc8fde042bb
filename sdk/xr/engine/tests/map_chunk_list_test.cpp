// The engine's render-side chunk list against a scripted live back end, on the EGL contexts of
// the test support (skipped where no OpenGL can be made): which chunks are listed, what a refresh
// and a removal do, quiet relays of a replaced back end, and readers that see whole lists while
// chunks arrive.

#include "xr/engine/MapChunkList.h"

#include "base/options/TextTable.h"
#include "kvgl/OffscreenGL.h"
#include "render/gl/GLContext.h"
#include "render/mesh/GLMeshBuffers.h"
#include "render/scene/SharedMapMesh.h"
#include "reloc/loop_closure/LoopClosureKeyframe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using bv::MapChunkList;

// The core queue's label.
constexpr int kCoreQueueText = 1296;

// The live back end as the chunk list sees it: its open-chunk list, set by the test.
class ScriptedBackend : public bv::MapChunkSource
{
public:
    // Returns a copy made under the lock, so the chunk list can go on using it while a test calls
    // setOpen from another thread.
    std::vector<int32_t> openChunkIds() const override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_open;
    }
    // Only replaces the stored ids and tells nobody. A chunk that has just been closed can
    // therefore show up in the list only when the list asks again, as on the next refresh or
    // removal.
    void setOpen(std::vector<int32_t> open)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_open = std::move(open);
    }

private:
    mutable std::mutex m_mutex;
    std::vector<int32_t> m_open;
};

// A chunk of `triangles` separate triangles placed at x = offset.
std::unique_ptr<LoopClosureKeyframe> makeChunk(int32_t id, int triangles, float offset = 0.0f)
{
    auto chunk = std::make_unique<LoopClosureKeyframe>();
    chunk->index = id;
    chunk->pose = Pose3f::fromTranslation(offset, 0.0f, 0.0f);
    chunk->mesh = std::make_unique<SharedMapMesh>();
    for (int i = 0; i < triangles; ++i) {
        // Taken before the three vertices are added, so the face refers to its own corners: the
        // second triangle uses vertices 3, 4 and 5. No vertices are shared between triangles.
        const int32_t first = chunk->mesh->vertexCount();
        chunk->mesh->vertices.push_back({float(i), 0, 1});
        chunk->mesh->vertices.push_back({float(i) + 0.5f, 0, 1});
        chunk->mesh->vertices.push_back({float(i), 0.5f, 1});
        chunk->mesh->faces.push_back({first, first + 1, first + 2});
    }
    return chunk;
}

// Changes the chunk in place, as a re-fusion would: the keyframe and its mesh object keep their
// addresses, and only geometry and pose are new.
void replaceMesh(LoopClosureKeyframe& chunk, int triangles, float offset)
{
    auto fresh = makeChunk(chunk.index, triangles, offset);
    std::lock_guard<std::recursive_mutex> lock(chunk.mesh->lock);
    // Assigns just the BigMesh part. The lock belongs to the SharedMapMesh around it and is being
    // held, so it must not be replaced along with the geometry.
    static_cast<bv::BigMesh&>(*chunk.mesh) = static_cast<const bv::BigMesh&>(*fresh->mesh);
    chunk.pose = fresh->pose;
}

std::vector<int32_t> listedIds(const MapChunkList& list)
{
    std::vector<int32_t> ids;
    for (const auto& view : list.views())
        ids.push_back(view->chunkId);
    return ids;
}

// Counts what reached the GPU side, from the first slot of the front buffer: 6 indices make 2
// triangles. Without a mesh or a used slot the answer is 0.
int uploadedTriangles(const bv::MapChunkView& view)
{
    if (!view.gpuMesh || view.gpuMesh->front().usedSlots < 1)
        return 0;
    return view.gpuMesh->front().triangleIndexCounts[0] / 3;
}

class MapChunkListTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A skip here leaves the list and the engine context null, and GoogleTest still runs
        // TearDown, which therefore has to cope with both.
        if (!m_gl.ready())
            GTEST_SKIP() << "no OpenGL on this machine";
        // The list gets a context of its own that shares objects with the test's context, so the
        // tests can check that the caller's context is current again after a task.
        m_engineContext = bv::createSharedGLContext(m_gl.context());
        ASSERT_NE(m_engineContext, nullptr);
        m_list = std::make_unique<MapChunkList>(bv::textTableEntry(kCoreQueueText));
        m_list->setGLContext(m_engineContext);
        m_list->setLiveBackend(&m_backend);
        m_relays = m_list->relaysFor(&m_backend);
        // Runs on whichever thread published the chunk, hence the mutex. It also calls views() on
        // the list from inside the callback, so the list must not hold a lock at this point that
        // views() needs.
        m_list->setChunkCallback([this](const LoopClosureKeyframe* chunk) {
            std::lock_guard<std::mutex> lock(m_callbackMutex);
            m_notified.push_back(chunk->index);
            // Called once the new list is in place.
            m_listedAtCallback.push_back(listedIds(*m_list));
        });
    }
    void TearDown() override
    {
        // The list goes first, because it works with the context and may still own GPU meshes made
        // in it; only then is the context destroyed.
        m_list.reset();
        if (m_engineContext)
            bv::destroyGLContext(m_engineContext);
    }
    std::vector<int32_t> notified()
    {
        std::lock_guard<std::mutex> lock(m_callbackMutex);
        return m_notified;
    }

    kvgltest::OffscreenGL m_gl{8, 8};
    bv::OpenGLContextWrapper* m_engineContext = nullptr;
    ScriptedBackend m_backend;
    std::unique_ptr<MapChunkList> m_list;
    MapChunkList::Relays m_relays;
    std::mutex m_callbackMutex;
    std::vector<int32_t> m_notified;
    // One snapshot of the listed ids for each callback, in step with m_notified. It shows whether
    // the list was already updated when the callback ran.
    std::vector<std::vector<int32_t>> m_listedAtCallback;
};

TEST_F(MapChunkListTest, FirstChunkIsNewAndGetsAGpuMeshBeforeTheCallback)
{
    auto chunk = makeChunk(4, 2, 1.5f);
    m_relays.chunkRefreshed(chunk.get());
    const auto views = m_list->views();
    ASSERT_EQ(views.size(), 1u);
    EXPECT_EQ(views[0]->chunkId, 4);
    ASSERT_NE(views[0]->gpuMesh, nullptr);
    EXPECT_TRUE(views[0]->gpuMesh->hasDrawableData());
    EXPECT_EQ(uploadedTriangles(*views[0]), 2);
    // Element 9 of the pose is the x translation, so the 1.5 given to makeChunk must come back
    // here.
    EXPECT_EQ(m_list->storedChunks().at(4).m[9], 1.5f);
    EXPECT_EQ(notified(), std::vector<int32_t>{4});
    EXPECT_EQ(m_listedAtCallback.front(), std::vector<int32_t>{4});
    // The task put the caller's context back.
    EXPECT_EQ(bv::currentGLContext(), m_gl.context());
}

TEST_F(MapChunkListTest, OpenChunkIsStoredButListedOnlyOnceClosed)
{
    auto first = makeChunk(0, 1), second = makeChunk(1, 1), third = makeChunk(2, 1);
    // Chunk 1 is marked open before it arrives. Its refresh then stores it, making two stored
    // chunks, but leaves only chunk 0 listed.
    m_backend.setOpen({1});
    m_relays.chunkRefreshed(first.get());
    m_relays.chunkRefreshed(second.get());
    EXPECT_EQ(listedIds(*m_list), std::vector<int32_t>{0});
    EXPECT_EQ(m_list->storedChunks().size(), 2u);
    m_backend.setOpen({});
    m_relays.chunkRefreshed(third.get());
    // The refresh of chunk 2 also brings in chunk 1, which was closed meanwhile: the list is built
    // from the whole store and not just from the chunk that arrived.
    EXPECT_EQ(listedIds(*m_list), (std::vector<int32_t>{0, 1, 2}));
    EXPECT_EQ(notified(), (std::vector<int32_t>{0, 1, 2}));
}

TEST_F(MapChunkListTest, RefreshOfAKnownChunkUploadsItsNewMeshAndPose)
{
    auto five = makeChunk(5, 1, 0.0f), seven = makeChunk(7, 1, 0.0f);
    m_relays.chunkRefreshed(five.get());
    m_relays.chunkRefreshed(seven.get());
    // Chunk 5 comes back re-fused and moved by a loop closure, below the largest stored id.
    replaceMesh(*five, 4, 2.0f);
    m_relays.chunkRefreshed(five.get());
    const auto views = m_list->views();
    ASSERT_EQ(views.size(), 2u);
    // Chunk 5 keeps its place ahead of 7 and is not added a second time. Its mesh goes from 1 to 4
    // triangles while chunk 7 keeps its single one.
    EXPECT_EQ(views[0]->chunkId, 5);
    EXPECT_EQ(uploadedTriangles(*views[0]), 4);
    EXPECT_EQ(uploadedTriangles(*views[1]), 1);
    EXPECT_EQ(m_list->storedChunks().at(5).m[9], 2.0f);
    EXPECT_EQ(notified(), (std::vector<int32_t>{5, 7, 5}));
}

TEST_F(MapChunkListTest, RemovalTakesOutTheGivenIdWhateverItsRank)
{
    std::vector<std::unique_ptr<LoopClosureKeyframe>> chunks;
    for (int32_t id = 0; id < 3; ++id) {
        chunks.push_back(makeChunk(id, 1));
        m_relays.chunkRefreshed(chunks.back().get());
    }
    // Removal goes by id, not by position. After chunk 0 is gone, the list {1, 2} has no position
    // 2, yet removing id 2 must still take out the right chunk.
    m_relays.chunkRemoved(0);
    EXPECT_EQ(listedIds(*m_list), (std::vector<int32_t>{1, 2}));
    m_relays.chunkRemoved(2);
    EXPECT_EQ(listedIds(*m_list), std::vector<int32_t>{1});
    // An id that was never stored changes nothing.
    m_relays.chunkRemoved(9);
    EXPECT_EQ(listedIds(*m_list), std::vector<int32_t>{1});
    EXPECT_EQ(m_list->storedChunks().size(), 1u);
    // Removals call no callback.
    EXPECT_EQ(notified().size(), 3u);
}

TEST_F(MapChunkListTest, RemovalRebuildsTheListFromTheOpenChunks)
{
    auto first = makeChunk(0, 1), second = makeChunk(1, 1);
    m_backend.setOpen({1});
    m_relays.chunkRefreshed(first.get());
    m_relays.chunkRefreshed(second.get());
    m_backend.setOpen({});
    m_relays.chunkRemoved(0);
    // Chunk 1 was stored while open and has had no refresh since. It is listed now because the
    // removal asks for the open chunks again.
    EXPECT_EQ(listedIds(*m_list), std::vector<int32_t>{1});
}

TEST_F(MapChunkListTest, ReplacedBackendsRelaysChangeNothingAndCallNothing)
{
    int events = 0;
    m_list->setEventCallback([&](const bv::LiveBackendEvent& event) {
        EXPECT_EQ(event.status, 3);
        ++events;
    });
    auto kept = makeChunk(0, 1);
    m_relays.chunkRefreshed(kept.get());
    bv::LiveBackendEvent status;
    status.kind = bv::LiveBackendEvent::Kind::LoopCloserStatus;
    status.status = 3;
    m_relays.event(status);
    EXPECT_EQ(events, 1);

    ScriptedBackend replacement;
    // From here on m_relays belongs to a back end that is no longer current, so its three calls
    // below must have no effect. Chunk 0 stays listed, as replacing the back end does not clear
    // the store.
    m_list->setLiveBackend(&replacement);
    auto late = makeChunk(1, 1);
    m_relays.chunkRefreshed(late.get());
    m_relays.chunkRemoved(0);
    m_relays.event(status);
    EXPECT_EQ(listedIds(*m_list), std::vector<int32_t>{0});
    EXPECT_EQ(notified(), std::vector<int32_t>{0});
    EXPECT_EQ(events, 1);

    // The new back end's relays work.
    MapChunkList::Relays fresh = m_list->relaysFor(&replacement);
    // The same keyframe that was ignored through the old relays is accepted through the new ones,
    // so it is the relay that decides and not the chunk.
    fresh.chunkRefreshed(late.get());
    fresh.event(status);
    EXPECT_EQ(listedIds(*m_list), (std::vector<int32_t>{0, 1}));
    EXPECT_EQ(events, 2);
}

TEST_F(MapChunkListTest, LiveResetEmptiesTheStoreAndSilencesTheOldRelays)
{
    auto first = makeChunk(0, 1), second = makeChunk(1, 1);
    m_backend.setOpen({1});
    m_relays.chunkRefreshed(first.get());
    m_relays.chunkRefreshed(second.get());
    ScriptedBackend next;
    // Unlike setLiveBackend, this also empties the store, including chunk 1, which was stored but
    // never listed.
    m_list->resetLiveBackend(&next);
    EXPECT_TRUE(m_list->views().empty());
    EXPECT_TRUE(m_list->storedChunks().empty());
    m_relays.chunkRefreshed(first.get());
    EXPECT_TRUE(m_list->views().empty());
    EXPECT_EQ(bv::currentGLContext(), m_gl.context());
}

TEST_F(MapChunkListTest, ARendererThreadSeesWholeListsWhileChunksArrive)
{
    constexpr int32_t kChunks = 60;
    std::vector<std::unique_ptr<LoopClosureKeyframe>> chunks;
    for (int32_t id = 0; id < kChunks; ++id)
        chunks.push_back(makeChunk(id, 1 + id % 3));
    // The three counters are shared between threads and so are atomic; broken is compared with 0
    // only after all the threads have been joined.
    std::atomic<bool> done{false};
    std::atomic<int> broken{0};
    std::atomic<int> reads{0};
    std::thread renderer([&] {
        size_t lastSize = 0;
        // The second condition guarantees at least two reads even if all chunks are published
        // before this thread gets to run.
        while (!done.load() || reads.load() < 2) {
            const auto views = m_list->views();
            // Whole lists only: ids 0 .. n − 1 in order, each with its GPU mesh, never shrinking.
            for (size_t i = 0; i < views.size(); ++i)
                if (views[i]->chunkId != int32_t(i) || !views[i]->gpuMesh)
                    ++broken;
            // Chunks are only added in this test, so a shorter list than the one before would mean
            // that a half-built list had been visible.
            if (views.size() < lastSize)
                ++broken;
            lastSize = views.size();
            ++reads;
        }
    });
    // The back end's threads: one publishes chunks, another re-publishes the finished ones.
    std::thread mapping([&] {
        // Ids arrive in ascending order and none is open, which is why the renderer may expect
        // position i to hold id i.
        for (auto& chunk : chunks)
            m_relays.chunkRefreshed(chunk.get());
    });
    std::thread loopCloser([&] {
        // Corrections concern finished chunks: wait until the first ten are listed.
        while (m_list->views().size() < 10)
            std::this_thread::yield();
        // 3 rounds of 10 chunks make 30 refreshes of chunks that are already listed; they compete
        // with the first-time ones but must not change the final count of 60.
        for (int round = 0; round < 3; ++round)
            for (int32_t id = 0; id < 10; ++id)
                m_relays.chunkRefreshed(chunks[size_t(id)].get());
    });
    mapping.join();
    loopCloser.join();
    // Set only after both publishers have ended, so that the renderer keeps reading for as long as
    // chunks arrive.
    done = true;
    renderer.join();
    EXPECT_EQ(broken.load(), 0);
    EXPECT_EQ(m_list->views().size(), size_t(kChunks));
}

} // namespace
