// The recorded TUM fr1/rpy stretches fused with their ground-truth poses (every few frames, voxel
// 4 m / 256): the final mesh of each (written as PLY next to the test's scratch files for
// review), a volume imported under the identity equal to itself voxel for voxel and under a 10°
// rotation meshing within one voxel of the original mesh rotated, and the other stretch's volume
// added and subtracted again leaving the first bit for bit. Skipped without the recordings.

#include "tsdf_meshing_support.h"

#include "kvtest/TumStretch.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <unordered_map>

namespace {

using Voxel32 = BVVector3<int>;
constexpr float kVoxel = 4.0f / 256.0f;
constexpr size_t kSlowStep = 8; // of 240 frames
constexpr size_t kFastStep = 4; // of 88 frames

bv::MapperOptions tumOptions()
{
    bv::MapperOptions o = kvmaptest::facadeMapperOptions(1, kVoxel);
    o.applyLensDistortion = false;
    o.meshUpdatePeriod = o.meshUpdatePeriodFirst = std::numeric_limits<int32_t>::max();
    return o;
}

struct FusedStretch {
    SharedMapMesh sceneMesh;
    std::unique_ptr<bv::TsdfMapper32> mapper;
    int32_t frames = 0;
};

// Fuses every step-th frame of the stretch at path; null mapper when the recording is absent.
std::unique_ptr<FusedStretch> fuse(const std::string& path, size_t step)
{
    auto out = std::make_unique<FusedStretch>();
    kvtest::TumStretch tum;
    if (!tum.open(path) || !tum.hasGroundTruth())
        return out;
    out->mapper = std::make_unique<bv::TsdfMapper32>(nullptr, &out->sceneMesh, nullptr, tumOptions(),
                                                     kvmaptest::facadeTsdfOptions(1));
    for (size_t i = 0; i < tum.size(); i += step) {
        DepthFrameData frame;
        Pose3f pose;
        if (!tum.loadDepth(i, frame.millimeterImage) || !tum.groundTruthPose(tum.frame(i).depthTime, pose))
            continue;
        frame.metadata.intrinsics = frame.metadata.recordedIntrinsics = kvtest::TumStretch::intrinsics();
        frame.metadata.depthSource = kDepthSourcePlain;
        frame.metadata.timestamp = frame.metadata.recordedTimestamp = tum.frame(i).depthTime;
        out->mapper->integrateDepthFrame(frame, pose, false);
        ++out->frames;
    }
    return out;
}

// The distances from the vertices of a to the nearest vertex of b, capped at two voxels (b's
// vertices hashed into cells of one voxel; neighbours searched up to two cells away).
std::vector<float> nearestDistances(const bv::BigMesh& a, const bv::BigMesh& b)
{
    auto key = [](int x, int y, int z) { return (int64_t(x) * 73856093) ^ (int64_t(y) * 19349663) ^ (int64_t(z) * 83492791); };
    std::unordered_multimap<int64_t, size_t> cells;
    for (size_t i = 0; i < b.vertices.size(); ++i) {
        const auto& q = b.vertices[i];
        cells.insert({key(int(std::floor(q.x / kVoxel)), int(std::floor(q.y / kVoxel)), int(std::floor(q.z / kVoxel))), i});
    }
    std::vector<float> out;
    for (const auto& p : a.vertices) {
        const int cx = int(std::floor(p.x / kVoxel)), cy = int(std::floor(p.y / kVoxel)), cz = int(std::floor(p.z / kVoxel));
        float best = 2.0f * kVoxel * 2.0f * kVoxel;
        for (int dz = -2; dz <= 2; ++dz)
            for (int dy = -2; dy <= 2; ++dy)
                for (int dx = -2; dx <= 2; ++dx) {
                    const auto range = cells.equal_range(key(cx + dx, cy + dy, cz + dz));
                    for (auto it = range.first; it != range.second; ++it) {
                        const auto& q = b.vertices[it->second];
                        const float ex = p.x - q.x, ey = p.y - q.y, ez = p.z - q.z;
                        best = std::min(best, ex * ex + ey * ey + ez * ez);
                    }
                }
        out.push_back(std::sqrt(best));
    }
    return out;
}

float shareFartherThan(const std::vector<float>& distances, float limit)
{
    size_t far = 0;
    for (float d : distances)
        far += d >= limit ? 1 : 0;
    return float(far) / float(std::max<size_t>(1, distances.size()));
}

bool sameLiveVoxels(const bv::TsdfMapper32& a, const bv::TsdfMapper32& b)
{
    for (const auto& [index, position] : a.blockMap()) {
        const auto* other = b.findBlock(index);
        if (!other)
            return false;
        const auto& block = a.blockList()[size_t(position)];
        for (int v = 0; v < bv::kBlockVoxels; ++v)
            if (block.voxels[size_t(v)].x != other->voxels[size_t(v)].x ||
                block.voxels[size_t(v)].y != other->voxels[size_t(v)].y ||
                block.voxels[size_t(v)].z != other->voxels[size_t(v)].z)
                return false;
    }
    return true;
}

} // namespace

TEST(TsdfTumVolumes, FinalMeshesImportAndVolumeAlgebraOnRecordedFrames)
{
    auto slow = fuse(kvtest::TumStretch::slowStretchPath(), kSlowStep);
    if (!slow->mapper)
        GTEST_SKIP() << "no TUM stretch at " << kvtest::TumStretch::slowStretchPath();
    auto fast = fuse(kvtest::TumStretch::fastStretchPath(), kFastStep);
    ASSERT_TRUE(fast->mapper);
    ASSERT_GT(slow->frames, 20);
    ASSERT_GT(fast->frames, 15);

    // Final meshes, kept for review.
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / "kv_mapping_tum";
    std::filesystem::create_directories(dir);
    for (auto* s : {slow.get(), fast.get()}) {
        s->mapper->finalizeTriangleMesh(true);
        ASSERT_TRUE(s->mapper->isMeshFinal());
        std::lock_guard<std::recursive_mutex> lock(s->sceneMesh.lock);
        EXPECT_GT(s->sceneMesh.faceCount(), 50000);
        std::string error;
        EXPECT_TRUE(s->sceneMesh.writePly((dir / (s == slow.get() ? "tum_fr1_rpy.ply" : "tum_fr1_rpy_fast.ply")).string(),
                                          true, &error))
            << error;
    }

    // Under the identity the import equals the volume itself.
    SharedMapMesh scratch;
    bv::TsdfMapper32 imported(nullptr, &scratch, nullptr, tumOptions(), kvmaptest::facadeTsdfOptions(1));
    imported.importVolume(*slow->mapper, Pose3f::identity());
    EXPECT_TRUE(sameLiveVoxels(*slow->mapper, imported));

    // Under a 10° rotation about the vertical the mesh stays within a voxel of the original's.
    bv::BigMesh original;
    slow->mapper->remeshBlocks(true);
    slow->mapper->buildMesh(original, nullptr);
    const float angle = 10.0f * 3.14159265f / 180.0f;
    BVMatrix3<float> r;
    r(0, 0) = std::cos(angle); r(0, 1) = 0; r(0, 2) = std::sin(angle);
    r(1, 0) = 0;               r(1, 1) = 1; r(1, 2) = 0;
    r(2, 0) = -std::sin(angle); r(2, 1) = 0; r(2, 2) = std::cos(angle);
    const Pose3f rotation = Pose3f::fromRotationAndTranslation(r, {0, 0, 0});
    imported.importVolume(*slow->mapper, rotation);
    bv::BigMesh rotated;
    imported.buildMesh(rotated, nullptr);
    original.transform(rotation);
    const std::vector<float> there = nearestDistances(rotated, original);
    const std::vector<float> back = nearestDistances(original, rotated);
    // Inside the observed surface the meshes agree within a voxel; along the borders of what
    // was observed the interpolation blends observed voxels with unobserved ones (weight 0 or
    // free space), which moves a few border vertices farther: at most 5 % either way.
    constexpr float kBorderShare = 0.05f;
    EXPECT_LT(shareFartherThan(there, kVoxel), kBorderShare);
    EXPECT_LT(shareFartherThan(back, kVoxel), kBorderShare);
    EXPECT_GT(rotated.faceCount(), original.faceCount() / 2);

    // The fast stretch's volume added and withdrawn again leaves the slow one bit for bit.
    const auto before = kvmaptest::snapshotOf(*slow->mapper);
    slow->mapper->addVolume(*fast->mapper);
    slow->mapper->subtractVolume(*fast->mapper);
    const auto after = kvmaptest::snapshotOf(*slow->mapper);
    // Blocks that were allocated but never observed (every voxel zero) are removed once the
    // withdrawal leaves them without weight; every other block is back bit for bit.
    bool same = true;
    size_t emptyRemoved = 0;
    for (const auto& [index, voxels] : before) {
        const auto found = after.find(index);
        if (found == after.end()) {
            ++emptyRemoved;
            for (const auto& v : voxels)
                same = same && v.x == 0 && v.y == 0 && v.z == 0;
            continue;
        }
        for (size_t i = 0; i < voxels.size(); ++i)
            same = same && voxels[i].x == found->second[i].x && voxels[i].y == found->second[i].y &&
                   voxels[i].z == found->second[i].z;
    }
    EXPECT_TRUE(same);
    EXPECT_LT(emptyRemoved, before.size() / 10);
}
