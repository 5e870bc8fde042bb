// The frame integration spreads its steps over the processors the process may run on (bands of
// rows, block look-ups, the mask beside the allocation, the block update); what it makes must not
// depend on how many there are. Frames of a room with a sphere, with a model depth that disagrees
// in places and a second mapper, are fused once with the process held to one processor and once on
// all of them: every block record, voxel, link and stamp, and the index, come out the same.

#include "mapping_test_support.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <unistd.h>

#include <cmath>
#include <memory>
#include <vector>

using kvmaptest::MapperFixture;

namespace {

const kvtest::DepthSceneCamera kCamera{320, 240, 260.0f, 260.0f, 159.5f, 119.5f};
constexpr int kFrames = 6;

// Holds the process to the first processor of its mask while it lives.
class OneProcessor
{
public:
    OneProcessor()
    {
        CPU_ZERO(&saved);
        held = sched_getaffinity(getpid(), sizeof saved, &saved) == 0 && CPU_COUNT(&saved) > 1;
        if (!held)
            return;
        cpu_set_t one;
        CPU_ZERO(&one);
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
            if (CPU_ISSET(cpu, &saved)) {
                CPU_SET(cpu, &one);
                break;
            }
        held = sched_setaffinity(getpid(), sizeof one, &one) == 0;
    }
    ~OneProcessor()
    {
        if (held)
            sched_setaffinity(getpid(), sizeof saved, &saved);
    }
    bool holds() const { return held; }

private:
    cpu_set_t saved;
    bool held = false;
};

int allowedProcessors()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    return sched_getaffinity(getpid(), sizeof set, &set) == 0 ? CPU_COUNT(&set) : 0;
}

template <typename Voxel>
struct Fused {
    std::unique_ptr<MapperFixture<Voxel>> first, second;
};

// The frames fused into a mapper and, from the fourth on, into a second one at once; the model
// depth of every other frame lies 10 cm behind the measurement in the left half of the image.
template <typename Voxel>
Fused<Voxel> fuseRoom(int kind)
{
    bv::MapperOptions options = kvmaptest::facadeMapperOptions(kind, 0.02f);
    options.applyLensDistortion = false;
    Fused<Voxel> out;
    out.first = std::make_unique<MapperFixture<Voxel>>(options, kvmaptest::facadeTsdfOptions(kind));
    out.second = std::make_unique<MapperFixture<Voxel>>(options, kvmaptest::facadeTsdfOptions(kind));
    kvtest::DepthScene scene;
    scene.planes = {{0, 0, 1, -3.2f}, {1, 0, 0, 1.5f}, {0, 1, 0, 0.9f}};
    scene.spheres = {{0.2f, 0.1f, 1.6f, 0.35f}};
    for (int i = 0; i < kFrames; ++i) {
        const float a = 0.12f * float(i);
        const Pose3f pose = kvmaptest::lookAt({0.3f * std::sin(a), -0.1f + 0.03f * float(i), -0.2f},
                                              {0.2f, 0.1f, 1.6f});
        DepthFrameData frame;
        kvmaptest::sceneFrame(frame, kCamera, scene, pose, 1.0 + i);
        std::vector<float> model;
        if (i % 2 == 1) {
            model.assign(size_t(kCamera.width) * size_t(kCamera.height), kvmaptest::kNaN);
            for (int32_t y = 0; y < kCamera.height; ++y)
                for (int32_t x = 0; x < kCamera.width / 2; ++x) {
                    const float mm = *frame.millimeterImage.pixelAt(x, y);
                    if (mm > 0.0f)
                        model[size_t(y) * size_t(kCamera.width) + size_t(x)] = mm * 0.001f + 0.1f;
                }
        }
        out.first->mapper.integrateFrame(frame, model, pose, i >= 3 ? &out.second->mapper : nullptr);
    }
    return out;
}

template <typename Voxel>
void expectSameVolume(const bv::TsdfMapper<Voxel>& a, const bv::TsdfMapper<Voxel>& b)
{
    ASSERT_EQ(a.blockList().size(), b.blockList().size());
    ASSERT_EQ(a.blockMap().size(), b.blockMap().size());
    for (const auto& entry : a.blockMap()) {
        const auto other = b.blockMap().find(entry.first);
        ASSERT_NE(other, b.blockMap().end());
        EXPECT_EQ(other->second, entry.second);
    }
    size_t differing = 0;
    for (size_t i = 0; i < a.blockList().size(); ++i) {
        const auto& x = a.blockList()[i];
        const auto& y = b.blockList()[i];
        bool same = bv::BlockIndexEqual()(x.index, y.index) && x.neighbors == y.neighbors && x.stamp == y.stamp &&
                    x.coarseOnly == y.coarseOnly && x.closestDepth == y.closestDepth;
        for (int v = 0; v < bv::kBlockVoxels && same; ++v)
            same = x.voxels[size_t(v)].x == y.voxels[size_t(v)].x && x.voxels[size_t(v)].y == y.voxels[size_t(v)].y &&
                   x.voxels[size_t(v)].z == y.voxels[size_t(v)].z;
        differing += same ? 0 : 1;
    }
    EXPECT_EQ(differing, 0u);
}

template <typename Voxel>
void checkKind(int kind)
{
    Fused<Voxel> alone;
    {
        OneProcessor one;
        ASSERT_TRUE(one.holds());
        ASSERT_EQ(allowedProcessors(), 1);
        alone = fuseRoom<Voxel>(kind);
    }
    ASSERT_GT(allowedProcessors(), 1);
    const Fused<Voxel> all = fuseRoom<Voxel>(kind);
    // Enough blocks for every thread to have some, and voxels that were written.
    ASSERT_GT(all.first->mapper.blockCount(), 1000u);
    ASSERT_GT(all.second->mapper.blockCount(), 500u);
    expectSameVolume(alone.first->mapper, all.first->mapper);
    expectSameVolume(alone.second->mapper, all.second->mapper);
}

} // namespace

TEST(TsdfThreadCount, OneProcessorAndAllMakeTheSameVolumeInBothVoxelKinds)
{
    if (allowedProcessors() < 2)
        GTEST_SKIP() << "one processor only: nothing to compare";
    {
        SCOPED_TRACE("16-bit");
        checkKind<BVVector3<short>>(0);
    }
    {
        SCOPED_TRACE("32-bit");
        checkKind<BVVector3<int>>(1);
    }
}
