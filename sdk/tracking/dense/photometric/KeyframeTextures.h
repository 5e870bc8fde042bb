#pragma once

// The entries of the keyframe rings of the reference builders (tracked intensity images with
// their pose and depth) and the two textures each one makes lazily for projective texturing:
// its intensity (one 8-bit channel, nearest filtering) and a depth texture of its render size
// (24-bit depth, compared less-or-equal against the reference). Both need a GL context current
// on the calling thread; the owner releases the textures with that context current.

#include "base/geometry/Pose3.h"
#include "frames/images/CameraImage.h"
#include "frames/images/DepthImage.h"
#include "render/gl/TextureObject.h"

#include <cstdint>
#include <memory>

struct TextureKeyframe {
    double time = -1.0;
    std::shared_ptr<CameraImage> intensity;
    DepthImage depth;
    Pose3f pose = Pose3f::identity();
    Pose3f secondPose = Pose3f::identity();
    int32_t validCount = 0; // rendered model pixels seen from this pose
    int32_t renderWidth = 0;
    int32_t renderHeight = 0;
    bv::TextureObject depthTexture;
    bv::TextureObject intensityTexture;

    // Deletes both textures (a GL context sharing them must be current).
    void releaseTextures();
};

// Creates and fills the intensity texture when the entry has none; false when there is no
// intensity image or GL refuses the texture.
bool ensureKeyframeIntensityTexture(TextureKeyframe& entry);
// Creates the depth texture of the render size when the entry has none; false when GL refuses.
bool ensureKeyframeDepthTexture(TextureKeyframe& entry);
