// Frame integration of the dense-grid mapper: the frame's metric depth and discontinuity mask
// (the TSDF mapper's), block marking around the measured and model points, and the projective
// update of the stamped blocks' voxels, in parallel over blocks.

#include "mapping/densegrid/DenseGridTsdfMapper.h"
#include "mapping/AllocationPoints.h"

#include "base/Log.h"
#include "base/dispatch/DispatchApply.h"
#include "base/dispatch/GlobalDispatchQueue.h"
#include "base/threads/ThreadName.h"
#include "frames/camera/UndistortionMapCache.h"
#include "frames/images/CameraImage.h"
#include "mapping/TsdfMapper.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace bv {

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr int32_t kHalfCube = 2;            // blocks are marked around v − 2 .. v + 2 voxels
constexpr int32_t kFullSampleWeight = 64;
constexpr float kSampleWeightSpan = 63.0f;
constexpr float kBehindShare = 0.05f;       // behind the surface by more than this share: weight falls
constexpr float kWeightDepthScale = 0.15f;  // metres: depth at which a sample keeps its full count
constexpr float kMinIncidence = 0.1f;       // normal-weighted update: grazing pixels add nothing
constexpr float kNormalWeightScale = 0.01f; // normal-weighted update: share of the scaled weight
constexpr uint32_t kBlockRangesPerThread = 8;
// Points farther from the origin than this many voxels are nowhere near any grid.
constexpr float kLargestVoxelCoordinate = 1.0e9f;

} // namespace

// ---- voxel update rules -------------------------------------------------------------------------

// s = H − z is the sample's distance in front of the voxel. Samples more than a truncation behind
// the surface add nothing; the distance is scaled to ±32767 per truncation (clamped in front).
// The sample counts 64, 1 near a depth discontinuity, and falls linearly to 1 over a truncation
// behind the surface; its count n = (0.15 / H)² × that (at least 1) favours near samples. The
// voxel takes the rounded weighted mean, its weight capped at 16384.
void DenseGridTsdfMapper::plainUpdate(int16_t& value, int16_t& weight, float H, float z, float t, bool masked)
{
    const float s = H - z;
    if (s <= -t)
        return;
    const float g = std::min(s * float(kScaledTruncation) / t, float(kScaledTruncation));
    int32_t k = kFullSampleWeight;
    if (masked)
        k = 1;
    else if (s < -kBehindShare * t)
        k = int32_t(1.0f + kSampleWeightSpan * (1.0f - (-s - kBehindShare * t) / t));
    const float depthFactor = kWeightDepthScale / H;
    const int32_t n = std::max(1, int32_t(depthFactor * depthFactor * float(k)));
    const double w = double(weight);
    const double mean = (double(n) * double(g) + w * double(value)) / (w + double(n));
    value = int16_t(std::clamp(std::floor(mean + 0.5), -double(kScaledTruncation), double(kScaledTruncation)));
    weight = int16_t(std::min<int64_t>(int64_t(weight) + n, kMaxPlainWeight));
}

// The sample weighs exp(−|s| H σ) × c × 327.67 with c = −N·P/|P| the cosine between the pixel's
// normal and the viewing ray; grazing views (c < 0.1) and samples whose weight truncates to 0
// add nothing. An empty voxel takes the sample; otherwise the weighted mean, weight capped at 32767.
void DenseGridTsdfMapper::normalWeightedUpdate(int16_t& value, int16_t& weight, float H, float z, float t,
                                               float sigma, const BVVector3<float>& N, const BVVector3<float>& P)
{
    const float s = H - z;
    if (s < -t)
        return;
    const float length = std::sqrt(P.x * P.x + P.y * P.y + P.z * P.z);
    const float c = -(N.x * P.x + N.y * P.y + N.z * P.z) / length;
    if (!(c >= kMinIncidence))
        return;
    const float kf = std::exp(-std::fabs(s) * H * sigma) * c * float(kScaledTruncation) * kNormalWeightScale;
    if (!(kf >= 1.0f))
        return;
    const int32_t k = int32_t(kf);
    const float g = std::min(std::min(s, t) * float(kScaledTruncation) / t, float(kScaledTruncation));
    if (weight < 1) {
        value = int16_t(g);
        weight = int16_t(std::min(k, kMaxNormalWeight));
        return;
    }
    const double w = double(weight);
    const double mean = (double(g) * double(k) + double(value) * w) / (w + double(k));
    value = int16_t(std::clamp(mean, -double(kScaledTruncation), double(kScaledTruncation)));
    weight = int16_t(std::min<int64_t>(int64_t(weight) + k, kMaxNormalWeight));
}

// ---- blocks -------------------------------------------------------------------------------------

void DenseGridTsdfMapper::markBlocks(const BVVector3<float>& point, int32_t stamp)
{
    const float p[3] = {point.x * inverseVoxelSize, point.y * inverseVoxelSize, point.z * inverseVoxelSize};
    const int32_t blocks[3] = {blocksX, blocksY, blocksZ};
    // Points farther than the cube's half size outside the block grid reach no block (and their
    // voxel coordinates might not fit an integer).
    for (int a = 0; a < 3; ++a)
        if (!(p[a] >= -float(kHalfCube + 1) && p[a] <= float(kBlockSide * blocks[a] + kHalfCube + 1)))
            return;
    const int32_t v[3] = {int32_t(std::floor(p[0])), int32_t(std::floor(p[1])), int32_t(std::floor(p[2]))};
    for (int corner = 0; corner < 8; ++corner) {
        int32_t b[3];
        bool inside = true;
        for (int a = 0; a < 3; ++a) {
            const int32_t c = v[a] + (((corner >> a) & 1) ? kHalfCube : -kHalfCube);
            // Floor division: voxels −4 .. −1 lie in block −1, outside the grid.
            b[a] = c >= 0 ? c / kBlockSide : -((-c + kBlockSide - 1) / kBlockSide);
            inside = inside && b[a] >= 0 && b[a] < blocks[a];
        }
        if (!inside)
            continue;
        std::unique_ptr<DenseGridBlock>& slot = blockGrid[size_t(blockIndexOf(b[0], b[1], b[2]))];
        if (!slot) {
            slot = std::make_unique<DenseGridBlock>();
            DenseGridBlock& block = *slot;
            block.x = b[0];
            block.y = b[1];
            block.z = b[2];
            for (int32_t n = 0; n < 8; ++n) {
                const int32_t nx = b[0] + (n & 1), ny = b[1] + ((n >> 1) & 1), nz = b[2] + ((n >> 2) & 1);
                block.neighbours[size_t(n)] =
                    nx < blocksX && ny < blocksY && nz < blocksZ ? blockIndexOf(nx, ny, nz) : -1;
            }
            block.edgeVertices.fill(DenseGridBlock::kNoVertex);
            block.firstVertex = -1;
        }
        slot->stamp = stamp;
    }
}

// ---- frame integration --------------------------------------------------------------------------

void DenseGridTsdfMapper::integrateFrame(DepthFrameData& frame, const std::vector<float>& modelDepth,
                                         const Pose3f& pose)
{
    const int32_t stamp = framesSinceMeshUpdate + 1;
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
        logMessage("WARNING", "DenseGridTsdfMapper", "frame without usable depth or pose: nothing integrated");
    const int32_t width = usable ? in.width : 0;
    const int32_t height = usable ? in.height : 0;
    const size_t pixelCount = size_t(width) * size_t(height);
    if (usable)
        TsdfMapper16::metricDepth(millimetres, millimetres.mask.get(), false, depthScratch);
    else
        depthScratch.clear();

    std::shared_ptr<const UndistortionMap> maps;
    if (options.applyLensDistortion && usable) {
        maps = UndistortionMapCache::instance().mapFor(in, false);
        if (maps && maps->noDistortion)
            maps.reset();
    }
    CameraImage discontinuity;
    TsdfMapper16::buildDiscontinuityMask(depthScratch.data(), width, height, discontinuity, dilationIterations);

    // Blocks around the measured points, and around model points that disagree with the
    // measurement by more than a voxel. Neighbouring pixels mostly mark the same blocks: the eight
    // blocks of a point's cube follow from the block of its lowest corner, so a point whose lowest
    // corner lies in the same block as the last marked point's is passed over.
    const bool withModel = modelDepth.size() == pixelCount && pixelCount > 0;
    std::array<int32_t, 3> lastCorner{};
    bool marked = false;
    auto mark = [&](float px, float py, float depth) {
        const BVVector3<float> camera{(px - in.cx) * depth / in.fx, (py - in.cy) * depth / in.fy, depth};
        const BVVector3<float> world = pose * camera;
        const float v[3] = {world.x * inverseVoxelSize, world.y * inverseVoxelSize, world.z * inverseVoxelSize};
        if (!(std::fabs(v[0]) < kLargestVoxelCoordinate && std::fabs(v[1]) < kLargestVoxelCoordinate &&
              std::fabs(v[2]) < kLargestVoxelCoordinate))
            return;
        const std::array<int32_t, 3> corner{int32_t(std::floor((std::floor(v[0]) - float(kHalfCube)) * blockScale)),
                                            int32_t(std::floor((std::floor(v[1]) - float(kHalfCube)) * blockScale)),
                                            int32_t(std::floor((std::floor(v[2]) - float(kHalfCube)) * blockScale))};
        if (marked && corner == lastCorner)
            return;
        markBlocks(world, stamp);
        lastCorner = corner;
        marked = true;
    };
    forEachAllocationPoint(depthScratch, modelDepth, withModel, width, height, 0, height, maps.get(),
                           options.voxelSize, mark);

    if (width > 0) {
        FrameInputs inputs;
        inputs.stamp = stamp;
        inputs.intrinsics = in;
        inputs.worldToCamera = pose.inversed();
        inputs.depth = depthScratch.data();
        inputs.discontinuity = discontinuity.pixels.data();
        inputs.discontinuityStride = discontinuity.stride;
        inputs.lensDistortion =
            options.applyLensDistortion && (in.k1 != 0 || in.k2 != 0 || in.k3 != 0 || in.p1 != 0 || in.p2 != 0);
        meshBlocks.clear();
        for (const auto& block : blockGrid)
            if (block && block->stamp == stamp)
                meshBlocks.push_back(block.get());
        // Each block writes only its own voxels.
        const uint32_t ranges = std::max(1u, bv::hardwareThreadCount()) * kBlockRangesPerThread;
        if (!meshBlocks.empty())
            cxx_dispatch_apply_chunked(0, int32_t(meshBlocks.size()), ranges, cxx_dispatch_get_global_queue(),
                                       [this, &inputs](uint64_t first, uint64_t end, uint64_t) {
                                           for (uint64_t b = first; b < end; ++b)
                                               updateBlock(*meshBlocks[size_t(b)], inputs);
                                       });
    }
    ++integratedFrames;
    ++framesSinceMeshUpdate;
}

void DenseGridTsdfMapper::updateBlock(const DenseGridBlock& block, const FrameInputs& in)
{
    const KV::Intrinsics& k = in.intrinsics;
    const float voxel = options.voxelSize;
    const bool sideImages = pixelWeightImage && pixelNormalImage;
    const bool noiseTruncation = !std::isnan(options.depthNoiseCoefficient);
    const float minimumTruncation = options.truncationVoxels * voxel;
    for (int32_t z = 0; z < kBlockSide; ++z)
        for (int32_t y = 0; y < kBlockSide; ++y)
            for (int32_t x = 0; x < kBlockSide; ++x) {
                const int32_t i = kBlockSide * block.x + x;
                const int32_t j = kBlockSide * block.y + y;
                const int32_t l = kBlockSide * block.z + z;
                if (i >= sizeX || j >= sizeY || l >= sizeZ)
                    continue;
                const BVVector3<float> centre{(float(i) + 0.5f) * voxel, (float(j) + 0.5f) * voxel,
                                              (float(l) + 0.5f) * voxel};
                const BVVector3<float> X = in.worldToCamera * centre;
                // Nothing behind the camera is seen.
                if (!(X.z > 0.0f))
                    continue;
                float u = k.fx * X.x / X.z + k.cx;
                float w = k.fy * X.y / X.z + k.cy;
                if (in.lensDistortion) {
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
                if (!(u >= 0.0f && w >= 0.0f && u < float(k.width) && w < float(k.height)))
                    continue;
                const int32_t column = int32_t(u);
                const int32_t row = int32_t(w);
                const size_t pixel = size_t(row) * size_t(k.width) + size_t(column);
                const float H = in.depth[pixel];
                if (std::isnan(H) || (!std::isnan(options.maxDepth) && H > options.maxDepth))
                    continue;
                const float t = noiseTruncation
                                    ? std::max(minimumTruncation, std::sqrt(H) * H * options.depthNoiseCoefficient)
                                    : truncationDistance;
                uint32_t& cell = voxels[voxelIndex(i, j, l)];
                int16_t value = voxelValue(cell);
                int16_t weight = voxelWeight(cell);
                if (sideImages) {
                    if (pixelMaskImage && pixelMaskImage[pixel] == 0)
                        continue;
                    const float* n = pixelNormalImage + 3 * pixel;
                    normalWeightedUpdate(value, weight, H, X.z, t, pixelWeightImage[pixel], {n[0], n[1], n[2]}, X);
                } else {
                    const bool masked = in.discontinuity[size_t(row) * size_t(in.discontinuityStride) + size_t(column)];
                    plainUpdate(value, weight, H, X.z, t, masked);
                }
                cell = packVoxel(value, weight);
            }
}

} // namespace bv
