#pragma once

// Small fixtures of the mapping tests: the public dense mapper's option values for both voxel
// kinds, depth frames from millimetre images, look-at poses and voxel snapshots.

#include "frames/depth/DepthFrameData.h"
#include "mapping/TsdfMapper.h"
#include "render/scene/SharedMapMesh.h"

#include "kvtest/SyntheticDepthScene.h"

#include <cmath>
#include <limits>
#include <map>
#include <tuple>
#include <vector>

namespace kvmaptest {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// The options the public dense mapper passes for voxel kind 0 (16-bit) and 1 (32-bit).
inline bv::MapperOptions facadeMapperOptions(int kind, float voxelSize = 0.01f)
{
    bv::MapperOptions o;
    o.reservedFlag = true;
    o.voxelSize = voxelSize;
    o.depthNoiseCoefficient = kind == 0 ? 0.012f : 0.025f;
    o.truncationVoxels = kind == 0 ? 2.5f : 4.0f;
    o.maxDepth = 4.0f;
    o.volumeBoundsInVoxels[0] = o.volumeBoundsInVoxels[1] = o.volumeBoundsInVoxels[2] = -1;
    o.verticalExtension = 0.2f;
    o.applyLensDistortion = true;
    o.normalsFromFaces = true;
    return o;
}

inline bv::TsdfOptions facadeTsdfOptions(int kind)
{
    bv::TsdfOptions t;
    if (kind == 1) {
        t.accumulateSums = true;
        t.maxDepthRatio = 3.0f;
        t.farDepth = 3.0f;
        t.carveFreeSpace = true;
    }
    return t;
}

inline KV::Intrinsics intrinsicsOf(const kvtest::DepthSceneCamera& c)
{
    return KV::Intrinsics(c.width, c.height, c.fx, c.fy, c.cx, c.cy, 0, 0, 0, 0, 0);
}

// A plain depth frame holding millimetres (NaN or 0: no depth) at time t (seconds).
inline void makeDepthFrame(DepthFrameData& frame, const KV::Intrinsics& intrinsics, const std::vector<float>& mm,
                           double t)
{
    frame.metadata.intrinsics = intrinsics;
    frame.metadata.recordedIntrinsics = intrinsics;
    frame.metadata.depthSource = kDepthSourcePlain;
    frame.metadata.timestamp = frame.metadata.recordedTimestamp = t;
    frame.metadata.exposureDuration = frame.metadata.recordedExposureDuration = 0.0;
    frame.millimeterImage.resetTo(intrinsics.width, intrinsics.height);
    for (int32_t y = 0; y < intrinsics.height; ++y)
        for (int32_t x = 0; x < intrinsics.width; ++x) {
            const float v = mm[size_t(y) * size_t(intrinsics.width) + size_t(x)];
            *frame.millimeterImage.pixelAt(x, y) = v > 0.0f ? v : kNaN;
        }
}

// A frame of the scene seen from pose (camera to world).
inline void sceneFrame(DepthFrameData& frame, const kvtest::DepthSceneCamera& camera, kvtest::DepthScene scene,
                       const Pose3f& pose, double t)
{
    scene.rowPoses.assign(size_t(camera.height), pose);
    makeDepthFrame(frame, intrinsicsOf(camera), kvtest::renderDepthMillimetres(camera, scene), t);
}

// A camera at eye looking at target, image y pointing down (close to world −y).
inline Pose3f lookAt(const BVVector3<float>& eye, const BVVector3<float>& target)
{
    auto normalised = [](BVVector3<float> v) {
        const float n = std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
        return BVVector3<float>{v.x / n, v.y / n, v.z / n};
    };
    auto cross = [](const BVVector3<float>& a, const BVVector3<float>& b) {
        return BVVector3<float>{a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
    };
    const BVVector3<float> z = normalised({target.x - eye.x, target.y - eye.y, target.z - eye.z});
    const BVVector3<float> x = normalised(cross({0, -1, 0}, z));
    const BVVector3<float> y = cross(z, x);
    BVMatrix3<float> r;
    const BVVector3<float> axes[3] = {x, y, z};
    for (int c = 0; c < 3; ++c) {
        r(0, c) = axes[c].x;
        r(1, c) = axes[c].y;
        r(2, c) = axes[c].z;
    }
    return Pose3f::fromRotationAndTranslation(r, eye);
}

// Every voxel of a mapper by block index (fine and coarse), for before/after comparisons.
template <typename Voxel>
using VoxelSnapshot = std::map<std::tuple<int, int, int>, std::vector<Voxel>>;

template <typename Voxel>
VoxelSnapshot<Voxel> snapshotOf(const bv::TsdfMapper<Voxel>& mapper)
{
    VoxelSnapshot<Voxel> out;
    for (const auto& entry : mapper.blockMap()) {
        const auto& block = mapper.blockList()[size_t(entry.second)];
        out[{entry.first.x, entry.first.y, entry.first.z}].assign(block.voxels.get(),
                                                                  block.voxels.get() + bv::kBlockVoxels);
    }
    return out;
}

// A mapper without GL (no scene renderer) on its own scene mesh.
template <typename Voxel>
struct MapperFixture {
    SharedMapMesh sceneMesh;
    bv::TsdfMapper<Voxel> mapper;
    MapperFixture(const bv::MapperOptions& options, const bv::TsdfOptions& tsdf)
        : mapper(nullptr, &sceneMesh, nullptr, options, tsdf)
    {
    }
};

} // namespace kvmaptest
