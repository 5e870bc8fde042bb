/*
 * Keeps the process's one runtime behind a mutex and converts between skeleton space and depth
 * pixels. installRuntime() swaps the shared pointer and runtime() dereferences it under the same
 * lock, which covers the pointer but not later calls on the returned reference. The two
 * projections hold no state and scale constants given for 320 x 240 to the size passed in.
 */
#include <kinectsdk/kinect_sdk.h>

#include <cfloat>
#include <mutex>

namespace kinectsdk {

namespace {

// Focal length of the fixed projection at 320 x 240, pixels per metre at 1 m.
constexpr float kDepthFocal320 = 285.63f;
// Metres per pixel at 1 m for the inverse projection at 320 x 240.
constexpr float kDepthInverseFocal320 = 0.003501f;

std::mutex& runtimeMutex()
{
    static std::mutex mutex;
    return mutex;
}
std::shared_ptr<Runtime>& installed()
{
    static std::shared_ptr<Runtime> runtime;
    return runtime;
}

} // namespace

void resolutionSize(int resolution, int* width, int* height)
{
    switch (resolution) {
    case Resolution80x60: *width = 80, *height = 60; break;
    case Resolution320x240: *width = 320, *height = 240; break;
    case Resolution640x480: *width = 640, *height = 480; break;
    case Resolution1280x960: *width = 1280, *height = 960; break;
    default: *width = 0, *height = 0; break;
    }
}

Runtime& runtime()
{
    std::lock_guard<std::mutex> lock(runtimeMutex());
    if (!installed())
        throw LoadError("The Kinect for Windows runtime is not available on this system.");
    // The reference carries no share of ownership: it is valid only while some shared pointer
    // keeps the runtime alive.
    return *installed();
}

void installRuntime(std::shared_ptr<Runtime> runtime)
{
    std::lock_guard<std::mutex> lock(runtimeMutex());
    installed() = std::move(runtime);
}

void skeletonToDepthImage(float x, float y, float z, int width, int height, int* column, int* row)
{
    // Avoids dividing by a zero or negative depth. (0, 0) is also a real pixel, so the result
    // alone does not tell the cases apart.
    if (z <= FLT_EPSILON) {
        *column = 0;
        *row = 0;
        return;
    }
    *column = int(float(width) / 320.0f * x * kDepthFocal320 / z + float(width) / 2.0f + 0.5f);
    *row = int(float(height) / 2.0f - float(height) / 240.0f * y * kDepthFocal320 / z + 0.5f);
}

void depthImageToSkeleton(int column, int row, uint16_t packedDepth, int width, int height, float* x, float* y,
                          float* z)
{
    // Bits 3 to 15 hold the millimetres: 6400 >> 3 = 800 gives 0.8 m. Depth 0 puts the point at
    // the origin.
    const float depth = float((packedDepth >> 3) & 0x1fff) / 1000.0f;
    *z = depth;
    *x = (float(column) - float(width) / 2.0f) * (320.0f / float(width)) * kDepthInverseFocal320 * depth;
    *y = (float(row) - float(height) / 2.0f) * (240.0f / float(height)) * -kDepthInverseFocal320 * depth;
}

} // namespace kinectsdk
