#pragma once

// Containers in which frames, meshes and tracker predictions travel between processes and to
// programs of the plain-function interface. The frame containers share their frames' payloads
// when copied or moved (no pixels are copied) and copy their matrix.

#include <KV/ColorFrame.h>
#include <KV/DepthFrame.h>
#include <KV/Export.h>
#include <KV/Matrix4.h>
#include <KV/MultiCameraColorFrame.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace KV {

struct KV_EXPORT ColorFrameContainer {
    ColorFrame colorFrame;
    alignas(16) Matrix4 matrix = Matrix4::nan();

    // The bound a reply header announces for a frame: its luma plane plus 512 bytes (below the
    // container of any frame with chroma; the channel announces exact sizes instead).
    static uint64_t maxSizeOfContainerInBytes(const ColorFrame& frame);
};

struct KV_EXPORT MultiColorFrameContainer {
    MultiCameraColorFrame multiCameraColorFrame;
    alignas(16) Matrix4 matrix = Matrix4::nan();

    // The frame's serialisation size for the cameras and image, plus 72.
    static uint64_t maxSizeOfSerializedContainerInBytes(const MultiCameraColorFrame& frame, int cameraCount,
                                                        RequestedImage requested);
};

struct KV_EXPORT DepthFrameContainer {
    DepthFrame depthFrame;

    // The bytes of the frame's depth image (four a pixel) plus 1,024.
    static uint64_t maxSizeOfContainerInBytes(const DepthFrame& frame);
};

// A mesh as it travels between processes: vertices (three floats each), normals (three floats
// each), line segments (two points of three floats each) and triangle indices (three per
// triangle). A writer fills it with arrays borrowed from a mesh; a reader allocates its own and
// sets ownsData, and the container then frees them (delete[]) when it is cleared or destroyed. A
// copy refers to the same arrays without owning them, so none is freed twice; moving passes
// ownership on.
struct KV_EXPORT MeshSharedMemoryContainer {
    bool ownsData = false;
    int32_t numVertices = 0;
    int32_t numNormals = 0;
    int32_t numLineSegments = 0;
    float* lineSegments = nullptr;
    int32_t numIndices = 0;
    float* vertices = nullptr;
    float* normals = nullptr;
    uint32_t* indices = nullptr;

    MeshSharedMemoryContainer() = default;
    MeshSharedMemoryContainer(const MeshSharedMemoryContainer& other);
    MeshSharedMemoryContainer(MeshSharedMemoryContainer&& other) noexcept;
    MeshSharedMemoryContainer& operator=(const MeshSharedMemoryContainer& other);
    MeshSharedMemoryContainer& operator=(MeshSharedMemoryContainer&& other) noexcept;
    ~MeshSharedMemoryContainer();

    // Frees owned arrays; every count 0, every pointer null, ownsData false.
    void clear();
    // The bytes of its wire form: 16 + 12 × (vertices + normals) + 4 × indices + 24 × segments;
    // -1 when a count is negative or the total does not fit in 32 bits.
    int32_t sizeOfContainerInBytes() const;
    void debug_dumpToConsole(const char* label) const;
};

// The tracker's state at a requested time, as the engine predicts it. Unset fields are NaN and
// isValid is false by default; stateTime is set whether or not a state was found.
struct KV_EXPORT TrackerPrediction {
    bool isValid = false;
    alignas(16) Matrix4 pose = Matrix4::nan(); // in the requested frame of reference
    float motionVector1[3];
    float motionVector3[3];
    float motionVector2[3];
    float motionVector4[3];
    double stateTime;           // seconds
    double timeSinceReference1; // stateTime minus the state's first reference time
    double timeSinceReference2;
    double timeSinceReference3;

    TrackerPrediction();
};

struct KV_EXPORT PredictionContainer {
    std::vector<TrackerPrediction> predictions;

    PredictionContainer() = default;
    PredictionContainer(const PredictionContainer& other) = default;
    // Takes the other container's storage and leaves it empty.
    PredictionContainer(PredictionContainer&& other) noexcept;
    PredictionContainer& operator=(const PredictionContainer& other) = default;
    PredictionContainer& operator=(PredictionContainer&& other) noexcept;

    // 16 + 160 bytes a prediction.
    static uint64_t maxSizeOfContainerInBytes(const std::vector<TrackerPrediction>& predictions);
};

static_assert(sizeof(TrackerPrediction) == 160, "KV::TrackerPrediction is a 160-byte record");
static_assert(sizeof(MeshSharedMemoryContainer) == 56,
              "KV::MeshSharedMemoryContainer is a 56-byte record");
static_assert(offsetof(MeshSharedMemoryContainer, numLineSegments) == 12 &&
                  offsetof(MeshSharedMemoryContainer, lineSegments) == 16 &&
                  offsetof(MeshSharedMemoryContainer, numIndices) == 24 &&
                  offsetof(MeshSharedMemoryContainer, vertices) == 32 &&
                  offsetof(MeshSharedMemoryContainer, indices) == 48,
              "KV::MeshSharedMemoryContainer field offsets");
static_assert(offsetof(TrackerPrediction, pose) == 16 && offsetof(TrackerPrediction, motionVector1) == 80 &&
                  offsetof(TrackerPrediction, motionVector3) == 92 &&
                  offsetof(TrackerPrediction, motionVector2) == 104 &&
                  offsetof(TrackerPrediction, motionVector4) == 116 &&
                  offsetof(TrackerPrediction, stateTime) == 128 &&
                  offsetof(TrackerPrediction, timeSinceReference3) == 152,
              "KV::TrackerPrediction field offsets");

} // namespace KV
