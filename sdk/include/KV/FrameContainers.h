#pragma once

// Containers in which frames, meshes and tracker predictions travel between processes and to
// programs of the plain-function interface. The frame containers share their frames' payloads
// when copied or moved (no pixels are copied) and copy their matrix.

#include <KV/ColorFrame.h>
#include <KV/DepthFrame.h>
#include <KV/Export.h>
#include <KV/Matrix4.h>
#include <KV/MultiCameraColorFrame.h>

#include <cstdint>
#include <vector>

namespace KV {

struct KV_EXPORT ColorFrameContainer {
    ColorFrame colorFrame;
    alignas(16) Matrix4 matrix = Matrix4::nan();
};

struct KV_EXPORT MultiColorFrameContainer {
    MultiCameraColorFrame multiCameraColorFrame;
    alignas(16) Matrix4 matrix = Matrix4::nan();
};

struct KV_EXPORT DepthFrameContainer {
    DepthFrame depthFrame;
};

// The buffers of a mesh read from shared memory: vertices (three floats each), normals and
// colours (three floats per vertex) and triangle indices (three per face). When ownsBuffers is
// set the container frees them (delete[]) when it is cleared or destroyed. A copy refers to the
// same buffers without owning them, so no buffer is ever freed twice; moving passes ownership on.
struct KV_EXPORT MeshSharedMemoryContainer {
    bool ownsBuffers = false;
    int32_t numVertices = 0;
    int32_t numNormals = 0;
    int32_t numColors = 0;
    float* vertices = nullptr;
    int32_t numFaces = 0;
    float* normals = nullptr;
    float* colors = nullptr;
    int32_t* faces = nullptr;

    MeshSharedMemoryContainer() = default;
    MeshSharedMemoryContainer(const MeshSharedMemoryContainer& other);
    MeshSharedMemoryContainer(MeshSharedMemoryContainer&& other) noexcept;
    MeshSharedMemoryContainer& operator=(const MeshSharedMemoryContainer& other);
    MeshSharedMemoryContainer& operator=(MeshSharedMemoryContainer&& other) noexcept;
    ~MeshSharedMemoryContainer();

    // Frees owned buffers; every count 0 and every pointer null.
    void clear();
};

// One tracker prediction: its time, a pose and further figures.
struct KV_EXPORT TrackerPrediction {
    double time;
    Matrix4 pose = Matrix4::nan();
    float values[22];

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
};

static_assert(sizeof(TrackerPrediction) == 160, "KV::TrackerPrediction is a 160-byte record");
static_assert(sizeof(MeshSharedMemoryContainer) == 56,
              "KV::MeshSharedMemoryContainer is a 56-byte record");

} // namespace KV
