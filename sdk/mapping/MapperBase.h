#pragma once

// The common base of the dense mappers: the options and the quantities derived from them, the
// serial work queue "mapper_queue" on which every piece of volume work runs, the ring of at most
// three pending frames (integrated newest first; a fourth push drops the oldest), the GL context
// and renderer of its own that share the scene renderer's objects (for model depth renders on the
// queue thread), and the link to the scene's shared mesh.
//
// Threads: callers use the public operations from their own thread; integration, meshing and
// reset run on "mapper_queue". Only the ring (under its lock) and the two atomic flags are shared
// between a caller and the queue thread.

#include "base/dispatch/DispatchQueue.h"
#include "frames/mesh/BigMesh.h"
#include "mapping/MapperOptions.h"
#include "mapping/RingBuffer.h"
#include "render/gl/RenderTarget.h"

#include <KV/Intrinsics.h>
#include <KV/Matrix4.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

struct SharedMapMesh;

namespace bv {

class MeshRendererVboGLES2;
class OpenGLContextWrapper;

class MapperBase
{
public:
    using MeshUpdatedCallback = std::function<void(OpenGLContextWrapper*, bool finalMesh)>;

    static constexpr int32_t kPendingFrameCapacity = 3;
    static constexpr float kModelNearPlane = 0.05f;  // metres
    static constexpr float kModelFarPlane = 20.0f;   // metres
    static constexpr float kModelDepthRange = 10.0f; // metres spanned by the depth encoding
    static constexpr float kNominalExtentMetres = 100.0f; // extent given to an unbounded volume
    static constexpr uint8_t kNoFrameKind = 255;

    // Where the integration task stands; reported to the worker probe (tests gate the task with it).
    enum class WorkerEvent {
        BeforeTakingFrame, // about to look at the ring for the next frame
        FrameIntegrated,   // the frame in currentFrame was integrated
        RingFoundEmpty,    // the ring was empty; integrationInFlight is about to be cleared
    };
    using WorkerProbe = std::function<void(WorkerEvent)>;

    // callback: called on the queue thread after each publication into sceneMesh; sceneMesh and
    // sceneRenderer are not owned (the renderer may be null: no model depth is rendered).
    MapperBase(MeshUpdatedCallback callback, SharedMapMesh* sceneMesh, MeshRendererVboGLES2* sceneRenderer,
               const MapperOptions& options);
    // Clears the scene mesh's owner, waits for the queue, stops it and releases the GL resources.
    virtual ~MapperBase();
    MapperBase(const MapperBase&) = delete;
    MapperBase& operator=(const MapperBase&) = delete;

    // Hands a depth frame (copied) with its camera-to-world pose to the mapper. When no
    // integration task is in flight one is posted; with async false and a task posted by this
    // call, returns once the queue has run it.
    virtual void integrateDepthFrame(const DepthFrameData& frame, const Pose3f& pose, bool async) = 0;
    virtual void integrateDepthFrameWeighted(const DepthFrameData&, const Pose3f&, bool, const ImageView&) {}
    virtual void integrateDepthFrameWithNormals(const DepthFrameData&, const Pose3f&, bool, const ImageView&,
                                                const ImageView&, const ImageView&, float, float)
    {
    }
    virtual void reset() = 0;
    // Assembles the mesh of the blocks in view of viewPose (world to camera; null: all).
    virtual void buildMesh(BigMesh& mesh, const Pose3f* viewPose) = 0;
    virtual bool isMeshFinal() const { return true; }
    virtual void finalizeTriangleMesh(bool wait);
    virtual void reservedHook() = 0;

    // Runs an empty block synchronously on the queue: everything posted before has run.
    void waitForQueue();
    // The minimum weight of the meshing: grows from 0 to the base of the frame kind over the first
    // rampFrames weighted frames after construction or reset.
    int32_t rampedValue(uint8_t kind) const;

    const MapperOptions& mapperOptions() const { return options; }
    float truncationDistanceMetres() const { return truncationDistance; }
    float maxTruncationMetres() const { return maxTruncation; }
    float inverseNoiseTruncationValue() const { return inverseNoiseTruncation; }
    const std::array<int32_t, 3>& volumeBounds() const { return boundsInVoxels; }
    int32_t integratedFrameCount() const { return integratedFrames; }
    int32_t framesSinceMeshUpdateCount() const { return framesSinceMeshUpdate; }
    int32_t frameWeight() const { return frameWeightScale; }
    double lastIntegratedFrameTime() const { return lastFrameTime; }
    int32_t pendingFrameCount() const { return pendingFrames.count(); }
    bool integrationRunning() const { return integrationInFlight.load(); }
    bool abortRequested() const { return abortIntegration.load(); }
    // Whether the mapper holds its own GL context (made on the queue for model depth renders).
    bool hasOwnGLContext() const { return ownContext != nullptr; }
    // Tests only: called on the queue thread at the points of WorkerEvent. Set while idle.
    void setWorkerProbe(WorkerProbe probe) { workerProbe = std::move(probe); }

protected:
    // The frame hand-off of integrateDepthFrame: pushes the frame into the ring and posts task
    // when none is in flight; true when this call posted it.
    bool submitFrame(PendingFrame item, bool async, cxx_dispatch_block task);
    // A queued copy of frame and pose. The frame's validity mask is copied too (copies of a depth
    // image share it); the side images are sized to the frame and empty.
    static PendingFrame pendingFrameOf(const DepthFrameData& frame, const Pose3f& pose);
    // Copies a side image of width × height pixels of valuesPerPixel values into packed rows;
    // false (out empty) when it is absent, of another size or its rows are shorter than a pixel row.
    static bool copySideImage(const ImageView& view, int32_t width, int32_t height, int32_t valuesPerPixel,
                              std::vector<float>& out);
    static bool copySideImage(const ImageView& view, int32_t width, int32_t height, int32_t valuesPerPixel,
                              std::vector<uint8_t>& out);
    // The loop of every integration task: takes the newest pending frame into currentFrame and
    // calls integrateCurrent, until the ring is empty, reset aborts or finalisation stops it;
    // then clears integrationInFlight and looks at the ring once more, so that a frame pushed
    // while the task was ending is not stranded.
    void drainPendingFrames(const std::function<void()>& integrateCurrent);
    // Set by a derived mapper while finalisation stops integration.
    virtual bool stopsIntegration() const { return false; }

    void createSharedRenderer();
    void releaseGLResources();
    void ensureRendererTarget(int32_t width, int32_t height);
    // Renders the scene's GPU mesh from a camera (viewMatrix: world to camera) into modelDepth
    // (metres, rows top first, NaN where empty); the target that holds it, or null when nothing
    // was drawn. Restores the calling thread's GL context.
    RenderTarget* renderModelDepth(const KV::Intrinsics& intrinsics, const KV::Matrix4& viewMatrix);
    void probe(WorkerEvent event)
    {
        if (workerProbe)
            workerProbe(event);
    }

    MapperOptions options;
    std::vector<float> depthScratch; // metric depth of the frame being integrated
    uint8_t lastFrameKind = kNoFrameKind;
    BigMesh assembledMesh;
    std::vector<std::array<int32_t, 3>> cutTriangles;
    MeshUpdatedCallback meshUpdatedCallback;
    SharedMapMesh* sceneMesh;
    MeshRendererVboGLES2* sceneRenderer;
    std::unique_ptr<MeshRendererVboGLES2> ownRenderer;
    OpenGLContextWrapper* ownContext = nullptr;
    PendingFrame currentFrame;
    double lastFrameTime = 0.0;
    float truncationDistance;
    float maxTruncation;
    float inverseNoiseTruncation;
    float inverseVoxelSize;
    std::array<int32_t, 3> boundsInVoxels{};
    int32_t framesSinceMeshUpdate = 0;
    std::atomic<bool> integrationInFlight{false};
    std::atomic<bool> abortIntegration{false};
    int32_t integratedFrames = 0;
    int32_t frameWeightScale = 1;
    bool firstMeshPending = true;
    cxx_dispatch_queue_t queue;
    LockedRingBuffer<PendingFrame> pendingFrames{kPendingFrameCapacity};
    RenderTarget spareTarget;
    std::vector<float> modelDepth; // the last renderModelDepth result
    WorkerProbe workerProbe;
};

} // namespace bv
