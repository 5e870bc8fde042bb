#pragma once

// The options record every dense mapper is built with, and what travels with one pending depth
// frame from the caller's thread to the mapper's queue: the frame, its pose and the per-pixel side
// images of the weighted integration calls.

#include "base/geometry/Pose3.h"
#include "frames/depth/DepthFrameData.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace bv {

// Filled by the public dense mapper or by the engine; copied by the mapper at construction.
struct MapperOptions {
    bool reservedFlag = false;       // set by the public dense mapper; read by no mapper
    bool wireframeLines = false;     // the built mesh also carries its wireframe line list
    int32_t meshUpdatePeriod = 1;    // integrated frames between two mesh updates
    int32_t meshUpdatePeriodFirst = 1; // frames before the first mesh update after construction or reset
    float voxelSize = 0.01f;         // metres
    float depthNoiseCoefficient = 0.0f; // k of the depth-dependent truncation k·z^1.5; NaN: not used
    float truncationVoxels = 4.0f;   // truncation distance in voxels
    float maxDepth = 4.0f;           // largest depth used, metres
    int32_t rampBaseOverride = -1;   // 0 or more: the ramp base for every frame kind
    int32_t rampBaseKind0 = 0;       // ramp base of frame kind 0
    int32_t rampBaseKind1 = 4;       // ramp base of frame kind 1
    int32_t rampFrames = 16;         // weighted frames over which rampedValue grows to its base
    int32_t volumeBoundsInVoxels[3] = {0, 0, 0}; // extent along x, y, z; no positive bound: unbounded
    bool extendVertically = false;   // enlarge the y extent by verticalExtension
    bool cutTop = false;             // the built mesh sets aside the top cutRows voxel rows
    float verticalExtension = 0.2f;  // fraction added to the y extent by extendVertically
    int32_t cutRows = 1;             // voxel rows below the y extent at which cutTop cuts
    bool applyLensDistortion = true; // project voxels through the lens distortion
    bool normalsFromFaces = true;    // mesh normals from the assembled faces
    bool bilinearDepth = false;      // bilinear depth samples, pixels at depth edges dropped
};

// A borrowed image record of the weighted integration calls: width × height pixels, rows
// `stride` bytes apart. The call copies what it reads before it returns.
struct ImageView {
    int32_t width = 0;
    int32_t height = 0;
    int64_t stride = 0;
    const void* pixels = nullptr;

    bool empty() const { return pixels == nullptr || width <= 0 || height <= 0; }
};

// Owned copies of the side images of one pending frame (packed rows). An image that was not given
// is empty. Images whose size differs from the depth frame's are not used.
struct FrameSideImages {
    int32_t width = 0;
    int32_t height = 0;
    std::vector<float> weights;  // one float a pixel
    std::vector<uint8_t> mask;   // one byte a pixel, 0 = the pixel is not integrated
    std::vector<float> normals;  // three floats a pixel, camera coordinates
    // The frame weight of integrateDepthFrameDualWeighted; 0: the mapper keeps its own.
    int32_t frameWeightScale = 0;

};

// One frame waiting for the mapper's queue. The frame lives behind a pointer so that taking it
// out of the ring moves it instead of copying its images again.
struct PendingFrame {
    std::unique_ptr<DepthFrameData> frame; // null: an empty slot
    Pose3f pose;                           // camera to world
    FrameSideImages sideImages;

    PendingFrame() = default;
    PendingFrame(PendingFrame&&) = default;
    PendingFrame& operator=(PendingFrame&&) = default;
    // Deep copies: the copy owns its own frame.
    PendingFrame(const PendingFrame& other) { *this = other; }
    PendingFrame& operator=(const PendingFrame& other)
    {
        if (this == &other)
            return *this;
        if (other.frame) {
            frame = std::make_unique<DepthFrameData>();
            frame->copyFrom(*other.frame);
        } else {
            frame.reset();
        }
        pose = other.pose;
        sideImages = other.sideImages;
        return *this;
    }

};

} // namespace bv
