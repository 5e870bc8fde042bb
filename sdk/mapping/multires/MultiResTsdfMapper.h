#pragma once

// The multi-resolution TSDF mapper: a sparse truncated signed distance field in blocks of
// 4 × 4 × 4 finest voxels, each block keeping its voxels at one of three levels of detail (64, 8
// or 1 voxels) chosen by the depth it is seen at: near surfaces fine, far ones coarse. A block only
// ever becomes finer; its accumulators are then resampled from the coarse values. Voxels hold
// integer accumulators. Each block keeps its own small mesh, rebuilt only when it changed (cells
// whose corners did not change keep their triangles); a block beside a coarser one is meshed in
// transition cells that meet the coarser block's cells without cracks. The output mesh is
// assembled from the block meshes and published into the scene's shared mesh. A frame can be
// fused into two mappers at once; a mapper hands its scene to an empty successor, drops its
// working data, or imports another volume under a rigid pose.
//
// Threads: integration, meshing, finalisation and reset run on the base's "mapper_queue"; the
// per-block work of a frame and of a meshing is spread over the global queue (in two-mapper
// integration the other mapper's mesh is rebuilt there too). Volume addition, subtraction and
// import run on the caller's thread: neither mapper may be working at the time.
//
// Geometry: voxel (i, j, k) has its centre at ((i, j, k) + 0.5) × voxel size; block b covers the
// finest voxels 4b .. 4b + 3.

#include "mapping/VolumetricMapper.h"
#include "mapping/multires/MultiResBlocks.h"

#include <KV/Intrinsics.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace bv {

struct MultiResBlockCoord {
    int32_t x = 0, y = 0, z = 0;
    bool operator==(const MultiResBlockCoord& o) const { return x == o.x && y == o.y && z == o.z; }
};

struct MultiResBlockHash {
    size_t operator()(const MultiResBlockCoord& c) const
    {
        // 32-bit wrapping arithmetic.
        const uint32_t h = 62557u * uint32_t(c.x) - 48987u * uint32_t(c.y) - 73u * uint32_t(c.z);
        return size_t(h & 0x1FFFFu);
    }
};

class MultiResTsdfMapper : public VolumetricMapper
{
public:
    using BlockMap = std::unordered_map<MultiResBlockCoord, int32_t, MultiResBlockHash>;
    // Resamples a block (new level, zeroed voxels) from a copy of it at its old level.
    using ResampleCallback = std::function<void(MultiResBlock& block, const MultiResBlock& oldCopy)>;
    using LevelChangedCallback = std::function<void(MultiResBlock& block)>;

    static constexpr int32_t kDilationIterations = 7;
    static constexpr float kBlockScale = 0.25f;
    static constexpr float kDefaultFieldOfViewTangent = 1.1072664f;
    static constexpr size_t kReservedBlocks = 100000;
    static constexpr size_t kReservedBlocksDual = 4096; // first two-mapper integration
    static constexpr size_t kImportCoverage = 27;        // a rotated block covers up to 3 × 3 × 3 blocks
    static constexpr float kDefaultSideFloatA = 0.2f;
    static constexpr float kDefaultSideFloatB = 4.0f;
    static constexpr size_t kIndexBuckets = 131072;
    static constexpr int32_t kScaledTruncation = 32767;
    static constexpr float kMaxTruncationScale = 4.0f; // the coarsest voxels are four finest ones
    static constexpr int16_t kLargestStamp = 32766;
    // Mesh culling of buildMesh with a view pose (metres along the view axis).
    static constexpr float kViewNear = 0.3f;
    static constexpr float kViewFar = 8.0f;
    static constexpr float kViewWidthScale = 1.25f;

    MultiResTsdfMapper(MeshUpdatedCallback callback, SharedMapMesh* sceneMesh, MeshRendererVboGLES2* sceneRenderer,
                       const MapperOptions& options, const MultiResOptions& multiResOptions);
    ~MultiResTsdfMapper() override;

    void integrateDepthFrame(const DepthFrameData& frame, const Pose3f& pose, bool async) override;
    // integrateDepthFrame with per-pixel side images, which travel with the queued frame: the
    // meshing of that frame carves free space more freely when weights and normals are given.
    // mask, floatA and floatB are kept and not used.
    void integrateDepthFrameWithNormals(const DepthFrameData& frame, const Pose3f& pose, bool async,
                                        const ImageView& weights, const ImageView& mask, const ImageView& normals,
                                        float floatA, float floatB) override;
    // Fuses the frame into this mapper and into other (a multi-resolution mapper; null, this one
    // or another kind: this mapper alone), recording this mapper's id in other's blocks. Once this
    // mapper's mesh interval is reached, other's mesh (when its own interval is reached too) is
    // rebuilt and published on the global queue while this one's (with meshThisMapper) is rebuilt
    // here. other must not be used by its owner meanwhile.
    void integrateDepthFrameDual(const DepthFrameData& frame, const Pose3f& pose, bool async,
                                 VolumetricMapper* other, bool renderFromOtherScene, bool meshThisMapper) override;
    // Drops the pending frames and empties the map, on the queue. Not on the queue thread.
    void reset() override;
    void reservedHook() override {}
    void buildMesh(BigMesh& mesh, const Pose3f* viewPose) override;
    bool isMeshFinal() const override { return meshIsFinal; }
    // Integrates pending frames, then remeshes every block and publishes the full mesh once.
    void finalizeTriangleMesh(bool wait) override;
    void remeshBlocks(bool all) override;
    void publishMesh(const BigMesh& mesh, bool partial) override;
    // Adds other's accumulators (other must be a multi-resolution mapper: std::bad_cast otherwise).
    void addVolume(VolumetricMapper& other) override;
    // Withdraws other's id from the matching blocks; releases blocks left without a source.
    int32_t subtractVolume(VolumetricMapper& other) override;
    // Puts an empty mapper with this one's settings, id and view tangent into slot (which must not
    // hold this mapper) and hands it the scene mesh; the slot's previous mapper is destroyed.
    void createSuccessor(std::unique_ptr<VolumetricMapper>& slot) override;
    void setFieldOfViewTangent(float value) override { fieldOfViewTangent = value; }
    // Frees what only integration and meshing need, keeping the voxel blocks: until the next
    // reset the mapper refuses frames and serves only as the other mapper of addVolume,
    // subtractVolume and importVolume. keepSceneMesh is not used.
    void releaseWorkingData(bool keepSceneMesh) override;
    // Replaces this volume by other's (a multi-resolution mapper: std::bad_cast otherwise, with
    // this volume untouched) moved by pose (other's world to this one's), resampled trilinearly.
    void importVolume(VolumetricMapper& other, const Pose3f& pose) override;
    size_t blockCount() const override { return blocks.size(); }

    // ---- integration (queue thread) ----
    // Fuses one frame seen from pose (camera to world) into this mapper (and into second).
    // modelDepth: metres at the frame's pixels (NaN or 0: none), or empty.
    void integrateFrame(DepthFrameData& frame, const std::vector<float>& modelDepth, const Pose3f& pose,
                        MultiResTsdfMapper* second);
    // Creates or refines the blocks around world point p so that they have at least level's detail.
    void allocateAroundPoint(const BVVector3<float>& p, int16_t stamp, int32_t level);
    // The blocks around world point p at level: the lowest block and the count along each axis.
    struct BlockRange {
        std::array<int32_t, 3> low;
        std::array<int32_t, 3> count;
    };
    BlockRange blockRangeAround(const BVVector3<float>& p, int32_t level) const;
    struct FramePoint {
        BVVector3<float> position;
        int32_t level;
    };
    // allocateAroundPoint for every point in order, with the points whose blocks all exist at
    // their level or finer found over the processors first (they only mark their blocks).
    void allocateForPoints(const std::vector<FramePoint>& framePoints, int16_t stamp);
    int32_t createBlock(const MultiResBlockCoord& coord, uint8_t level);
    void releaseBlock(MultiResBlock& block);
    // Gives block the finer level; resample fills the new voxels from the old copy, levelChanged
    // follows (both optional).
    void changeLevel(MultiResBlock& block, uint8_t level, const ResampleCallback& resample,
                     const LevelChangedCallback& levelChanged);
    // Keeps the coarser-neighbour bits of block and its neighbours right after a level change.
    void updateCoarserNeighbours(MultiResBlock& block);
    // The level of a depth (metres).
    int32_t levelOfDepth(float depth) const;

    // Inputs of one parallel block update, fixed for the frame.
    struct UpdateInputs {
        int16_t stamp = 0;
        MultiResTsdfMapper* second = nullptr;
        KV::Intrinsics intrinsics;
        Pose3f worldToCamera;
        const float* depth = nullptr;
        const uint8_t* discontinuity = nullptr;
    };
    struct VoxelDelta {
        int32_t sdf = 0;
        int32_t weight = 0;
        int32_t freeCount = 0;
    };
    // Updates the blocks at [first, end) stamped with the frame (parallel ranges). A voxel on a
    // block's low sides whose sign flips is noted per block; markChangedLowSides, after all
    // ranges, makes the blocks that mesh cells across it dirty.
    void updateBlocks(size_t first, size_t end, const UpdateInputs& in);
    void markChangedLowSides();
    // The whole update of a frame: every block range in parallel, then the low-side marks.
    void updateFrameBlocks(const UpdateInputs& in);
    VoxelDelta voxelDelta(MultiResBlock& block, int32_t vx, int32_t vy, int32_t vz, const UpdateInputs& in) const;
    static int16_t stampFor(int32_t framesSinceMeshUpdate)
    {
        return int16_t(framesSinceMeshUpdate % (int32_t(kLargestStamp) + 1));
    }

    // ---- volume algebra ----
    // Fills the finer block from oldCopy (its coarser copy; its neighbour indices refer to
    // owner's blocks) by interpolating the raw accumulators.
    static void refineFromCoarse(const MultiResTsdfMapper& owner, MultiResBlock& block, const MultiResBlock& oldCopy);
    // Block's voxels and those of its forward neighbours on a 5 × 5 × 5 grid (x + 5 y + 25 z);
    // points no voxel covers are zero.
    static void gatherRawNeighbourhood(const MultiResTsdfMapper& owner, std::array<MultiResVoxel, 125>& grid,
                                       const MultiResBlock& block);

    // ---- volume import ----
    // The coordinates of this mapper's blocks that other's block (bx, by, bz) covers once moved by
    // pose (z outermost, then y, x).
    void coveredBlocks(const Pose3f& pose, const MultiResBlockCoord& otherBlock,
                       std::vector<MultiResBlockCoord>& out) const;
    // Writes the voxels of this mapper that fall into other's blocks [first, end) moved by pose.
    void resampleBlockRange(const MultiResTsdfMapper& other, size_t first, size_t end, const Pose3f& pose,
                            const Pose3f& inverse);

    // ---- meshing ----
    // A sample: (value, occupied value); NaN: unobserved; FLT_MAX occupied: seen as free space.
    struct Sample {
        float value;
        float occupied;
    };
    using SampleGrid = std::array<Sample, 125>;
    void meshBlocks(size_t first, size_t end, bool force);
    void gatherSamples(const MultiResBlock& block, SampleGrid& grid) const;
    void meshCell(MultiResBlock& block, const SampleGrid& grid, int32_t x, int32_t y, int32_t z);
    static void resetBlockMesh(MultiResBlock& block, bool swap);

    // ---- transition meshing of a block beside a coarser one (no cracks at level seams) ----
    // The block is meshed in double cells (2 × 2 × 2 cells, 27 samples numbered as in
    // kDoubleCellSamples), each split into six square pyramids from its centre to its faces; a
    // face shared with a coarser block uses only its four corners, which that block also has.
    static constexpr uint8_t kInnerTriangle = 255; // mark of a triangle with no side on a cell face
    // What one double cell added, kept while it is meshed (reset before each double cell).
    struct TransitionCellOutput {
        int32_t currentPiece = -1; // face pyramid being meshed (0..5)
        int32_t firstTriangle = 0; // size of the block's triangle list when the cell started
        // Per added triangle: (mark, piece); the mark names the vertex opposite the side that lies
        // on a face of the double cell, kInnerTriangle when none does.
        std::vector<std::array<uint8_t, 2>> marks;
        bool collect = false; // also keep the added triangles as loose geometry
        std::vector<std::array<int32_t, 3>> collectedTriangles;
        std::vector<std::array<float, 3>> collectedPositions;
        void reset(int32_t first)
        {
            currentPiece = -1;
            firstTriangle = first;
            marks.clear();
            collectedTriangles.clear();
            collectedPositions.clear();
        }
    };
    // A corner of a meshed piece: its grid point, meshing value and double-cell sample number.
    struct TransitionCorner {
        int32_t x, y, z;
        float value;
        uint8_t sample;
    };
    // Marks (−FLT_MAX) the samples of the sides shared with coarser face and edge neighbours that
    // are not on the coarser lattice.
    void markCoarserSides(const MultiResBlock& block, SampleGrid& grid) const;
    // Meshes every double cell of the block (x fastest, then y, then z).
    void meshTransitionBlock(MultiResBlock& block, SampleGrid& grid);
    // The double cell with lowest corner (x0, y0, z0) (finest voxels, multiples of twice the
    // block's step).
    void polygonizeDoubleCell(MultiResBlock& block, const SampleGrid& grid, int32_t x0, int32_t y0, int32_t z0,
                              TransitionCellOutput& out);
    // Corners: 0 apex (the cell centre), 1 face centre, 2..9 the ring around the face (even:
    // face corners, odd: edge midpoints). flip: the piece is mirrored (the cell's high faces).
    void polygonizeFacePyramid(MultiResBlock& block, const TransitionCorner (&corners)[10], bool flip,
                               TransitionCellOutput* out);
    void polygonizeHexahedron(MultiResBlock& block, const TransitionCorner (&corners)[8], bool flip,
                              TransitionCellOutput* out);
    void polygonizeTetrahedron(MultiResBlock& block, const TransitionCorner (&corners)[4], bool flip,
                               TransitionCellOutput* out);
    // Replaces the double cell's triangles by a fan around the vertex most shared inside one face
    // pyramid, when that vertex reaches every vertex of the cell; otherwise leaves them.
    static void simplifyFacePyramidFan(MultiResBlock& block, TransitionCellOutput& out);
    // Double cells meshed and taken from the cache since the last remeshBlocks.
    int32_t computedDoubleCellCount() const { return computedDoubleCells.load(); }
    int32_t cachedDoubleCellCount() const { return cachedDoubleCells.load(); }

    // ---- queries for tests and tools (not while the queue works) ----
    const std::vector<MultiResBlock>& blockList() const { return blocks; }
    const MultiResBlock* findBlock(const MultiResBlockCoord& coord) const;
    MultiResBlock& mutableBlock(int32_t index) { return blocks[size_t(index)]; }
    const BlockMap& blockMap() const { return blockIndex; }
    const std::vector<int32_t> freeBlockList() const { return {freeBlocks.begin(), freeBlocks.end()}; }
    const MultiResOptions& multiResOptions() const { return multiRes; }
    bool isUnbounded() const { return unbounded; }
    float fieldOfViewTangentValue() const { return fieldOfViewTangent; }
    bool finalizationPending() const { return finalizing.load(); }
    int32_t finalizationCount() const { return finalizationRuns; }
    float sideFloatAValue() const { return sideFloatA; }
    float sideFloatBValue() const { return sideFloatB; }
    // Whether the frame being integrated and meshed came with weight and normal images.
    bool sideImagesBound() const { return sideWeightImage && sideNormalImage; }

private:
    // The integration task: drains the ring, newest frame first.
    void runIntegrationWorker();
    void runDualIntegrationWorker(MultiResTsdfMapper* other, bool renderFromOtherScene, bool meshThisMapper);
    // The model depth of the frame seen from pose, rendered by source when its scene holds a
    // model; modelOut empty otherwise.
    static void modelDepthFor(MultiResTsdfMapper& source, const KV::Intrinsics& intrinsics, const Pose3f& pose,
                              std::vector<float>& modelOut);
    // The side images of currentFrame into the side pointers, and back to null.
    void bindSideImages();
    void unbindSideImages();
    // Makes the own context current and tells the owner a mesh was published.
    void notifyMeshUpdated(bool partial);
    void runFinalization();
    int32_t meshPeriod() const { return firstMeshPending ? options.meshUpdatePeriodFirst : options.meshUpdatePeriod; }
    void updateAndPublishMesh(const Pose3f& viewPose);
    bool stopsIntegration() const override { return finalizing.load(); }
    MultiResBlock* neighbourOf(const MultiResBlock& block, int32_t slot)
    {
        const int32_t n = block.neighbours[size_t(slot)];
        return n < 0 ? nullptr : &blocks[size_t(n)];
    }
    const MultiResBlock* neighbourOf(const MultiResBlock& block, int32_t slot) const
    {
        const int32_t n = block.neighbours[size_t(slot)];
        return n < 0 ? nullptr : &blocks[size_t(n)];
    }
    void releaseAllBlocks();

    MultiResOptions multiRes;
    BlockMap blockIndex;
    std::vector<MultiResBlock> blocks;
    std::list<int32_t> freeBlocks;
    int32_t dilationIterations = kDilationIterations;
    float blockScale = kBlockScale;
    bool unbounded = false;
    float fieldOfViewTangent = kDefaultFieldOfViewTangent;
    std::vector<MultiResBlock*> meshBlockList;
    std::mutex blockMutex;
    std::atomic<bool> finalizing{false};
    std::atomic<bool> workingDataReleased{false}; // until the next reset: no integration
    bool meshIsFinal = false;
    int32_t finalizationRuns = 0; // finalisations that published a mesh (tests)
    // Side images of the frame being integrated (currentFrame's copies), else null; the two
    // floats of the last integrateDepthFrameWithNormals.
    const float* sideWeightImage = nullptr;
    const float* sideNormalImage = nullptr;
    const uint8_t* sideMaskImage = nullptr;
    float sideFloatA = kDefaultSideFloatA;
    float sideFloatB = kDefaultSideFloatB;
    // Working data of the driver, kept between frames.
    std::vector<FramePoint> points;
    std::vector<uint8_t> pointKinds; // per frame point: what allocateForPoints does with it
    std::vector<float> scratchModelDepth;
    std::vector<uint8_t> lowSideChanged; // per block, written by its own update task only
    // Shared by the meshing threads.
    std::atomic<int32_t> computedDoubleCells{0};
    std::atomic<int32_t> cachedDoubleCells{0};
};

} // namespace bv
