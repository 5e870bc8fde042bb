#pragma once

// Keyframe submaps of 2 cm voxels built from the frames of a played TUM stretch: the mapper
// options every submap gets, and a submap over a run of frames at the first one's pose.

#include "PlayedStretch.h"

#include "frames/depth/DepthFrameData.h"
#include "mapping/TsdfMapper.h"
#include "reloc/loop_closure/LoopClosureKeyframe.h"
#include "render/scene/SharedMapMesh.h"

#include <memory>

namespace enginetest {

constexpr float kSubmapVoxel = 0.02f; // metres

// The public dense mapper's 16-bit options at kSubmapVoxel, unbounded.
inline bv::MapperOptions submapMapperOptions()
{
    bv::MapperOptions o;
    o.reservedFlag = true;
    o.voxelSize = kSubmapVoxel;
    o.depthNoiseCoefficient = 0.012f;
    o.truncationVoxels = 2.5f;
    o.maxDepth = 4.0f;
    o.volumeBoundsInVoxels[0] = o.volumeBoundsInVoxels[1] = o.volumeBoundsInVoxels[2] = -1;
    return o;
}

// A submap of played frames [first, first + count) at the first frame's pose, with its own
// mapper and mesh (rendering through renderer), not yet fused. copy: each posed frame holds a
// copy of the played frame, else the played frame itself.
inline std::unique_ptr<LoopClosureKeyframe> submapOf(const PlayedStretch& played, size_t first, size_t count,
                                                     bv::MeshRendererVboGLES2* renderer, bool copy)
{
    auto keyframe = std::make_unique<LoopClosureKeyframe>();
    auto mesh = std::make_unique<SharedMapMesh>();
    auto mapper = std::make_unique<bv::TsdfMapper16>(nullptr, mesh.get(), renderer, submapMapperOptions(),
                                                     bv::TsdfOptions());
    keyframe->attach(std::move(mapper), std::move(mesh), nullptr);
    keyframe->pose = played.poses[first];
    keyframe->integratedPose = keyframe->pose;
    const Pose3f toKeyframe = keyframe->pose.inversed();
    for (size_t i = first; i < first + count; ++i) {
        PosedDepthFrame frame;
        if (copy) {
            frame.depthFrame = std::make_shared<DepthFrameData>();
            frame.depthFrame->copyFrom(*played.depth[i]);
        } else {
            frame.depthFrame = played.depth[i];
        }
        frame.depthFrame->prepareMillimeters();
        frame.relativePose = toKeyframe * played.poses[i];
        keyframe->posedFrames.push_back(std::move(frame));
    }
    return keyframe;
}

} // namespace enginetest
