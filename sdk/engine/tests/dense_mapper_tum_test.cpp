// The dense mapper facade on the faster recorded TUM stretch at its ground-truth poses: the
// finalised mesh written as PLY and read back whole. (The written mesh, compared with Open3D's
// TSDF mesh of the same frames and poses, lies within a few voxels of it.) Skipped when the
// shared data are absent.

#include "StretchMapping.h"
#include "render/renderer/MeshRendererVboGLES2.h"
#include "render/scene/SceneAccess.h"
#include "render/scene/SharedMapMesh.h"

#include "kvtest/TumStretch.h"

#include <KV/Scene.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

TEST(DenseMapperOnRecordedData, MeshesTheStretchAtItsTruePosesIntoAReadablePly)
{
    kvtest::TumStretch stretch;
    if (!stretch.open(kvtest::TumStretch::fastStretchPath()) || !stretch.hasGroundTruth())
        GTEST_SKIP() << "the TUM stretch is not in " << kvtest::TumStretch::fastStretchPath();
    auto scene = std::make_shared<KV::Scene>(nullptr);
    KV::DenseMapper mapper(scene, enginetest::centimetreMapperOptions());
    const size_t integrated = enginetest::integrateAtTruePoses(stretch, mapper).size();
    ASSERT_EQ(integrated, stretch.size());
    mapper.finalizeTriangleMesh();

    const std::string root = std::getenv("MARAVEL_TEST_TMP") ? std::getenv("MARAVEL_TEST_TMP") : "/tmp";
    const std::string path = root + "/dense_mapper_tum_fast.ply";
    const auto mesh = bv::sceneMeshOf(*scene);
    size_t faces = 0;
    {
        std::lock_guard<std::recursive_mutex> lock(mesh->lock);
        faces = mesh->faces.size();
        std::string error;
        ASSERT_TRUE(mesh->writePly(path, true, &error)) << error;
    }
    std::printf("TUM fast stretch at true poses: %zu frames, %zu triangles, written to %s\n", integrated, faces, path.c_str());
    EXPECT_GT(faces, 50000u) << "a desk scene at 1 cm";
    bv::BigMesh readBack;
    std::string error;
    ASSERT_TRUE(readBack.loadPly(path, &error)) << error;
    EXPECT_EQ(readBack.faces.size(), faces);
    if (!std::getenv("KV_KEEP_TEST_MESH"))
        std::remove(path.c_str());
}
