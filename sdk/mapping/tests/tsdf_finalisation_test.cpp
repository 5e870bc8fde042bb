// The end of a mapping run: the final mesh of the whole volume (nothing without frames, built
// once, including frames still waiting when finalisation was asked for), the successor mapper that
// takes over the scene mesh, and the release of everything but the voxels.

#include "mapping_test_support.h"

#include "render/gl/GLContext.h"
#include "render/renderer/MeshRendererVboGLES2.h"

#include "kvgl/OffscreenGL.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

using bv::MapperBase;
using kvmaptest::MapperFixture;

namespace {

using Voxel16 = BVVector3<short>;
// At 1 m one pixel spans 1/28 m, about 36 mm, so the 32 by 24 view covers roughly 1.14 m by 0.86 m
// of the wall.
const kvtest::DepthSceneCamera kCamera{32, 24, 28.0f, 28.0f, 16.0f, 12.0f};

// A wall at 1 m seen head-on at time t.
std::unique_ptr<DepthFrameData> wallFrameOf(double t)
{
    // Callers pass the frame as a temporary that dies at the end of the integrate call, even when
    // the frame is only queued. A mapper that kept a reference to it would read freed memory.
    auto frame = std::make_unique<DepthFrameData>();
    kvmaptest::makeDepthFrame(*frame, kvmaptest::intrinsicsOf(kCamera),
                              std::vector<float>(size_t(kCamera.width * kCamera.height), 1000.0f), t);
    return frame;
}

bv::MapperOptions wallOptions()
{
    bv::MapperOptions o = kvmaptest::facadeMapperOptions(0, 0.02f);
    o.applyLensDistortion = false;
    return o;
}

// A mapper that counts the final and partial mesh notifications (queue thread; read after
// waiting for the queue).
struct CountingFixture {
    // Declared before the mapper, which holds its address: members are destroyed in reverse order,
    // so the mapper goes first while mesh and counters still exist.
    SharedMapMesh sceneMesh;
    int finals = 0;
    int partials = 0;
    bv::TsdfMapper16 mapper;
    // The callback captures this, so a fixture must stay where it was built. The counters are
    // plain ints without a lock.
    CountingFixture()
        : mapper([this](bv::OpenGLContextWrapper*, bool finalMesh) { (finalMesh ? finals : partials)++; },
                 &sceneMesh, nullptr, wallOptions(), kvmaptest::facadeTsdfOptions(0))
    {
    }
    // Each frame is fused and published before the next is passed in, so three frames give three
    // partial notifications. Times restart at 0 in each call: integrate(3) uses 0, 1, 2 and a
    // later integrate(1) uses 0 again.
    void integrate(int frames)
    {
        for (int i = 0; i < frames; ++i)
            mapper.integrateDepthFrame(*wallFrameOf(double(i)), Pose3f::identity(), false);
    }
    int32_t sceneFaces()
    {
        std::lock_guard<std::recursive_mutex> lock(sceneMesh.lock);
        return sceneMesh.faceCount();
    }
};

// Holds the integration task before it takes its first frame until released.
class FirstFrameGate
{
public:
    // Installs a probe that blocks the queue thread at the first BeforeTakingFrame event. m_passed
    // is set before blocking, so later frames go through without stopping.
    explicit FirstFrameGate(MapperBase& mapper) : m_mapper(mapper)
    {
        mapper.setWorkerProbe([this](MapperBase::WorkerEvent event) {
            if (event != MapperBase::WorkerEvent::BeforeTakingFrame || m_passed)
                return;
            m_passed = true;
            std::unique_lock<std::mutex> lock(m_mutex);
            m_held = true;
            m_changed.notify_all();
            // The wait gives up the mutex, which lets waitUntilHeld() and release() take it. The
            // predicate covers spurious wake-ups and a release that came first: m_open is then
            // already true and the wait returns at once.
            m_changed.wait(lock, [this] { return m_open; });
        });
    }
    // The order matters. Waiting for the queue before releasing would hang on the held task, and
    // removing the probe before the queue is empty could pull it away from a task still using this
    // object. A gate must be declared after its mapper so that it is destroyed first.
    ~FirstFrameGate()
    {
        release();
        m_mapper.waitForQueue();
        m_mapper.setWorkerProbe(nullptr);
    }
    void waitUntilHeld()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // m_held is never reset, so this also returns when the task was held before the call.
        m_changed.wait(lock, [this] { return m_held; });
    }
    void release()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_open = true;
        // Both waits share one condition variable, hence notify_all rather than notify_one.
        m_changed.notify_all();
    }

private:
    MapperBase& m_mapper;
    bool m_passed = false; // queue thread only
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_held = false;
    bool m_open = false;
};

} // namespace

TEST(TsdfFinalisation, WithoutFramesNothingIsPublished)
{
    CountingFixture f;
    // A vertex placed by hand serves as a marker: the count stays 1 only if finalisation neither
    // empties nor refills the scene mesh.
    f.sceneMesh.vertices.push_back({1, 2, 3});
    f.mapper.finalizeTriangleMesh(true);
    EXPECT_EQ(f.finals, 0);
    EXPECT_FALSE(f.mapper.isMeshFinal());
    EXPECT_EQ(f.sceneMesh.vertexCount(), 1);
    EXPECT_FALSE(f.mapper.integrationRunning());
}

TEST(TsdfFinalisation, TheWholeVolumeIsMeshedOnceAndNotRebuiltWhileFinal)
{
    CountingFixture f;
    f.integrate(3);
    EXPECT_EQ(f.partials, 3);
    f.mapper.finalizeTriangleMesh(true);
    EXPECT_EQ(f.finals, 1);
    EXPECT_TRUE(f.mapper.isMeshFinal());
    EXPECT_FALSE(f.mapper.integrationRunning());
    const int32_t faces = f.sceneFaces();
    EXPECT_GT(faces, 0);
    for (const auto& block : f.mapper.blockList())
        EXPECT_EQ(block.stamp, bv::kStampMeshed);

    // Nothing integrated since: no second build.
    {
        // Taking one face away makes a rebuild visible: a second build would bring the count back
        // to faces, while a skipped one leaves faces - 1.
        std::lock_guard<std::recursive_mutex> lock(f.sceneMesh.lock);
        f.sceneMesh.faces.pop_back();
    }
    f.mapper.finalizeTriangleMesh(true);
    EXPECT_EQ(f.finals, 1);
    EXPECT_EQ(f.sceneFaces(), faces - 1);

    // A new frame publishes partially; the next finalisation builds again.
    f.integrate(1);
    EXPECT_FALSE(f.mapper.isMeshFinal());
    f.mapper.finalizeTriangleMesh(true);
    EXPECT_EQ(f.finals, 2);
    // The new frame shows the same wall from the same pose, so the rebuild restores the removed
    // face and ends at the earlier count.
    EXPECT_EQ(f.sceneFaces(), faces);
}

TEST(TsdfFinalisation, FramesWaitingWhenFinalisationStartsReachTheFinalMesh)
{
    CountingFixture f;
    FirstFrameGate gate(f.mapper);
    f.mapper.integrateDepthFrame(*wallFrameOf(1.0), Pose3f::identity(), true);
    // From here the task is known to stand before its first frame, so none of the three frames can
    // be taken until the release and the pending count is exactly 3.
    gate.waitUntilHeld();
    f.mapper.integrateDepthFrame(*wallFrameOf(2.0), Pose3f::identity(), true);
    f.mapper.integrateDepthFrame(*wallFrameOf(3.0), Pose3f::identity(), true);
    EXPECT_EQ(f.mapper.pendingFrameCount(), 3);
    // The first call posts the finalisation; a waiting second call posts nothing more but returns
    // only once the pending finalisation has run.
    f.mapper.finalizeTriangleMesh(false);
    bool finalWhenReturned = false;
    int32_t framesWhenReturned = -1;
    // The waiting call needs its own thread, because it cannot return while the gate is closed.
    // Its results are read only after join(), which orders the accesses without a lock. Whether it
    // starts before or after the release, one final build is expected.
    std::thread waiter([&] {
        f.mapper.finalizeTriangleMesh(true);
        finalWhenReturned = f.mapper.isMeshFinal();
        framesWhenReturned = f.mapper.integratedFrameCount();
    });
    gate.release();
    waiter.join();
    EXPECT_TRUE(finalWhenReturned);
    EXPECT_EQ(framesWhenReturned, 3);
    f.mapper.waitForQueue();
    EXPECT_EQ(f.finals, 1);
    // The finalisation was requested before any frame was fused, so the three frames appear in the
    // final mesh alone.
    EXPECT_EQ(f.partials, 0);
    EXPECT_EQ(f.mapper.pendingFrameCount(), 0);
    EXPECT_GT(f.sceneFaces(), 0);
    EXPECT_DOUBLE_EQ(f.sceneMesh.meshTime, 1.0); // the newest frame is fused first, the oldest last
}

TEST(TsdfSuccessor, TakesOverTheSceneMeshWithTheSameSettings)
{
    CountingFixture f;
    f.integrate(2);
    f.mapper.setFieldOfViewTangent(0.8f);
    const size_t blocks = f.mapper.blockCount();
    ASSERT_GT(blocks, 0u);

    std::unique_ptr<bv::VolumetricMapper> slot;
    f.mapper.createSuccessor(slot);
    auto* successor = dynamic_cast<bv::TsdfMapper16*>(slot.get());
    ASSERT_NE(successor, nullptr);
    // Both sides must be compared as the MapperBase address: a base subobject may lie at another
    // address than the whole object, and void pointers compare only the raw address.
    EXPECT_EQ(f.sceneMesh.owner, static_cast<void*>(static_cast<MapperBase*>(successor)));
    EXPECT_EQ(successor->blockCount(), 0u);
    EXPECT_EQ(successor->integratedFrameCount(), 0);
    // The tangent was set on the running mapper, not through its options, so copying the options
    // alone would not carry it over.
    EXPECT_EQ(successor->fieldOfViewTangentValue(), 0.8f);
    EXPECT_EQ(successor->mapperOptions().voxelSize, f.mapper.mapperOptions().voxelSize);
    EXPECT_EQ(successor->tsdfOptions().accumulateSums, f.mapper.tsdfOptions().accumulateSums);
    EXPECT_EQ(f.mapper.blockCount(), blocks);

    // The successor publishes into the same scene mesh, through the same callback.
    successor->integrateDepthFrame(*wallFrameOf(7.0), Pose3f::identity(), false);
    EXPECT_DOUBLE_EQ(f.sceneMesh.meshTime, 7.0);
    // Two notifications came from the first mapper and one from the successor.
    EXPECT_EQ(f.partials, 3);

    // A successor of the successor replaces it in the slot.
    successor->createSuccessor(slot);
    EXPECT_NE(slot.get(), nullptr);
    EXPECT_EQ(f.sceneMesh.owner, static_cast<void*>(static_cast<MapperBase*>(
                                     static_cast<bv::TsdfMapper16*>(slot.get()))));

    // A mapper cannot hand itself over into its own slot.
    bv::VolumetricMapper* held = slot.get();
    slot->createSuccessor(slot);
    EXPECT_EQ(slot.get(), held);
}

TEST(TsdfRelease, KeepsOnlyTheVoxels)
{
    for (bool keepSceneMesh : {true, false}) {
        SCOPED_TRACE(keepSceneMesh ? "keeping the scene mesh" : "emptying the scene mesh");
        CountingFixture f;
        f.integrate(2);
        f.mapper.finalizeTriangleMesh(true);
        const int32_t faces = f.sceneFaces();
        ASSERT_GT(faces, 0);
        std::vector<std::vector<Voxel16>> voxels;
        // A deep copy, since the comparison after the release needs values that do not live in the
        // mapper.
        for (const auto& block : f.mapper.blockList())
            voxels.emplace_back(block.voxels.get(), block.voxels.get() + bv::kBlockVoxels);

        f.mapper.releaseWorkingData(keepSceneMesh);
        EXPECT_TRUE(f.mapper.blockMap().empty());
        EXPECT_TRUE(f.mapper.freePositions().empty());
        EXPECT_EQ(f.mapper.pendingFrameCount(), 0);
        EXPECT_FALSE(f.mapper.integrationRunning());
        ASSERT_EQ(f.mapper.blockCount(), voxels.size());
        // Blocks are compared by position, so the release must keep the order of the list as well
        // as the voxels.
        for (size_t i = 0; i < voxels.size(); ++i) {
            const auto& block = f.mapper.blockList()[i];
            EXPECT_EQ(block.mesh, nullptr);
            for (int v = 0; v < bv::kBlockVoxels; ++v)
                ASSERT_TRUE(block.voxels[size_t(v)].x == voxels[i][size_t(v)].x &&
                            block.voxels[size_t(v)].y == voxels[i][size_t(v)].y);
        }
        EXPECT_EQ(f.sceneFaces(), keepSceneMesh ? faces : 0);
        if (!keepSceneMesh) {
            // Clearing a vector keeps its capacity; zero capacity shows that the memory itself was
            // given back.
            EXPECT_EQ(f.sceneMesh.vertices.capacity(), 0u);
        }
    }
}

TEST(TsdfRelease, WithoutTheSceneMeshTheGLResourcesGoToo)
{
    kvgltest::OffscreenGL gl(8, 8);
    bv::MeshRendererVboGLES2 sceneRenderer;
    if (!gl.ready() || !sceneRenderer.initialize(gl.context()))
        GTEST_SKIP() << "no OpenGL on this machine";
    for (bool keepSceneMesh : {true, false}) {
        SCOPED_TRACE(keepSceneMesh ? "keeping the scene mesh" : "emptying the scene mesh");
        SharedMapMesh sceneMesh;
        bv::TsdfMapper16 mapper(nullptr, &sceneMesh, &sceneRenderer, wallOptions(), kvmaptest::facadeTsdfOptions(0));
        mapper.integrateDepthFrame(*wallFrameOf(1.0), Pose3f::identity(), false);
        mapper.finalizeTriangleMesh(true);
        // Without a context to begin with, the check for its removal would pass with nothing
        // released.
        ASSERT_TRUE(mapper.hasOwnGLContext());
        ASSERT_GT(sceneMesh.faceCount(), 0);
        mapper.releaseWorkingData(keepSceneMesh);
        EXPECT_EQ(mapper.hasOwnGLContext(), keepSceneMesh);
        EXPECT_EQ(sceneMesh.faceCount() > 0, keepSceneMesh);
        // The mapper works in a context of its own, so the caller's must be current again
        // afterwards, whether or not the mapper's was destroyed.
        EXPECT_EQ(bv::currentGLContext(), gl.context());
    }
}
