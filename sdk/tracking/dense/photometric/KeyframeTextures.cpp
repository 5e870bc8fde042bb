/*
 * Creates the GL textures of a keyframe entry on first use and releases them on request. Both
 * ensure functions return at once when their texture exists, so a changed image or render size
 * shows up only after releaseTextures. They issue GL calls, so the context that owns the textures
 * must be current.
 */
#include "tracking/dense/photometric/KeyframeTextures.h"

#include <GL/glew.h>

#include <cstring>
#include <vector>

void TextureKeyframe::releaseTextures()
{
    depthTexture.release();
    intensityTexture.release();
}

bool ensureKeyframeIntensityTexture(TextureKeyframe& entry)
{
    if (entry.intensityTexture.isCreated())
        return true;
    const CameraImage* image = entry.intensity.get();
    if (!image || image->width <= 0 || image->height <= 0 || !image->holdsRows(image->width))
        return false;
    if (!entry.intensityTexture.allocateR8(image->width, image->height, GL_NEAREST))
        return false;
    bool uploaded;
    if (image->stride == image->width) {
        uploaded = entry.intensityTexture.upload(image->pixels.data());
    } else {
        // The texture takes packed rows.
        std::vector<uint8_t> packed(size_t(image->width) * size_t(image->height));
        for (int32_t y = 0; y < image->height; ++y)
            std::memcpy(packed.data() + size_t(y) * size_t(image->width),
                        image->pixels.data() + y * image->stride, size_t(image->width));
        uploaded = entry.intensityTexture.upload(packed.data());
    }
    entry.intensityTexture.unbind();
    // An allocated texture without pixels must not stay behind, because isCreated alone decides
    // the early return above and would pass it off as finished.
    if (!uploaded)
        entry.intensityTexture.release();
    return uploaded;
}

bool ensureKeyframeDepthTexture(TextureKeyframe& entry)
{
    if (entry.depthTexture.isCreated())
        return true;
    const bool made = entry.depthTexture.allocateDepth(entry.renderWidth, entry.renderHeight);
    entry.depthTexture.unbind();
    return made;
}
