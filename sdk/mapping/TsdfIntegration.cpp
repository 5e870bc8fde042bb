// The frame integration driver of the TSDF mapper and the integration tasks that run it on
// "mapper_queue": metric depth, depth-edge removal and masks, the point list, block allocation
// (in parallel with the second mapper's), the parallel block update and the mesh updates.

#include "mapping/TsdfMapper.h"
#include "mapping/AllocationPoints.h"

#include "base/Log.h"
#include "base/dispatch/DispatchApply.h"
#include "base/dispatch/DispatchSemaphore.h"
#include "base/dispatch/DispatchTime.h"
#include "base/dispatch/GlobalDispatchQueue.h"
#include "base/threads/ThreadName.h"
#include "frames/camera/UndistortionMapCache.h"
#include "frames/images/CameraImage.h"
#include "render/gl/GLContext.h"
#include "render/renderer/MeshRendererVboGLES2.h"
#include "render/scene/SharedMapMesh.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>

namespace bv {

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr double kMetresPerMillimetre = 0.001;
// A neighbour nearer by more than this share of a pixel's depth makes the pixel an edge pixel
// (bilinear sampling only).
constexpr float kEdgeNearerShare = 0.05f;
// Two diagonal neighbours differing by more than this share of the depth mark a discontinuity.
constexpr float kDiscontinuityShare = 0.1f;
constexpr uint8_t kMaskSet = 255;
// Points farther from the origin than this many voxels would overflow the voxel coordinates.
constexpr float kLargestVoxelCoordinate = 1.0e9f;
const char* const kDebugWindow = "TSDF Debug";
constexpr uint32_t kBlockRangesPerThread = 8;
// Fewer frame points than this are allocated on the calling thread alone.
constexpr size_t kMinParallelAllocationPoints = 4096;

} // namespace

template <typename Voxel>
void TsdfMapper<Voxel>::buildDiscontinuityMask(const float* depth, int32_t width, int32_t height, CameraImage& mask,
                                               int iterations)
{
    mask.allocate8bit(width, height);
    for (int32_t y = 0; y < height; ++y)
        std::memset(mask.pixels.data() + y * mask.stride, 0, size_t(width));
    for (int32_t y = 0; y + 1 < height; ++y) {
        uint8_t* out = mask.pixels.data() + y * mask.stride;
        const float* here = depth + size_t(y) * size_t(width);
        const float* below = here + width;
        for (int32_t x = 0; x + 1 < width; ++x) {
            const float d = here[x];
            const float e = below[x + 1];
            if (std::isnan(d) || std::isnan(e) || std::fabs(d - e) > kDiscontinuityShare * d)
                out[x] = kMaskSet;
        }
    }
    CameraImage::dilateCross(mask, iterations);
}

template <typename Voxel>
void TsdfMapper<Voxel>::metricDepth(const DepthImage& millimetres, const CameraImage* validity, bool dropEdges,
                                    std::vector<float>& out)
{
    const int32_t width = millimetres.width;
    const int32_t height = millimetres.height;
    out.resize(size_t(width) * size_t(height));
    if (validity && (validity->width != width || validity->height != height || !validity->holdsRows(width)))
        validity = nullptr;
    for (int32_t y = 0; y < height; ++y) {
        const float* mm = millimetres.row(y);
        const uint8_t* valid = validity ? validity->pixels.data() + y * validity->stride : nullptr;
        float* row = out.data() + size_t(y) * size_t(width);
        for (int32_t x = 0; x < width; ++x) {
            const bool masked = valid && valid[x] == 0;
            row[x] = masked || !(mm[x] > 0.0f) ? kNaN : float(double(mm[x]) * kMetresPerMillimetre);
        }
    }
    if (!dropEdges)
        return;
    // The test reads the millimetre image, so earlier drops do not change later tests.
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x) {
            const float own = *millimetres.pixelAt(x, y);
            bool drop = std::isnan(own);
            for (int dy = -1; dy <= 1 && !drop; ++dy)
                for (int dx = -1; dx <= 1 && !drop; ++dx) {
                    const int32_t nx = std::clamp(x + dx, 0, width - 1);
                    const int32_t ny = std::clamp(y + dy, 0, height - 1);
                    drop = own - *millimetres.pixelAt(nx, ny) > kEdgeNearerShare * own;
                }
            if (drop)
                out[size_t(y) * size_t(width) + size_t(x)] = kNaN;
        }
}

// Neighbouring pixels mostly mark the same blocks: a point with the same far flag whose cube
// starts in the same block as the point before it (in the same voxel, when bounds may cut the
// cube) would mark exactly the same blocks again and is passed over.
//
// The look-ups of the blocks that exist already, most of them, run over the processors first (the
// index is only read then); the marking and the creation of missing blocks then follow on this
// thread in point order, so that new blocks take the positions they always took.
template <typename Voxel>
void TsdfMapper<Voxel>::allocateBlocksForPoints(const std::vector<FramePoint>& framePoints, int16_t stamp)
{
    constexpr int32_t kPassedOver = -3; // in the point's first slot: the point marks nothing
    constexpr int32_t kOutside = -2;    // the corner lies outside the bounds
    constexpr int32_t kMissing = -1;    // no block there before the frame
    const size_t count = framePoints.size();
    auto startBlock = [&](size_t k) {
        BVVector3<int> v = cubeVoxel(framePoints[k].position);
        if (unbounded) {
            // The cube's lowest corner is v − 2; its block decides all eight.
            v = {int32_t(std::floor(float(v.x - 2) * blockScale)), int32_t(std::floor(float(v.y - 2) * blockScale)),
                 int32_t(std::floor(float(v.z - 2) * blockScale))};
        }
        return v;
    };
    knownCornerBlocks.resize(8 * count);
    auto lookUp = [&](uint64_t first, uint64_t end, uint64_t) {
        for (size_t k = size_t(first); k < size_t(end); ++k) {
            int32_t* known = knownCornerBlocks.data() + 8 * k;
            // Passed over exactly when the point before it (marked or passed over itself) starts in
            // the same block with the same flag.
            if (k > 0 && framePoints[k].far == framePoints[k - 1].far &&
                BlockIndexEqual()(startBlock(k), startBlock(k - 1))) {
                known[0] = kPassedOver;
                continue;
            }
            const BVVector3<int> v = cubeVoxel(framePoints[k].position);
            for (int corner = 0; corner < 8; ++corner) {
                BVVector3<int> b;
                if (!cubeCornerBlock(v, corner, b)) {
                    known[corner] = kOutside;
                    continue;
                }
                const auto found = blockIndex.find(b);
                known[corner] = found == blockIndex.end() ? kMissing : found->second;
            }
        }
    };
    const unsigned threads = bv::hardwareThreadCount();
    if (threads > 1 && count >= kMinParallelAllocationPoints)
        cxx_dispatch_apply_chunked(0, int32_t(count), threads * kBlockRangesPerThread, cxx_dispatch_get_global_queue(),
                                   lookUp);
    else
        lookUp(0, count, 0);

    for (size_t k = 0; k < count; ++k) {
        const int32_t* known = knownCornerBlocks.data() + 8 * k;
        if (known[0] == kPassedOver)
            continue;
        const bool far = framePoints[k].far;
        for (int corner = 0; corner < 8; ++corner) {
            if (known[corner] >= 0) {
                markBlock({}, known[corner], stamp, far);
                continue;
            }
            BVVector3<int> b;
            if (known[corner] == kMissing && cubeCornerBlock(cubeVoxel(framePoints[k].position), corner, b))
                markBlock(b, kMissing, stamp, far);
        }
    }
}

template <typename Voxel>
void TsdfMapper<Voxel>::integrateFrame(DepthFrameData& frame, const std::vector<float>& modelDepth,
                                       const Pose3f& pose, TsdfMapper* second)
{
    const int16_t stamp = stampFor(framesSinceMeshUpdate);
    if (frame.millimeterImage.width == 0)
        frame.prepareMillimeters();
    lastFrameKind = frame.metadata.depthSource;

    const KV::Intrinsics& in = frame.metadata.intrinsics;
    const DepthImage& millimetres = frame.millimeterImage;
    const bool usable = in.isValid() && millimetres.width == in.width && millimetres.height == in.height &&
                        millimetres.stride >= int64_t(in.width) * int64_t(sizeof(float)) &&
                        millimetres.pixels.size() >= uint64_t(millimetres.stride) * uint64_t(in.height) &&
                        !pose.hasNaN();
    if (!usable)
        logMessage("WARNING", "TsdfMapper", "frame without usable depth or pose: nothing integrated");
    const int32_t width = usable ? in.width : 0;
    const int32_t height = usable ? in.height : 0;
    const size_t pixelCount = size_t(width) * size_t(height);

    const CameraImage* validity = millimetres.mask.get();
    if (usable)
        metricDepth(millimetres, validity, options.bilinearDepth, depthScratch);
    else
        depthScratch.clear();

    std::shared_ptr<const UndistortionMap> maps;
    if (options.applyLensDistortion && usable) {
        maps = UndistortionMapCache::instance().mapFor(in, false);
        if (maps && maps->noDistortion)
            maps.reset();
    }

    CameraImage discontinuity;
    buildDiscontinuityMask(depthScratch.data(), width, height, discontinuity, dilationIterations);

    // The point list: measured points, and model points where the model and the measurement
    // disagree by more than a voxel.
    points.clear();
    points.reserve(2 * pixelCount);
    const bool withModel = modelDepth.size() == pixelCount && pixelCount > 0;
    const float farDepth = tsdf.farDepth; // NaN: no point is far
    const float limit = kLargestVoxelCoordinate * options.voxelSize;
    auto append = [&](float px, float py, float depth) {
        const BVVector3<float> camera{(px - in.cx) * depth / in.fx, (py - in.cy) * depth / in.fy, depth};
        const BVVector3<float> world = pose * camera;
        if (!(std::fabs(world.x) < limit && std::fabs(world.y) < limit && std::fabs(world.z) < limit))
            return;
        points.push_back({world, depth > farDepth});
    };
    forEachAllocationPoint(depthScratch, modelDepth, withModel, width, height, maps.get(), options.voxelSize,
                           append);

    // Blocks: the second mapper's on a worker of the global queue while this one's are made here.
    cxx_dispatch_semaphore_t allocated;
    if (second) {
        allocated = cxx_dispatch_semaphore_create(0);
        cxx_dispatch_async(cxx_dispatch_get_global_queue(), kDispatchPriorityOrdinary, [this, second, stamp,
                                                                                         allocated] {
            second->allocateBlocksForPoints(points, stamp);
            cxx_dispatch_semaphore_signal(allocated);
        });
    }
    allocateBlocksForPoints(points, stamp);
    if (second)
        cxx_dispatch_semaphore_wait(allocated, -1);

    if (width > 0) {
        KernelInputs inputs;
        inputs.stamp = stamp;
        inputs.second = second;
        inputs.worldToCamera = pose.inversed();
        inputs.intrinsics = in;
        inputs.depth = depthScratch.data();
        inputs.discontinuity = discontinuity.pixels.data();
        // The blocks of one frame bunch up in the list (blocks are appended as space is first
        // seen), so the list is cut into several ranges per thread that idle threads pick up.
        const uint32_t ranges = std::max(1u, bv::hardwareThreadCount()) * kBlockRangesPerThread;
        cxx_dispatch_apply_chunked(0, int32_t(blocks.size()), ranges, cxx_dispatch_get_global_queue(),
                                   [this, &inputs](uint64_t first, uint64_t end, uint64_t) {
                                       integrateBlockRange(size_t(first), size_t(end), inputs);
                                   });
    }

    ++integratedFrames;
    ++framesSinceMeshUpdate;
    if (second) {
        ++second->integratedFrames;
        ++second->framesSinceMeshUpdate;
    }
    if (tsdf.debugViewEnabled)
        showDebugView(0, kDebugWindow, "");
}

// ---- integration tasks --------------------------------------------------------------------------

template <typename Voxel>
void TsdfMapper<Voxel>::bindSideImages()
{
    const FrameSideImages& side = currentFrame.sideImages;
    pixelWeightImage = side.weights.empty() ? nullptr : side.weights.data();
    pixelNormalImage = side.normals.empty() ? nullptr : side.normals.data();
    pixelMaskImage = side.mask.empty() ? nullptr : side.mask.data();
    if (side.frameWeightScale > 0)
        frameWeightScale = side.frameWeightScale;
}

template <typename Voxel>
void TsdfMapper<Voxel>::unbindSideImages()
{
    pixelWeightImage = nullptr;
    pixelNormalImage = nullptr;
    pixelMaskImage = nullptr;
}

template <typename Voxel>
void TsdfMapper<Voxel>::modelDepthFor(TsdfMapper& source, const KV::Intrinsics& intrinsics, const Pose3f& pose,
                                      std::vector<float>& modelOut)
{
    modelOut.clear();
    if (!source.sceneMesh || !intrinsics.isValid() || pose.hasNaN())
        return;
    {
        std::lock_guard<std::recursive_mutex> lock(source.sceneMesh->lock);
        if (!source.sceneMesh->hasModel)
            return;
    }
    if (source.renderModelDepth(intrinsics, matrixOfPose(pose.inversed())))
        modelOut.swap(source.modelDepth);
}

template <typename Voxel>
void TsdfMapper<Voxel>::updateAndPublishMesh(const Pose3f& viewPose, bool notify)
{
    remeshBlocks(false);
    BigMesh mesh;
    buildMesh(mesh, &viewPose);
    publishMesh(mesh, true);
    if (!notify)
        return;
    if (ownContext)
        makeGLContextCurrent(ownContext);
    if (meshUpdatedCallback)
        meshUpdatedCallback(ownContext, false);
}

template <typename Voxel>
void TsdfMapper<Voxel>::integrateCurrentFrame(bool publish)
{
    DepthFrameData& frame = *currentFrame.frame;
    const Pose3f pose = currentFrame.pose;
    lastFrameTime = frame.metadata.computeExposureTiming().midExposure;
    if (blocks.capacity() == 0)
        blocks.reserve(kReservedBlocks);
    modelDepthFor(*this, frame.metadata.intrinsics, pose, scratchModelDepth);
    bindSideImages();
    integrateFrame(frame, scratchModelDepth, pose, nullptr);
    unbindSideImages();
    if (publish && framesSinceMeshUpdate >= meshPeriod())
        updateAndPublishMesh(pose.inversed(), true);
}

template <typename Voxel>
void TsdfMapper<Voxel>::runIntegrationWorker()
{
    if (!ownContext)
        createSharedRenderer();
    if (ownContext)
        makeGLContextCurrent(ownContext);
    drainPendingFrames([this] { integrateCurrentFrame(true); });
    makeGLContextCurrent(nullptr);
}

template <typename Voxel>
void TsdfMapper<Voxel>::runDualIntegrationWorker(TsdfMapper* second, bool renderFromOtherScene, bool meshThisMapper)
{
    if (!ownContext)
        createSharedRenderer();
    if (ownContext)
        makeGLContextCurrent(ownContext);
    drainPendingFrames([this, second, renderFromOtherScene, meshThisMapper] {
        DepthFrameData& frame = *currentFrame.frame;
        const Pose3f pose = currentFrame.pose;
        lastFrameTime = frame.metadata.computeExposureTiming().midExposure;
        if (blocks.capacity() == 0)
            blocks.reserve(kReservedBlocksDual);
        if (second) {
            second->lastFrameTime = lastFrameTime;
            if (second->blocks.capacity() == 0)
                second->blocks.reserve(kReservedBlocksDual);
        }
        TsdfMapper& source = renderFromOtherScene && second ? *second : *this;
        modelDepthFor(source, frame.metadata.intrinsics, pose, scratchModelDepth);
        bindSideImages();
        integrateFrame(frame, scratchModelDepth, pose, second);
        unbindSideImages();

        const Pose3f viewPose = pose.inversed();
        cxx_dispatch_semaphore_t secondMeshed;
        if (second && second->framesSinceMeshUpdate >= second->meshPeriod()) {
            secondMeshed = cxx_dispatch_semaphore_create(0);
            cxx_dispatch_async(cxx_dispatch_get_global_queue(), kDispatchPriorityOrdinary,
                               [second, viewPose, secondMeshed] {
                                   second->updateAndPublishMesh(viewPose, false);
                                   cxx_dispatch_semaphore_signal(secondMeshed);
                               });
        }
        if (meshThisMapper && framesSinceMeshUpdate >= meshPeriod())
            updateAndPublishMesh(viewPose, true);
        if (secondMeshed)
            cxx_dispatch_semaphore_wait(secondMeshed, -1);
    });
    makeGLContextCurrent(nullptr);
}

#define KV_TSDF_INTEGRATION_MEMBERS(V)                                                                          \
    template void TsdfMapper<V>::metricDepth(const DepthImage&, const CameraImage*, bool, std::vector<float>&);  \
    template void TsdfMapper<V>::allocateBlocksForPoints(const std::vector<FramePoint>&, int16_t);              \
    template void TsdfMapper<V>::buildDiscontinuityMask(const float*, int32_t, int32_t, CameraImage&, int);    \
    template void TsdfMapper<V>::integrateFrame(DepthFrameData&, const std::vector<float>&, const Pose3f&,      \
                                                TsdfMapper<V>*);                                               \
    template void TsdfMapper<V>::bindSideImages();                                                             \
    template void TsdfMapper<V>::unbindSideImages();                                                           \
    template void TsdfMapper<V>::modelDepthFor(TsdfMapper<V>&, const KV::Intrinsics&, const Pose3f&,           \
                                               std::vector<float>&);                                           \
    template void TsdfMapper<V>::updateAndPublishMesh(const Pose3f&, bool);                                    \
    template void TsdfMapper<V>::integrateCurrentFrame(bool);                                                  \
    template void TsdfMapper<V>::runIntegrationWorker();                                                       \
    template void TsdfMapper<V>::runDualIntegrationWorker(TsdfMapper<V>*, bool, bool);

KV_TSDF_INTEGRATION_MEMBERS(BVVector3<short>)
KV_TSDF_INTEGRATION_MEMBERS(BVVector3<int>)

} // namespace bv
