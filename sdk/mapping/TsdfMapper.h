#pragma once

// The voxel-block TSDF mapper: the observed space as a sparse set of 4 × 4 × 4 voxel blocks found
// through a hash map of block coordinates, each with one coarse voxel standing for the whole block.
// Depth frames with camera-to-world poses wait in the base's ring and are fused on "mapper_queue":
// blocks are allocated around the measured points (and around model points that disagree with
// the measurement by more than a voxel), then the blocks touched by the frame are updated in
// parallel on the global queue, optionally into a second mapper of the same kind at once.
//
// Instances: TsdfMapper<BVVector3<short>> (16-bit voxels) and TsdfMapper<BVVector3<int>>
// (32-bit voxels). Geometry: voxel (i, j, k) has its centre at ((i, j, k) + 0.5) × voxel size;
// block b holds voxels 4b .. 4b + 3.

#include "mapping/TsdfBlocks.h"
#include "mapping/VolumetricMapper.h"

#include <KV/Intrinsics.h>

#include <array>

#include <atomic>
#include <cstdint>
#include <unordered_map>
#include <vector>

class CameraImage;
class DepthImage;

namespace bv {

// The depth at a pixel position (column, row; pixel centres at +0.5) from the four nearest pixels
// of a width × height float image, NaN samples left out; NaN when all four are NaN.
float sampleDepthBilinear(const float* image, int32_t width, int32_t height, float column, float row);

template <typename Voxel>
class TsdfMapper : public VolumetricMapper
{
public:
    using Component = decltype(Voxel::x);
    using Block = VoxelBlock<Voxel>;
    using BlockMap = std::unordered_map<BVVector3<int>, int32_t, BlockIndexHash<Voxel>, BlockIndexEqual>;

    static constexpr int32_t kDilationIterations = 7;  // passes of the depth-edge mask dilation
    static constexpr float kBlockScale = 0.25f;          // voxel to block coordinate
    static constexpr float kDefaultFieldOfViewTangent = 1.1072664f;
    static constexpr size_t kReservedBlocks = 100000;    // first integration
    static constexpr size_t kReservedBlocksDual = 4096;  // first dual integration
    static constexpr int32_t kScaledTruncation = 32767;  // distance units of one truncation
    static constexpr int32_t kMaxMeanWeight = 16384;     // weight cap of the mean rule
    static constexpr int32_t kMaxNormalWeight = 32767;   // weight cap of the normal rule
    static constexpr int16_t kStampChanged = 32767;      // changed by a volume operation
    static constexpr size_t kReservedFreePositions = 1000;

    // Inputs of one parallel block update, fixed for the frame.
    struct KernelInputs {
        int16_t stamp = 0;
        TsdfMapper* second = nullptr;
        Pose3f worldToCamera;
        KV::Intrinsics intrinsics;
        const float* depth = nullptr;           // metres, width × height
        const uint8_t* discontinuity = nullptr; // non-zero: the pixel lies near a depth edge
    };

    TsdfMapper(MeshUpdatedCallback callback, SharedMapMesh* sceneMesh, MeshRendererVboGLES2* sceneRenderer,
               const MapperOptions& options, const TsdfOptions& tsdfOptions);
    // Waits for the queue before any of the volume goes.
    ~TsdfMapper() override;

    void integrateDepthFrame(const DepthFrameData& frame, const Pose3f& pose, bool async) override;
    void integrateDepthFrameWeighted(const DepthFrameData& frame, const Pose3f& pose, bool async,
                                     const ImageView& weights) override;
    // unused0 and unused1 are accepted for the interface and not used.
    void integrateDepthFrameWithNormals(const DepthFrameData& frame, const Pose3f& pose, bool async,
                                        const ImageView& weights, const ImageView& mask, const ImageView& normals,
                                        float unused0, float unused1) override;
    void integrateDepthFrameDual(const DepthFrameData& frame, const Pose3f& pose, bool async,
                                 VolumetricMapper* other, bool renderFromOtherScene, bool meshThisMapper) override;
    void integrateDepthFrameDualWeighted(const DepthFrameData& frame, const Pose3f& pose, bool async,
                                         VolumetricMapper* other, bool renderFromOtherScene, bool meshThisMapper,
                                         const ImageView& weights, int32_t frameWeight) override;
    // Drops the pending frames, empties the volume and the counters and releases the GL resources,
    // on the queue (after a running integration stopped at its next frame). Not on the queue thread.
    void reset() override;
    void reservedHook() override {}
    void buildMesh(BigMesh& mesh, const Pose3f* viewPose) override;
    bool isMeshFinal() const override { return meshIsFinal; }
    void remeshBlocks(bool all) override;
    void publishMesh(const BigMesh& mesh, bool partial) override;
    void addVolume(VolumetricMapper& other) override;
    int32_t subtractVolume(VolumetricMapper& other) override;
    void createSuccessor(std::unique_ptr<VolumetricMapper>& slot) override;
    void setFieldOfViewTangent(float value) override { fieldOfViewTangent = value; }
    void importVolume(VolumetricMapper& other, const Pose3f& pose) override;
    // Block records, removed ones included.
    size_t blockCount() const override { return blocks.size(); }

    // Block allocation (queue thread): marks, creating them when absent, the blocks that the
    // 5 × 5 × 5 voxel cube around point (world metres) overlaps, with stamp. far: the point lies
    // beyond farDepth. Returns the last block touched (null when every corner was out of bounds).
    // frameMemo: called from allocateBlocksForPoints, whose frame memory (memo, this generation)
    // finds the blocks stamped earlier in the frame without the index; the blocks end the same.
    // found, when given: the position of each corner's block as the index held it before the
    // frame's allocation began (negative: absent then, or outside), so that only absent blocks
    // are looked up.
    Block* allocateBlocksAround(const BVVector3<float>& point, int16_t stamp, bool far, bool frameMemo = false,
                                const std::array<int32_t, 8>* found = nullptr);
    // Adds the block at index (not yet in the map), reusing a free position, and links it with
    // its neighbours.
    Block& createBlock(const BVVector3<int>& index);

    // Fuses one frame (its millimetre image and optional validity mask) seen from pose (camera to
    // world) into this mapper and into second. modelDepth: the model's depth at the frame's
    // pixels (metres, NaN or 0 where empty), or empty.
    void integrateFrame(DepthFrameData& frame, const std::vector<float>& modelDepth, const Pose3f& pose,
                        TsdfMapper* second);
    // Updates the blocks at positions [first, end) stamped with the frame.
    void integrateBlockRange(size_t first, size_t end, const KernelInputs& in);

    // Surface extraction. The fine grid of a block holds its 4 × 4 × 4 voxel centres and those
    // of its forward neighbours (5 samples a side), the coarse grid the coarse voxels of the
    // block and its seven forward neighbours (2 a side); samples are decoded voxel values.
    static constexpr int32_t kFineGrid = 5;
    static constexpr int32_t kCoarseGrid = 2;
    // A voxel's value for the meshing: NaN when its weight is minimumWeight or less; the largest
    // float (unobserved) when carveFreeSpace is set and its free-space count is 0 or more;
    // otherwise its distance in truncations (divided by the weight with accumulateSums).
    float decodedValue(const Voxel& voxel, int32_t minimumWeight) const;
    // Fills both grids of block (NaN where nothing is known); false when a present forward
    // neighbour is coarse-only (then the coarse cell joins them) or the block itself is.
    bool fillBlockGrids(const Block& block, int32_t minimumWeight, float* coarse, float* fine) const;
    // Adds the triangles of cell (x, y, z) of grid (n samples a side) to block's mesh, creating
    // the vertices of the edge slots the block owns.
    void polygonizeCell(Block& block, const float* grid, int32_t n, int32_t x, int32_t y, int32_t z) const;
    // The unit surface normal at p (grid units) on an edge along axis from the grid's samples.
    static BVVector3<float> vertexNormal(const float* grid, int32_t n, const BVVector3<float>& p, int axis);
    // Free-space carving of a cell's corners (some unobserved, i.e. the largest float): each
    // unobserved corner becomes 1 (outside) when the observed ones say to fill, else NaN.
    static void carveUnobservedCorners(float corners[8], bool sideImages);
    // Re-meshes the blocks at positions [first, end) changed since their last meshing (all:
    // every block that is not removed).
    void meshBlockRange(size_t first, size_t end, bool all, int32_t minimumWeight);

    // Successor and release. createSuccessor builds an empty mapper of the same kind and settings
    // that takes over the scene mesh, into slot (which must not hold this mapper).
    // releaseWorkingData keeps only the voxel blocks (for reading by other mappers).
    void finalizeTriangleMesh(bool wait) override;
    void releaseWorkingData(bool keepSceneMesh) override;
    void releaseFrameBuffers() override;

    // The voxel update rules and their parts (metres).
    float truncationFor(float depth, const Block& block) const;
    bool rejectsDepth(float closestDepth, float depth) const;
    // Plain rule: d measured depth, z voxel depth, tau truncation, masked: near a depth edge,
    // pixelWeight: the side weight of the pixel or NaN.
    void updateVoxel(Voxel& voxel, float d, float z, float tau, bool masked, float pixelWeight) const;
    // Normal- and confidence-weighted rule: normal of the pixel and voxel centre in camera
    // coordinates.
    void updateVoxelWithNormal(Voxel& voxel, float d, float z, float tau, float pixelWeight,
                               const BVVector3<float>& normal, const BVVector3<float>& centre) const;
    // Stamp of a frame: frames since the last mesh update, kept in 0..32766 so that it never
    // equals the meshed (−1) or removed (−2) markers.
    static int16_t stampFor(int32_t framesSinceMeshUpdate) { return int16_t(framesSinceMeshUpdate % (kLargestStamp + 1)); }
    // Metric depth (metres) of a millimetre image: NaN where the validity mask (may be null) is 0
    // or there is no positive depth; with dropEdges also where a neighbour of the 3 × 3
    // neighbourhood is more than 5 % nearer.
    static void metricDepth(const DepthImage& millimetres, const CameraImage* validity, bool dropEdges,
                            std::vector<float>& out);
    // Builds the mask of pixels at depth discontinuities (255), dilated kDilationIterations times.
    static void buildDiscontinuityMask(const float* depth, int32_t width, int32_t height, CameraImage& mask,
                                       int iterations);

    // Queries for tests and tools (not while the queue works).
    const std::vector<Block>& blockList() const { return blocks; }
    const Block* findBlock(const BVVector3<int>& index) const;
    Block* findBlock(const BVVector3<int>& index)
    {
        return const_cast<Block*>(static_cast<const TsdfMapper*>(this)->findBlock(index));
    }
    const BlockMap& blockMap() const { return blockIndex; }
    const std::vector<int32_t>& freePositions() const { return freeBlocks; }
    const TsdfOptions& tsdfOptions() const { return tsdf; }
    bool isUnbounded() const { return unbounded; }
    float coarseTruncationDistance() const { return coarseTruncation; }
    float fieldOfViewTangentValue() const { return fieldOfViewTangent; }
    // The model depth (metres) the last integrated frame was given; empty without a model.
    const std::vector<float>& lastModelDepth() const { return scratchModelDepth; }
    // Removes the block at position (as volume subtraction does): the blocks behind it forget it,
    // it is marked removed and its position becomes free for the next createBlock.
    void removeBlockAt(int32_t position);

    // Volume resampling under a rigid transform (source world to this mapper's world).
    // A raw voxel record (distance, weight, free-space count) as floats.
    using RawVoxel = std::array<float, 3>;
    // The blocks of this mapper that source block b, moved by toThis, covers (z, y, x order).
    std::vector<BVVector3<int>> coveredBlocks(const BVVector3<int>& b, const Pose3f& toThis) const;
    // The raw records of source block `block` of source in the sample grids of the meshing
    // (zeros where nothing is; a coarse-only block fills only the coarse grid).
    static bool fillRawBlockGrids(const TsdfMapper& source, RawVoxel* coarse, RawVoxel* fine, const Block& block);
    // Writes the voxels of this mapper that fall into the grids of source blocks [first, end).
    void resampleBlockRange(const TsdfMapper& source, size_t first, size_t end, const Pose3f& toThis,
                            const Pose3f& toSource);
    // A destination voxel from an interpolated record: weight w + 0.25 rounded, distance scaled
    // to that weight.
    static Voxel voxelOfRecord(const RawVoxel& record);

private:
    void runIntegrationWorker();
    void runDualIntegrationWorker(TsdfMapper* second, bool renderFromOtherScene, bool meshThisMapper);
    // Takes the side images of currentFrame into the image pointers (and its frame weight).
    void bindSideImages();
    void unbindSideImages();
    // Renders the model depth of the frame in currentFrame through source's renderer when its
    // scene holds a model; modelOut empty otherwise.
    static void modelDepthFor(TsdfMapper& source, const KV::Intrinsics& intrinsics, const Pose3f& pose,
                              std::vector<float>& modelOut);
    struct FramePoint;
    // The frame's points, cut into bands of rows (in row order, the bands in order).
    using PointBands = std::vector<std::vector<FramePoint>>;
    // Marks the blocks of every point of the bands in point order. listed: the candidates of
    // every band were listed already (listCandidates, with look-ups when more than one thread
    // is at work), else they are listed here.
    void allocateBlocksForPoints(const PointBands& bands, int16_t stamp, bool listed = false);
    // Makes room for the candidate lists of `bands` bands (before they are listed in parallel).
    void prepareCandidateLists(uint32_t bands, bool lookUp);
    // The candidate points of band `band` (its points that may mark blocks the point just before
    // them does not), and with lookUp the positions their blocks hold in the index, those blocks
    // marked with stamp as allocateBlocksAround marks them. Bands may be listed at the same time;
    // the index must not change meanwhile.
    void listCandidates(const std::vector<FramePoint>& points, uint32_t band, bool lookUp, int16_t stamp);
    // The voxel whose ±2 cube allocateBlocksAround marks for `point`, and the block of the cube's
    // corner `corner` (bit 0: +x, bit 1: +y, bit 2: +z); false when that corner lies outside.
    BVVector3<int> cubeVoxel(const BVVector3<float>& point) const
    {
        return {floorAsInt(point.x * inverseVoxelSize), floorAsInt(point.y * inverseVoxelSize),
                floorAsInt(point.z * inverseVoxelSize)};
    }
    bool cubeCornerBlock(const BVVector3<int>& v, int corner, BVVector3<int>& block) const
    {
        constexpr int32_t kHalfCube = 2; // the cube spans v − 2 .. v + 2 voxels on each axis
        const int32_t c[3] = {v.x + ((corner & 1) ? kHalfCube : -kHalfCube),
                              v.y + ((corner & 2) ? kHalfCube : -kHalfCube),
                              v.z + ((corner & 4) ? kHalfCube : -kHalfCube)};
        if (outsideAxis(c[0], 0) || outsideAxis(c[1], 1) || outsideAxis(c[2], 2))
            return false;
        block = {blockOfVoxel(c[0]), blockOfVoxel(c[1]), blockOfVoxel(c[2])};
        return true;
    }
    // floor(c · blockScale): for the block scale 0.25 an arithmetic shift where the product is
    // exact in floats (|c| < 2²⁴).
    int32_t blockOfVoxel(int32_t c) const
    {
        constexpr int32_t kExactFloat = 1 << 24;
        if (blockScale == kBlockScale && c > -kExactFloat && c < kExactFloat)
            return c >> 2;
        return floorAsInt(float(c) * blockScale);
    }
    // Stamps the block at index (created when absent); `known` is its position when the caller
    // looked it up already, else negative.
    Block* markBlock(const BVVector3<int>& index, int32_t known, int16_t stamp, bool far);
    int32_t meshPeriod() const { return firstMeshPending ? options.meshUpdatePeriodFirst : options.meshUpdatePeriod; }
    void updateAndPublishMesh(const Pose3f& viewPose, bool notify);
    // Integrates the frame in currentFrame into this mapper alone; with publish, updates and
    // publishes the view's mesh when the mesh period has passed.
    void integrateCurrentFrame(bool publish);
    void runFinalization();
    // Whether voxel coordinate c lies outside the bounds on axis (bounded axes only).
    bool outsideAxis(int32_t c, int axis) const
    {
        if (unbounded || options.volumeBoundsInVoxels[axis] <= 0)
            return false;
        return c < 0 || c >= boundsInVoxels[size_t(axis)];
    }
    bool stopsIntegration() const override { return finalizing; }
    void linkBlockAt(int32_t position);
    // Appends a block at index (never reusing a free position) and links it.
    Block& appendBlock(const BVVector3<int>& index);
    // The other mapper as one of this kind, or null (logged) when it is another kind or this one.
    TsdfMapper* sameKind(VolumetricMapper& other, const char* operation);

    TsdfOptions tsdf;
    BlockMap blockIndex;
    std::vector<Block> blocks;
    std::vector<int32_t> freeBlocks;
    int32_t dilationIterations = kDilationIterations;
    float blockScale = kBlockScale;
    float coarseTruncation;
    bool unbounded;
    float fieldOfViewTangent = kDefaultFieldOfViewTangent;
    std::vector<Block*> meshBlocks;
    std::atomic<bool> finalizing{false};
    bool meshIsFinal = false;
    // Side images of the frame being integrated (into currentFrame's copies), else null.
    const float* pixelWeightImage = nullptr;
    const float* pixelNormalImage = nullptr;
    const uint8_t* pixelMaskImage = nullptr;
    // Working data of the driver, kept between frames.
    struct FramePoint {
        // Built in place: its fields are stored straight into the list.
        FramePoint(const BVVector3<float>& at, bool isFar) : position(at), far(isFar) {}
        BVVector3<float> position;
        bool far;
    };
    PointBands pointBands;
    // The frame memory of allocateBlocksForPoints: the cube keys done and the blocks found, each
    // entry valid only in the frame of its generation.
    static constexpr uint32_t kMemoSlots = 1u << 14;
    struct MemoPoint {
        BVVector3<int> key{};
        uint32_t tag = 0;
        uint32_t generation = 0;
    };
    struct MemoBlock {
        BVVector3<int> key{};
        int32_t position = -1;
        uint32_t generation = 0;
        bool markedNear = false;
    };
    struct Candidate {
        BVVector3<int> key;
        uint32_t tag;
        uint32_t point;
    };
    struct AllocationMemo {
        std::vector<MemoPoint> points;
        std::vector<MemoBlock> blocks;
        std::vector<std::vector<Candidate>> candidates; // per band of the point list
        // Per band, for each candidate, its corner blocks' positions before the allocation
        // (empty when the bands were listed without look-ups).
        std::vector<std::vector<std::array<int32_t, 8>>> found;
        uint32_t generation = 0;
    };
    AllocationMemo memo;
    // The slot of a memory table for a cube key (with its tag) or a block index (tag 0).
    static uint32_t memoSlot(const BVVector3<int>& key, uint32_t tag)
    {
        const uint32_t h = (uint32_t(key.x) * 73856093u) ^ (uint32_t(key.y) * 19349663u) ^
                           (uint32_t(key.z) * 83492791u) ^ (tag * 2654435761u);
        return (h ^ (h >> 15)) & (kMemoSlots - 1);
    }
    std::vector<float> scratchModelDepth;
};

extern template class TsdfMapper<BVVector3<short>>;
extern template class TsdfMapper<BVVector3<int>>;

using TsdfMapper16 = TsdfMapper<BVVector3<short>>;
using TsdfMapper32 = TsdfMapper<BVVector3<int>>;

} // namespace bv
