#pragma once

// Fuses every frame of a recorded TUM stretch into a dense mapper at its ground-truth poses.

#include "engine/mapping/DenseMapperThat.h"
#include "frames/depth/DepthFrameThat.h"
#include "render/renderer/MeshRendererVboGLES2.h"

#include "kvtest/TumStretch.h"

#include <KV/DenseMapper.h>

#include <memory>
#include <vector>

namespace enginetest {

// The TSDF mapper at 1 cm voxels in an unbounded volume.
inline KV::DenseMapperOptions centimetreMapperOptions()
{
    KV::DenseMapperOptions options;
    options.mapperType = 0;
    options.voxelSizeInMeters = 0.01f;
    options.volumeBoundsInVoxels = {0, 0, 0};
    return options;
}

// The poses of the frames fused, in order; a frame without depth or true pose is passed over.
inline std::vector<Pose3f> integrateAtTruePoses(const kvtest::TumStretch& stretch, KV::DenseMapper& mapper)
{
    std::vector<Pose3f> poses;
    for (size_t i = 0; i < stretch.size(); ++i) {
        auto depth = std::make_shared<DepthFrameData>();
        CameraImage intensity;
        Pose3f pose;
        if (!stretch.loadTrackingFrame(i, *depth, intensity) ||
            !stretch.groundTruthPose(stretch.frame(i).depthTime, pose))
            continue;
        mapper.integrateDepthFrame(KV::DepthFrame(new KV::DepthFrame::That(std::move(depth))), bv::matrixOfPose(pose));
        poses.push_back(pose);
        // Every frame fused: wait for the mapper rather than let the ring drop the oldest.
        mapper.that()->mapper->waitForQueue();
    }
    return poses;
}

} // namespace enginetest
