// Extended integrations of the multi-resolution mapper. Two mappers at once: the same voxels as
// two single integrations, queued frames newest first into both, the mesh updates of the two
// mappers, the sources recorded in the other mapper (and released again by subtraction), and a
// missing or foreign other mapper. Side images: they travel with the queued frame and let the
// meshing of that frame carve free space from inside corners alone.

#include "mapping_test_support.h"
#include "multires_test_support.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <tuple>

using namespace bv;
using kvmrtest::MultiResFixture;

namespace multires_dual_test {

// Renders small synthetic depth frames, feeds them to mappers through the dual and side-image
// calls, and checks the results through voxel snapshots, counters and meshes. The dual tests
// compare two linked mappers with mappers fed singly, or follow their frame counters and recorded
// source ids. The side-image tests skip fusion: they place voxels by hand and pass a frame without
// depth, so that only the mesh update can change the outcome. Where a frame is queued, the worker
// is held at a known point until the test has set up its state, and the queue must be drained
// before results are read.
const kvtest::DepthSceneCamera kCamera{80, 60, 70.0f, 70.0f, 40.0f, 30.0f};

// A wall at 2 m (level 1) with a ball at 1 m in front (level 0), seen from pose.
void wallAndBall(DepthFrameData& frame, const Pose3f& pose, double t)
{
    // At the identity pose the centre pixel (40, 30) meets the ball at 1 - 0.15 = 0.85 m, while
    // rays that miss the ball reach the plane z = 2. One frame therefore holds near and far depth,
    // which is what brings two block levels into a single integration.
    kvtest::DepthScene scene;
    scene.planes = {{0, 0, 1, -2.0f}};
    scene.spheres = {{0.0f, 0.0f, 1.0f, 0.15f}};
    kvmaptest::sceneFrame(frame, kCamera, scene, pose, t);
}

using Snapshot = std::map<std::tuple<int32_t, int32_t, int32_t>, std::pair<int32_t, std::vector<int32_t>>>;

// Level and accumulators of every live block by coordinate.
Snapshot snapshotOf(const MultiResTsdfMapper& m)
{
    // The ordered map is keyed by coordinate, so two mappers compare equal even if they created
    // their blocks in a different order. Walking blockMap() instead of blockList() restricts the
    // snapshot to blocks that are still mapped.
    Snapshot out;
    for (const auto& entry : m.blockMap()) {
        const MultiResBlock& b = m.blockList()[size_t(entry.second)];
        auto& s = out[{b.x, b.y, b.z}];
        s.first = b.level;
        // The number of voxels belongs to the block, so the loop asks each block for it. Each
        // voxel adds three integers in a fixed order, and the comparison is exact, without a
        // tolerance.
        for (int32_t i = 0; i < b.voxelCount(); ++i) {
            const MultiResVoxel& v = b.voxels[size_t(i)];
            s.second.insert(s.second.end(), {v.sdfSum, v.weight, v.freeCount});
        }
    }
    return out;
}

// Fuses one frame into a pair of mappers and the same frame into two independent ones, then
// demands identical voxels on both sides. The pose is slightly off the origin, so the transform
// takes part in the result.
TEST(MultiResDual, EqualsTwoSingleIntegrations)
{
    MultiResFixture a, other, singleA, singleOther;
    // Set before integrating, because this id is what the blocks of the other mapper must record
    // as their source.
    a.mapper.mapId = 7;
    DepthFrameData frame;
    const Pose3f pose = Pose3f::fromTranslation(0.01f, -0.02f, 0.0f);
    wallAndBall(frame, pose, 1.0);
    a.mapper.integrateDepthFrameDual(frame, pose, false, &other.mapper, false, true);
    singleA.mapper.integrateDepthFrame(frame, pose, false);
    singleOther.mapper.integrateDepthFrame(frame, pose, false);

    const Snapshot expected = snapshotOf(singleA.mapper);
    // Guards the comparisons below: two empty snapshots would also be equal. The level check does
    // the same for a frame that reached just one block level.
    ASSERT_GT(expected.size(), 50u);
    std::set<int32_t> levels;
    for (const auto& e : expected)
        levels.insert(e.second.first);
    EXPECT_EQ(levels, (std::set<int32_t>{0, 1}));
    EXPECT_EQ(snapshotOf(a.mapper), expected);
    EXPECT_EQ(snapshotOf(other.mapper), snapshotOf(singleOther.mapper));
    EXPECT_EQ(other.mapper.integratedFrameCount(), 1);
    EXPECT_DOUBLE_EQ(other.mapper.lastIntegratedFrameTime(), a.mapper.lastIntegratedFrameTime());
    for (const MultiResBlock& b : other.mapper.blockList()) {
        ASSERT_TRUE(b.sourceIds);
        EXPECT_EQ(*b.sourceIds, std::set<int32_t>{7});
    }
}

// Passing true as the third argument queues the frame. The worker is stopped before it takes its
// first frame, which makes the content of the queue predictable while four frames are handed in.
TEST(MultiResDual, QueuedFramesGoNewestFirstIntoBoth)
{
    MultiResFixture a, other;
    std::mutex mutex;
    std::condition_variable changed;
    bool held = false, open = false;
    std::vector<std::pair<double, double>> times; // (this mapper, other mapper) per frame
    // The probe runs on the worker and records both mappers' times after each frame, so equal
    // pairs show that a frame has reached both before the next one starts. It captures locals by
    // reference and must be removed before they go out of scope.
    a.mapper.setWorkerProbe([&](MapperBase::WorkerEvent e) {
        std::unique_lock<std::mutex> lock(mutex);
        if (e == MapperBase::WorkerEvent::FrameIntegrated)
            times.emplace_back(a.mapper.lastIntegratedFrameTime(), other.mapper.lastIntegratedFrameTime());
        // Once open is set, later frames pass without stopping; until then the worker parks in the
        // wait below, which releases the mutex so that the test thread can go on.
        if (e != MapperBase::WorkerEvent::BeforeTakingFrame || open)
            return;
        held = true;
        changed.notify_all();
        changed.wait(lock, [&] { return open; });
    });
    DepthFrameData frame;
    for (int32_t i = 1; i <= 4; ++i) {
        wallAndBall(frame, Pose3f::identity(), double(i));
        a.mapper.integrateDepthFrameDual(frame, Pose3f::identity(), true, &other.mapper, false, true);
        // Only the first frame has to wait for the worker to arrive at the probe. Frames 2 to 4
        // are then queued against a worker known to be parked.
        if (i > 1)
            continue;
        std::unique_lock<std::mutex> lock(mutex);
        // The time limit turns a worker that never arrives into a test failure instead of a hang.
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(120), [&] { return held; }));
    }
    // The fourth frame overwrote the first; the task has not started taking frames.
    EXPECT_EQ(a.mapper.pendingFrameCount(), 3);
    {
        // The flag changes under the mutex the worker waits with, so the wake-up cannot slip in
        // between its check of open and its sleep.
        std::lock_guard<std::mutex> lock(mutex);
        open = true;
        changed.notify_all();
    }
    // Drain first, then remove the probe, and only then read times: after this the worker no
    // longer appends to it.
    a.mapper.waitForQueue();
    a.mapper.setWorkerProbe(nullptr);
    ASSERT_EQ(times.size(), 3u);
    // Frames 2, 3 and 4 are left in the queue, so the recorded times must fall strictly: 4, then
    // 3, then 2.
    for (size_t i = 0; i < times.size(); ++i) {
        EXPECT_DOUBLE_EQ(times[i].first, times[i].second);
        if (i > 0) {
            EXPECT_LT(times[i].first, times[i - 1].first);
        }
    }
    EXPECT_EQ(a.mapper.integratedFrameCount(), 3);
    EXPECT_EQ(other.mapper.integratedFrameCount(), 3);
}

// Three identical dual calls with periods 2 (this mapper) and 1 (the other) step through the
// cases. The counters, this mapper's first, end at 1/1 after the first call, 2/0 after the second
// and 0/0 after the third.
TEST(MultiResDual, OtherMeshWaitsForBothIntervals)
{
    MapperOptions thisOptions = kvmrtest::plainOptions();
    thisOptions.meshUpdatePeriod = thisOptions.meshUpdatePeriodFirst = 2;
    MapperOptions otherOptions = kvmrtest::plainOptions();
    otherOptions.meshUpdatePeriod = otherOptions.meshUpdatePeriodFirst = 1;
    int32_t thisCalls = 0, otherCalls = 0;
    MultiResFixture a(thisOptions, kvmrtest::plainMultiRes(), [&](OpenGLContextWrapper*, bool) { ++thisCalls; });
    MultiResFixture other(otherOptions, kvmrtest::plainMultiRes(), [&](OpenGLContextWrapper*, bool) { ++otherCalls; });
    // Takes the scene mesh's own lock while reading the face count.
    auto faces = [](MultiResFixture& f) {
        std::lock_guard<std::recursive_mutex> lock(f.sceneMesh.lock);
        return f.sceneMesh.faces.size();
    };
    DepthFrameData frame;
    wallAndBall(frame, Pose3f::identity(), 1.0);

    // This mapper's interval is not reached: neither mesh, whatever the other's counter.
    a.mapper.integrateDepthFrameDual(frame, Pose3f::identity(), false, &other.mapper, false, false);
    EXPECT_EQ(faces(other), 0u);
    // The other mapper has reached its own period of 1 here, yet its counter is not reset, since
    // this mapper stands at 1 of 2.
    EXPECT_EQ(other.mapper.framesSinceMeshUpdateCount(), 1);

    // Both reached, this mapper's mesh off: only the other mesh is rebuilt and published.
    a.mapper.integrateDepthFrameDual(frame, Pose3f::identity(), false, &other.mapper, false, false);
    EXPECT_GT(faces(other), 100u);
    EXPECT_EQ(other.mapper.framesSinceMeshUpdateCount(), 0);
    EXPECT_FALSE(other.mapper.isMeshFinal());
    EXPECT_EQ(faces(a), 0u);
    // The counter stays at 2 because its mesh was not rebuilt; the next call takes it to 3, which
    // still counts as reached.
    EXPECT_EQ(a.mapper.framesSinceMeshUpdateCount(), 2);
    EXPECT_EQ(thisCalls, 0);
    EXPECT_EQ(otherCalls, 0); // the other mapper's owner is not called

    // With this mapper's mesh on, both are rebuilt; only this mapper's owner is called.
    a.mapper.integrateDepthFrameDual(frame, Pose3f::identity(), false, &other.mapper, false, true);
    EXPECT_GT(faces(a), 100u);
    EXPECT_EQ(a.mapper.framesSinceMeshUpdateCount(), 0);
    EXPECT_EQ(other.mapper.framesSinceMeshUpdateCount(), 0);
    EXPECT_EQ(thisCalls, 1);
    EXPECT_EQ(otherCalls, 0);
}

// Two mappers feed a third from overlapping views. Subtracting one of them must free the blocks
// that list it as sole source and merely drop its id from the shared ones.
TEST(MultiResDual, SubtractingAMapperReleasesTheBlocksItAloneFed)
{
    MultiResOptions multiRes = kvmrtest::plainMultiRes();
    // Set before the three mappers are constructed, since each receives the options in its
    // constructor.
    multiRes.recordSourcesAlways = true;
    MultiResFixture a(kvmrtest::plainOptions(), multiRes), b(kvmrtest::plainOptions(), multiRes),
        other(kvmrtest::plainOptions(), multiRes);
    a.mapper.mapId = 7;
    b.mapper.mapId = 5;
    other.mapper.mapId = 9;
    kvtest::DepthScene wall;
    wall.planes = {{0, 0, 1, -1.0f}};
    DepthFrameData frame;
    kvmaptest::sceneFrame(frame, kCamera, wall, Pose3f::identity(), 1.0);
    a.mapper.integrateDepthFrameDual(frame, Pose3f::identity(), false, &other.mapper, false, false);
    // At 1 m the image spans about x = -0.57 to 0.56. Shifted by 0.3 m, the second view spans
    // about -0.27 to 0.86, so there is a strip seen by the first alone, one seen by the second
    // alone and a wide overlap.
    const Pose3f shifted = Pose3f::fromTranslation(0.3f, 0.0f, 0.0f);
    kvmaptest::sceneFrame(frame, kCamera, wall, shifted, 2.0);
    b.mapper.integrateDepthFrameDual(frame, shifted, false, &other.mapper, false, false);

    std::map<std::set<int32_t>, std::vector<MultiResBlockCoord>> bySources;
    for (const auto& entry : other.mapper.blockMap()) {
        const MultiResBlock& block = other.mapper.blockList()[size_t(entry.second)];
        ASSERT_TRUE(block.sourceIds);
        // Coordinates are kept rather than block pointers, so they can still be looked up after
        // the subtraction has released blocks.
        bySources[*block.sourceIds].push_back(entry.first);
    }
    const std::set<int32_t> onlyA{7}, onlyB{5}, both{5, 7};
    // All three groups must be populated, or the loops over them further down would pass without
    // checking anything.
    ASSERT_FALSE(bySources[onlyA].empty());
    ASSERT_FALSE(bySources[onlyB].empty());
    ASSERT_FALSE(bySources[both].empty());
    // Taken before the subtraction; the drop in the count must equal the size of the first group
    // exactly, so no other block may vanish.
    const size_t live = other.mapper.blockMap().size();

    other.mapper.subtractVolume(a.mapper);
    EXPECT_EQ(other.mapper.blockMap().size(), live - bySources[onlyA].size());
    for (const auto& c : bySources[onlyA])
        EXPECT_EQ(other.mapper.findBlock(c), nullptr);
    for (const auto& c : bySources[both]) {
        const MultiResBlock* block = other.mapper.findBlock(c);
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(*block->sourceIds, onlyB);
    }
    for (const auto& c : bySources[onlyB])
        EXPECT_NE(other.mapper.findBlock(c), nullptr);
}

// Each case must leave the same voxels as a plain single integration. For the mapper passed as its
// own partner, the frame count of 1 and the equal accumulators show that the frame is not fused
// twice.
TEST(MultiResDual, MissingOrForeignOtherMapperFusesIntoThisOneAlone)
{
    DepthFrameData frame;
    wallAndBall(frame, Pose3f::identity(), 1.0);
    MultiResFixture single;
    single.mapper.integrateDepthFrame(frame, Pose3f::identity(), false);
    const Snapshot expected = snapshotOf(single.mapper);

    kvmaptest::MapperFixture<BVVector3<short>> tsdf(kvmaptest::facadeMapperOptions(1), kvmaptest::facadeTsdfOptions(1));
    struct Case {
        const char* name;
        VolumetricMapper* other;
    };
    MultiResFixture a, b, c;
    const std::pair<MultiResFixture*, Case> cases[] = {
        {&a, {"null", nullptr}}, {&b, {"voxel-block mapper", &tsdf.mapper}}, {&c, {"itself", &c.mapper}}};
    for (const auto& entry : cases) {
        MultiResTsdfMapper& m = entry.first->mapper;
        m.integrateDepthFrameDual(frame, Pose3f::identity(), false, entry.second.other, true, true);
        EXPECT_EQ(m.integratedFrameCount(), 1) << entry.second.name;
        EXPECT_EQ(snapshotOf(m), expected) << entry.second.name;
    }
    // The mapper of the other kind must stay untouched: no blocks and no counted frame.
    EXPECT_EQ(tsdf.mapper.blockCount(), 0u);
    EXPECT_EQ(tsdf.mapper.integratedFrameCount(), 0);
}

// One cell of eight level-2 blocks, the z-low corners inside and the z-high ones seen only as
// free space: with free space per cell, the cell is meshed only when the frame came with weight
// and normal images (then inside corners alone make free corners outside).
struct InsideBelowFreeAbove {
    // Members are built in declaration order, so the mapper needs its options first; the lambdas
    // in the initialiser list are called on the spot to supply them.
    MultiResFixture f;
    DepthFrameData frame;
    std::vector<float> weights = std::vector<float>(size_t(kCamera.width * kCamera.height), 1.0f);
    std::vector<float> normals = std::vector<float>(size_t(3 * kCamera.width * kCamera.height), 0.0f);
    InsideBelowFreeAbove()
        : f([] {
              MapperOptions o = kvmrtest::plainOptions();
              o.meshUpdatePeriod = o.meshUpdatePeriodFirst = 1;
              return o;
          }(),
            [] {
                MultiResOptions m = kvmrtest::plainMultiRes();
                m.freeSpaceMode = 1;
                return m;
            }())
    {
        for (int32_t i = 0; i < 8; ++i) {
            // The bits of i give the corner: i = 5 becomes (1, 0, 1), a z-high block. The first
            // four values of i are the inside corners with z = 0.
            const int32_t x = i & 1, y = (i >> 1) & 1, z = i >> 2;
            MultiResBlock& b = f.mapper.mutableBlock(f.mapper.createBlock({x, y, z}, 2));
            b.voxels[0] = z == 0 ? kvmrtest::voxelOf(-0.5f, 1) : kvmrtest::voxelOf(0.5f, 1, 16);
        }
        // A frame without valid depth: nothing is fused, the mesh update still runs.
        kvmaptest::makeDepthFrame(frame, kvmaptest::intrinsicsOf(kCamera),
                                  std::vector<float>(size_t(kCamera.width * kCamera.height), 0.0f), 1.0);
    }
    // The row stride is in bytes: one float per pixel gives 80 * 4 = 320, and three per pixel give
    // 960 for the normals. Both views point into this fixture's vectors and are valid only as long
    // as it lives.
    ImageView weightView() const { return {kCamera.width, kCamera.height, int64_t(kCamera.width * 4), weights.data()}; }
    ImageView normalView() const
    {
        return {kCamera.width, kCamera.height, int64_t(kCamera.width * 12), normals.data()};
    }
    // Waits for the worker before looking at the mesh, and reports 0 both for a missing block and
    // for a block without a mesh.
    size_t trianglesAfterRemesh()
    {
        f.mapper.waitForQueue();
        const MultiResBlock* b = f.mapper.findBlock({0, 0, 0});
        return b && b->mesh ? b->mesh->triangles.size() : 0;
    }
    // The frame fuses nothing, so the test flags the block for remeshing itself. The lookup throws
    // if the block does not exist.
    void markDirty() { f.mapper.mutableBlock(f.mapper.blockMap().at({0, 0, 0})).dirty = true; }
};

TEST(MultiResExtended, SideImagesLetInsideCornersAloneCarveFreeSpace)
{
    struct Case {
        const char* name;
        bool weights;
        bool normals;
        size_t triangles;
    };
    // With the four z-low corners inside, the surface crosses the four vertical edges of the cell,
    // a quad of two triangles. Either image alone gives the same 0 as none at all.
    const Case cases[] = {{"weights and normals", true, true, 2},
                          {"weights only", true, false, 0},
                          {"normals only", false, true, 0},
                          {"none", false, false, 0}};
    for (const Case& c : cases) {
        // A new fixture per case keeps a mesh from one combination out of the next.
        InsideBelowFreeAbove s;
        s.markDirty();
        s.f.mapper.integrateDepthFrameWithNormals(s.frame, Pose3f::identity(), false,
                                                  c.weights ? s.weightView() : ImageView{}, ImageView{},
                                                  c.normals ? s.normalView() : ImageView{}, 0.5f, 7.0f);
        EXPECT_EQ(s.trianglesAfterRemesh(), c.triangles) << c.name;
        // The two numbers are kept in every case, including the one where no image is passed.
        EXPECT_FLOAT_EQ(s.f.mapper.sideFloatAValue(), 0.5f);
        EXPECT_FLOAT_EQ(s.f.mapper.sideFloatBValue(), 7.0f);
        EXPECT_FALSE(s.f.mapper.sideImagesBound()) << c.name; // only while their frame is worked on
    }
}

// The queued call gets views of local copies that are destroyed while the worker is held. Two
// triangles at the end mean the queued frame brought its own weights and normals along.
TEST(MultiResExtended, SideImagesTravelWithTheQueuedFrame)
{
    InsideBelowFreeAbove s;
    s.markDirty();
    {
        kvmrtest::Gate gate(s.f.mapper);
        {
            // The caller's images are gone before the queued frame is worked on.
            std::vector<float> weights(s.weights), normals(s.normals);
            const ImageView w{kCamera.width, kCamera.height, int64_t(kCamera.width * 4), weights.data()};
            const ImageView n{kCamera.width, kCamera.height, int64_t(kCamera.width * 12), normals.data()};
            s.f.mapper.integrateDepthFrameWithNormals(s.frame, Pose3f::identity(), true, w, ImageView{}, n, 0.2f,
                                                      4.0f);
            // Must succeed before the copies go out of scope, so that they are destroyed with the
            // worker already stopped.
            ASSERT_TRUE(gate.waitUntilHeld());
        }
        gate.release();
    }
    EXPECT_EQ(s.trianglesAfterRemesh(), 2u);
}

} // namespace multires_dual_test
