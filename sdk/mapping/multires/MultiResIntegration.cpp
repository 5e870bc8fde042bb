// Frame integration of the multi-resolution mapper: the frame's metric depth and discontinuity
// mask, the world points with the level their depth asks for, block allocation and refinement
// around them, and the parallel projective update of the blocks the frame touched.

#include "mapping/multires/MultiResTsdfMapper.h"
#include "mapping/AllocationPoints.h"

#include "base/Log.h"
#include "base/dispatch/DispatchApply.h"
#include "base/dispatch/DispatchSemaphore.h"
#include "base/dispatch/GlobalDispatchQueue.h"
#include "base/threads/ThreadName.h"
#include "frames/camera/UndistortionMapCache.h"
#include "frames/images/CameraImage.h"
#include "mapping/TsdfMapper.h"
#include "render/gl/GLContext.h"
#include "render/renderer/MeshRendererVboGLES2.h"
#include "render/scene/SharedMapMesh.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <memory>

namespace bv {

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
// Allocation radius around a point per level, in finest voxels.
constexpr float kAllocationRadius[kMultiResLevels] = {1.0f, 2.0f, 3.5f};
// Points farther from the origin than this many voxels would overflow the voxel coordinates.
constexpr float kLargestVoxelCoordinate = 1.0e9f;
// Ranges handed out per hardware thread, for point classification as well as block updates: 8
// threads give 64 ranges, so a thread that drew cheap blocks can take another range.
constexpr uint32_t kBlockRangesPerThread = 8;
// Fewer frame points than this are classified on the calling thread alone.
constexpr size_t kMinParallelAllocationPoints = 4096;
// What allocateForPoints does with a frame point.
constexpr uint8_t kPointPassedOver = 0; // the point before it covers the same blocks at the same level
constexpr uint8_t kPointMarks = 1;      // its blocks all exist at its level or finer: marked only
constexpr uint8_t kPointAllocates = 2;  // creates or refines blocks: allocateAroundPoint in order
// A voxel's free count moves by this much per sample: up when the voxel lies in front of the
// truncation band, down when it lies inside it.
constexpr int32_t kFreeStep = 16;
constexpr int32_t kFullWeight = 64;
constexpr float kFullWeightSpan = 63.0f;
constexpr float kBehindShare = 0.05f;       // behind the surface by more than this share: weight falls
constexpr float kWeightDepthScale = 0.15f;  // metres: depth at which a sample keeps its full count
// The blocks below, behind and beside a block (every offset 0 or -1, not the block itself): their
// cells on the high sides read the block's low-side voxels.
constexpr int32_t kLowerSlots[7] = {1, 2, 3, 4, 7, 8, 10};

// Floors rather than truncates, so cells keep one width across zero: −0.5 gives −1, where a plain
// cast would give 0. The value must fit 32 bits, which the coordinate limit in integrateFrame
// ensures for frame points.
int32_t floorToInt(float v) { return int32_t(std::floor(v)); }

} // namespace

// Level 0 is the finest. Both limits are inclusive, so a depth of exactly levelDepth1 still asks
// for level 0. The depth is the one along the camera axis, not the distance to the point.
int32_t MultiResTsdfMapper::levelOfDepth(float depth) const
{
    if (depth <= multiRes.levelDepth1)
        return 0;
    if (depth <= multiRes.levelDepth2)
        return 1;
    return 2;
}

void MultiResTsdfMapper::integrateDepthFrame(const DepthFrameData& frame, const Pose3f& pose, bool async)
{
    if (workingDataReleased.load()) {
        logMessage("ERROR", "MultiResTsdfMapper", "working data released: frame not integrated (reset first)");
        return;
    }
    submitFrame(pendingFrameOf(frame, pose), async, [this] { runIntegrationWorker(); });
}

// The pose expected here is world to camera: the worker passes the inverse of the frame's pose.
// Blocks are remeshed before the whole mesh is built from them, so the published mesh includes the
// latest frames.
void MultiResTsdfMapper::updateAndPublishMesh(const Pose3f& viewPose)
{
    remeshBlocks(false);
    BigMesh mesh;
    buildMesh(mesh, &viewPose);
    publishMesh(mesh, true);
    notifyMeshUpdated(true);
}

// Handles the pending frames one after another with this mapper's own GL context current on the
// worker thread. The context is made on the first run and detached again at the end, so that a
// later run may use it from another thread.
void MultiResTsdfMapper::runIntegrationWorker()
{
    if (!ownContext)
        createSharedRenderer();
    if (ownContext)
        makeGLContextCurrent(ownContext);
    drainPendingFrames([this] {
        DepthFrameData& frame = *currentFrame.frame;
        const Pose3f pose = currentFrame.pose;
        lastFrameTime = frame.metadata.computeExposureTiming().midExposure;
        if (blocks.capacity() == 0)
            blocks.reserve(kReservedBlocks);
        // Asked for before integrateFrame, so the model depth reflects the map without this
        // frame's own samples.
        modelDepthFor(*this, frame.metadata.intrinsics, pose, scratchModelDepth);
        // The side images stay bound through the mesh update of their frame.
        bindSideImages();
        integrateFrame(frame, scratchModelDepth, pose, nullptr);
        // integrateFrame has already raised the counter, so the current frame counts towards the
        // period and is part of the mesh published here.
        if (framesSinceMeshUpdate >= meshPeriod())
            updateAndPublishMesh(pose.inversed());
        unbindSideImages();
    });
    makeGLContextCurrent(nullptr);
}

// Works in a fixed order: depth and mask, points, allocation, then voxel updates. With a second
// mapper, both allocate for the same points and stamp, and the update walks this mapper's blocks
// and adds to the matching blocks of the other. The frame counters of both rise even when the
// frame was unusable.
void MultiResTsdfMapper::integrateFrame(DepthFrameData& frame, const std::vector<float>& modelDepth,
                                        const Pose3f& pose, MultiResTsdfMapper* second)
{
    // Taken once, before the counters rise. Allocation writes this value into the blocks and
    // updateBlocks selects blocks by comparing with it, so both steps and both mappers must use
    // the same one.
    const int16_t stamp = stampFor(framesSinceMeshUpdate);
    if (frame.millimeterImage.width == 0)
        frame.prepareMillimeters();
    const KV::Intrinsics& in = frame.metadata.intrinsics;
    const DepthImage& millimetres = frame.millimeterImage;
    // The buffer must hold every row that will be read: for 640 × 480 the stride has to be at
    // least 2560 bytes and the pixels at least 480 strides. The products are formed in 64 bits so
    // that large sizes cannot wrap.
    const bool usable = in.isValid() && millimetres.width == in.width && millimetres.height == in.height &&
                        millimetres.stride >= int64_t(in.width) * int64_t(sizeof(float)) &&
                        millimetres.pixels.size() >= uint64_t(millimetres.stride) * uint64_t(in.height) &&
                        !pose.hasNaN();
    if (!usable)
        logMessage("WARNING", "MultiResTsdfMapper", "frame without usable depth or pose: nothing integrated");
    // An unusable frame goes on with size zero: no points are appended, no blocks are allocated
    // and the voxel update is skipped, yet the bookkeeping at the end still runs.
    const int32_t width = usable ? in.width : 0;
    const int32_t height = usable ? in.height : 0;
    const size_t pixelCount = size_t(width) * size_t(height);
    if (usable)
        TsdfMapper16::metricDepth(millimetres, millimetres.mask.get(), options.bilinearDepth, depthScratch);
    else
        depthScratch.clear();

    std::shared_ptr<const UndistortionMap> maps;
    if (options.applyLensDistortion && usable &&
        (in.k1 != 0 || in.k2 != 0 || in.k3 != 0 || in.p1 != 0 || in.p2 != 0)) {
        maps = UndistortionMapCache::instance().mapFor(in, false);
        // A null map stands for an undistorted camera from here on, so a map that says it changes
        // nothing is dropped.
        if (maps && maps->noDistortion)
            maps.reset();
    }
    CameraImage discontinuity;
    TsdfMapper16::buildDiscontinuityMask(depthScratch.data(), width, height, discontinuity, dilationIterations);

    points.clear();
    points.reserve(2 * pixelCount);
    // The model depth is used only when it has exactly one value per pixel; an empty or
    // differently sized one is ignored.
    const bool withModel = modelDepth.size() == pixelCount && pixelCount > 0;
    const float limit = kLargestVoxelCoordinate * options.voxelSize;
    auto append = [&](float px, float py, float depth) {
        const BVVector3<float> camera{(px - in.cx) * depth / in.fx, (py - in.cy) * depth / in.fy, depth};
        const BVVector3<float> world = pose * camera;
        // Written as a negated test so that NaN coordinates are dropped too. With 5 mm voxels the
        // limit is 5,000 km; below it a voxel coordinate stays under 1.0e9 and fits an int32_t,
        // which ends near 2.1e9.
        if (!(std::fabs(world.x) < limit && std::fabs(world.y) < limit && std::fabs(world.z) < limit))
            return;
        points.push_back({world, levelOfDepth(depth)});
    };
    forEachAllocationPoint(depthScratch, modelDepth, withModel, width, height, 0, height, maps.get(),
                           options.voxelSize, append);

    cxx_dispatch_semaphore_t allocated;
    if (second) {
        // The second mapper allocates on the queue while this one allocates here. Both only read
        // the shared points, and each writes its own blocks and pointKinds, so points must not
        // change before the wait below has returned.
        allocated = cxx_dispatch_semaphore_create(0);
        cxx_dispatch_async(cxx_dispatch_get_global_queue(), kDispatchPriorityOrdinary,
                           [this, second, stamp, allocated] {
                               second->allocateForPoints(points, stamp);
                               cxx_dispatch_semaphore_signal(allocated);
                           });
    }
    allocateForPoints(points, stamp);
    // The update that follows looks up and writes the second mapper's blocks. Without this wait it
    // could do so while that vector is still growing.
    if (second)
        cxx_dispatch_semaphore_wait(allocated, -1);

    if (width > 0) {
        UpdateInputs inputs;
        inputs.stamp = stamp;
        inputs.second = second;
        inputs.intrinsics = in;
        inputs.worldToCamera = pose.inversed();
        // Plain pointers into depthScratch and the local mask: they are valid only during this
        // call, so nothing may keep the inputs afterwards.
        inputs.depth = depthScratch.data();
        inputs.discontinuity = discontinuity.pixels.data();
        updateFrameBlocks(inputs);
    }
    ++integratedFrames;
    ++framesSinceMeshUpdate;
    if (second) {
        ++second->integratedFrames;
        ++second->framesSinceMeshUpdate;
    }
}

// ---- blocks -------------------------------------------------------------------------------------

MultiResTsdfMapper::BlockRange MultiResTsdfMapper::blockRangeAround(const BVVector3<float>& p, int32_t level) const
{
    // The reach is taken in voxels first and then in blocks. If blockScale were 1/8, a level 0
    // point at voxel position 7.4 would reach voxels 6 to 8, hence blocks 0 to 1 and a count of 2.
    // Callers index a 3 × 3 × 3 table with these counts, so a larger radius or smaller block must
    // still give at most 3 per axis.
    const float r = kAllocationRadius[level] * options.voxelSize;
    const float pc[3] = {p.x, p.y, p.z};
    BlockRange range;
    for (int a = 0; a < 3; ++a) {
        const int32_t lowVoxel = floorToInt((pc[a] - r) * inverseVoxelSize);
        const int32_t highVoxel = floorToInt((pc[a] + r) * inverseVoxelSize);
        range.low[size_t(a)] = floorToInt(blockScale * float(lowVoxel));
        range.count[size_t(a)] = floorToInt(blockScale * float(highVoxel)) - range.low[size_t(a)] + 1;
    }
    return range;
}

// Most points of a frame fall on blocks that exist already at their level or finer: they only
// stamp their blocks and mark them dirty, which no other point's allocation reads (a level change
// beside such a block may stamp it touched, but the frame's stamp is written over that at the
// end), so they are found over the processors while the index is only read and their blocks are
// stamped after the rest. The other points then create and refine blocks on this thread in point
// order, so that new blocks take the positions and levels they always took.
void MultiResTsdfMapper::allocateForPoints(const std::vector<FramePoint>& framePoints, int16_t stamp)
{
    const size_t count = framePoints.size();
    const size_t existing = blocks.size();
    pointKinds.resize(count);
    // Starts all zero. Several ranges may mark the same block, hence the atomics; relaxed order is
    // enough because the only value stored is 1 and the flags are read after all ranges have
    // finished.
    std::unique_ptr<std::atomic<uint8_t>[]> reached(new std::atomic<uint8_t>[existing]());
    auto sameRange = [](const BlockRange& a, const BlockRange& b) { return a.low == b.low && a.count == b.count; };
    auto classify = [&](uint64_t first, uint64_t end, uint64_t) {
        // A range that starts in the middle works out its predecessor's blocks again, so the
        // verdicts do not depend on where the ranges are cut.
        BlockRange previous{};
        if (first > 0)
            previous = blockRangeAround(framePoints[first - 1].position, framePoints[first - 1].level);
        for (size_t k = size_t(first); k < size_t(end); ++k) {
            const FramePoint& p = framePoints[k];
            const BlockRange range = blockRangeAround(p.position, p.level);
            // Compares with the point directly before, even if that one was itself passed over. In
            // a run of equal points the first does the work for all the others.
            const bool repeated = k > 0 && framePoints[k - 1].level == p.level && sameRange(range, previous);
            previous = range;
            if (repeated) {
                pointKinds[k] = kPointPassedOver;
                continue;
            }
            // The walk of allocateAroundPoint over the neighbour links, stopping at the first
            // missing or coarser block.
            int32_t found[27];
            int32_t foundCount = 0;
            int32_t table[3][3][3];
            for (auto& plane : table)
                for (auto& row : plane)
                    for (int32_t& e : row)
                        e = -1;
            // Only the lowest block is looked up in the index. Each other one is reached through a
            // link of a block visited earlier in the walk, which saves up to 26 hash lookups per
            // point.
            const auto it = blockIndex.find({range.low[0], range.low[1], range.low[2]});
            if (it != blockIndex.end())
                table[0][0][0] = it->second;
            bool marksOnly = true;
            for (int32_t z = 0; z < range.count[2] && marksOnly; ++z)
                for (int32_t y = 0; y < range.count[1] && marksOnly; ++y)
                    for (int32_t x = 0; x < range.count[0] && marksOnly; ++x) {
                        const int32_t index = table[z][y][x];
                        // A higher level number is coarser. Blocks at the point's level or finer
                        // are good enough; a verdict of marks only stays true later, because
                        // allocation for other points only ever makes existing blocks finer.
                        if (index < 0 || blocks[size_t(index)].level > uint8_t(p.level)) {
                            marksOnly = false;
                            break;
                        }
                        const MultiResBlock& block = blocks[size_t(index)];
                        found[foundCount++] = index;
                        if (x + 1 < range.count[0])
                            table[z][y][x + 1] = block.neighbours[kSlotPlusX];
                        if (y + 1 < range.count[1])
                            table[z][y + 1][x] = block.neighbours[kSlotPlusY];
                        if (z + 1 < range.count[2])
                            table[z + 1][y][x] = block.neighbours[kSlotPlusZ];
                    }
            // Blocks are flagged only after the whole walk has succeeded. A point that stopped
            // early goes through allocateAroundPoint, which stamps its blocks itself.
            pointKinds[k] = marksOnly ? kPointMarks : kPointAllocates;
            if (marksOnly)
                for (int32_t f = 0; f < foundCount; ++f)
                    reached[size_t(found[f])].store(1, std::memory_order_relaxed);
        }
    };
    const unsigned threads = bv::hardwareThreadCount();
    if (threads > 1 && count >= kMinParallelAllocationPoints)
        cxx_dispatch_apply_chunked(0, int32_t(count), threads * kBlockRangesPerThread, cxx_dispatch_get_global_queue(),
                                   classify);
    else
        classify(0, count, 0);

    for (size_t k = 0; k < count; ++k)
        if (pointKinds[k] == kPointAllocates)
            allocateAroundPoint(framePoints[k].position, stamp, framePoints[k].level);
    for (size_t i = 0; i < existing; ++i) {
        if (!reached[i].load(std::memory_order_relaxed))
            continue;
        blocks[i].stamp = stamp;
        if (stamp != kMrStampMeshed)
            blocks[i].dirty = true;
    }
}

// Brings every block in the point's reach to the wanted level or finer: missing ones are created
// at that level, coarser ones are refined with their contents resampled, and finer ones keep their
// level. All of them get the stamp.
void MultiResTsdfMapper::allocateAroundPoint(const BVVector3<float>& p, int16_t stamp, int32_t level)
{
    const BlockRange range = blockRangeAround(p, level);
    const int32_t* low = range.low.data();
    const int32_t* count = range.count.data();
    int32_t table[3][3][3];
    for (auto& plane : table)
        for (auto& row : plane)
            for (int32_t& e : row)
                e = -1;
    {
        const auto it = blockIndex.find({low[0], low[1], low[2]});
        if (it != blockIndex.end())
            table[0][0][0] = it->second;
    }
    const uint8_t target = uint8_t(level);
    for (int32_t k = 0; k < count[2]; ++k)
        for (int32_t j = 0; j < count[1]; ++j)
            for (int32_t i = 0; i < count[0]; ++i) {
                int32_t index = table[k][j][i];
                if (index < 0)
                    index = createBlock({low[0] + i, low[1] + j, low[2] + k}, target);
                // The reference is taken only after createBlock, whose push_back may move the
                // whole vector. It must not be kept for the next round either.
                MultiResBlock& block = blocks[size_t(index)];
                if (block.level > target) {
                    changeLevel(block, target,
                                [this](MultiResBlock& b, const MultiResBlock& old) { refineFromCoarse(*this, b, old); },
                                [this](MultiResBlock& b) { updateCoarserNeighbours(b); });
                }
                block.stamp = stamp;
                if (stamp != kMrStampMeshed)
                    block.dirty = true;
                // Hands the links on to cells visited later. A block just created is already
                // linked to its existing neighbours, so −1 here means the neighbour really has to
                // be created.
                if (i + 1 < count[0])
                    table[k][j][i + 1] = block.neighbours[kSlotPlusX];
                if (j + 1 < count[1])
                    table[k][j + 1][i] = block.neighbours[kSlotPlusY];
                if (k + 1 < count[2])
                    table[k + 1][j][i] = block.neighbours[kSlotPlusZ];
            }
}

// Makes a block, enters it in the index and links it both ways with its existing neighbours. The
// caller must make sure that the coordinate is not in use, and must drop any references into
// blocks, since the vector may reallocate.
int32_t MultiResTsdfMapper::createBlock(const MultiResBlockCoord& coord, uint8_t level)
{
    std::lock_guard<std::mutex> lock(blockMutex);
    MultiResBlock fresh;
    fresh.x = coord.x;
    fresh.y = coord.y;
    fresh.z = coord.z;
    changeLevel(fresh, level, nullptr, nullptr);
    int32_t index;
    if (!freeBlocks.empty()) {
        // Released positions are reused oldest first; the move replaces everything the old block
        // held, including its stale links.
        index = freeBlocks.front();
        freeBlocks.pop_front();
        blocks[size_t(index)] = std::move(fresh);
    } else {
        index = int32_t(blocks.size());
        blocks.push_back(std::move(fresh));
    }
    blockIndex[coord] = index;
    MultiResBlock& block = blocks[size_t(index)];
    for (int32_t s = 0; s < kNeighbourSlots; ++s) {
        if (s == 0) {
            // Slot 0 is the block's own index. releaseBlock depends on it to put the position on
            // the free list.
            block.neighbours[0] = index;
            block.coarserNeighbours &= ~1;
            continue;
        }
        const int8_t* o = kNeighbourOffsets[s];
        const auto it = blockIndex.find({coord.x + o[0], coord.y + o[1], coord.z + o[2]});
        if (it == blockIndex.end())
            continue;
        MultiResBlock& n = blocks[size_t(it->second)];
        // Slots s and kNeighbourSlots − s must point in opposite directions, so the order of
        // kNeighbourOffsets cannot be changed freely.
        const int32_t opposite = kNeighbourSlots - s;
        block.neighbours[size_t(s)] = it->second;
        // Bit s says that the neighbour in slot s is coarser. For a level 0 block beside a level 2
        // block, this block's bit is set and the neighbour's opposite bit is cleared; at equal
        // levels both are cleared.
        block.coarserNeighbours = (block.coarserNeighbours & ~(1 << s)) | (block.level < n.level ? 1 << s : 0);
        n.neighbours[size_t(opposite)] = index;
        n.coarserNeighbours = (n.coarserNeighbours & ~(1 << opposite)) | (n.level < block.level ? 1 << opposite : 0);
    }
    return index;
}

// Unlinks the block from its neighbours and from the index, but leaves the object in place: other
// positions must not shift, because links and the index refer to blocks by number.
void MultiResTsdfMapper::releaseBlock(MultiResBlock& block)
{
    std::lock_guard<std::mutex> lock(blockMutex);
    for (int32_t s = 1; s < kNeighbourSlots; ++s) {
        MultiResBlock* n = neighbourOf(block, s);
        if (!n)
            continue;
        const int32_t opposite = kNeighbourSlots - s;
        n->neighbours[size_t(opposite)] = -1;
        n->coarserNeighbours &= ~(1 << opposite);
    }
    block.dirty = true;
    block.stamp = kMrStampReleased;
    blockIndex.erase({block.x, block.y, block.z});
    freeBlocks.push_back(block.neighbours[0]);
}

// A block without a level just gets its storage, and neither callback is run. Otherwise its mesh
// is reset and the voxels are resampled from the old state before levelChanged runs. Passing no
// resample callback leaves the old contents behind. Asking for the present level does nothing.
void MultiResTsdfMapper::changeLevel(MultiResBlock& block, uint8_t level, const ResampleCallback& resample,
                                     const LevelChangedCallback& levelChanged)
{
    if (level == block.level)
        return;
    if (block.level == kMrNoLevel) {
        block.allocateLevel(level);
        return;
    }
    resetBlockMesh(block, false);
    // The copy must come before allocateLevel, as it is the source the resampling reads from.
    const MultiResBlock old = block;
    block.allocateLevel(level);
    if (resample)
        resample(block, old);
    if (levelChanged)
        levelChanged(block);
}

// Renews the coarser bits on both sides of each link after a level change. Neighbours at this
// block's new level or finer are also marked for remeshing, but one that is already dirty keeps
// the stamp it has.
void MultiResTsdfMapper::updateCoarserNeighbours(MultiResBlock& block)
{
    for (int32_t s = 1; s < kNeighbourSlots; ++s) {
        MultiResBlock* n = neighbourOf(block, s);
        if (!n)
            continue;
        const int32_t opposite = kNeighbourSlots - s;
        block.coarserNeighbours = (block.coarserNeighbours & ~(1 << s)) | (block.level < n->level ? 1 << s : 0);
        n->coarserNeighbours = (n->coarserNeighbours & ~(1 << opposite)) | (n->level < block.level ? 1 << opposite : 0);
        if (n->level <= block.level && !n->dirty) {
            n->stamp = kMrStampTouched;
            n->dirty = true;
        }
    }
}

// ---- block update -------------------------------------------------------------------------------

void MultiResTsdfMapper::updateBlocks(size_t first, size_t end, const UpdateInputs& in)
{
    // Ranges run at the same time without locks. This holds because each block belongs to one
    // range and, with unique coordinates, each block of the second mapper is the twin of at most
    // one block here.
    for (size_t i = first; i < end; ++i) {
        MultiResBlock& block = blocks[i];
        if (block.stamp != in.stamp)
            continue;
        MultiResBlock* twin = nullptr;
        size_t twinIndex = 0;
        if (in.second) {
            const auto it = in.second->blockIndex.find({block.x, block.y, block.z});
            if (it != in.second->blockIndex.end()) {
                MultiResBlock& b2 = in.second->blocks[size_t(it->second)];
                // Normally the twin must be as coarse as this block or coarser, so that the
                // samples taken here are dense enough for it. With recordSourcesAlways a finer
                // twin is accepted as well, and the walk then uses its step.
                if (b2.level >= block.level || multiRes.recordSourcesAlways) {
                    twin = &b2;
                    twinIndex = size_t(it->second);
                    if (!twin->sourceIds)
                        twin->sourceIds = std::make_unique<std::set<int32_t>>();
                    twin->sourceIds->insert(mapId);
                }
            }
        }
        // Every voxel of both blocks takes exactly one sample: the walk uses the finer step of the
        // two and each block takes the positions on its own lattice.
        const int32_t ownMask = block.step() - 1;
        const int32_t twinMask = twin ? twin->step() - 1 : 0;
        const int32_t step = twin ? std::min(block.step(), twin->step()) : block.step();
        bool ownFlag = false;
        bool twinFlag = false;
        // Adds the sample and reports a strict change of sign: −30 plus 50 gives 20 and returns
        // true, while starting from or landing on 0 returns false.
        auto add = [](MultiResVoxel& v, const VoxelDelta& d) {
            const int32_t before = v.sdfSum;
            v.sdfSum += d.sdf;
            v.weight += d.weight;
            v.freeCount += d.freeCount;
            return before != 0 && v.sdfSum != 0 && (before < 0) != (v.sdfSum < 0);
        };
        for (int32_t z = 0; z < kMrBlockSide; z += step)
            for (int32_t y = 0; y < kMrBlockSide; y += step)
                for (int32_t x = 0; x < kMrBlockSide; x += step) {
                    // The mask test needs steps that are powers of two. With steps 1 and 2,
                    // position (2, 0, 4) lies on both lattices and (3, 0, 4) only on the finer
                    // one.
                    const bool onOwn = ((x | y | z) & ownMask) == 0;
                    const bool onTwin = twin && ((x | y | z) & twinMask) == 0;
                    if (!onOwn && !onTwin)
                        continue;
                    // Evaluated once for both blocks, with this block's level and nearest depth
                    // setting the truncation and the depth limit for the twin as well.
                    const VoxelDelta d = voxelDelta(block, kMrBlockSide * block.x + x, kMrBlockSide * block.y + y,
                                                    kMrBlockSide * block.z + z, in);
                    if (d.weight == 0 && d.freeCount == 0)
                        continue;
                    const bool lowSide = x == 0 || y == 0 || z == 0;
                    // The order of the operands matters: lowSide stands after the call, because
                    // testing it first would skip the addition for all voxels away from the low
                    // sides.
                    if (onTwin && add(twin->voxelAt(x, y, z), d) && lowSide)
                        twinFlag = true;
                    if (onOwn && add(block.voxelAt(x, y, z), d) && lowSide)
                        ownFlag = true;
                }
        if (twinFlag && twinIndex < in.second->lowSideChanged.size())
            in.second->lowSideChanged[twinIndex] = 1;
        // Only noted here. The neighbours that need remeshing may belong to another range that is
        // running now, so markChangedLowSides marks them once all ranges are done.
        if (ownFlag && i < lowSideChanged.size())
            lowSideChanged[i] = 1;
    }
}

void MultiResTsdfMapper::updateFrameBlocks(const UpdateInputs& in)
{
    // The flags are indexed like blocks, so they must be sized after allocation has finished and
    // before the ranges start.
    lowSideChanged.assign(blocks.size(), 0);
    if (in.second)
        in.second->lowSideChanged.assign(in.second->blocks.size(), 0);
    const uint32_t ranges = std::max(1u, bv::hardwareThreadCount()) * kBlockRangesPerThread;
    cxx_dispatch_apply_chunked(0, int32_t(blocks.size()), ranges, cxx_dispatch_get_global_queue(),
                               [this, &in](uint64_t first, uint64_t end, uint64_t) {
                                   updateBlocks(size_t(first), size_t(end), in);
                               });
    markChangedLowSides();
    if (in.second)
        in.second->markChangedLowSides();
}

void MultiResTsdfMapper::markChangedLowSides()
{
    for (size_t i = 0; i < lowSideChanged.size(); ++i) {
        if (!lowSideChanged[i])
            continue;
        for (int32_t s : kLowerSlots)
            if (MultiResBlock* n = neighbourOf(blocks[i], s))
                n->dirty = true;
    }
    lowSideChanged.clear();
}

// Projects one voxel into the depth image and returns what to add to it; all zeros means no
// observation. It also lowers the block's minDepth, so although const for the mapper it may be run
// by only one thread per block.
MultiResTsdfMapper::VoxelDelta MultiResTsdfMapper::voxelDelta(MultiResBlock& block, int32_t vx, int32_t vy,
                                                              int32_t vz, const UpdateInputs& in) const
{
    VoxelDelta out;
    if (!unbounded && (vx > boundsInVoxels[0] || vy > boundsInVoxels[1] || vz > boundsInVoxels[2]))
        return out;
    const KV::Intrinsics& k = in.intrinsics;
    const float voxel = options.voxelSize;
    // Voxel coordinates count finest voxels at every level, so a lattice position has the same
    // centre in a fine and a coarse block. This is what lets one sample serve both.
    const BVVector3<float> centre{(float(vx) + 0.5f) * voxel, (float(vy) + 0.5f) * voxel, (float(vz) + 0.5f) * voxel};
    const BVVector3<float> X = in.worldToCamera * centre;
    // Behind the camera nothing is seen.
    if (!(X.z > 0.0f))
        return out;
    float u = k.fx * X.x / X.z + k.cx;
    float w = k.fy * X.y / X.z + k.cy;
    if (options.applyLensDistortion && (k.k1 != 0 || k.k2 != 0 || k.p1 != 0 || k.p2 != 0 || k.k3 != 0)) {
        // The common case with only k1 and k2 is computed in place. For example, fx = fy = 200, a
        // point 100 pixels right of the centre, k1 = 0.1 and k2 = 0 give r2 = 0.25 and f = 1.025,
        // which moves it to 102.5 pixels.
        if (k.p1 == 0 && k.p2 == 0 && k.k3 == 0) {
            const float xn = (u - k.cx) / k.fx;
            const float yn = (w - k.cy) / k.fy;
            const float r2 = xn * xn + yn * yn;
            const float f = 1.0f + k.k1 * r2 + k.k2 * r2 * r2;
            u = k.cx + f * (u - k.cx);
            w = k.cy + f * (w - k.cy);
        } else {
            KV::Intrinsics::distortPixel(u, w, k);
        }
    }
    // Negated so that NaN fails too. Passing it guarantees that the casts below floor correctly
    // and that the pixel index lies inside the image.
    if (!(u >= 0.0f && w >= 0.0f && u < float(k.width) && w < float(k.height)))
        return out;
    const size_t pixel = size_t(int32_t(w)) * size_t(k.width) + size_t(int32_t(u));
    const float d = options.bilinearDepth ? sampleDepthBilinear(in.depth, k.width, k.height, u, w) : in.depth[pixel];
    if (std::isnan(d))
        return out;
    const float levelScale = float(1 << block.level);
    float t;
    if (std::isnan(options.depthNoiseCoefficient)) {
        t = levelScale * truncationDistance;
    } else {
        // The band is the wider of a voxel term, doubled per level, and a noise term growing with
        // depth to the power 1.5. With 3 voxels of 1 cm at level 1 and a coefficient of 0.005,
        // depth 4 gives max(0.06, 0.04) = 0.06 m and depth 9 gives 0.135 m, before the cap.
        t = std::max(options.truncationVoxels * voxel * levelScale, std::sqrt(d) * d * options.depthNoiseCoefficient);
        if (!(maxTruncation > t))
            t = maxTruncation;
    }
    // Updated before the remaining tests, so a sample that adds nothing can still lower it. With a
    // ratio of 2 and a nearest depth of 1 m, a depth of 2.5 m is refused from then on.
    block.minDepth = std::min(block.minDepth, d);
    if (!std::isnan(multiRes.maxDepthRatio) && d > block.minDepth * multiRes.maxDepthRatio)
        return out;
    if (!std::isnan(options.maxDepth) && d > options.maxDepth)
        return out;
    // Positive in front of the surface, negative behind it. Voxels a full band or more behind are
    // hidden from the camera and stay untouched, which also bounds h from below.
    const float s = d - X.z;
    if (s <= -t)
        return out;
    float h;
    if (std::isnan(options.depthNoiseCoefficient)) {
        h = std::min(s * float(kScaledTruncation) * (1.0f / t), float(kScaledTruncation));
    } else {
        // This scale does not depend on t, so a given distance in metres adds the same value
        // whatever the depth or level; only the cap follows the band.
        const float scale = inverseNoiseTruncation * float(kScaledTruncation);
        h = std::min(s * scale, scale * t);
    }
    out.freeCount = s > t ? kFreeStep : -kFreeStep;
    // Behind the surface the weight falls linearly from 64 at 0.05 t to about 4 near t; at half
    // the band it is int(1 + 63 × 0.55) = 35. Pixels on a depth discontinuity count least,
    // whichever side the voxel is on.
    int32_t weight = kFullWeight;
    if (in.discontinuity[pixel] != 0)
        weight = 1;
    else if (s < -kBehindShare * t)
        weight = int32_t(1.0f + kFullWeightSpan * (1.0f - (-s - kBehindShare * t) / t));
    const float depthFactor = kWeightDepthScale / d;
    // Falls with the square of depth but never below 1, so far samples still count: a weight of 64
    // gives 16 at 0.3 m and 1 beyond about 0.85 m.
    const int32_t n = std::max(1, int32_t(depthFactor * depthFactor * float(weight)));
    // Already multiplied by the count, so that blocks can simply add up sums and the mean distance
    // is sdfSum over weight.
    out.sdf = int32_t(float(n) * h);
    out.weight = n;
    return out;
}

} // namespace bv
