// The four mapper kinds the dense-mapper section builds, on the faster recorded TUM stretch played
// from a BVR recording by KV::CaptureSession, at its ground-truth poses and 1 cm voxels: each
// final mesh must lie on the surface the sensor saw: the mesh's vertices that every tenth frame
// sees are compared with that frame's measured depth. (Beside Open3D's TSDF mesh of the same
// frames, see the section mapper benchmark.) Skipped when the shared data are absent.

#include "engine/options/EngineOptionsParser.h"

#include "base/options/TextTable.h"
#include "render/scene/SharedMapMesh.h"
#include "PlayedStretch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace {
namespace sectiontum {

using kvjson::Json;

constexpr float kVoxelSize = 0.01f; // metres
constexpr int kGridSide = 300;      // 3 m, the desk at its centre
constexpr float kOccluded = 0.05f;  // metres: a vertex this far off the depth is another surface
constexpr size_t kComparedFrameStep = 10; // every tenth frame's depth is compared with the mesh
// The median depth difference allowed: the ground truth's registration to the depth frames alone
// leaves it near one voxel on this fast stretch (Open3D's mesh of the same frames and poses lies
// within about a millimetre of ours, median).
constexpr float kSurfaceTolerance = 1.5f * kVoxelSize;

// The depth differences (metres) of the vertices that land on a measured pixel of the frame,
// occluded ones left out, and how many vertices that is.
std::vector<float> depthDifferences(const bv::BigMesh& mesh, const DepthFrameData& frame, const Pose3f& pose)
{
    const KV::Intrinsics k = kvtest::TumStretch::intrinsics();
    const DepthImage& depth = frame.millimeterImage;
    const Pose3f worldToCamera = pose.inversed();
    std::vector<float> differences;
    for (const auto& vertex : mesh.vertices) {
        const BVVector3<float> p = worldToCamera * BVVector3<float>{vertex.x, vertex.y, vertex.z};
        if (p.z <= 0.0f)
            continue;
        const int x = int(std::floor(k.fx * p.x / p.z + k.cx));
        const int y = int(std::floor(k.fy * p.y / p.z + k.cy));
        if (x < 0 || y < 0 || x >= depth.width || y >= depth.height)
            continue;
        const float measured = depth.row(y)[x] * 0.001f;
        if (!std::isfinite(measured) || measured <= 0.0f)
            continue;
        const float difference = std::fabs(measured - p.z);
        if (difference < kOccluded)
            differences.push_back(difference);
    }
    return differences;
}

TEST(DenseMapperSectionOnRecordedData, EveryKindMeshesTheSurfaceTheSensorSaw)
{
    kvtest::TumStretch stretch;
    if (!stretch.open(kvtest::TumStretch::fastStretchPath()) || !stretch.hasGroundTruth())
        GTEST_SKIP() << "the TUM stretch is not in " << kvtest::TumStretch::fastStretchPath();
    const enginetest::PlayedStretch played =
        enginetest::playAtTruePoses(stretch, tumplayback::scratchPath("dense_mapper_section.bvr"), kGridSide, kVoxelSize);
    ASSERT_EQ(played.depth.size(), stretch.size());

    const Json engine(Json::object{{bv::textTableEntry(843), Json(double(kVoxelSize))},
                                   {bv::textTableEntry(842),
                                    Json(Json::array{Json(kGridSide), Json(kGridSide), Json(kGridSide)})},
                                   {bv::textTableEntry(157), Json(false)}});
    for (int preset : {562, 567, 566, 77}) {
        SCOPED_TRACE(preset);
        // One mesh at the end: the mesh interval past the stretch.
        const Json section(Json::object{{bv::textTableEntry(248), Json(bv::textTableEntry(preset))},
                                        {bv::textTableEntry(259), Json(1000000)}});
        SharedMapMesh sceneMesh;
        std::unique_ptr<bv::MapperBase> mapper =
            bv::EngineOptionsParser::createDenseMapper(engine, section, nullptr, &sceneMesh, nullptr);
        for (size_t i = 0; i < played.depth.size(); ++i)
            mapper->integrateDepthFrame(*played.depth[i], played.poses[i], false);
        mapper->finalizeTriangleMesh(true);

        std::lock_guard<std::recursive_mutex> lock(sceneMesh.lock);
        EXPECT_GT(sceneMesh.faces.size(), 50000u) << "a desk scene at 1 cm";
        std::vector<float> differences;
        for (size_t i = 0; i < played.depth.size(); i += kComparedFrameStep) {
            const std::vector<float> seen = depthDifferences(sceneMesh, *played.depth[i], played.poses[i]);
            differences.insert(differences.end(), seen.begin(), seen.end());
        }
        ASSERT_GT(differences.size(), sceneMesh.vertices.size() / 2) << "the frames see the mesh";
        std::nth_element(differences.begin(), differences.begin() + differences.size() / 2, differences.end());
        const float median = differences[differences.size() / 2];
        std::printf("preset %s: %zu triangles, median depth difference %.2f mm over %zu vertices\n",
                    bv::textTableEntry(preset), sceneMesh.faces.size(), median * 1000.0f, differences.size());
        EXPECT_LT(median, kSurfaceTolerance);
    }
}

} // namespace sectiontum
} // namespace
