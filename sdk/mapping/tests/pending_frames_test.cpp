// The hand-off of frames to the mapper's queue, with the integration task held at a gate so that
// every interleaving is set up in lock-step: the ring keeps the three newest frames, synchronous
// calls wait only for work they posted, reset drops what is pending, a frame pushed while the task
// ends is still integrated, and the side images of the weighted calls travel with their frame.

#include "mapping_test_support.h"

#include "kvtest/Eventually.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

using bv::MapperBase;
using kvmaptest::MapperFixture;

namespace {

using Voxel16 = BVVector3<short>;
constexpr std::chrono::seconds kGenerous(120);

// Holds the integration task at the nth report of one event until released, and records the
// times of the frames it integrated (read by the test after waitForQueue).
class GatedProbe
{
public:
    GatedProbe(MapperBase& mapper, MapperBase::WorkerEvent gated, int occurrence = 1)
        : m_mapper(mapper), m_gated(gated), m_occurrence(occurrence)
    {
        mapper.setWorkerProbe([this](MapperBase::WorkerEvent event) { report(event); });
    }
    ~GatedProbe()
    {
        release();
        m_mapper.waitForQueue();
        m_mapper.setWorkerProbe(nullptr);
    }

    // True once the task waits at the gate.
    bool waitUntilHeld()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, kGenerous, [this] { return m_held; });
    }
    void release()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_open = true;
        m_changed.notify_all();
    }
    const std::vector<double>& integratedTimes() const { return m_times; }

private:
    void report(MapperBase::WorkerEvent event)
    {
        if (event == MapperBase::WorkerEvent::FrameIntegrated)
            m_times.push_back(m_mapper.lastIntegratedFrameTime());
        if (event != m_gated || ++m_seen != m_occurrence)
            return;
        std::unique_lock<std::mutex> lock(m_mutex);
        m_held = true;
        m_changed.notify_all();
        m_changed.wait(lock, [this] { return m_open; });
    }

    MapperBase& m_mapper;
    const MapperBase::WorkerEvent m_gated;
    const int m_occurrence;
    int m_seen = 0; // queue thread only
    std::vector<double> m_times;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_held = false;
    bool m_open = false;
};

const kvtest::DepthSceneCamera kSmallCamera{16, 12, 14.0f, 14.0f, 8.0f, 6.0f};

// A frame of a wall at 1 m at time t.
std::unique_ptr<DepthFrameData> wallFrame(double t)
{
    auto frame = std::make_unique<DepthFrameData>();
    kvmaptest::makeDepthFrame(*frame, kvmaptest::intrinsicsOf(kSmallCamera),
                              std::vector<float>(size_t(kSmallCamera.width * kSmallCamera.height), 1000.0f), t);
    return frame;
}

struct QueueFixture : MapperFixture<Voxel16> {
    QueueFixture() : MapperFixture<Voxel16>(options(), kvmaptest::facadeTsdfOptions(0)) {}
    static bv::MapperOptions options()
    {
        bv::MapperOptions o = kvmaptest::facadeMapperOptions(0);
        o.applyLensDistortion = false;
        return o;
    }
    void submit(double t, bool async) { mapper.integrateDepthFrame(*wallFrame(t), Pose3f::identity(), async); }
};

} // namespace

TEST(MapperPendingFrames, FourSubmitsWhileBusyIntegrateTheThreeNewestNewestFirst)
{
    QueueFixture f;
    GatedProbe gate(f.mapper, MapperBase::WorkerEvent::BeforeTakingFrame);
    f.submit(1.0, true);
    ASSERT_TRUE(gate.waitUntilHeld());
    for (double t : {2.0, 3.0, 4.0})
        f.submit(t, true);
    EXPECT_EQ(f.mapper.pendingFrameCount(), 3);
    gate.release();
    f.mapper.waitForQueue();
    EXPECT_EQ(gate.integratedTimes(), (std::vector<double>{4.0, 3.0, 2.0}));
    EXPECT_EQ(f.mapper.integratedFrameCount(), 3);
    EXPECT_EQ(f.mapper.pendingFrameCount(), 0);
    EXPECT_FALSE(f.mapper.integrationRunning());
}

TEST(MapperPendingFrames, SynchronousCallsWaitOnlyForTheTaskTheyPosted)
{
    QueueFixture f;
    {
        GatedProbe gate(f.mapper, MapperBase::WorkerEvent::BeforeTakingFrame);
        f.submit(1.0, true);
        ASSERT_TRUE(gate.waitUntilHeld());
        // A task is in flight: the synchronous call only adds its frame and returns.
        std::future<void> second = std::async(std::launch::async, [&f] { f.submit(2.0, false); });
        ASSERT_EQ(second.wait_for(kGenerous), std::future_status::ready);
        EXPECT_EQ(f.mapper.integratedFrameCount(), 0);
        gate.release();
        f.mapper.waitForQueue();
        EXPECT_EQ(gate.integratedTimes(), (std::vector<double>{2.0, 1.0}));
    }
    // Idle: the call posts the task and returns after it has run.
    f.submit(3.0, false);
    EXPECT_EQ(f.mapper.integratedFrameCount(), 3);
    EXPECT_EQ(f.mapper.lastIntegratedFrameTime(), 3.0);
    EXPECT_GT(f.mapper.blockCount(), 0u);
}

TEST(MapperPendingFrames, ResetDropsPendingFramesAndEmptiesTheVolume)
{
    QueueFixture f;
    f.mapper.reset(); // never integrated: one empty pass of the queue
    f.mapper.setFieldOfViewTangent(0.5f);
    f.submit(0.5, false);
    ASSERT_GT(f.mapper.blockCount(), 0u);
    {
        GatedProbe gate(f.mapper, MapperBase::WorkerEvent::BeforeTakingFrame);
        f.submit(1.0, true);
        ASSERT_TRUE(gate.waitUntilHeld());
        f.submit(2.0, true);
        f.submit(3.0, true);
        std::thread resetter([&f] { f.mapper.reset(); });
        ASSERT_TRUE(kvtest::eventually([&f] { return f.mapper.abortRequested(); }, kGenerous));
        gate.release();
        resetter.join();
        EXPECT_TRUE(gate.integratedTimes().empty());
    }
    EXPECT_EQ(f.mapper.pendingFrameCount(), 0);
    EXPECT_EQ(f.mapper.blockCount(), 0u);
    EXPECT_EQ(f.mapper.integratedFrameCount(), 0);
    EXPECT_EQ(f.mapper.lastIntegratedFrameTime(), 0.0);
    EXPECT_FALSE(f.mapper.abortRequested());
    EXPECT_FLOAT_EQ(f.mapper.fieldOfViewTangentValue(), 0.5f);
    // The next frame builds the volume from scratch.
    f.submit(4.0, false);
    EXPECT_EQ(f.mapper.integratedFrameCount(), 1);
    EXPECT_GT(f.mapper.blockCount(), 0u);
}

TEST(MapperPendingFrames, AFramePushedWhileTheTaskEndsIsIntegrated)
{
    QueueFixture f;
    GatedProbe gate(f.mapper, MapperBase::WorkerEvent::RingFoundEmpty);
    f.submit(1.0, true);
    // The task found the ring empty but has not cleared its flag: the call posts nothing.
    ASSERT_TRUE(gate.waitUntilHeld());
    EXPECT_TRUE(f.mapper.integrationRunning());
    f.submit(2.0, true);
    gate.release();
    f.mapper.waitForQueue();
    EXPECT_EQ(gate.integratedTimes(), (std::vector<double>{1.0, 2.0}));
    EXPECT_EQ(f.mapper.pendingFrameCount(), 0);
    EXPECT_FALSE(f.mapper.integrationRunning());
}

TEST(MapperPendingFrames, SideImagesTravelWithTheirFrame)
{
    // The coarse voxels take the pixel weight (0.5 → increment 32); a caller that overwrites and
    // frees its image right after an asynchronous call must not change what is integrated.
    const size_t pixels = size_t(kSmallCamera.width * kSmallCamera.height);
    QueueFixture f;
    {
        GatedProbe gate(f.mapper, MapperBase::WorkerEvent::BeforeTakingFrame);
        f.submit(0.5, true);
        ASSERT_TRUE(gate.waitUntilHeld());
        {
            std::vector<float> weights(pixels, 0.5f);
            const bv::ImageView view{kSmallCamera.width, kSmallCamera.height,
                                     int64_t(kSmallCamera.width * sizeof(float)), weights.data()};
            f.mapper.integrateDepthFrameDualWeighted(*wallFrame(1.0), Pose3f::identity(), true, nullptr, false,
                                                     false, view, 3);
            std::fill(weights.begin(), weights.end(), 0.0f);
        }
        gate.release();
        f.mapper.waitForQueue();
        // Both frames waited; the weighted one is the newer.
        ASSERT_EQ(gate.integratedTimes(), (std::vector<double>{1.0, 0.5}));
    }
    EXPECT_EQ(f.mapper.frameWeight(), 3);
    int coarseSeen = 0;
    for (const auto& block : f.mapper.blockList())
        if (block.coarse().y > 0) {
            ++coarseSeen;
            // 32 from the weighted frame, 1 from the plain frame at 1 m.
            EXPECT_EQ(block.coarse().y, 33);
        }
    EXPECT_GT(coarseSeen, 0);
}

TEST(MapperPendingFrames, NormalsAndMaskSelectTheNormalRule)
{
    const size_t pixels = size_t(kSmallCamera.width * kSmallCamera.height);
    struct Case {
        uint8_t mask;
        bool updated;
    };
    for (const Case c : {Case{1, true}, Case{0, false}}) {
        SCOPED_TRACE(int(c.mask));
        QueueFixture f;
        std::vector<float> weights(pixels, 0.0f);
        std::vector<uint8_t> mask(pixels, c.mask);
        std::vector<float> normals;
        for (size_t i = 0; i < pixels; ++i)
            normals.insert(normals.end(), {0.0f, 0.0f, -1.0f});
        const int32_t w = kSmallCamera.width, h = kSmallCamera.height;
        f.mapper.integrateDepthFrameWithNormals(*wallFrame(1.0), Pose3f::identity(), false,
                                                {w, h, int64_t(w * sizeof(float)), weights.data()},
                                                {w, h, int64_t(w), mask.data()},
                                                {w, h, int64_t(3 * w * sizeof(float)), normals.data()}, 0.0f, 0.0f);
        ASSERT_GT(f.mapper.blockCount(), 0u);
        int updated = 0, plainWeights = 0;
        for (const auto& block : f.mapper.blockList())
            for (int i = 0; i < bv::kBlockVoxels; ++i) {
                const int weight = block.voxels[size_t(i)].y;
                updated += weight > 0;
                // The plain rule gives weight 1 at 1 m; the normal rule at least 0.1 · 327.
                plainWeights += weight > 0 && weight < 32;
            }
        EXPECT_EQ(updated > 0, c.updated);
        EXPECT_EQ(plainWeights, 0);
    }
}

TEST(MapperIntegrationTask, PublishesAfterTheFirstPeriodThenEveryPeriod)
{
    // First update after meshUpdatePeriodFirst (1) frame, then every meshUpdatePeriod (3), counted
    // across task runs.
    bv::MapperOptions o = QueueFixture::options();
    o.meshUpdatePeriodFirst = 1;
    o.meshUpdatePeriod = 3;
    SharedMapMesh sceneMesh;
    std::vector<std::pair<double, bool>> published; // (mesh time, final flag), queue thread
    bv::TsdfMapper16 mapper(
        [&](bv::OpenGLContextWrapper*, bool finalMesh) {
            std::lock_guard<std::recursive_mutex> lock(sceneMesh.lock);
            published.push_back({sceneMesh.meshTime, finalMesh});
        },
        &sceneMesh, nullptr, o, kvmaptest::facadeTsdfOptions(0));
    for (int i = 1; i <= 8; ++i)
        mapper.integrateDepthFrame(*wallFrame(double(i)), Pose3f::identity(), false);
    const std::vector<std::pair<double, bool>> expected = {{1.0, false}, {4.0, false}, {7.0, false}};
    EXPECT_EQ(published, expected);
    EXPECT_FALSE(mapper.isMeshFinal());
    EXPECT_EQ(mapper.framesSinceMeshUpdateCount(), 1);
    EXPECT_EQ(mapper.integratedFrameCount(), 8);
    // The update after frame 7 restarted the stamps: frame 8 marked every block of the wall with 0.
    ASSERT_GT(mapper.blockCount(), 0u);
    for (const auto& block : mapper.blockList())
        EXPECT_EQ(block.stamp, 0);
}

TEST(MapperIntegrationTask, DestructionWaitsForARunningTask)
{
    auto fixture = std::make_unique<QueueFixture>();
    std::mutex mutex;
    std::condition_variable changed;
    bool held = false, open = false;
    fixture->mapper.setWorkerProbe([&](MapperBase::WorkerEvent event) {
        if (event != MapperBase::WorkerEvent::FrameIntegrated)
            return;
        std::unique_lock<std::mutex> lock(mutex);
        held = true;
        changed.notify_all();
        changed.wait(lock, [&] { return open; });
    });
    fixture->submit(1.0, true);
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, kGenerous, [&] { return held; }));
    }
    // The task is inside its loop; the destructor must wait for it before the volume goes.
    std::thread destroyer([&fixture] { fixture.reset(); });
    {
        std::lock_guard<std::mutex> lock(mutex);
        open = true;
        changed.notify_all();
    }
    destroyer.join();
    EXPECT_EQ(fixture, nullptr);
}
