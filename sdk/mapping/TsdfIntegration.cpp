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
#include <cstdlib>
#include <cstring>
#include <exception>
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
// Positions of a corner's block in the look-ups before the allocation: absent from the index,
// or a corner outside the bounds.
constexpr int32_t kAbsentBlock = -1;
constexpr int32_t kOutsideCorner = -2;
// Bands of rows per thread of the frame's per-pixel steps at least, the fewest pixels worth
// cutting, and the most pixels of a band: a band's points (16 bytes each) are listed and read
// again while they are still in the cache.
constexpr uint32_t kRowBandsPerThread = 4;
constexpr size_t kMinParallelPixels = 16384;
constexpr size_t kMostBandPixels = 16384;

// The threads a frame's steps are spread over: the calling thread and the global queue's workers.
unsigned frameThreads() { return std::max(1u, bv::hardwareThreadCount()); }

// The number of bands the rows of a width × height image are cut into.
uint32_t rowBandsFor(int32_t width, int32_t height)
{
    const size_t pixels = size_t(std::max(width, 0)) * size_t(std::max(height, 0));
    if (pixels < kMinParallelPixels)
        return 1;
    const size_t forCache = (pixels + kMostBandPixels - 1) / kMostBandPixels;
    const size_t forThreads = frameThreads() > 1 ? size_t(frameThreads()) * kRowBandsPerThread : 1;
    return uint32_t(std::min<size_t>(std::max(forCache, forThreads), size_t(height)));
}

// Rows [first, end) of band `band` of `bands` over `height` rows.
void bandRows(int32_t height, uint32_t bands, uint32_t band, int32_t& first, int32_t& end)
{
    first = int32_t(int64_t(height) * band / bands);
    end = int32_t(int64_t(height) * (band + 1) / bands);
}

// Runs body(i) for every i of [0, count) on this thread and the global queue's workers. A body
// that throws (an allocation that fails in a band) must not leave the exception on a worker: the
// first one is kept and raised here once every band has ended.
template <typename Body>
void forEachInParallel(uint32_t count, Body&& body)
{
    if (count <= 1) {
        if (count == 1)
            body(0u);
        return;
    }
    std::mutex failureLock;
    std::exception_ptr failure;
    cxx_dispatch_apply_dynamic(count, frameThreads() - 1, cxx_dispatch_get_global_queue(),
                               [&](uint64_t i) {
                                   try {
                                       body(uint32_t(i));
                                   } catch (...) {
                                       std::lock_guard<std::mutex> lock(failureLock);
                                       if (!failure)
                                           failure = std::current_exception();
                                   }
                               });
    if (failure)
        std::rethrow_exception(failure);
}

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
    // Every output pixel reads only the millimetre image and the mask, so bands of rows are
    // independent.
    const uint32_t bands = rowBandsFor(width, height);
    forEachInParallel(bands, [&](uint32_t band) {
        int32_t firstRow, endRow;
        bandRows(height, bands, band, firstRow, endRow);
        for (int32_t y = firstRow; y < endRow; ++y) {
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
        for (int32_t y = firstRow; y < endRow; ++y)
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
    });
}

namespace {

// The block coordinate floor(c · scale) of voxel coordinate c: floor(c / 4) for the block scale
// 0.25, exact below 2²³.
inline int32_t blockCoordinate(int32_t c, float scale)
{
    return scale == 0.25f ? c >> 2 : floorAsInt(float(c) * scale);
}

// The key (x, y, z) of a point's cube: what decides the blocks it marks. In an unbounded mapper
// that is the block of the cube's lowest corner (v − 2 and v + 2 of an axis fall into neighbouring
// blocks); with bounds, which may cut the cube, it is the voxel v itself, and so it is where the
// voxel lies too far out for the block arithmetic to stay exact. Returns the tag: bit 0 far, bit 1
// a voxel key.
inline uint32_t cubeKeyOf(const BVVector3<float>& point, bool far, float inverseVoxelSize, bool unbounded,
                          float blockScale, int32_t& x, int32_t& y, int32_t& z)
{
    constexpr int32_t kExactVoxel = 1 << 23;
    x = floorAsInt(point.x * inverseVoxelSize);
    y = floorAsInt(point.y * inverseVoxelSize);
    z = floorAsInt(point.z * inverseVoxelSize);
    const uint32_t tag = far ? 1u : 0u;
    if (!unbounded || std::abs(x) >= kExactVoxel || std::abs(y) >= kExactVoxel || std::abs(z) >= kExactVoxel)
        return tag | 2u;
    x = blockCoordinate(x - 2, blockScale);
    y = blockCoordinate(y - 2, blockScale);
    z = blockCoordinate(z - 2, blockScale);
    return tag;
}

} // namespace

// Neighbouring pixels mostly mark the same blocks, and a point whose cube has the key (and far
// flag) of a point before it in the frame would mark exactly the same blocks again: it is passed
// over. The points that differ from the point just before them in their band are found over the
// processors, and there, with more than one, the positions their blocks hold in the index before
// the frame; allocateBlocksAround marks theirs on this thread in point order, so that new blocks
// take the positions they always took (passing a point over, or marking its blocks twice, changes
// nothing). Two small tables of the frame, which forget on collisions (a forgotten entry only
// costs the work again), remember the cube keys done and the blocks already found or made with
// how they were marked, so that most blocks are looked up in the index once per frame.
template <typename Voxel>
void TsdfMapper<Voxel>::allocateBlocksForPoints(const PointBands& bands, int16_t stamp, bool listed)
{
    size_t count = 0;
    for (const std::vector<FramePoint>& band : bands)
        count += band.size();
    const uint32_t bandCount = uint32_t(bands.size());
    if (!listed) {
        const bool lookUp = frameThreads() > 1 && bandCount > 1 && count >= kMinParallelAllocationPoints;
        prepareCandidateLists(bandCount, lookUp);
        forEachInParallel(lookUp ? bandCount : 0u,
                          [&](uint32_t band) { listCandidates(bands[band], band, true, stamp); });
        if (!lookUp)
            for (uint32_t band = 0; band < bandCount; ++band)
                listCandidates(bands[band], band, false, stamp);
    }
    if (count == 0)
        return;
    if (memo.points.empty()) {
        memo.points.assign(kMemoSlots, {});
        memo.blocks.assign(kMemoSlots, {});
    }
    if (++memo.generation == 0) {
        std::fill(memo.points.begin(), memo.points.end(), MemoPoint{});
        std::fill(memo.blocks.begin(), memo.blocks.end(), MemoBlock{});
        memo.generation = 1;
    }
    const uint32_t generation = memo.generation;
    const bool lookedUp = memo.found.size() == bandCount;
    for (uint32_t band = 0; band < bandCount; ++band) {
        const std::vector<Candidate>& candidates = memo.candidates[band];
        for (size_t c = 0; c < candidates.size(); ++c) {
            const Candidate& candidate = candidates[c];
            // Looked up: the blocks that were there are marked; a point without a block to make
            // has nothing left to do.
            if (lookedUp && std::find(memo.found[band][c].begin(), memo.found[band][c].end(), kAbsentBlock) ==
                                memo.found[band][c].end())
                continue;
            MemoPoint& seen = memo.points[memoSlot(candidate.key, candidate.tag)];
            if (seen.generation == generation && seen.tag == candidate.tag &&
                BlockIndexEqual()(seen.key, candidate.key))
                continue;
            seen = {candidate.key, candidate.tag, generation};
            const FramePoint& point = bands[band][candidate.point];
            allocateBlocksAround(point.position, stamp, point.far, true, lookedUp ? &memo.found[band][c] : nullptr);
        }
    }
}

template <typename Voxel>
void TsdfMapper<Voxel>::prepareCandidateLists(uint32_t bands, bool lookUp)
{
    memo.candidates.resize(bands);
    memo.found.resize(lookUp ? bands : 0);
}

template <typename Voxel>
void TsdfMapper<Voxel>::listCandidates(const std::vector<FramePoint>& framePoints, uint32_t band, bool lookUp,
                                       int16_t stamp)
{
    std::vector<Candidate>& out = memo.candidates[band];
    out.clear();
    const float inverse = inverseVoxelSize;
    const bool open = unbounded;
    const float scale = blockScale;
    int32_t px = 0, py = 0, pz = 0;
    uint32_t previousTag = ~0u;
    // The scaled coordinates (point · inverse voxel size) that give the previous key: a point
    // inside this box with the same far flag has that key (empty while there is none).
    float low[3], high[3];
    auto setBox = [&] {
        constexpr float kExact = float(1 << 22);
        const bool known = previousTag != ~0u;
        const bool blockKey = (previousTag & 2u) == 0;
        const float span = blockKey ? float(kBlockEdge) : 1.0f;
        const float lowest[3] = {blockKey ? float(kBlockEdge * px + 2) : float(px),
                                 blockKey ? float(kBlockEdge * py + 2) : float(py),
                                 blockKey ? float(kBlockEdge * pz + 2) : float(pz)};
        const bool exact = known && (!blockKey || scale == 0.25f) && std::fabs(lowest[0]) < kExact &&
                           std::fabs(lowest[1]) < kExact && std::fabs(lowest[2]) < kExact;
        for (int axis = 0; axis < 3; ++axis) {
            low[axis] = exact ? lowest[axis] : std::numeric_limits<float>::infinity();
            high[axis] = exact ? lowest[axis] + span : -std::numeric_limits<float>::infinity();
        }
    };
    setBox();
    for (size_t k = 0; k < framePoints.size(); ++k) {
        const FramePoint& p = framePoints[k];
        const float sx = p.position.x * inverse;
        const float sy = p.position.y * inverse;
        const float sz = p.position.z * inverse;
        if ((previousTag & 1u) == (p.far ? 1u : 0u) && sx >= low[0] && sx < high[0] && sy >= low[1] &&
            sy < high[1] && sz >= low[2] && sz < high[2])
            continue;
        int32_t x, y, z;
        const uint32_t tag = cubeKeyOf(p.position, p.far, inverse, open, scale, x, y, z);
        if (tag != previousTag || x != px || y != py || z != pz) {
            out.push_back({{x, y, z}, tag, uint32_t(k)});
            px = x;
            py = y;
            pz = z;
            previousTag = tag;
            setBox();
        }
    }
    if (!lookUp)
        return;
    // The blocks' positions before the frame, read from the index (which nothing changes
    // until every band is done); a small table of the band's last look-ups saves most. A block
    // that is there already is marked here: its stamp becomes the frame's and a near point makes
    // it fine, whichever point comes first, so bands may mark the same block at once (with
    // atomic stores of those same values). Only the points with a block still to make are left
    // to allocateBlocksAround, which makes blocks in point order.
    constexpr uint32_t kRecentSlots = 256;
    struct Recent {
        BVVector3<int> key{};
        int32_t position = -1;
        bool valid = false;
    };
    std::array<Recent, kRecentSlots> recent{};
    std::vector<std::array<int32_t, 8>>& found = memo.found[band];
    found.resize(out.size());
    for (size_t c = 0; c < out.size(); ++c) {
        const BVVector3<int> v = cubeVoxel(framePoints[out[c].point].position);
        const bool near = (out[c].tag & 1u) == 0;
        for (int corner = 0; corner < 8; ++corner) {
            BVVector3<int> b;
            int32_t position = kOutsideCorner;
            if (cubeCornerBlock(v, corner, b)) {
                Recent& slot = recent[memoSlot(b, 0) & (kRecentSlots - 1)];
                if (slot.valid && BlockIndexEqual()(slot.key, b)) {
                    position = slot.position;
                } else {
                    const auto entry = blockIndex.find(b);
                    position = entry == blockIndex.end() ? -1 : entry->second;
                    slot = {b, position, true};
                }
                if (position >= 0) {
                    Block& block = blocks[size_t(position)];
                    if (__atomic_load_n(&block.stamp, __ATOMIC_RELAXED) != stamp)
                        __atomic_store_n(&block.stamp, stamp, __ATOMIC_RELAXED);
                    if (near && __atomic_load_n(&block.coarseOnly, __ATOMIC_RELAXED))
                        __atomic_store_n(&block.coarseOnly, false, __ATOMIC_RELAXED);
                }
            }
            found[c][size_t(corner)] = position;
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

    // The depth-edge mask is needed only by the block update: it is built on a worker of the
    // global queue while the points are listed and their blocks made here.
    CameraImage discontinuity;
    // The task writes into `discontinuity`: it is waited for however this call is left.
    struct MaskTask {
        cxx_dispatch_semaphore_t done;
        void wait()
        {
            if (done)
                cxx_dispatch_semaphore_wait(done, -1);
            done.reset();
        }
        ~MaskTask() { wait(); }
    } maskTask;
    if (frameThreads() > 1 && pixelCount >= kMinParallelPixels) {
        maskTask.done = cxx_dispatch_semaphore_create(0);
        cxx_dispatch_async(cxx_dispatch_get_global_queue(), kDispatchPriorityOrdinary,
                           [this, &discontinuity, width, height, done = maskTask.done] {
                               buildDiscontinuityMask(depthScratch.data(), width, height, discontinuity,
                                                      dilationIterations);
                               cxx_dispatch_semaphore_signal(done);
                           });
    } else {
        buildDiscontinuityMask(depthScratch.data(), width, height, discontinuity, dilationIterations);
    }

    // The point list, in bands of rows listed in parallel: measured points, and model points
    // where the model and the measurement disagree by more than a voxel; each band's candidates
    // for the allocation are listed with it.
    const uint32_t bandCount = rowBandsFor(width, height);
    const bool lookUp = frameThreads() > 1 && bandCount > 1;
    pointBands.resize(bandCount);
    prepareCandidateLists(bandCount, lookUp);
    const bool withModel = modelDepth.size() == pixelCount && pixelCount > 0;
    const float farDepth = tsdf.farDepth; // NaN: no point is far
    const float limit = kLargestVoxelCoordinate * options.voxelSize;
    forEachInParallel(bandCount, [&](uint32_t band) {
        int32_t firstRow, endRow;
        bandRows(height, bandCount, band, firstRow, endRow);
        std::vector<FramePoint>& list = pointBands[band];
        list.clear();
        list.reserve(2 * size_t(width) * size_t(endRow - firstRow));
        auto append = [&](float px, float py, float depth) {
            const BVVector3<float> camera{(px - in.cx) * depth / in.fx, (py - in.cy) * depth / in.fy, depth};
            const BVVector3<float> world = pose * camera;
            if (!(std::fabs(world.x) < limit && std::fabs(world.y) < limit && std::fabs(world.z) < limit))
                return;
            list.emplace_back(world, depth > farDepth);
        };
        forEachAllocationPoint(depthScratch, modelDepth, withModel, width, height, firstRow, endRow, maps.get(),
                               options.voxelSize, append);
        listCandidates(list, band, lookUp, stamp);
    });

    // Blocks: the second mapper's on a worker of the global queue while this one's are made here.
    cxx_dispatch_semaphore_t allocated;
    if (second) {
        allocated = cxx_dispatch_semaphore_create(0);
        cxx_dispatch_async(cxx_dispatch_get_global_queue(), kDispatchPriorityOrdinary, [this, second, stamp,
                                                                                         allocated] {
            second->allocateBlocksForPoints(pointBands, stamp);
            cxx_dispatch_semaphore_signal(allocated);
        });
    }
    allocateBlocksForPoints(pointBands, stamp, true);
    if (second)
        cxx_dispatch_semaphore_wait(allocated, -1);
    maskTask.wait();

    if (width > 0) {
        KernelInputs inputs;
        inputs.stamp = stamp;
        inputs.second = second;
        inputs.worldToCamera = pose.inversed();
        inputs.intrinsics = in;
        inputs.depth = depthScratch.data();
        inputs.discontinuity = discontinuity.pixels.data();
        // The blocks of one frame bunch up in the list (blocks are appended as space is first
        // seen), so the list is cut into several ranges per thread that the threads take in turn.
        const size_t blockCount = blocks.size();
        const uint32_t ranges =
            uint32_t(std::min<size_t>(size_t(frameThreads()) * kBlockRangesPerThread, std::max<size_t>(blockCount, 1)));
        forEachInParallel(ranges, [this, &inputs, blockCount, ranges](uint32_t range) {
            integrateBlockRange(blockCount * range / ranges, blockCount * (range + 1) / ranges, inputs);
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
    template void TsdfMapper<V>::allocateBlocksForPoints(const PointBands&, int16_t, bool);                   \
    template void TsdfMapper<V>::prepareCandidateLists(uint32_t, bool);                                      \
    template void TsdfMapper<V>::listCandidates(const std::vector<FramePoint>&, uint32_t, bool, int16_t);              \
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
