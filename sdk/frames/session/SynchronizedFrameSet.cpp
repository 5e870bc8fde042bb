/*
 * Treats the five frame pointers of a set as one unit, with a non-null pointer meaning the stream
 * is present, so a new stream has to be added to each method here.
 */
#include "frames/session/SynchronizedFrameSet.h"

namespace KV {

void SynchronizedFrameSet::clear()
{
    depthFrame.reset();
    infraredFrame.reset();
    visibleFrame.reset();
    colorFrame.reset();
    multiCameraColorFrame.reset();
}

bool SynchronizedFrameSet::hasAnyFrame() const
{
    return depthFrame || infraredFrame || visibleFrame || colorFrame || multiCameraColorFrame;
}

void SynchronizedFrameSet::swap(SynchronizedFrameSet& other)
{
    depthFrame.swap(other.depthFrame);
    infraredFrame.swap(other.infraredFrame);
    visibleFrame.swap(other.visibleFrame);
    colorFrame.swap(other.colorFrame);
    multiCameraColorFrame.swap(other.multiCameraColorFrame);
    std::swap(partial, other.partial);
}

int32_t SynchronizedFrameSet::streamMask() const
{
    // Depth and colour alone give 1 | 8 = 9; an empty set gives 0.
    return (depthFrame ? StreamDepth : 0) | (infraredFrame ? StreamInfrared : 0) |
           (visibleFrame ? StreamVisible : 0) | (colorFrame ? StreamColor : 0) |
           (multiCameraColorFrame ? StreamMultiCameraColor : 0);
}

} // namespace KV
