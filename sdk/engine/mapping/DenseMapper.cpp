#include "engine/mapping/DenseMapperThat.h"

#include "frames/depth/DepthFrameThat.h"
#include "frames/geometry/PoseGeometry.h"
#include "mapping/TsdfMapper.h"
#include "render/gl/GLContext.h"
#include "render/mesh/GLMeshBuffers.h"
#include "render/renderer/MeshRendererVboGLES2.h"
#include "render/scene/SceneAccess.h"
#include "render/scene/SharedMapMesh.h"

#include <KV/Scene.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>

namespace {

// Truncation of the depth-dependent noise model (k · z^1.5) and truncation width in voxels, by
// voxel kind: the 32-bit kind keeps weighted sums, so it takes wider, noisier surfaces.
constexpr float kDepthNoiseCoefficient16 = 0.012f;
constexpr float kDepthNoiseCoefficient32 = 0.025f;
constexpr float kTruncationVoxels16 = 2.5f;
constexpr float kTruncationVoxels32 = 4.0f;
// The 32-bit kind skips depths beyond this many times the frame's closest one and treats points
// beyond this many metres as far.
constexpr float kMaxDepthRatio32 = 3.0f;
constexpr float kFarDepth32 = 3.0f;
// With the top row set aside, the volume may reach this fraction higher.
constexpr float kCutTopVerticalExtension = 0.3f;
constexpr float kDefaultVerticalExtension = 0.2f;
// Finalisation keeps, besides the largest piece, pieces of at least this many triangles and of
// at least the triangles a square of this side (metres) holds at the voxel size.
constexpr int32_t kMinKeptPieceTriangles = 8;
constexpr double kKeptPieceSideMetres = 0.03;

} // namespace

namespace bv {

MapperOptions denseMapperOptionsOf(const KV::DenseMapperOptions& options)
{
    const bool wide = options.mapperType == 1;
    MapperOptions o;
    o.reservedFlag = true;
    o.wireframeLines = options.mapperFlag2;
    o.meshUpdatePeriod = 1;
    o.meshUpdatePeriodFirst = 1;
    o.voxelSize = options.voxelSizeInMeters;
    o.depthNoiseCoefficient = wide ? kDepthNoiseCoefficient32 : kDepthNoiseCoefficient16;
    o.truncationVoxels = wide ? kTruncationVoxels32 : kTruncationVoxels16;
    o.maxDepth = options.mapperSetting8;
    o.rampBaseOverride = -1;
    o.rampBaseKind0 = 0;
    o.rampBaseKind1 = 4;
    o.rampFrames = 16;
    o.volumeBoundsInVoxels[0] = options.volumeBoundsInVoxels.x;
    o.volumeBoundsInVoxels[1] = options.volumeBoundsInVoxels.y;
    o.volumeBoundsInVoxels[2] = options.volumeBoundsInVoxels.z;
    o.extendVertically = false;
    o.cutTop = options.enableOptionalGroup;
    o.verticalExtension = options.enableOptionalGroup ? kCutTopVerticalExtension : kDefaultVerticalExtension;
    o.cutRows = 1;
    o.applyLensDistortion = true;
    o.normalsFromFaces = true;
    o.bilinearDepth = false;
    return o;
}

TsdfOptions denseTsdfOptionsOf(const KV::DenseMapperOptions& options)
{
    TsdfOptions t;
    if (options.mapperType == 1) {
        t.accumulateSums = true;
        t.maxDepthRatio = kMaxDepthRatio32;
        t.farDepth = kFarDepth32;
        t.carveFreeSpace = true;
    }
    return t;
}

uint32_t sceneMeshUploadMask(const BigMesh& mesh, bool withLines)
{
    uint32_t mask = GLMeshBuffers::kPositions | GLMeshBuffers::kTriangles | GLMeshBuffers::kNormals;
    if (!mesh.colors.empty() && mesh.colors.size() == mesh.vertices.size())
        mask |= GLMeshBuffers::kColors;
    if (withLines && !mesh.lines.empty())
        mask |= GLMeshBuffers::kLines;
    if (mesh.texture && !mesh.texCoords.empty() && mesh.texCoords.size() == mesh.vertices.size())
        mask |= GLMeshBuffers::kTexCoords;
    return mask;
}

int32_t smallestKeptPiece(float voxelSizeMetres)
{
    const float side = float(kKeptPieceSideMetres / double(voxelSizeMetres));
    const float area = side * side;
    // A voxel size of 0 or NaN leaves no finite area: the floor alone holds.
    if (!(area < float(std::numeric_limits<int32_t>::max())))
        return area > 0.0f ? std::numeric_limits<int32_t>::max() : kMinKeptPieceTriangles;
    return std::max(kMinKeptPieceTriangles, int32_t(area));
}

} // namespace bv

KV::DenseMapper::That::That(std::shared_ptr<Scene> sceneIn, const DenseMapperOptions& optionsIn)
    : options(optionsIn), scene(std::move(sceneIn)), mapperOptions(bv::denseMapperOptionsOf(optionsIn)),
      tsdfOptions(bv::denseTsdfOptionsOf(optionsIn))
{
    if (!scene || (options.mapperType != 0 && options.mapperType != 1))
        return;
    SharedMapMesh* sceneMesh = bv::sceneMeshOf(*scene).get();
    bv::MeshRendererVboGLES2* renderer = bv::sceneRendererOf(*scene);
    auto callback = [this](bv::OpenGLContextWrapper*, bool) { uploadSceneMesh(); };
    if (options.mapperType == 0)
        mapper = std::make_unique<bv::TsdfMapper16>(callback, sceneMesh, renderer, mapperOptions, tsdfOptions);
    else
        mapper = std::make_unique<bv::TsdfMapper32>(callback, sceneMesh, renderer, mapperOptions, tsdfOptions);
}

KV::DenseMapper::That::~That()
{
    // The mapper's queue may still call back into this record: it goes first.
    mapper.reset();
}

void KV::DenseMapper::That::uploadSceneMesh()
{
    const std::shared_ptr<SharedMapMesh> mesh = bv::sceneMeshOf(*scene);
    bv::MeshRendererVboGLES2* renderer = bv::sceneRendererOf(*scene);
    std::lock_guard<std::recursive_mutex> lock(mesh->lock);
    if (mesh->faces.empty())
        return;
    // The scene's GPU mesh is written only from a context that shares its objects.
    if (renderer && renderer->gpuMesh() && bv::currentGLContext()) {
        bv::DoubleBufferedGLMesh& gpu = *renderer->gpuMesh();
        bv::GLMeshBuffers& back = gpu.lockBack();
        back.upload(*mesh, bv::sceneMeshUploadMask(*mesh, options.mapperFlag2), bv::GLMeshBuffers::kStartOver);
        gpu.swapAndUnlock();
        mesh->setReady(true);
    }
    mesh->hasModel = true;
    ++mesh->updateCount;
}

void KV::DenseMapper::That::removeSmallPieces()
{
    const std::shared_ptr<SharedMapMesh> mesh = bv::sceneMeshOf(*scene);
    {
        std::lock_guard<std::recursive_mutex> lock(mesh->lock);
        mesh->removeSmallComponents(0.0f, bv::smallestKeptPiece(mapper->mapperOptions().voxelSize));
        mesh->recomputeDerivedData();
        mesh->changed = true;
        mesh->setReady(false);
    }
    // The cleaned mesh replaces the one the last upload put on the GPU.
    bv::MeshRendererVboGLES2* renderer = bv::sceneRendererOf(*scene);
    if (!renderer)
        return;
    bv::ScopedGLContext scope(renderer->context());
    if (scope.bound())
        uploadSceneMesh();
}

namespace KV {

DenseMapperOptions::DenseMapperOptions() : voxelSizeInMeters(std::numeric_limits<float>::quiet_NaN()) {}
DenseMapperOptions::DenseMapperOptions(const DenseMapperOptions& other) = default;
DenseMapperOptions::DenseMapperOptions(DenseMapperOptions&& other) noexcept = default;
DenseMapperOptions& DenseMapperOptions::operator=(const DenseMapperOptions& other) = default;
DenseMapperOptions& DenseMapperOptions::operator=(DenseMapperOptions&& other) noexcept = default;

bool DenseMapperOptions::isValid() const
{
    return mapperType != -1 && !std::isnan(voxelSizeInMeters) && volumeBoundsInVoxels.x >= 0 &&
           volumeBoundsInVoxels.y >= 0 && volumeBoundsInVoxels.z >= 0 && mapperSetting8 > 1.0f;
}

DenseMapper::DenseMapper(std::shared_ptr<Scene> scene, const DenseMapperOptions& options)
    : m_that(new That(std::move(scene), options))
{
}

DenseMapper::~DenseMapper() { delete m_that; }

void DenseMapper::integrateDepthFrame(DepthFrame depthFrame, const Matrix4& cameraPose)
{
    // The millimetres of a recorded frame are computed on first use.
    if (!m_that->mapper || !depthFrame.depthInMillimeters())
        return;
    m_that->mapper->integrateDepthFrame(*depthFrame.that()->payload, toAffine3x4(cameraPose), true);
}

void DenseMapper::finalizeTriangleMesh()
{
    if (!m_that->mapper)
        return;
    m_that->mapper->finalizeTriangleMesh(true);
    m_that->removeSmallPieces();
}

void DenseMapper::reset()
{
    if (m_that->mapper)
        m_that->mapper->reset();
}

} // namespace KV
