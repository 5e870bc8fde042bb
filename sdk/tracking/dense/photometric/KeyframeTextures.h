#pragma once

// The entries of the keyframe rings of the reference builders: tracked intensity images with
// their pose and depth. The textures that project them (intensity and visibility depth) belong to
// the GL context of the thread that draws them: the builders keep them in that thread's texture
// cache and depth targets, keyed by the entry.

#include "base/geometry/Pose3.h"
#include "frames/images/CameraImage.h"
#include "frames/images/DepthImage.h"

#include <cstdint>
#include <memory>

struct TextureKeyframe {
    double time = -1.0;
    std::shared_ptr<CameraImage> intensity;
    DepthImage depth;
    Pose3f pose = Pose3f::identity();
    Pose3f secondPose = Pose3f::identity();
    int32_t validCount = 0; // rendered model pixels seen from this pose
};
